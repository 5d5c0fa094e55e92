#include "commons/log/mdc.h"

#include <memory>

namespace zv::commons::log {

namespace {
// Private to this file: no other code can store a foreign value under it.
const zv::ContextKey<std::shared_ptr<const Mdc>> kMdcKey{"log-mdc"};
}  // namespace

const Mdc* GetMdc(const zv::Context& ctx) {
  const auto* stored = ctx.Value(kMdcKey);
  return stored == nullptr ? nullptr : stored->get();
}

zv::Context WithMdc(const zv::Context& ctx, Mdc mdc) {
  return ctx.WithValue(kMdcKey, std::shared_ptr<const Mdc>(std::make_shared<Mdc>(std::move(mdc))));
}

zv::Context WithMdcValues(const zv::Context& ctx, const Mdc& values) {
  Mdc copy;
  if (const Mdc* current = GetMdc(ctx)) copy = *current;
  for (const auto& [name, value] : values) copy.insert_or_assign(name, value);
  return WithMdc(ctx, std::move(copy));
}

}  // namespace zv::commons::log
