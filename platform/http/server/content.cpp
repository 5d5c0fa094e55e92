#include "platform/http/server/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http/date.h"
#include "platform/http/mime.h"
#include "platform/strings/strings.h"

namespace zv::platform::http {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kFileChunk = 64 * 1024;

// ---- entity tags (RFC 9110 8.8.3) ----

struct ETag {
  std::string opaque;  // with its quotes; a copy, as headers move when they grow
  bool weak = false;
};

bool IsETagChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80;
}

// The entity tag at the start of `s` (after spaces), the rest left in `s`;
// nullopt when there is none.
std::optional<ETag> ScanETag(std::string_view& s) {
  s = strings::Trim(s, " \t");
  ETag tag;
  if (s.substr(0, 2) == "W/") {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] != '"') return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      tag.opaque = std::string(s.substr(0, i + 1));
      s.remove_prefix(i + 1);
      return tag;
    }
    if (!IsETagChar(s[i])) return std::nullopt;
  }
  return std::nullopt;
}

bool StrongMatch(const ETag& a, const ETag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
bool WeakMatch(const ETag& a, const ETag& b) { return a.opaque == b.opaque; }

// Whether the list `header` ("*" or entity tags separated by commas) names
// the current tag `current` (none when the answer has no ETag). A malformed
// list matches only as far as it could be read.
bool ListMatches(std::string_view header, const std::optional<ETag>& current, bool strong) {
  for (;;) {
    header = strings::Trim(header, " \t");
    if (header.empty()) return false;
    if (header[0] == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header[0] == '*') return true;
    auto tag = ScanETag(header);
    if (!tag) return false;
    if (current && (strong ? StrongMatch(*tag, *current) : WeakMatch(*tag, *current))) return true;
  }
}

std::optional<ETag> CurrentETag(const Header& h) {
  const std::string* v = h.Find("ETag");
  if (v == nullptr) return std::nullopt;
  std::string_view s = *v;
  auto tag = ScanETag(s);
  if (!tag || !strings::TrimSpace(s).empty()) return std::nullopt;
  return tag;
}

// ---- conditions (RFC 9110 13.2.2) ----

enum class Outcome { kProceed, kNotModified, kPreconditionFailed };

bool IsGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// The date of header `name` when the request has a valid one.
std::optional<Clock::time_point> HeaderDate(const Request& r, std::string_view name) {
  const std::string* v = r.Headers().Find(name);
  if (v == nullptr) return std::nullopt;
  return ParseHttpDate(strings::TrimSpace(*v));
}

Outcome CheckPreconditions(const Request& r, const std::optional<ETag>& etag,
                           const std::optional<Clock::time_point>& mod_time) {
  const Header& in = r.Headers();
  if (const std::string* v = in.Find("If-Match")) {
    if (!ListMatches(*v, etag, true)) return Outcome::kPreconditionFailed;
  } else if (mod_time) {
    if (auto since = HeaderDate(r, "If-Unmodified-Since"); since && *mod_time > *since) {
      return Outcome::kPreconditionFailed;
    }
  }
  if (const std::string* v = in.Find("If-None-Match")) {
    if (ListMatches(*v, etag, false)) {
      return IsGetOrHead(r) ? Outcome::kNotModified : Outcome::kPreconditionFailed;
    }
  } else if (mod_time && IsGetOrHead(r)) {
    if (auto since = HeaderDate(r, "If-Modified-Since"); since && *mod_time <= *since) {
      return Outcome::kNotModified;
    }
  }
  return Outcome::kProceed;
}

// Whether a Range of the request is to be honoured: GET or HEAD, and an
// If-Range, when present, naming this very version (the ETag by strong
// comparison, or exactly the modification time).
bool RangeApplies(const Request& r, const std::optional<ETag>& etag,
                  const std::optional<Clock::time_point>& mod_time) {
  if (!IsGetOrHead(r) || !r.Headers().Has("Range")) return false;
  const std::string* cond = r.Headers().Find("If-Range");
  if (cond == nullptr) return true;
  std::string_view s = strings::TrimSpace(*cond);
  if (s.substr(0, 1) == "\"" || s.substr(0, 2) == "W/") {
    auto tag = ScanETag(s);
    return tag && s.empty() && etag && StrongMatch(*tag, *etag);
  }
  auto date = ParseHttpDate(s);
  return date && mod_time && *date == *mod_time;
}

// ---- byte ranges (RFC 9110 14.1) ----

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t last() const { return start + length - 1; }
};

