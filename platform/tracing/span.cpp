#include "platform/tracing/span.h"

#include <charconv>
#include <random>

#include "platform/format/format.h"

namespace zv::platform::tracing {
namespace {

std::uint64_t RandomId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t id = 0;
  while (id == 0) id = gen();
  return id;
}

std::optional<std::uint64_t> ParseHex(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string SpanContext::TraceIdText() const {
  if (trace_id_high == 0) return zv::format::Sprintf("%x", trace_id_low);
  return zv::format::Sprintf("%x%016x", trace_id_high, trace_id_low);
}

std::string SpanContext::String() const {
  return zv::format::Sprintf("%s:%x:%x:%x", TraceIdText(), span_id, parent_id, static_cast<unsigned>(flags));
}

std::string SpanContext::PaddedString() const {
  const std::string trace = trace_id_high == 0 ? zv::format::Sprintf("%016x", trace_id_low)
                                               : zv::format::Sprintf("%016x%016x", trace_id_high, trace_id_low);
  return zv::format::Sprintf("%s:%016x:%016x:%x", trace, span_id, parent_id, static_cast<unsigned>(flags));
}

std::optional<SpanContext> ParseSpanContext(std::string_view text) {
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto colon = text.find(':');
    if (i < 3 && colon == std::string_view::npos) return std::nullopt;
    parts[i] = i < 3 ? text.substr(0, colon) : text;
    if (i < 3) text.remove_prefix(colon + 1);
  }
  if (parts[3].find(':') != std::string_view::npos) return std::nullopt;
  SpanContext sc;
  std::string_view trace = parts[0];
  if (trace.empty() || trace.size() > 32) return std::nullopt;
  if (trace.size() > 16) {
    auto high = ParseHex(trace.substr(0, trace.size() - 16));
    auto low = ParseHex(trace.substr(trace.size() - 16));
    if (!high || !low) return std::nullopt;
    sc.trace_id_high = *high;
    sc.trace_id_low = *low;
  } else {
    auto low = ParseHex(trace);
    if (!low) return std::nullopt;
    sc.trace_id_low = *low;
  }
  auto span = ParseHex(parts[1]);
  auto parent = ParseHex(parts[2]);
  auto flags = ParseHex(parts[3]);
  if (!span || !parent || !flags || *flags > 0xff) return std::nullopt;
  sc.span_id = *span;
  sc.parent_id = *parent;
  sc.flags = static_cast<std::uint8_t>(*flags);
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

SpanContext NewSpan(const std::optional<SpanContext>& parent) {
  SpanContext sc;
  if (parent && parent->IsValid()) {
    sc = *parent;
    sc.parent_id = parent->span_id;
  } else {
    sc.trace_id_low = RandomId();
  }
  sc.span_id = parent ? RandomId() : sc.trace_id_low;
  sc.flags = 0;
  return sc;
}

std::optional<SpanContext> SpanFromContext(const zv::Context& ctx) {
  if (const SpanContext* span = ctx.Value(kSpanKey)) return *span;
  return std::nullopt;
}

zv::Context ContextWithSpan(const zv::Context& ctx, const SpanContext& span) { return ctx.WithValue(kSpanKey, span); }

}  // namespace zv::platform::tracing
