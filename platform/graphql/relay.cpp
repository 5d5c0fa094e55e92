#include "platform/graphql/relay.h"

#include <charconv>

#include "platform/encoding/base64.h"

namespace zv::platform::graphql {
namespace {
const encoding::Base64Scheme kScheme{encoding::Base64Alphabet::kUrl, true, false};
}

std::string EncodeCursor(std::string_view kind, std::int64_t n) {
  return encoding::Base64Encode(std::string(kind) + ":" + std::to_string(n), kScheme);
}

Result<std::int64_t> DecodeCursor(std::string_view kind, std::string_view cursor) {
  auto bad = [&] { return Fail(Error("invalid cursor", ErrorKind::kInvalidArgument)); };
  auto text = encoding::Base64Decode(cursor, kScheme);
  if (!text) return bad();
  std::string_view t = *text;
  if (t.size() <= kind.size() + 1 || t.substr(0, kind.size()) != kind || t[kind.size()] != ':') return bad();
  t.remove_prefix(kind.size() + 1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return bad();
  return n;
}

Value PageInfo::ToValue() const {
  return Record{{"hasNextPage", has_next_page}, {"endCursor", end_cursor ? Value(*end_cursor) : Value()}};
}

Value Edge::ToValue() const { return Record{{"cursor", cursor}, {"node", node}}; }

Value Connection::ToValue() const {
  List list;
  list.reserve(edges.size());
  for (const auto& e : edges) list.push_back(e.ToValue());
  return Record{{"edges", Value(std::move(list))}, {"pageInfo", page_info.ToValue()}};
}

}  // namespace zv::platform::graphql
