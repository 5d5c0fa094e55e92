// Waiting for the node's master key and join key at start-up.
//
// On a fresh node another program writes master.key and join.key into the
// product home shortly after the services start; Resolve polls the system
// configuration once a second until both can be read or its time-out ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "commons/sysconfig/sysconfig.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::securitykeys {

// Accepts or refuses the join key's text (e.g. "decodes as hexadecimal").
using JoinKeyEncodingCheckFunc = std::function<Status(std::string_view join_key)>;

struct ResolverSettings {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  JoinKeyEncodingCheckFunc join_key_encoding_checker;  // empty: every key is accepted
  std::shared_ptr<log::Logger> logger;                 // null: nothing is logged
};
using ResolverOpt = std::function<void(ResolverSettings&)>;

ResolverOpt WithTimeout(std::chrono::nanoseconds timeout);
ResolverOpt WithJoinKeyEncodingChecker(JoinKeyEncodingCheckFunc checker);
ResolverOpt WithLogger(std::shared_ptr<log::Logger> logger);

// Holds only its settings; any number of Resolve calls may run at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Returns once both keys are read, or with the first problem:
  //  "Failed resolving master key: <cause>" when the master key was not
  //  obtained (missing until the time-out, unreadable, empty, or not 128 or
  //  256 bits long), else "Cluster join: Failed resolving join key: <cause>"
  //  (missing or empty until the time-out, unreadable, or refused by the
  //  check as "Corrupted join key: <check error>"). A missing key is waited
  //  for; every other problem ends the wait at once. The holder is shared
  //  with the polling task, which may finish its last attempt after Resolve
  //  returned.
  virtual Status Resolve(const Context& ctx, std::shared_ptr<const sysconfig::Holder> holder) const = 0;
};

std::shared_ptr<Resolver> NewResolver(std::vector<ResolverOpt> opts = {});

}  // namespace zv::commons::securitykeys
