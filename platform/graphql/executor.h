// Runs GraphQL queries against a schema: parse, validate, coerce variables,
// execute with null propagation, and answer {"data", "errors"}.
//
// Resolvers may answer at once, with an error, or with a future: a future
// holds no thread while it waits. Blocking resolvers run on a bounded
// resolver pool. At most `max_in_flight` resolvers of one request are
// pending at a time; further ones wait their turn.
//
// The work of one request is bounded: the number of positions of its result
// and the size of its answer (ResultBudget). Past either, the request is
// refused with one error and no data, what it built is freed at once, and
// the resolvers still pending are left to end on their own.
//
// An Executor is immutable and safe to share between threads; each Execute
// call runs its request on the calling thread and returns when it is done.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/context/context.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/response.h"
#include "platform/graphql/schema.h"
#include "platform/graphql/task_pool.h"
#include "platform/graphql/validate.h"

namespace zv::platform::graphql {

// What one request may build. 0 leaves a bound off.
struct ResultBudget {
  // Positions of the result: each field of each object (every alias its
  // own) and each list element, counted as they are laid out, so a list is
  // charged its whole length before any element is completed.
  std::size_t max_nodes = 100000;
  // The answer's text (data and errors), counted as it is built.
  std::size_t max_bytes = std::size_t{16} << 20;
};

// The detail of the error of a request refused by its budget (found with
// GraphError::cause->As<BudgetExceeded>()).
struct BudgetExceeded : ErrorDetail {
  enum class Limit { kNodes, kBytes };
  Limit limit = Limit::kNodes;
  std::size_t max = 0;
};

struct ExecutorOptions {
  ParserLimits parser;
  ValidationOptions validation;
  ResultBudget budget;
  // Resolvers of one request pending at once (futures and pool jobs).
  std::size_t max_in_flight = 1000;
  // Runs blocking resolvers; without one they run on the request's thread.
  std::shared_ptr<TaskPool> resolver_pool;
  // Told of every resolver that threw: the field, what it threw and the
  // stack where it was caught (at most 65,536 bytes).
  std::function<void(const ResolveInfo&, const std::string& what, const std::string& stack)> on_panic;
};

struct Request {
  std::string_view query;
  std::string operation_name;  // empty: the only operation
  nlohmann::json variables;    // object or null
  Value root;                  // parent value of the root fields
};

class Executor {
 public:
  Executor(std::shared_ptr<const Schema> schema, ExecutorOptions options);

  // Answers `request`. Errors of the document or of the variables, and a
  // result past the budget, give a response without data; field errors null
  // their field (or the nearest nullable one above it) and are listed with
  // their path. It waits for
  // every future a resolver handed back: when `context` ends first, the
  // fields still pending fail with its error (give it a deadline).
  Response Execute(const Request& request, const zv::Context& context = zv::Context::Background()) const;

  const Schema& schema() const { return *schema_; }
  const ExecutorOptions& options() const { return options_; }

 private:
  std::shared_ptr<const Schema> schema_;
  ExecutorOptions options_;
};

}  // namespace zv::platform::graphql
