// The peer's answer to other peers: the piece source of the file service
// over the file state store. Holds no state of its own; any number of
// requests may read at once, each with its own descriptor.
#pragma once

#include <memory>

#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/store/store.h"

namespace zv::p2p::client::storage::local {

class LocalFileStore final : public common::store::PieceRetrieverConsumer {
 public:
  explicit LocalFileStore(std::shared_ptr<BitfieldStorageService> storage) : storage_(std::move(storage)) {}

  // Size, checksum and pieces of the entry, whatever its status (a file
  // still downloading announces its full size, no checksum and the pieces
  // it has). "can't find state for %s. %+v" without an entry.
  zv::Result<common::store::FileInfo> FileInfoByFilename(const zv::Context& ctx, const std::string& filename) override;
  // The same without the pieces, and without copying them.
  zv::Result<common::store::FileSummary> FileSummaryByFilename(const zv::Context& ctx,
                                                              const std::string& filename) override;
  // The bytes of `parts` read from the entry's file, one after another; a
  // range past the end of the file is an error. `checksum` is not used.
  zv::Result<std::string> GetBinaryPartsByPathOrChecksum(const zv::Context& ctx, const std::string& checksum,
                                                         const std::string& filename,
                                                         const std::vector<common::store::BlobPart>& parts) override;

 private:
  // The entry of `filename`, shared; "can't find state for %s. %+v" without one.
  zv::Result<std::shared_ptr<const FileState>> StateOf(const zv::Context& ctx, const std::string& filename);
  const std::shared_ptr<BitfieldStorageService> storage_;
};

}  // namespace zv::p2p::client::storage::local
