#include "replicator/stream/stream.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "replicator/log/testing/capture.h"

namespace zv::replicator::stream {
namespace {

using zv::platform::http::testing::ResponseRecorder;
using namespace std::chrono_literals;

// A client that went away: every write fails.
class GoneWriter final : public ResponseRecorder {
 public:
  zv::Status Write(std::string_view) override { return zv::Fail(zv::Error("broken pipe")); }
};

TEST(StreamWriterTest, ProgressLinesThenTheFinalRecordReadBack) {
  log::testing::ScopedCapture capture;
  ResponseRecorder w;
  {
    ChunkEncondingHandlerImpl h(w, 1h);
    h.KeepProgress();
    h.SendProgress(5);
    h.SendProgress(7);
    blob::ReplicateResponse r;
    r.Message = "OK";
    r.BytesTransferred = 12;
    h.WriteResponse(r);
    h.SendProgress(100);  // after the end: ignored
    EXPECT_EQ(h.TotalBytesTransferred(), 12);
  }
  const std::string& body = w.Body();
  EXPECT_EQ(body.rfind("{\"bytes_transferred\": ", 0), 0u) << body;
  EXPECT_TRUE(body.ends_with("}\r\n{\"message\":\"OK\",\"bytes_transferred\":12}")) << body;
  EXPECT_EQ(w.StatusCode(), 200);

  auto in = zv::platform::io::StringReader(body);
  blob::ReplicateResponse back;
  ASSERT_TRUE(ReadChunkedStream(*in, back));
  EXPECT_EQ(back.Message, "OK");
  EXPECT_EQ(back.BytesTransferred, 12);
}

TEST(StreamWriterTest, KeepAliveWritesLineFeedsThatReadersSkip) {
  ResponseRecorder w;
  ChunkEncondingHandlerImpl h(w, 1h);
  h.KeepAlive();
  blob::BasicResp r;
  r.Error = "Failed to assemble file";
  h.WriteResponse(r);
  EXPECT_EQ(w.Body(), "\n{\"error\":\"Failed to assemble file\"}");
  EXPECT_GE(w.Flushes(), 1);
  auto in = zv::platform::io::StringReader(w.Body());
  blob::BasicResp back;
  ASSERT_TRUE(ReadChunkedStream(*in, back));
  EXPECT_EQ(back.Error, "Failed to assemble file");
}

TEST(StreamWriterTest, AWriteToAGoneClientEndsTheStreamingOnly) {
  log::testing::ScopedCapture capture;
  GoneWriter w;
  ChunkEncondingHandlerImpl h(w, 1ms);
  h.KeepProgress();
  h.WriteResponse(blob::BasicResp{});
  EXPECT_TRUE(capture->Has(log::Op::kError, "can't send progress message, exiting now: broken pipe"));
}

TEST(ReadChunkedStreamTest, Bodies) {
  log::testing::ScopedCapture capture;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string message;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"no record", "", true, "", 0},
      {"only line feeds", "\n\r\n\n", true, "", 0},
      {"last value without line end", "{\"bytes_transferred\": 3}\r\n{\"message\":\"OK\"}", true, "OK", 3},
      {"empty lines between", "{\"bytes_transferred\": 3}\n\n\r\n{\"bytes_transferred\": 9}\n", true, "", 9},
      {"values back to back", "{\"bytes_transferred\":1}{\"message\":\"a}b\\\"\"}", true, "a}b\"", 1},
      {"cut inside a value", "{\"bytes_transferred\": 3}\r\n{\"message\":\"O", false, "", 3},
      {"not an object", "{\"message\":\"x\"}\n42", false, "x", 0},
      {"wrong type", "{\"message\":1}", false, "", 0},
      {"long line over several buffers", "{\"message\":\"" + std::string(10000, 'm') + "\"}", true,
       std::string(10000, 'm'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = zv::platform::io::StringReader(c.body);
    blob::ReplicateResponse r;
    auto st = ReadChunkedStream(*in, r);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.BytesTransferred, c.bytes);
  }
  EXPECT_TRUE(capture->Has(log::Op::kError, "Client decode line failed with error: "));
}

TEST(AddressTest, IpFromUrl) {
  auto [ip, err] = GetIpFromUrl("http://127.0.0.1:8080/api");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_FALSE(err);
  auto [v6, v6err] = GetIpFromUrl("http://[::1]:8080");
  EXPECT_EQ(v6, "::1");
  ASSERT_TRUE(v6err);
  EXPECT_EQ(v6err->Text(), "Unknown host ::1");
  auto [bad, bad_err] = GetIpFromUrl("http://a b/%zz");
  EXPECT_EQ(bad, "http://a b/%zz");
  EXPECT_TRUE(bad_err);
  auto [missing, missing_err] = GetIpFromUrl("http://no-such-host.invalid/");
  EXPECT_EQ(missing, "no-such-host.invalid");
  EXPECT_TRUE(missing_err);
}

TEST(AddressTest, RemoteClientIp) {
  struct Case {
    std::string forwarded;
    std::string remote;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.1, 10.0.0.2", "1.2.3.4:5", "10.0.0.1", true},
      {" 10.0.0.1", "1.2.3.4:5", " 10.0.0.1", true},
      {"", "1.2.3.4:5", "1.2.3.4", true},
      {",10.0.0.2", "[::1]:80", "::1", true},
      {"", "nonsense", "nonsense", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    zv::platform::http::Header h;
    if (!c.forwarded.empty()) h.Set("X-Forwarded-For", c.forwarded);
    auto r = zv::platform::http::testing::MakeRequest("GET", "/", h);
    r.SetPeer(c.remote, "127.0.0.1:1", false);
    auto [ip, err] = GetRemoteClientIp(r);
    EXPECT_EQ(ip, c.want);
    EXPECT_EQ(!err.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace zv::replicator::stream
