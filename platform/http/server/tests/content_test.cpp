// The static-content responder over "0123456789" with and without a
// modification time: ranges, conditions, HEAD, and a file larger than one
// read, in memory and on the wire.
#include "platform/http/server/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/date.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/http/testing/recorder.h"

namespace zv::platform::http {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kDigits = "0123456789";
const Clock::time_point kModified = Clock::from_time_t(1700000000) + 250ms;  // 2023-11-14 22:13:20.25
const std::string kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kLater = "Tue, 14 Nov 2023 22:13:21 GMT";

struct Part {
  std::string type, range, data;
  bool operator==(const Part&) const = default;
};

// The parts of a multipart/byteranges body, as a client reads them back;
// empty when the body does not have that form.
std::vector<Part> ParseMultipart(const std::string& content_type, const std::string& body) {
  const std::string prefix = "multipart/byteranges; boundary=";
  if (content_type.rfind(prefix, 0) != 0) return {};
  const std::string delim = "--" + content_type.substr(prefix.size());
  std::vector<Part> parts;
  std::size_t pos = 0;
  for (;;) {
    if (body.compare(pos, delim.size(), delim) != 0) return {};
    pos += delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    Part p;
    for (;;) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return {};
      const std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      if (line.rfind("Content-Type: ", 0) == 0) p.type = line.substr(14);
      if (line.rfind("Content-Range: ", 0) == 0) p.range = line.substr(15);
    }
    // "bytes a-b/size" tells how many bytes follow.
    unsigned long long a = 0, b = 0, size = 0;
    if (std::sscanf(p.range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &size) != 3) return {};
    p.data = body.substr(pos, b - a + 1);
    pos += b - a + 1;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    parts.push_back(std::move(p));
  }
}

struct Answer {
  int status = 0;
  Header headers;
  std::string body;
};

Answer Serve(const std::string& method, const Header& request_headers, std::optional<Clock::time_point> mod_time,
             const ContentSource& content, const std::string& name = "digits.txt", const Header& preset = {}) {
  auto r = testing::MakeRequest(method, "/" + name, request_headers);
  testing::ResponseRecorder w;
  for (const auto& [k, v] : preset) w.Headers().Set(k, v);
  EXPECT_TRUE(ServeContent(w, r, name, mod_time, content));
  return {w.StatusCode(), w.Headers(), w.Body()};
}

