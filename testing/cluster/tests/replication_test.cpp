// Replication between the replicators of two nodes, each reached through
// its own node's router: the request enters A's router, A's replicator
// sends to B's router, which hands the transfer to B's replicator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/digest/sha256.h"
#include "platform/testing/bytes.h"
#include "replicator/blob/blob.h"
#include "replicator/blob/records.h"
#include "testing/cluster/cluster.h"

namespace zv::testing::cluster {
namespace {

using namespace std::chrono_literals;
namespace blob = zv::replicator::blob;

TEST(ReplicationAcrossNodes, AFileGoesFromOneNodesReplicatorToAnothersThroughTheirRouters) {
  NodeOptions files;
  files.blob_store = "fs";
  files.tracker = false;
  Cluster c({{"node-a", files}, {"node-b", files}});
  c.StartRouters();
  c[0].StartReplicator();
  c[1].StartReplicator();
  const std::string token = c.AdminToken(c.ReplicatorServiceId());
  const platform::http::Header auth{{"Authorization", "Bearer " + token}};

  for (const std::size_t size : {std::size_t{3'000'000}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    const std::string data = zv::platform::testing::PseudoRandomBytes(size, 11);
    const std::string sum = zv::platform::digest::Sha256Hex(data);
    const std::string store_a = c[0].Home() + "/var/data/replicator/blobstore";
    const std::string store_b = c[1].Home() + "/var/data/replicator/blobstore";
    WriteFile(store_a + "/" + sum, data);

    auto info = c[0].Internal("POST", "/replicator/api/v1/blobinfo/new", nlohmann::json{{"checksum", sum}}.dump(), auth);
    ASSERT_EQ(info.status, 200) << info.body;
    auto nv = blob::BlobInfoFromJson(nlohmann::json::parse(info.body)["blob_info"]);
    ASSERT_TRUE(nv) << nv.error().Text();
    const blob::BlobInfo nothing{zv::platform::digest::Sha256Hex(""), std::make_shared<blob::Parts>(), "1"};
    // The target as other nodes reach it: B's router, its external entry point.
    const blob::ReplicateRequest req{"http://127.0.0.1:" + std::to_string(c[1].Port().external) + "/replicator", "",
                                     *nv, nothing, "repo/cluster-" + std::to_string(size) + ".bin"};
    auto headers = auth;
    headers.Set("X-Auth-Token-Delegate", token);
    auto answer = c[0].Internal("POST", "/replicator/api/v1/replicate", blob::ToJson(req).dump(), headers);
    ASSERT_EQ(answer.status, 200) << answer.body << c.Logs();
    EXPECT_NE(answer.body.find(R"("message":"OK")"), std::string::npos) << answer.body;
    ASSERT_TRUE(std::filesystem::exists(store_b + "/" + sum)) << c.Logs();
    EXPECT_EQ(zv::platform::digest::Sha256Hex(proc::ReadFile(store_b + "/" + sum)), sum);
  }
  // The transfer went through B's router.
  const std::string routed = proc::ReadFile(c[1].Home() + "/var/log/router-request.log");
  EXPECT_NE(routed.find("/replicator/api/v"), std::string::npos) << routed;
}

}  // namespace
}  // namespace zv::testing::cluster
