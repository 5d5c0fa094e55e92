// ServeContent: answers a GET or HEAD with a whole file, or the byte ranges
// it asks for, after the conditional headers of the request (RFC 9110
// sections 13 and 14).
//
// What is sent is a ContentSource: bytes already in memory (BytesContent) or
// an open file that is read in bounded pieces (FileContent), never held
// whole. Sources are read-only; one may serve several requests at once when
// it is safe to share (BytesContent over bytes that outlive the requests,
// FileContent, whose reads carry their own offsets).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/result.h"
#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"

namespace zv::platform::http {

// The bytes ServeContent sends, read by range.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // The length of the content in bytes.
  virtual std::uint64_t Size() const = 0;
  // Writes the bytes [offset, offset + length), which lie within Size(), to
  // `w`. Fails when the content cannot be read or `w` refuses the bytes.
  virtual Status CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const = 0;
};

// Bytes in memory; they must outlive the source.
class BytesContent final : public ContentSource {
 public:
  explicit BytesContent(std::string_view data) : data_(data) {}
  // A temporary string would be gone before the bytes are sent.
  template <class T>
    requires std::is_same_v<T, std::string>
  explicit BytesContent(T&&) = delete;
  std::uint64_t Size() const override { return data_.size(); }
  Status CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const override;

 private:
  std::string_view data_;
};

// An open regular file of the size it had when opened, read in pieces of
// 64 KiB. Owns its descriptor; movable, not copyable.
class FileContent final : public ContentSource {
 public:
  // Opens `path` for reading and takes its size and modification time.
  // Fails with the system error of the open ("open <path>: ..."), of the
  // stat, or for anything but a regular file.
  static Result<FileContent> Open(const std::string& path);

  FileContent(FileContent&& other) noexcept;
  FileContent& operator=(FileContent&& other) noexcept;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  ~FileContent() override;

  std::uint64_t Size() const override { return size_; }
  // The file's modification time when it was opened.
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }
  // Fails as well when the file ends before the range does (it shrank).
  Status CopyTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const override;

 private:
  FileContent(int fd, std::string path, std::uint64_t size, std::chrono::system_clock::time_point mod_time)
      : fd_(fd), path_(std::move(path)), size_(size), mod_time_(mod_time) {}

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point mod_time_;
};

// The most ranges one Range header may ask for; more is answered 416, as
// each range costs a part head and a read (a hundred covers every client
// that fetches pieces of a file).
inline constexpr std::size_t kMaxRanges = 100;

// Answers `r` with `content` as a static-file server does:
// - "Last-Modified" from `mod_time` (in seconds) unless it is absent or the
//   epoch; an "ETag" the caller set takes part in the conditions.
// - The conditions in the order of RFC 9110 13.2.2: If-Match, else
//   If-Unmodified-Since (412 when they fail); If-None-Match, else (GET and
//   HEAD) If-Modified-Since (304 for GET and HEAD, 412 for other methods).
//   A 304 or 412 has no body, Content-Type or Content-Length.
// - "Content-Type" from the extension of `name` unless the caller set one
//   (application/octet-stream when unknown), "Accept-Ranges: bytes" and the
//   length.
// - For GET and HEAD a "Range" of "bytes=" ranges (first-last, first-,
//   -suffix), unless an "If-Range" names another version: one satisfiable
//   range is 206 with its Content-Range, several are 206
//   multipart/byteranges. A malformed header, another unit, more than
//   kMaxRanges ranges or none satisfiable is 416 with "Content-Range:
//   bytes */<size>". Ranges that ask for more bytes in total than the
//   content has are answered with the whole content (200).
// HEAD gets the same head and no body. Returns an error only when the
// content could not be read or the client not be written to; the answer is
// then cut short.
Status ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                    std::optional<std::chrono::system_clock::time_point> mod_time, const ContentSource& content);

}  // namespace zv::platform::http