TEST(ServeContentTest, RangesOverTenBytes) {
  const BytesContent content(kDigits);
  const struct {
    const char* range;
    int status;
    const char* content_range;  // "" when absent
    const char* body;
  } cases[] = {
      {nullptr, 200, "", "0123456789"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=0-9", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=99999999999999999999999-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"Bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {" bytes=2-5 , ", 206, "bytes 2-5/10", "2345"},
      // Ranges beyond the end are dropped while another is satisfiable.
      {"bytes=20-30,1-2", 206, "bytes 1-2/10", "12"},
      {"bytes=-0,3-3", 206, "bytes 3-3/10", "3"},
      // Not satisfiable at all.
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-20,30-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      // Malformed: refused whole, never guessed.
      {"bytes=5-2", 416, "bytes */10", "invalid range\n"},
      {"bytes=2-5,x", 416, "bytes */10", "invalid range\n"},
      {"bytes=", 416, "bytes */10", "invalid range\n"},
      {"bytes=,", 416, "bytes */10", "invalid range\n"},
      {"bytes=-", 416, "bytes */10", "invalid range\n"},
      {"bytes=1", 416, "bytes */10", "invalid range\n"},
      {"bytes=1-2-3", 416, "bytes */10", "invalid range\n"},
      {"bytes=+1-2", 416, "bytes */10", "invalid range\n"},
      {"bytes=1 - 2", 416, "bytes */10", "invalid range\n"},
      {"bytes=0x1-2", 416, "bytes */10", "invalid range\n"},
      {"bytes 1-2", 416, "bytes */10", "invalid range\n"},
      {"items=1-2", 416, "bytes */10", "invalid range\n"},
      {"1-2", 416, "bytes */10", "invalid range\n"},
      // More bytes asked for than there are: the whole content instead.
      {"bytes=0-9,0-9", 200, "", "0123456789"},
      {"bytes=0-5,3-8", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(no Range)");
    Header h;
    if (c.range) h.Set("Range", c.range);
    auto a = Serve("GET", h, std::nullopt, content, "digits");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.headers.Get("Content-Type"), c.status == 416 ? "text/plain; charset=utf-8" : "application/octet-stream");
    EXPECT_FALSE(a.headers.Has("Last-Modified"));
  }
}

TEST(ServeContentTest, SeveralRangesAreOneMultipartBody) {
  const BytesContent content(kDigits);
  const struct {
    const char* range;
    std::vector<Part> parts;
  } cases[] = {
      {"bytes=0-1,5-6", {{"application/zip", "bytes 0-1/10", "01"}, {"application/zip", "bytes 5-6/10", "56"}}},
      {"bytes=-2,0-0,4-", {{"application/zip", "bytes 8-9/10", "89"}, {"application/zip", "bytes 0-0/10", "0"},
                           {"application/zip", "bytes 4-9/10", "456789"}}},
      {"bytes=1-1,50-,3-3", {{"application/zip", "bytes 1-1/10", "1"}, {"application/zip", "bytes 3-3/10", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = Serve("GET", {{"Range", c.range}}, std::nullopt, content, "bundle.zip");
    EXPECT_EQ(a.status, 206);
    EXPECT_FALSE(a.headers.Has("Content-Range"));
    EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(ParseMultipart(a.headers.Get("Content-Type"), a.body), c.parts) << a.body;
  }
  // Each answer draws its own boundary.
  auto one = Serve("GET", {{"Range", "bytes=0-0,2-2"}}, std::nullopt, content);
  auto two = Serve("GET", {{"Range", "bytes=0-0,2-2"}}, std::nullopt, content);
  EXPECT_THAT(one.headers.Get("Content-Type"), StartsWith("multipart/byteranges; boundary="));
  EXPECT_NE(one.headers.Get("Content-Type"), two.headers.Get("Content-Type"));
}

TEST(ServeContentTest, TheNumberOfRangesIsBounded) {
  const std::string bytes(1000, 'x');  // outlives the source, which only views it
  const BytesContent content(bytes);
  std::string at_bound = "bytes=0-0";
  for (std::size_t i = 1; i < kMaxRanges; ++i) at_bound += "," + std::to_string(i) + "-" + std::to_string(i);
  auto a = Serve("GET", {{"Range", at_bound}}, std::nullopt, content);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(ParseMultipart(a.headers.Get("Content-Type"), a.body).size(), kMaxRanges);

  auto over = Serve("GET", {{"Range", at_bound + ",500-500"}}, std::nullopt, content);
  EXPECT_EQ(over.status, 416);
  EXPECT_EQ(over.headers.Get("Content-Range"), "bytes */1000");
  EXPECT_EQ(over.body, "invalid range: too many ranges\n");
}

// One request for "0123456789" and the answer it must get.
struct Case {
  const char* what;
  std::string method;
  Header headers;
  bool with_time;  // served with kModified, else with no time
  int status;
  const char* body = nullptr;  // null: all ten digits for 200, else nothing
};

Answer ServeCase(const Case& c) {
  SCOPED_TRACE(c.what);
  const BytesContent content(kDigits);
  auto a = Serve(c.method, c.headers, c.with_time ? std::optional(kModified) : std::nullopt, content);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body, c.body != nullptr ? c.body : c.status == 200 ? kDigits : "");
  EXPECT_EQ(a.headers.Get("Last-Modified"), c.with_time ? kModifiedText : "");
  return a;
}

TEST(ServeContentTest, Conditions) {
  const Case cases[] = {
      {"no condition", "GET", {}, true, 200},
      {"If-None-Match * exists", "GET", {{"If-None-Match", "*"}}, true, 304},
      {"If-None-Match * on HEAD", "HEAD", {{"If-None-Match", "*"}}, false, 304},
      {"If-None-Match * on PUT", "PUT", {{"If-None-Match", "*"}}, true, 412},
      {"If-None-Match list without ETag", "GET", {{"If-None-Match", "\"a\", W/\"b\""}}, true, 200},
      {"If-None-Match list holding *", "GET", {{"If-None-Match", "\"a\", *"}}, true, 304},
      // If-None-Match is asked instead of If-Modified-Since.
      {"If-None-Match beats If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kLater}},
       true,
       200},
      {"If-Match *", "GET", {{"If-Match", "*"}}, false, 200},
      {"If-Match list without ETag", "GET", {{"If-Match", "\"a\""}}, true, 412},
      {"If-Match list without ETag on POST", "POST", {{"If-Match", "\"a\""}}, true, 412},
      {"If-Match beats If-Unmodified-Since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, true, 200},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kEarlier}}, true, 200},
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", kModifiedText}}, true, 304},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", kLater}}, true, 304},
      {"If-Modified-Since in RFC 850 form", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, true, 304},
      {"If-Modified-Since in asctime form", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, true, 304},
      {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, true, 200},
      {"If-Modified-Since without a time", "GET", {{"If-Modified-Since", kLater}}, false, 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", kLater}}, true, 200},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, true, 412},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", kModifiedText}}, true, 200},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", kLater}}, true, 200},
      {"If-Unmodified-Since earlier on POST", "POST", {{"If-Unmodified-Since", kEarlier}}, true, 412},
      {"If-Unmodified-Since unparsable", "GET", {{"If-Unmodified-Since", "soon"}}, true, 200},
      {"If-Unmodified-Since without a time", "GET", {{"If-Unmodified-Since", kEarlier}}, false, 200},
  };
  for (const auto& c : cases) {
    auto a = ServeCase(c);
    if (c.status == 200) {
      EXPECT_EQ(a.headers.Get("Content-Length"), "10");
    } else {
      EXPECT_FALSE(a.headers.Has("Content-Type"));
      EXPECT_FALSE(a.headers.Has("Content-Length"));
    }
  }
}

