#include "p2p/tracker/rest/rest.h"

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "p2p/common/util/rest.h"
#include "platform/format/format.h"
#include "replicator/utils/utils.h"

namespace zv::p2p::tracker::rest {
namespace {

namespace http = platform::http;
using ordered_json = nlohmann::ordered_json;

// A test request body is a few hundred bytes.
constexpr std::size_t kMaxTestBody = 1 << 20;
// The leader's answers are small JSON documents.
constexpr std::uint64_t kMaxLeaderAnswer = 32ull << 20;

// Headers that belong to one connection, not to the request or answer.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Te",
                             "Trailer", "Content-Length", "Host"}) {
    if (name.size() == h.size() && std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

void WriteServerError(http::ResponseWriter& w, commons::log::Logger& logger, const zv::Context& ctx,
                      std::string_view step) {
  auto body = common::rest::GetInternalServerErrorResponseBytes();
  if (!body) {
    logger.Errorfc(ctx, "Failed to create error response %s: %v", step, body.error());
    w.WriteHeader(500);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(500);
  if (auto st = w.Write(*body); !st) logger.Errorfc(ctx, "Failed to write response %s: %v", step, st.error());
}

// 502 Bad Gateway and 504 Gateway Timeout: the router reached no leader.
bool LeaderUnreachable(int status) { return status == 502 || status == 504; }

void WriteJson(http::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);  // the client has gone; nothing to tell it
}

class Forwarder final : public HaRestHandler {
 public:
  Forwarder(common::config::LoggerBearer& loggers, std::shared_ptr<config::TrackerConfig> cfg,
            std::shared_ptr<service::HaService> ha, http::ClientOptions options)
      : self_(cfg->GetSelfAddress()),
        router_url_(cfg->GetRouterUrl()),
        ha_(std::move(ha)),
        logger_(loggers.GetLogger("haRestHandler")),
        client_(std::move(options)) {}

  void Handle(http::ResponseWriter& w, http::Request& r, const LeaderFunc& leader) override {
    const auto& ctx = r.Context();
    auto read = ha_->GetLeaderFromConfig(ctx);
    if (!read) {
      logger_->Errorfc(ctx, "Failed to retrieve leader with error: %v", read.error());
      return WriteServerError(w, *logger_, ctx, "after attempting to retrieve leader");
    }
    const auto& leader_details = read->value;
    if (leader_details.IsLeader(self_)) {
      logger_->Debugfc(ctx, "Self %s is leader -> handling", self_);
      return leader(w, r);
    }
    logger_->Debugfc(ctx, "Self %s is NOT leader -> forwarding to leader %v", self_, leader_details.Address);
    http::ClientRequest req;
    req.method = r.Method();
    req.url = router_url_ + "/replicator" + r.Target();
    if (router_url_.empty() || !r.Target().starts_with("/")) {
      auto err = zv::Error("failed to create request for sending to leader")
                     .WithCause(zv::Error(zv::format::Sprintf("no router URL for %q", r.Target())));
      logger_->Errorfc(ctx, "Failed to forward request to leader %v with error: %v", leader_details.Address, err);
      return WriteServerError(w, *logger_, ctx, "after attempting to create request for forwarding to leader");
    }
    for (const auto& f : r.Headers()) {
      if (!HopByHop(f.first)) req.headers.Add(f.first, f.second);
    }
    req.headers.Set(kRouteToHeader, leader_details.NodeId);
    auto& body = r.Body();
    req.body_source = [&body](std::span<char> out) { return body.Read(out); };
    req.body_length = r.ContentLength();
    if (!req.body_length && r.Headers().Get("Transfer-Encoding").empty()) req.body_length = 0;

    const std::int64_t revision = ha_->GetRevision(ctx);
    logger_->Debugfc(ctx, "Sending route request to %s with node id %s using revision %d", req.url,
                     leader_details.NodeId, revision);
    // Not bound to the client's connection: the leader's answer is read
    // even when the client gives up.
    auto resp = client_.Do(zv::Context::Background(), std::move(req));
    if (!resp) {
      logger_->Errorfc(ctx, "Failed to forward request to leader %v with error: %v", leader_details.Address,
                       resp.error());
      return WriteServerError(w, *logger_, ctx, "after attempting to forward request to leader as follower");
    }
    logger_->Debugfc(ctx, "Received response from router with status code %d for request for %s", resp->status,
                     r.Target());
    if (resp->status >= 500 && resp->status <= 599) {
      // Only a gateway that could not reach the leader says it is gone; any
      // other 5xx is an answer (the leader's own refusal, a router without
      // a route to its node), and replacing a leader that answers splits
      // the trackers into two leaders.
      if (LeaderUnreachable(resp->status)) ha_->ReportErrorToDaemon(ctx, revision);
      logger_->Warningfc(ctx, "Received error from leader/router with code %d and payload %s", resp->status,
                         resp->body.substr(0, 100));
      return WriteServerError(w, *logger_, ctx, "after reporting leader error to daemon");
    }
    if (resp->status < 200 || resp->status > 299) {
      logger_->Errorfc(ctx, "Received response with unexpected error code %d from leader/router %v. Response body: %s",
                       resp->status, leader_details.Address, resp->body.substr(0, 1000));
      return WriteServerError(w, *logger_, ctx, "after attempting to read response body from leader");
    }
    for (const auto& f : resp->headers) {
      if (!HopByHop(f.first)) w.Headers().Add(f.first, f.second);
    }
    w.WriteHeader(resp->status);
    if (auto st = w.Write(resp->body); !st) {
      logger_->Errorfc(ctx, "Failed to write response back to client %s as follower with error: %v", r.RemoteAddr(),
                       st.error());
    }
  }

 private:
  std::string self_;
  std::string router_url_;
  std::shared_ptr<service::HaService> ha_;
  std::shared_ptr<commons::log::Logger> logger_;
  http::Client client_;
};

class Handler final : public TrackerHandler {
 public:
  Handler(std::shared_ptr<config::TrackerConfig> cfg, common::config::LoggerBearer& loggers,
          std::shared_ptr<service::PeerService> peers, std::shared_ptr<networktests::NetworkInspectService> tests,
          std::shared_ptr<service::HaService> ha, std::shared_ptr<HaRestHandler> forwarder,
          std::shared_ptr<service::Environment> env)
      : cfg_(std::move(cfg)),
        logger_(loggers.GetLogger("trackerHandler")),
        peers_(std::move(peers)),
        tests_(std::move(tests)),
        ha_(std::move(ha)),
        forwarder_(std::move(forwarder)),
        env_(env ? std::move(env) : service::RealEnvironment()) {}

  void GenerateJoinKey(http::ResponseWriter& w, http::Request& r) override {
    forwarder_->Handle(w, r, [this](http::ResponseWriter& w, http::Request& r) {
      const auto& ctx = r.Context();
      std::optional<service::ConfigEntity> entity;
      if (auto read = ha_->GetJoinKeyFromConfig(ctx); read) {
        entity = read->entity;
      } else {
        logger_->Debugfc(ctx, "Could not read the current join key. Trying to override with the generated join key. %s",
                         read.error().Text());
      }
      auto key = ha_->GenerateAndAttemptToSetJoinKey(ctx, entity);
      if (!key) return WriteErrorResponse(w, ctx, key.error(), "while attempting to generate join key");
      WriteJson(w, 200, ordered_json{{"join_key", *key}}.dump());
    });
  }

  void GetJoinKey(http::ResponseWriter& w, http::Request& r) override {
    const auto& ctx = r.Context();
    auto read = ha_->GetJoinKeyFromConfig(ctx);
    if (!read) return WriteErrorResponse(w, ctx, read.error(), "while attempting to retrieve the join key");
    WriteJson(w, 200, ordered_json{{"join_key", read->value.JoinKey}}.dump());
  }

  void GetPeers(http::ResponseWriter& w, http::Request& r) override {
    forwarder_->Handle(w, r, [this](http::ResponseWriter& w, http::Request& r) {
      auto snapshots = peers_->GetPeerSnapshots(r.Context(), false);
      WriteJson(w, 200, PeersBody(snapshots, env_->Now(), cfg_->GetMinimumPeerUnavailableLeeway()));
    });
  }

  void Test(http::ResponseWriter& w, http::Request& r) override {
    forwarder_->Handle(w, r, [this](http::ResponseWriter& w, http::Request& r) {
      const auto& ctx = r.Context();
      auto body = r.Body().ReadAll(kMaxTestBody);
      auto desc = body ? networktests::ParseDescriptor(*body) : zv::Result<networktests::NetworkInspectDescriptor>(
                                                                    zv::Fail(body.error()));
      if (!desc) {
        logger_->Errorfc(ctx, "Error reading test request %+v", desc.error());
        w.WriteHeader(400);
        return;
      }
      auto st = tests_->Conduct(ctx, *desc, peers_->GetPeerSnapshots(ctx, true));
      if (!st) {
        logger_->Errorfc(ctx, "Error conducting performance test %+v", st.error());
        w.WriteHeader(500);
        return;
      }
      w.WriteHeader(200);
    });
  }

 private:
  void WriteErrorResponse(http::ResponseWriter& w, const zv::Context& ctx, const zv::Error& err,
                          std::string_view context_text) {
    const std::string message = zv::format::Sprintf("error occured %s: %v", context_text, err);
    logger_->Warningfc(ctx, "%s", replicator::utils::ToUpperFirstLetter(message));
    auto body = common::rest::GetErrorResponseBytes(500, message);
    if (!body) return WriteServerError(w, *logger_, ctx, "after attempting to create error response");
    WriteJson(w, 500, *body);
  }

  std::shared_ptr<config::TrackerConfig> cfg_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::PeerService> peers_;
  std::shared_ptr<networktests::NetworkInspectService> tests_;
  std::shared_ptr<service::HaService> ha_;
  std::shared_ptr<HaRestHandler> forwarder_;
  std::shared_ptr<service::Environment> env_;
};

}  // namespace

std::string PeersBody(const std::vector<service::PeerSnapshot>& peers, service::Environment::TimePoint now,
                      std::chrono::nanoseconds leeway) {
  ordered_json list = ordered_json::array();
  for (const auto& p : peers) {
    std::int64_t used_bytes = 0;
    for (const auto& f : p.FileSnapshots) used_bytes += f.GetSizeDownloaded();
    ordered_json peer;
    peer["id"] = p.Url;
    peer["status"] = (now - p.LastSeen) <= leeway ? 3 : 2;
    peer["last_seen"] = std::chrono::duration_cast<std::chrono::milliseconds>(p.LastSeen.time_since_epoch()).count();
    peer["cache"] = ordered_json{{"used_files", static_cast<std::int64_t>(p.FileSnapshots.size())},
                                 {"max_files", p.CacheMaxFiles},
                                 {"used_bytes", used_bytes},
                                 {"max_bytes", p.CacheMaxBytes}};
    list.push_back(std::move(peer));
  }
  return ordered_json{{"peers", list}}.dump();
}

std::shared_ptr<HaRestHandler> NewHaRestHandler(common::config::LoggerBearer& loggers,
                                                std::shared_ptr<config::TrackerConfig> cfg,
                                                std::shared_ptr<service::HaService> ha,
                                                std::optional<http::ClientOptions> options) {
  http::ClientOptions o;
  if (options) o = *options;
  o.max_connections_per_host = static_cast<std::size_t>(std::max<std::int64_t>(cfg->GetHttpClientMaxConnections(), 1));
  o.proxy = http::ProxyOptions::None();
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kForwardTimeout);
  o.max_response_bytes = kMaxLeaderAnswer;
  return std::make_shared<Forwarder>(loggers, std::move(cfg), std::move(ha), std::move(o));
}

std::shared_ptr<TrackerHandler> NewTrackerHandler(std::shared_ptr<config::TrackerConfig> cfg,
                                                  common::config::LoggerBearer& loggers,
                                                  std::shared_ptr<service::PeerService> peers,
                                                  std::shared_ptr<networktests::NetworkInspectService> tests,
                                                  std::shared_ptr<service::HaService> ha,
                                                  std::shared_ptr<HaRestHandler> forwarder,
                                                  std::shared_ptr<service::Environment> env) {
  return std::make_shared<Handler>(std::move(cfg), loggers, std::move(peers), std::move(tests), std::move(ha),
                                   std::move(forwarder), std::move(env));
}

}  // namespace zv::p2p::tracker::rest
