#include "metadata/graphql/relay.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/base64.h"

namespace zv::metadata::graphql {
namespace {

const platform::encoding::Base64Scheme kCursorScheme{platform::encoding::Base64Alphabet::kUrl, true, false};

}  // namespace

Error NewSyntaxError(std::string message, std::optional<Error> cause) {
  auto detail = std::make_shared<SyntaxError>();
  detail->Message = message;
  detail->Cause = cause;
  std::string text = cause ? fmt::format("{} ({})", message, cause->Text()) : message;
  Error err = Error(std::move(text), ErrorKind::kInvalidArgument).WithDetail(detail);
  return cause ? err.WithCause(*cause) : err;
}

bool IsSyntaxError(const Error& err) { return err.As<SyntaxError>() != nullptr; }

Status ListFilter::Check() const {
  if (!Patterns && !Empty) return Fail(Error("one of 'empty' and 'patterns' must be provided"));
  if (Patterns && Empty) return Fail(Error("'empty' and 'patterns' must not be both provided"));
  if (Patterns && Patterns->empty()) return Fail(Error("'patterns' must not be empty"));
  return Ok();
}

Status Check(const NameValuePatternArray& patterns) {
  if (patterns.empty()) return Fail(Error("you must send at least one pattern"));
  return Ok();
}

std::optional<std::string> TextMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kString) return std::nullopt;
  return v->AsString();
}

std::optional<std::int32_t> IntMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kInt) return std::nullopt;
  return static_cast<std::int32_t>(v->AsInt());  // the schema's Int is 32 bits
}

std::optional<std::vector<std::string>> TextListMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kList) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->AsList()) {
    if (e.kind() == gql::Value::Kind::kString) out.push_back(e.AsString());
  }
  return out;
}

std::optional<ListFilter> ListFilterMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kRecord) return std::nullopt;
  ListFilter out;
  out.Patterns = TextListMember(v->AsRecord(), "patterns");
  if (const gql::Value* e = v->AsRecord().Find("empty"); e != nullptr && e->kind() == gql::Value::Kind::kBool) {
    out.Empty = e->AsBool();
  }
  return out;
}

std::optional<NameValuePatternArray> PatternsMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kList) return std::nullopt;
  NameValuePatternArray out;
  for (const auto& e : v->AsList()) {
    if (e.kind() != gql::Value::Kind::kRecord) continue;
    out.push_back({TextMember(e.AsRecord(), "name").value_or(""), TextMember(e.AsRecord(), "value").value_or("")});
  }
  return out;
}

std::optional<OrderByArgs> OrderMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kRecord) return std::nullopt;
  return OrderByArgs{TextMember(v->AsRecord(), "field").value_or(""), TextMember(v->AsRecord(), "direction").value_or("")};
}

PaginationArgs PaginationOf(const gql::Record& args) { return {IntMember(args, "first"), TextMember(args, "after")}; }

std::string EncodeCursor(std::string_view kind, std::int64_t n) {
  return platform::encoding::Base64Encode(fmt::format("{}:{}", kind, n), kCursorScheme);
}

Result<std::int64_t> PaginationCursorToOffset(std::string_view cursor) {
  auto fail = [](Error cause) -> Result<std::int64_t> {
    return Fail(NewSyntaxError("failed parsing pagination cursor as number", std::move(cause)));
  };
  auto text = platform::encoding::Base64Decode(cursor, kCursorScheme);
  if (!text) return fail(text.error());
  auto colon = text->find(':');
  if (colon == std::string::npos) return fail(Error("invalid graphql.ID"));
  // The number is read as a JSON integer, as the cursor was written.
  auto number = nlohmann::json::parse(text->substr(colon + 1), nullptr, false);
  if (number.is_discarded()) return fail(Error("invalid character in cursor number"));
  if (!number.is_number_integer()) return fail(Error(fmt::format("cannot read {} as an integer", number.dump())));
  return number.get<std::int64_t>();
}

Result<LimitAndOffset> createLimitAndOffset(const zv::Context& ctx, commons::log::Logger& logger,
                                            std::int64_t max_page_size, const PaginationArgs& args) {
  LimitAndOffset out;
  out.limit = max_page_size;
  if (args.First) {
    if (*args.First >= 1 && *args.First <= max_page_size) {
      out.limit = *args.First;
    } else {
      logger.Debugfc(ctx, "Limiting query results to %d, original query limit was set to %d", max_page_size,
                     *args.First);
    }
  }
  if (args.After) {
    auto n = PaginationCursorToOffset(*args.After);
    if (!n) return Fail(n.error());
    // A negative position would read before the first row.
    out.offset = *n < 0 ? 0 : *n;
  }
  return out;
}

gql::Value PageOfRows::ToConnection() const {
  gql::List edges;
  edges.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    edges.emplace_back(gql::Record{{"cursor", gql::Value(cursors[i])}, {"node", nodes[i]}});
  }
  gql::Record page_info{{"hasNextPage", gql::Value(has_next_page)},
                        {"endCursor", end_cursor ? gql::Value(*end_cursor) : gql::Value()}};
  return gql::Record{{"edges", gql::Value(std::move(edges))}, {"pageInfo", gql::Value(std::move(page_info))}};
}

}  // namespace zv::metadata::graphql
