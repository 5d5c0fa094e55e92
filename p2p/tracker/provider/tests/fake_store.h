// A blob store over files held in memory that counts its reads, can hold a
// read until released, and can fail the next reads.
#pragma once

#include <openssl/sha.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/store/store.h"
#include "platform/io/io.h"

namespace zv::p2p::tracker::provider::testing {

class FakeStore final : public common::store::PieceRetriever {
 public:
  void Put(const std::string& path, std::string content) {
    std::lock_guard l(mu_);
    files_[path] = std::move(content);
  }
  static std::string Sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
  }

  zv::Result<common::store::FileInfo> FileInfoByPath(const zv::Context&, const std::string& path,
                                                     const common::store::PieceProcessor& processor) override {
    std::string content;
    {
      std::unique_lock l(mu_);
      ++info_reads;
      cv_.wait(l, [&] { return !hold_info; });
      auto it = files_.find(path);
      if (it == files_.end() || fail_info > 0) {
        if (fail_info > 0) --fail_info;
        return zv::Fail(zv::Error("can't get file info from depotrix: not found"));
      }
      content = it->second;
    }
    common::store::FileInfo info{static_cast<std::int64_t>(content.size()), Sha256(content), {}};
    for (std::int64_t n = 0; n < common::byteutil::PieceCount(info.Size); ++n) {
      auto b = common::byteutil::PieceBounds(n, info.Size);
      std::string piece = content.substr(b.start, b.end - b.start);
      common::store::MetaPiece meta{common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(piece)), b.end - b.start};
      info.Pieces[n] = meta;
      if (processor) processor(info.Checksum, n, meta, piece);
    }
    return info;
  }

  zv::Result<std::unique_ptr<common::store::BlobStream>> GetBinaryPartsByPathOrChecksum(
      const zv::Context&, const std::string&, const std::string& path,
      const std::vector<common::store::BlobPart>& parts) override {
    std::unique_lock l(mu_);
    part_reads.push_back(parts);
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_parts; });
    if (fail_parts > 0) {
      --fail_parts;
      return zv::Fail(zv::Error("can't Get Binary parts blob store: 502"));
    }
    const std::string& content = files_.at(path);
    std::string out;
    for (const auto& p : parts) {
      if (p.Start < static_cast<std::int64_t>(content.size())) out += content.substr(p.Start, p.End - p.Start);
    }
    return platform::io::StringReader(std::move(out));
  }

  void Hold(bool parts, bool info) {
    std::lock_guard l(mu_);
    hold_parts = parts;
    hold_info = info;
    cv_.notify_all();
  }
  void FailNext(int parts, int info = 0) {
    std::lock_guard l(mu_);
    fail_parts = parts;
    fail_info = info;
  }
  size_t PartReads() {
    std::lock_guard l(mu_);
    return part_reads.size();
  }
  std::vector<common::store::BlobPart> PartRead(size_t i) {
    std::lock_guard l(mu_);
    return part_reads.at(i);
  }
  int InfoReads() {
    std::lock_guard l(mu_);
    return info_reads;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::vector<std::vector<common::store::BlobPart>> part_reads;
  int info_reads = 0;
  bool hold_parts = false, hold_info = false;
  int fail_parts = 0, fail_info = 0;
};

// `size` bytes whose every byte depends on its offset.
inline std::string Content(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

}  // namespace zv::p2p::tracker::provider::testing
