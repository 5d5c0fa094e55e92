// The JSON records of the transfer endpoints: what a sender posts to its
// own replicator and to a target, and the final records of the streamed
// answers. Decoding follows the rules of blob.h (unknown members ignored,
// wrong types refused, absent members empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "replicator/blob/blob.h"

namespace zv::replicator::blob {

// The first JSON value of `text` (what follows it is not read), or the
// decoder's error.
zv::Result<nlohmann::json> ParseFirstJsonValue(std::string_view text);

struct CalcBlobInfoRequest {
  std::string Checksum;       // "checksum": the stored file's key
  std::string MimeType;       // "mime_type": selects the parts provider
  std::string DelegateToken;  // "delegate_token": accepted and ignored
};
zv::Result<CalcBlobInfoRequest> CalcBlobInfoRequestFromJson(const nlohmann::json& j);
// {"blob_info": ...}.
std::string EncodeCalcBlobInfoResponse(const BlobInfo& info);
// {"message": ...}.
std::string EncodeErrorResponse(std::string_view message);

struct ReplicateRequest {
  std::string TargetUrl;      // "url"
  std::string TargetVersion;  // "target_version": empty selects bulk protocol 1
  BlobInfo NewVersionBi;      // "new_version_bi"
  BlobInfo ExistingVersionBi; // "existing_version_bi"
  std::string Path;           // "path"
};
// Both through the streaming decoder of decode.h (DecodeReplicateRequest),
// which the endpoint uses on its body.
zv::Result<ReplicateRequest> ReplicateRequestFromJson(const nlohmann::json& j);
// The JSON text, written without a JSON tree; ToJson gives the same tree.
std::string Encode(const ReplicateRequest& r);
nlohmann::ordered_json ToJson(const ReplicateRequest& r);

// The final record of a streamed answer. A streamed answer may carry
// several values; each sets the members it holds (MergeJson).
class Resp {
 public:
  virtual ~Resp() = default;
  virtual std::string GetError() const = 0;
  virtual std::string GetMessage() const = 0;
  virtual nlohmann::ordered_json ToJson() const = 0;
  virtual zv::Status MergeJson(const nlohmann::json& j) = 0;
};

// The finish call's final record: "error" and "message", each left out
// when empty.
struct BasicResp final : Resp {
  std::string Error;
  std::string Message;
  std::string GetError() const override { return Error; }
  std::string GetMessage() const override { return Message; }
  nlohmann::ordered_json ToJson() const override;
  zv::Status MergeJson(const nlohmann::json& j) override;
};

// The replication's final record; progress lines carry "bytes_transferred"
// alone.
struct ReplicateResponse final : Resp {
  std::string Error;                  // "error"
  std::string Message;                // "message"
  std::int64_t BytesTransferred = 0;  // "bytes_transferred", left out when 0
  std::string TransactionId;          // "file_transaction_id"
  std::string GetError() const override { return Error; }
  std::string GetMessage() const override { return Message; }
  nlohmann::ordered_json ToJson() const override;
  zv::Status MergeJson(const nlohmann::json& j) override;
};

// The leading record of a bulk in protocol 2.
struct BulkUploadMeta {
  std::vector<std::int64_t> Sizes;     // "sizes"
  std::vector<std::string> Checksums;  // "checksums"
  std::string Path;                    // "path"
};
zv::Result<BulkUploadMeta> BulkUploadMetaFromJson(const nlohmann::json& j);
nlohmann::ordered_json ToJson(const BulkUploadMeta& m);

struct FinishUploadRequest {
  BlobInfo NewVersionBi;       // "new_version_bi"
  BlobInfo ExistingVersionBi;  // "existing_version_bi"
  std::string Path;            // "path"
  std::string DelegateToken;   // "delegate_token": sent empty, never read
};
zv::Result<FinishUploadRequest> FinishUploadRequestFromJson(const nlohmann::json& j);
std::string Encode(const FinishUploadRequest& r);
nlohmann::ordered_json ToJson(const FinishUploadRequest& r);

// "parts_checksums": null when there is none (decoded by
// DecodeGetExistingPartsResponse).
struct GetExistingPartsResponse {
  std::optional<std::vector<std::string>> PartsChecksums;
};
nlohmann::ordered_json ToJson(const GetExistingPartsResponse& r);

}  // namespace zv::replicator::blob
