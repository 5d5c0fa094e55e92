// GetPieceResponse messages as raw gRPC byte buffers, so that a sub-piece
// goes between the file and the transport without protobuf copying it.
// The bytes on the wire are those protobuf writes and reads: peers that
// use the generated message on either side understand them.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace zv::p2p::common::file {

// A GetPieceResponse carrying `data`. When `keep` is given, `data` lies
// inside it and the buffer refers to those bytes, holding `keep` until
// gRPC lets go of them; without it the bytes are copied.
grpc::ByteBuffer EncodePieceResponse(std::string_view data, std::shared_ptr<const std::string> keep);

// Reads the `data` field of the GetPieceResponse in `message`. Its bytes are
// left in `parts`, in order, pointing into `slices` (or into `scratch` for a
// message laid out otherwise than protobuf writes it, which is then parsed
// by protobuf itself); both must outlive the use of `parts`. An unreadable
// message is an error.
zv::Status DecodePieceResponse(grpc::ByteBuffer& message, std::vector<grpc::Slice>& slices, std::string& scratch,
                               std::vector<std::string_view>& parts);

}  // namespace zv::p2p::common::file
