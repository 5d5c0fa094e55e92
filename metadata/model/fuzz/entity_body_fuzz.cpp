// A package, version or file body as a REST handler receives it: parsed,
// decoded (errors are values), written back, and merged as a patch into the
// model it decodes to. Nothing may throw or crash. The first byte picks the
// body kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/model/package/package.h"

using zv::metadata::model::common::Json;
namespace models = zv::metadata::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  switch (data[0] % 3) {
    case 0: {
      auto m = models::package::FromRequestModel(body, 100, data[0] & 0x80);
      if (!m) return 0;
      (void)(*m)->ToRequestModel().dump();
      (void)(*m)->ToDaoModel();
      (void)(*m)->MergePatch(**m, body);
      break;
    }
    case 1: {
      auto m = models::version::FromRequestModel(body, 100, false);
      if (!m) return 0;
      (void)(*m)->ToRequestModel().dump();
      (void)(*m)->MergePatch(**m, body)->Clone()->CalcSize();
      break;
    }
    default: {
      auto m = models::file::FromRequestModel(body);
      if (m) (void)(*m)->ToRequestModel().dump();
    }
  }
  return 0;
}
