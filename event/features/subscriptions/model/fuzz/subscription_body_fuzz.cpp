// A subscription body as a REST client may send it: validated against both
// schemas, read, mapped to the stored record and back, and written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commons/log/testing/recording_logger.h"
#include "event/features/subscriptions/model/model.h"

namespace model = zv::event::features::subscriptions::model;

namespace {

std::shared_ptr<model::SubscriptionValidator> Validator() {
  static auto validator = [] {
    auto logger = std::make_shared<zv::commons::log::testing::RecordingLogger>();
    auto json = zv::event::utils::jsonschema::NewJsonValidator(logger);
    if (!json) std::abort();
    auto v = model::NewSubscriptionJsonValidator(logger, *json);
    if (!v) std::abort();
    return *v;
  }();
  return validator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto ctx = zv::Context::Background();
  const bool valid = bool(Validator()->ValidateSubscriptionRequest(ctx, body));
  (void)Validator()->ValidateUpdateRequest(ctx, body);
  auto s = model::ReadSubscription(body);
  if (!s) {
    if (valid) std::abort();  // a body the schema accepts must read
    return 0;
  }
  auto stored = model::mapToStorage(*s);
  if (!stored) return 0;
  auto back = model::mapToSubscription(*stored);
  if (!back) std::abort();
  try {
    (void)model::WriteSubscription(*back).dump();
  } catch (const std::exception&) {  // text that is no UTF-8 cannot be written
  }
  return 0;
}
