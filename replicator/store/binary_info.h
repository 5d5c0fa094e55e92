// The store of computed blob information. The system keeps none: every
// request computes it afresh, and saving never fails.
#pragma once

#include <memory>
#include <string>

#include "platform/core/result.h"

namespace zv::replicator::blob {
struct BlobInfo;  // the blob information record, with the transfer engine
}  // namespace zv::replicator::blob

namespace zv::replicator::store {

class BinaryInfoRepository {
 public:
  virtual ~BinaryInfoRepository() = default;
  // The stored information of `checksum`, or null when none is stored.
  virtual zv::Result<std::shared_ptr<const blob::BlobInfo>> GetBlobInfo(const std::string& checksum) = 0;
  virtual zv::Status SaveBlobInfo(const blob::BlobInfo& info) = 0;
};

// Finds nothing and accepts every save, keeping nothing. Safe to share.
class MockBinaryInfoRepository final : public BinaryInfoRepository {
 public:
  zv::Result<std::shared_ptr<const blob::BlobInfo>> GetBlobInfo(const std::string&) override { return nullptr; }
  zv::Status SaveBlobInfo(const blob::BlobInfo&) override { return zv::Ok(); }
};

}  // namespace zv::replicator::store
