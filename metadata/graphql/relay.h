// The records the GraphQL resolvers of the metadata service share: the
// syntax error shown to callers, the list filter and property patterns with
// their checks, the order argument, the pagination arguments with cursors,
// and the paged read of a root query through the permission filter.
//
// Plain values and free functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/services/filters/permissions_filter.h"
#include "platform/context/context.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/graphql/value.h"

namespace zv::metadata::graphql {

namespace gql = ::zv::platform::graphql;

// An error the caller caused (a bad filter, order or cursor): the endpoint
// shows its text and answers 400, where it hides every other error.
struct SyntaxError : ErrorDetail {
  std::string Message;
  std::optional<Error> Cause;
};

// A SyntaxError as an Error: its text is the message, or "message (cause)".
Error NewSyntaxError(std::string message, std::optional<Error> cause = std::nullopt);
bool IsSyntaxError(const Error& err);

// A filter on a list of texts: exactly one member must be given.
struct ListFilter {
  std::optional<std::vector<std::string>> Patterns;
  std::optional<bool> Empty;

  // Ok, or why the filter is not valid.
  Status Check() const;
};

struct NameValuePattern {
  std::string Name;
  std::string Value;
};
using NameValuePatternArray = std::vector<NameValuePattern>;
// An empty list fails with "you must send at least one pattern".
Status Check(const NameValuePatternArray& patterns);

// The order input: the texts of the enum values.
struct OrderByArgs {
  std::string Field;
  std::string Direction;
};

struct PaginationArgs {
  std::optional<std::int32_t> First;
  std::optional<std::string> After;
};

// Readers of the GraphQL input records: a member that is absent or null
// gives nullopt.
std::optional<std::string> TextMember(const gql::Record& r, std::string_view name);
std::optional<std::int32_t> IntMember(const gql::Record& r, std::string_view name);
std::optional<std::vector<std::string>> TextListMember(const gql::Record& r, std::string_view name);
std::optional<ListFilter> ListFilterMember(const gql::Record& r, std::string_view name);
std::optional<NameValuePatternArray> PatternsMember(const gql::Record& r, std::string_view name);
std::optional<OrderByArgs> OrderMember(const gql::Record& r, std::string_view name);
PaginationArgs PaginationOf(const gql::Record& args);

// Base64URL (padded) of "kind:n".
std::string EncodeCursor(std::string_view kind, std::int64_t n);
// The number of a cursor of any kind, or the SyntaxError "failed parsing
// pagination cursor as number" with the decoding error as cause.
Result<std::int64_t> PaginationCursorToOffset(std::string_view cursor);

struct LimitAndOffset {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};
// `first` when it lies in 1..max_page_size, else max_page_size (logged at
// debug level); the offset from `after`, 0 without it.
Result<LimitAndOffset> createLimitAndOffset(const zv::Context& ctx, commons::log::Logger& logger,
                                            std::int64_t max_page_size, const PaginationArgs& args);

// A page of a root query: the edges' nodes with their cursors, and the page
// information.
struct PageOfRows {
  std::vector<gql::Value> nodes;
  std::vector<std::string> cursors;
  bool has_next_page = false;
  std::optional<std::string> end_cursor;

  // {edges: [{cursor, node}], pageInfo: {hasNextPage, endCursor}}
  gql::Value ToConnection() const;
};

template <class Row>
using EdgeFn = std::function<Result<gql::Value>(const Row& row)>;

// Reads one page through the permission filter. A cursor holds the store
// position just after its row, so that the next page starts right after the
// last row answered, however many rows the filter removed before it.
template <class Row>
Result<PageOfRows> QueryAndPaginateConnection(const zv::Context& ctx, commons::log::Logger& logger,
                                              const services::filters::PageFinder<Row>& fetch,
                                              const services::filters::Filterer<Row>& filterer,
                                              const PaginationArgs& args, std::int64_t max_fetches,
                                              const EdgeFn<Row>& edge, std::int64_t max_page_size,
                                              std::string_view kind) {
  auto lo = createLimitAndOffset(ctx, logger, max_page_size, args);
  if (!lo) return Fail(lo.error());
  // Where each kept row stood, counted from the page's offset.
  std::vector<std::int64_t> positions;
  std::int64_t scanned = 0;
  services::filters::Filterer<Row> tracking = [&](const zv::Context& c, const std::vector<Row>& rows)
      -> Result<services::filters::Filtered<Row>> {
    auto kept = filterer(c, rows);
    if (!kept) return kept;
    for (std::size_t i = 0; i < kept->kept.size(); ++i) {
      const std::size_t pos = i < kept->positions.size() ? kept->positions[i] : i;
      positions.push_back(scanned + static_cast<std::int64_t>(pos) + 1);
    }
    scanned += static_cast<std::int64_t>(rows.size());
    return kept;
  };
  auto found = services::filters::GenericFindWithAcl<Row>(ctx, lo->limit, lo->offset, fetch, tracking, max_fetches);
  if (!found) return Fail(found.error());
  PageOfRows out;
  for (std::size_t i = 0; i < found->entries.size(); ++i) {
    auto node = edge(found->entries[i]);
    if (!node) return Fail(node.error());
    out.nodes.push_back(std::move(*node));
    const std::int64_t pos = i < positions.size() ? positions[i] : static_cast<std::int64_t>(i) + 1;
    out.cursors.push_back(EncodeCursor(kind, lo->offset + pos));
  }
  out.has_next_page = found->exhausted || static_cast<std::int64_t>(found->entries.size()) >= lo->limit;
  if (const std::int64_t end = lo->offset + found->consumed; end > 0) out.end_cursor = EncodeCursor(kind, end);
  return out;
}

}  // namespace zv::metadata::graphql
