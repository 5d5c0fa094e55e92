// The server record and the blob-information endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "commons/sysconfig/testing/product_home.h"
#include "platform/http/testing/recorder.h"
#include "replicator/blob/records.h"
#include "replicator/log/testing/capture.h"
#include "replicator/server/tests/fixture.h"
#include "replicator/stream/stream.h"

namespace zv::replicator::server {
namespace {

using testing::Bytes;
using testing::InfoOf;
using testing::Site;
namespace http = zv::platform::http;

TEST(NewServerTest, MakesTheTransactionDirectoryAndKeepsAnExistingOne) {
  log::testing::ScopedCapture capture;
  commons::sysconfig::testing::ScopedEnv env;
  zv::platform::testing::TempDir dir{"zv-newsrv"};
  const std::string etc = dir.Path() + "/etc", data = dir.Path() + "/data/deep";
  std::filesystem::create_directories(etc);
  testing::WriteFile(etc + "/replicator.depotrix.yaml", "baseUrl: http://dtx:8081/depotrix\naccessToken: t\ndtxNodeId: n\n");
  auto cfg = config::NewAppConfig(etc, data, dir.Path() + "/system.yaml", [](std::chrono::milliseconds) {});
  auto internal_config = cfg->GetReplicatorInternalConfig();
  auto s = NewServer(nullptr, *internal_config, cfg, nullptr, nullptr, zv::Context::Background());
  struct stat st {};
  ASSERT_EQ(::stat((data + "/tx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s->TransactionsDir, data + "/tx");
  EXPECT_EQ(s->DepotrixBaseUrl, "http://dtx:8081/depotrix");

  ASSERT_EQ(::chmod((data + "/tx").c_str(), 0750), 0);
  testing::WriteFile(data + "/tx/keep", "x");
  NewServer(nullptr, *internal_config, cfg, nullptr, nullptr, zv::Context::Background());
  ASSERT_EQ(::stat((data + "/tx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(std::filesystem::exists(data + "/tx/keep"));
}

TEST(BlobInfoEndpointTest, Answers) {
  log::testing::ScopedCapture capture;
  Site site;
  const std::string data = Bytes(2'500'000, 1);
  const std::string sum = site.Put(data);
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole answer, or a prefix for errors
  };
  const Case cases[] = {
      {R"({"checksum":")" + sum + R"(","mime_type":"application/java-archive","delegate_token":"x"})", 200,
       blob::EncodeCalcBlobInfoResponse(InfoOf(data))},
      {"{", 400, R"({"message":")"},
      {R"({"checksum":7})", 400, R"({"message":")"},
      {R"({"checksum":")" + std::string(64, 'a') + R"("})", 404, R"({"message":")"},
      {R"({"checksum":"../x"})", 404, R"({"message":")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = http::testing::MakeRequest("POST", "/api/v1/blobinfo/new", {}, c.body);
    http::testing::ResponseRecorder w;
    site.server().OnCalcBlobInfo(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.Body().rfind(c.want, 0), 0u) << w.Body();
    EXPECT_EQ(w.Headers().Get("Content-Type"), "");
  }
}

TEST(FinishLockTest, ConcurrentFinishesOfOneTransactionRunOneAfterAnother) {
  log::testing::ScopedCapture capture;
  Site site;
  const std::string old_data = Bytes(6'000'000, 2);
  const std::string new_data = old_data + Bytes(1000, 3);
  site.Put(old_data);
  auto nv = InfoOf(new_data);
  const std::string body = blob::ToJson(blob::FinishUploadRequest{nv, InfoOf(old_data), "p", ""}).dump();
  for (int round = 0; round < 5; ++round) {
    const std::string txid = "tx" + std::to_string(round);
    std::filesystem::create_directories(site.server().TxDir(txid) + "/temp");
    testing::WriteFile(site.server().TxDir(txid) + "/" + nv.Parts->PartsList.back()->Checksum, new_data.substr(6'000'000));
    std::vector<std::string> errors(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        http::Header h;
        h.Set("X-Zvrp-Txid", txid);
        auto r = http::testing::MakeRequest("POST", "/api/v1/upload/blob", h, body);
        http::testing::ResponseRecorder w;
        site.server().OnBlobUpload(w, r);
        blob::BasicResp resp;
        auto in = zv::platform::io::StringReader(w.Body());
        (void)stream::ReadChunkedStream(*in, resp);
        errors[i] = resp.Error;
      });
    }
    for (auto& t : threads) t.join();
    // The first stores and removes the transaction; the second then lacks
    // the uploaded part, and never sees a half-joined file.
    EXPECT_TRUE((errors[0].empty()) != (errors[1].empty())) << errors[0] << "|" << errors[1];
    EXPECT_TRUE(site.Holds(new_data));
    std::filesystem::remove(site.store().BasePath() + "/" + nv.Checksum);
  }
}

}  // namespace
}  // namespace zv::replicator::server
