// AppContainer: the metadata service's bearers handed to every constructor
// of data access objects, storage services, services and handlers, and the
// start-up context they were built in (its deadline, cancellation and values,
// the start-up trace id among them).
//
// Built once at start, after the database bearer, and never changed: safe to
// read from any thread. The bearers change only inside (the configuration
// bearer's current configuration).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace zv::commons::newrelic {
class Agent;
}
namespace zv::metadata::base {
class AssetsBearer;
class ConfigBearer;
class HomeDirBearer;
class LoggerBearer;
class OpentracingBearer;
namespace db {
class DatabaseBearer;
}
}  // namespace zv::metadata::base

namespace zv::metadata::common::context::container {

namespace svc = zv::metadata::base;

class AppContainer {
 public:
  struct Bearers {
    std::shared_ptr<svc::db::DatabaseBearer> database;
    std::shared_ptr<svc::LoggerBearer> logger;
    std::shared_ptr<svc::ConfigBearer> config;
    std::shared_ptr<const svc::AssetsBearer> assets;
    std::shared_ptr<const svc::HomeDirBearer> home;
    std::shared_ptr<const svc::OpentracingBearer> tracing;
    std::shared_ptr<commons::newrelic::Agent> agent;  // null when the agent is off
  };

  AppContainer(zv::Context ctx, Bearers bearers) : ctx_(std::move(ctx)), b_(std::move(bearers)) {}

  const std::shared_ptr<const svc::AssetsBearer>& Assets() const { return b_.assets; }
  const std::shared_ptr<svc::ConfigBearer>& Config() const { return b_.config; }
  const std::shared_ptr<svc::db::DatabaseBearer>& Database() const { return b_.database; }
  std::optional<zv::Context::Clock::time_point> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  std::optional<Error> Err() const { return ctx_.Err(); }
  const std::shared_ptr<const svc::HomeDirBearer>& HomeDir() const { return b_.home; }
  const std::shared_ptr<svc::LoggerBearer>& Logger() const { return b_.logger; }
  // Null when the APM agent is off.
  const std::shared_ptr<commons::newrelic::Agent>& NrAgent() const { return b_.agent; }
  const std::shared_ptr<const svc::OpentracingBearer>& OpentracingBearer() const { return b_.tracing; }
  template <class T>
  const T* Value(const zv::ContextKey<T>& key) const {
    return ctx_.Value(key);
  }
  // The start-up context itself, for calls that take a Context.
  const zv::Context& Ctx() const { return ctx_; }

 private:
  const zv::Context ctx_;
  const Bearers b_;
};

}  // namespace zv::metadata::common::context::container
