// Runs GraphQL queries against a schema: parse, validate, coerce variables,
// execute with null propagation, and answer {"data", "errors"}.
//
// Resolvers may answer at once, with an error, or with a future: a future
// holds no thread while it waits. Blocking resolvers run on a bounded
// resolver pool. At most `max_in_flight` resolvers of one request are
// pending at a time; further ones wait their turn.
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

struct ExecutorOptions {
  ParserLimits parser;
  ValidationOptions validation;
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

  // Answers `request`. Errors of the document or of the variables give a
  // response without data; field errors null their field (or the nearest
  // nullable one above it) and are listed with their path. It waits for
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