struct RangeRefusal {
  std::string_view reason;
};

constexpr std::uint64_t kSaturated = UINT64_MAX;

// Decimal digits only, at least one; values past 2^64 saturate (they can
// only be beyond the end of any content).
std::optional<std::uint64_t> ParseOffset(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = v > (kSaturated - d) / 10 ? kSaturated : v * 10 + d;
  }
  return v;
}

// The satisfiable ranges of `header` in the order asked for. A header that
// breaks the grammar, names another unit or asks for too many ranges is
// refused, never read in part; so is one where no range is satisfiable.
std::expected<std::vector<ByteRange>, RangeRefusal> ParseRange(std::string_view header, std::uint64_t size) {
  header = strings::TrimSpace(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !strings::EqualFoldAscii(header.substr(0, eq), "bytes")) {
    return std::unexpected(RangeRefusal{"invalid range"});
  }
  std::vector<ByteRange> out;
  std::size_t ranges_seen = 0;
  std::string_view rest = header.substr(eq + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view one = strings::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (one.empty()) continue;  // empty list elements are allowed
    if (++ranges_seen > kMaxRanges) return std::unexpected(RangeRefusal{"invalid range: too many ranges"});
    const auto dash = one.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeRefusal{"invalid range"});
    const std::string_view first = one.substr(0, dash), last = one.substr(dash + 1);
    if (first.empty()) {
      // "-N": the last N bytes, the whole content when it is shorter.
      const auto n = ParseOffset(last);
      if (!n) return std::unexpected(RangeRefusal{"invalid range"});
      if (*n == 0 || size == 0) continue;
      const std::uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    const auto start = ParseOffset(first);
    if (!start) return std::unexpected(RangeRefusal{"invalid range"});
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      const auto e = ParseOffset(last);
      if (!e || *e < *start) return std::unexpected(RangeRefusal{"invalid range"});
      end = std::min(end, *e);
    }
    if (*start >= size) continue;  // begins past the end: not satisfiable
    out.push_back({*start, end - *start + 1});
  }
  if (ranges_seen == 0) return std::unexpected(RangeRefusal{"invalid range"});
  if (out.empty()) return std::unexpected(RangeRefusal{"invalid range: failed to overlap"});
  return out;
}

std::string ContentRange(const ByteRange& br, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", br.start, br.last(), size);
}

std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

// ---- answers ----

Status WriteNoBody(ResponseWriter& w, int status) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(status);
  w.WriteHeaderNow();
  return Ok();
}

Status WriteRangeNotSatisfiable(ResponseWriter& w, const Request& r, std::string_view reason, std::uint64_t size) {
  Header& h = w.Headers();
  h.Set("Content-Range", fmt::format("bytes */{}", size));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  const std::string body = fmt::format("{}\n", reason);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(416);
  if (r.Method() == "HEAD") {
    w.WriteHeaderNow();
    return Ok();
  }
  return w.Write(body);
}

Status WriteMultipart(ResponseWriter& w, const Request& r, const std::vector<ByteRange>& ranges,
                      const ContentSource& content) {
  Header& h = w.Headers();
  const std::string type = h.Get("Content-Type");
  const std::string boundary = RandomBoundary();
  const std::uint64_t size = content.Size();
  // Each part is "--b", its head, a blank line and its bytes, parts joined
  // by CRLF; the close is CRLF "--b--" CRLF.
  // The heads are written once here: the length needs them before the body.
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  const std::string close = fmt::format("\r\n--{}--\r\n", boundary);
  std::uint64_t total = close.size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                boundary, type, ContentRange(ranges[i], size)));
    total += heads.back().size() + ranges[i].length;
  }
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (r.Method() == "HEAD") {
    w.WriteHeaderNow();
    return Ok();
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (auto st = w.Write(heads[i]); !st) return st;
    if (auto st = content.CopyTo(w, ranges[i].start, ranges[i].length); !st) return st;
  }
  return w.Write(close);
}

