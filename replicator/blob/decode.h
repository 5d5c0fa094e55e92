// Streaming decoders of the transfer records that can be large (the blob
// information of both versions rides in the replicate and finish bodies,
// about 380 bytes a part): the body is read in pieces and turned into the
// records as it arrives, never held as a whole text or a JSON tree, so a
// request costs about the memory of the records it describes. Each part and
// map key is checked as it is read (CheckPart), so that a body of many
// small invalid entries fails before it grows.
//
// Decoding reads the first JSON value of the source (what follows is not
// read), ignores unknown members, refuses members of the wrong type and
// leaves null or absent members empty. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/core/result.h"
#include "replicator/blob/blob.h"
#include "replicator/blob/records.h"

namespace zv::replicator::blob {

// Reads up to out.size() bytes into `out`; 0 at the end.
using ByteSource = std::function<zv::Result<std::size_t>(std::span<char>)>;

// A source over a text it owns.
ByteSource SourceOf(std::string text);

// Each fails with the source's error, with an error of kind
// kInvalidArgument for a value that is not the record's JSON form, or when
// more than `max_bytes` must be read.
zv::Result<ReplicateRequest> DecodeReplicateRequest(const ByteSource& in, std::size_t max_bytes = SIZE_MAX);
zv::Result<FinishUploadRequest> DecodeFinishUploadRequest(const ByteSource& in, std::size_t max_bytes = SIZE_MAX);
// The existing-parts answer keeps only the names that are checksums (none
// other names a part).
zv::Result<GetExistingPartsResponse> DecodeGetExistingPartsResponse(const ByteSource& in,
                                                                    std::size_t max_bytes = SIZE_MAX);
zv::Result<BlobInfo> DecodeBlobInfo(const ByteSource& in, std::size_t max_bytes = SIZE_MAX);
zv::Result<std::shared_ptr<Parts>> DecodeParts(const ByteSource& in, std::size_t max_bytes = SIZE_MAX);

}  // namespace zv::replicator::blob