TEST(ServeContentTest, ACallersETagTakesPartInTheConditions) {
  const BytesContent content(kDigits);
  const Header etag{{"ETag", "\"v1\""}};
  const struct {
    Header headers;
    int status;
  } cases[] = {
      {{{"If-Match", "\"v0\", \"v1\""}}, 200},
      {{{"If-Match", "W/\"v1\""}}, 412},  // If-Match compares strongly
      {{{"If-None-Match", "W/\"v1\""}}, 304},
      {{{"If-None-Match", "\"v0\""}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.begin()->second);
    auto a = Serve("GET", c.headers, kModified, content, "digits.txt", etag);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("ETag"), "\"v1\"");
  }
}

TEST(ServeContentTest, IfRangeAndMethods) {
  const Case cases[] = {
      {"If-Range of the same date", "GET", {{"Range", "bytes=1-2"}, {"If-Range", kModifiedText}}, true, 206, "12"},
      {"If-Range of an earlier date", "GET", {{"Range", "bytes=1-2"}, {"If-Range", kEarlier}}, true, 200},
      {"If-Range of a later date", "GET", {{"Range", "bytes=1-2"}, {"If-Range", kLater}}, true, 200},
      {"If-Range without a time", "GET", {{"Range", "bytes=1-2"}, {"If-Range", kModifiedText}}, false, 200},
      {"If-Range with an entity tag", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "\"x\""}}, true, 200},
      {"If-Range unparsable", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "now"}}, true, 200},
      // When If-Range fails the Range is not even read.
      {"a failed If-Range skips a bad Range", "GET", {{"Range", "bytes=9-1"}, {"If-Range", kLater}}, true, 200},
      {"If-Range without a Range", "GET", {{"If-Range", kModifiedText}}, true, 200},
      {"POST ignores Range", "POST", {{"Range", "bytes=1-2"}}, true, 200},
      {"POST ignores a bad Range", "POST", {{"Range", "bytes=9-1"}}, true, 200},
      {"HEAD single range", "HEAD", {{"Range", "bytes=1-2"}}, true, 206, ""},
      {"HEAD whole", "HEAD", {}, true, 200, ""},
      {"HEAD bad range", "HEAD", {{"Range", "bytes=20-"}}, true, 416, ""},
  };
  for (const auto& c : cases) ServeCase(c);

  // HEAD gets the head a GET would get.
  const BytesContent content(kDigits);
  for (const char* range : {"bytes=1-2", "bytes=1-2,5-"}) {
    SCOPED_TRACE(range);
    auto get = Serve("GET", {{"Range", range}}, kModified, content);
    auto head = Serve("HEAD", {{"Range", range}}, kModified, content);
    EXPECT_EQ(head.headers.Get("Content-Length"), get.headers.Get("Content-Length"));
    EXPECT_EQ(head.headers.Get("Content-Range"), get.headers.Get("Content-Range"));
    EXPECT_THAT(head.headers.Get("Content-Type"), StartsWith(get.headers.Get("Content-Type").substr(0, 20)));
    EXPECT_EQ(head.headers.Get("Last-Modified"), kModifiedText);
  }
}

TEST(ServeContentTest, HeadersTheCallerSetOrThatAreLeftOut) {
  const BytesContent content(kDigits);
  // The caller's type wins over the name's, also inside the parts.
  auto a = Serve("GET", {{"Range", "bytes=0-0,2-2"}}, std::nullopt, content, "page.html",
                 {{"Content-Type", "application/zip"}});
  EXPECT_EQ(ParseMultipart(a.headers.Get("Content-Type"), a.body)[0].type, "application/zip");
  EXPECT_EQ(Serve("GET", {}, std::nullopt, content, "page.html").headers.Get("Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_EQ(Serve("GET", {}, std::nullopt, content, "noextension").headers.Get("Content-Type"),
            "application/octet-stream");
  // The epoch is no modification time; fractions of a second are dropped.
  EXPECT_FALSE(Serve("GET", {}, Clock::from_time_t(0), content).headers.Has("Last-Modified"));
  EXPECT_EQ(Serve("GET", {}, kModified, content).headers.Get("Last-Modified"), kModifiedText);
  // Empty content: whole is fine, no range can be satisfied.
  const BytesContent empty("");
  auto whole = Serve("GET", {}, std::nullopt, empty);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.Get("Content-Length"), "0");
  auto ranged = Serve("GET", {{"Range", "bytes=0-"}}, std::nullopt, empty);
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.headers.Get("Content-Range"), "bytes */0");
}