// One span of the content as the whole body: 200 for all of it, 206 for a
// range.
Status WriteSpan(ResponseWriter& w, const Request& r, int status, const ByteRange& br,
                  const ContentSource& content) {
  Header& h = w.Headers();
  if (status == 206) h.Set("Content-Range", ContentRange(br, content.Size()));
  h.Set("Content-Length", std::to_string(br.length));
  w.WriteHeader(status);
  if (r.Method() == "HEAD" || br.length == 0) {
    w.WriteHeaderNow();
    return Ok();
  }
  return content.CopyTo(w, br.start, br.length);
}

// The modification time as it is compared and sent: whole seconds, none
// for the epoch (a source that knows no time).
std::optional<Clock::time_point> KnownModTime(std::optional<Clock::time_point> t) {
  if (!t) return std::nullopt;
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  if (secs.time_since_epoch().count() == 0) return std::nullopt;
  return Clock::time_point(secs);
}

}  // namespace

Status BytesContent::CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const {
  return w.Write(data_.substr(offset, length));
}

Result<FileContent> FileContent::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SystemError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error("open " + path + ": not a regular file", ErrorKind::kInvalidArgument));
  }
  const auto mod_time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileContent(fd, path, static_cast<std::uint64_t>(st.st_size), mod_time);
}

FileContent::FileContent(FileContent&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      mod_time_(other.mod_time_) {}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    mod_time_ = other.mod_time_;
  }
  return *this;
}

FileContent::~FileContent() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileContent::CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const {
  std::vector<char> buf(std::min<std::uint64_t>(length, kFileChunk));
  while (length > 0) {
    const std::size_t want = std::min<std::uint64_t>(length, buf.size());
    const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path_, errno));
    }
    if (n == 0) return Fail(Error("read " + path_ + ": file ended before its size", ErrorKind::kIo));
    if (auto st = w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return Ok();
}

Status ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                    std::optional<std::chrono::system_clock::time_point> mod_time, const ContentSource& content) {
  Header& h = w.Headers();
  const auto modified = KnownModTime(mod_time);
  if (modified) h.Set("Last-Modified", FormatHttpDate(*modified));
  const auto etag = CurrentETag(h);
  switch (CheckPreconditions(r, etag, modified)) {
    case Outcome::kNotModified:
      return WriteNoBody(w, 304);
    case Outcome::kPreconditionFailed:
      return WriteNoBody(w, 412);
    case Outcome::kProceed:
      break;
  }

  const std::uint64_t size = content.Size();
  if (!h.Has("Content-Type")) {
    const std::string_view type = TypeByExtension(name);
    h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  h.Set("Accept-Ranges", "bytes");
  if (!RangeApplies(r, etag, modified)) return WriteSpan(w, r, 200, {0, size}, content);

  auto ranges = ParseRange(r.Headers().Get("Range"), size);
  if (!ranges) return WriteRangeNotSatisfiable(w, r, ranges.error().reason, size);
  std::uint64_t asked = 0;
  for (const auto& br : *ranges) {
    asked += br.length;  // each is at most `size`: stops before it could overflow
    if (asked > size) break;
  }
  // Asking for more than the whole (overlaps, repeats) gets just the whole,
  // so a short header cannot make a long answer.
  if (asked > size) return WriteSpan(w, r, 200, {0, size}, content);
  if (ranges->size() == 1) return WriteSpan(w, r, 206, ranges->front(), content);
  return WriteMultipart(w, r, *ranges, content);
}

}  // namespace zv::platform::http
