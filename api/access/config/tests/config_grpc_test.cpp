// The change stream and a unary call over a real loopback connection.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/access/config/config.h"
#include "api/protoutil/testing/server.h"

namespace {

using namespace ::zv::api::access::config;
namespace pt = zv::api::protoutil::testing;

// Sends the scripted changes, then ends the stream with the scripted status.
// Answers GetConfig from one entry and refuses other keys.
class ScriptedConfig final : public PlatformConfigResourceServer {
 public:
  ScriptedConfig(std::vector<ConfigUpdateType> changes, grpc::Status end)
      : changes_(std::move(changes)), end_(std::move(end)) {}

  grpc::Status OnConfigAffected(grpc::ServerContext* ctx, const OnConfigAffectedRequest*,
                                PlatformConfigResource_OnConfigAffectedServer* stream) override {
    for (auto type : changes_) {
      AffectedConfigsResponse change;
      change.set_type(type);
      if (type == UPDATE) {
        change.mutable_configuration()->set_configkey("leader_tracker");
        change.mutable_configuration()->set_config("\"node-1\"");
        change.mutable_configuration()->set_revision(3);
      }
      if (!stream->Write(change)) break;
    }
    auto auth = ctx->client_metadata().find("authorization");
    if (auth == ctx->client_metadata().end() || auth->second != "Bearer t0k") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no token");
    }
    return end_;
  }

  grpc::Status GetConfig(grpc::ServerContext*, const GetConfigRequest* request,
                         ConfigModel* entry) override {
    if (request->configkey() != "p2p_join_key") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no entry " + request->configkey());
    }
    entry->set_configkey(request->configkey());
    entry->set_revision(7);
    return grpc::Status::OK;
  }

 private:
  std::vector<ConfigUpdateType> changes_;
  grpc::Status end_;
};

std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx->AddMetadata("authorization", "Bearer t0k");
  return ctx;
}

struct StreamCase {
  const char* name;
  std::vector<ConfigUpdateType> changes;
  grpc::StatusCode end;
};

TEST(ConfigGrpcTest, ChangeStreamDeliversEveryMessageThenTheEndingStatus) {
  const StreamCase cases[] = {
      {"EndsAtOnce", {}, grpc::StatusCode::OK},
      {"UpdateAndKeepAlive", {UPDATE, KEEP_ALIVE, FULL_INVALIDATION}, grpc::StatusCode::OK},
      {"BrokenAfterOne", {KEEP_ALIVE}, grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConfig impl(c.changes,
                        grpc::Status(c.end, c.end == grpc::StatusCode::OK ? "" : "gone"));
    pt::LoopbackServer server({&impl});
    ASSERT_TRUE(server.ok());
    auto client = NewPlatformConfigResourceClient(server.NewChannel());

    auto ctx = Ctx();
    std::unique_ptr<PlatformConfigResource_OnConfigAffectedClient> stream =
        client->OnConfigAffected(ctx.get(), OnConfigAffectedRequest());
    std::vector<ConfigUpdateType> got;
    AffectedConfigsResponse change;
    while (stream->Read(&change)) {
      got.push_back(change.type());
      if (change.type() == UPDATE) {
        EXPECT_EQ(change.configuration().configkey(), "leader_tracker");
        EXPECT_EQ(change.configuration().revision(), 3);
      }
    }
    auto status = stream->Finish();
    EXPECT_EQ(got, c.changes);
    EXPECT_EQ(status.error_code(), c.end) << status.error_message();
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), "gone");
    }
  }
}

TEST(ConfigGrpcTest, UnaryAnswersAndRefusals) {
  ScriptedConfig impl({}, grpc::Status::OK);
  pt::LoopbackServer server({&impl});
  ASSERT_TRUE(server.ok());
  auto client = NewPlatformConfigResourceClient(server.NewChannel());

  GetConfigRequest request;
  request.set_configkey("p2p_join_key");
  ConfigModel entry;
  auto ctx = Ctx();
  ASSERT_TRUE(client->GetConfig(ctx.get(), request, &entry).ok());
  EXPECT_EQ(entry.configkey(), "p2p_join_key");
  EXPECT_EQ(entry.config(), "");
  EXPECT_EQ(entry.revision(), 7);

  request.set_configkey("other");
  ctx = Ctx();
  ConfigModel missing;
  auto status = client->GetConfig(ctx.get(), request, &missing);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no entry other");
}

}  // namespace