// A file of several reads' worth whose bytes tell their own offset.
class FileContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("zv-content-" + std::to_string(::getpid()))).string();
    data_.resize(200 * 1024 + 7);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::ofstream(path_, std::ios::binary) << data_;
    std::filesystem::last_write_time(path_, std::chrono::file_clock::from_sys(kModified));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string path_, data_;
};

TEST_F(FileContentTest, ServesTheWholeFileAndRangesAcrossReads) {
  auto file = FileContent::Open(path_);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Size(), data_.size());
  EXPECT_EQ(file->ModTime(), kModified);

  auto whole = Serve("GET", {}, file->ModTime(), *file, "bundle.zip");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data_);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(whole.headers.Get("Last-Modified"), kModifiedText);

  auto one = Serve("GET", {{"Range", "bytes=65530-131080"}}, std::nullopt, *file);
  EXPECT_EQ(one.status, 206);
  EXPECT_TRUE(one.body == data_.substr(65530, 131080 - 65530 + 1));

  auto parts = Serve("GET", {{"Range", "bytes=1-70000,-70000"}}, std::nullopt, *file);
  auto got = ParseMultipart(parts.headers.Get("Content-Type"), parts.body);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data == data_.substr(1, 70000));
  EXPECT_TRUE(got[1].data == data_.substr(data_.size() - 70000));
}

TEST_F(FileContentTest, OpenFailsForWhatIsNoRegularFile) {
  auto missing = FileContent::Open(path_ + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("open " + path_ + ".missing: "));
  EXPECT_FALSE(FileContent::Open(std::filesystem::temp_directory_path().string()));
}

TEST_F(FileContentTest, AFileThatShrankFailsTheAnswer) {
  auto file = FileContent::Open(path_);
  ASSERT_TRUE(file);
  std::filesystem::resize_file(path_, 100);
  auto r = testing::MakeRequest("GET", "/f");
  testing::ResponseRecorder w;
  auto st = ServeContent(w, r, "f", std::nullopt, *file);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("file ended before its size"));
}

// On the wire: the lengths in the heads of HEAD, 304 and 206 agree with what
// follows, so one connection carries them all in turn.
TEST_F(FileContentTest, OneConnectionCarriesEveryKindOfAnswer) {
  auto file = FileContent::Open(path_);
  ASSERT_TRUE(file);
  Router router;
  router.Handle("GET", "/f", [&](ResponseWriter& w, Request& r) { (void)ServeContent(w, r, "f.zip", file->ModTime(), *file); });
  router.Handle("HEAD", "/f", [&](ResponseWriter& w, Request& r) { (void)ServeContent(w, r, "f.zip", file->ModTime(), *file); });
  Server server(ServerOptions{}, router.AsHandler());
  ASSERT_TRUE(server.Start());
  testing::RawConn conn(server.Port());
  const std::string date = FormatHttpDate(file->ModTime());

  conn.Send("HEAD /f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n");
  auto head = conn.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 206 "));
  EXPECT_THAT(head, HasSubstr("Content-Length: 10\r\n"));

  conn.Send("GET /f HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + date + "\r\n\r\n");
  auto not_modified = conn.ReadUntil("\r\n\r\n");
  EXPECT_THAT(not_modified, StartsWith("HTTP/1.1 304 "));
  EXPECT_THAT(not_modified, Not(HasSubstr("Content-Length")));

  conn.Send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-2,-3\r\n\r\n");
  auto multipart = conn.ReadResponse();
  EXPECT_THAT(multipart, StartsWith("HTTP/1.1 206 "));
  EXPECT_THAT(multipart, HasSubstr("Content-Range: bytes 0-2/" + std::to_string(data_.size())));

  conn.Send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=5-\r\nIf-Range: " + date + "\r\n\r\n");
  auto rest = conn.ReadResponse();
  EXPECT_THAT(rest, StartsWith("HTTP/1.1 206 "));
  EXPECT_TRUE(rest.size() > data_.size() - 5 && rest.compare(rest.size() - (data_.size() - 5), std::string::npos,
                                                             data_, 5) == 0);
  EXPECT_TRUE(server.Stop(2s));
}

}  // namespace
}  // namespace zv::platform::http
