// The peer's join: it proves to the tracker that it knows the join key and
// receives the work token that its calls to the tracker and to other peers
// carry in "system-auth". The daemon joins once at start and refreshes the
// token every interval (45 minutes) on a thread of its own.
//
// Safe for concurrent use: any thread may attach the token at any time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "commons/log/logger.h"
#include "p2p/client/global/config/config.h"
#include "p2p/common/config/config.h"
#include "p2p/common/util/retry.h"
#include "peer_join.grpc.pb.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::service {

using JoinStub = com::zorvik::p2p::v1::tracker::PeerJoinResource::StubInterface;

class KeyService {
 public:
  virtual ~KeyService() = default;
  // A child of `ctx` whose outgoing gRPC metadata gets "system-auth" with
  // the current work token appended (empty before the first join).
  virtual zv::Context AttachTokenToContext(const zv::Context& ctx) = 0;
  // Ends the refresh daemon and waits for it; the last token stays.
  virtual void Close(const zv::Context& ctx) = 0;
  // Joins once; on success starts the refresh daemon under `ctx` and returns.
  // A failed first join is returned as "init application join request
  // failed %+v" and starts nothing: the caller ends the start with it.
  virtual zv::Status JoinDaemon(const zv::Context& ctx) = 0;
};

struct KeyServiceOptions {
  std::chrono::nanoseconds interval = std::chrono::minutes(45);
  std::function<std::int64_t()> now_millis;  // the clock of "iat"; the system's by default
};

std::shared_ptr<KeyService> NewKeyService(common::config::LoggerBearer& loggers,
                                          std::shared_ptr<config::ClientConfig> cfg,
                                          std::shared_ptr<JoinStub> join_client, KeyServiceOptions opts = {});

// The tracker's view of this host (FindIp), for UpdateDefaultIps.
config::FindIpFunc FindIpWith(std::shared_ptr<JoinStub> join_client, std::chrono::nanoseconds timeout);

}  // namespace zv::p2p::client::service
