#include "replicator/blob/records.h"

#include "platform/format/format.h"
#include "replicator/blob/decode.h"
#include "replicator/blob/json_fields.h"

namespace zv::replicator::blob {

using nlohmann::json;
using nlohmann::ordered_json;

zv::Result<json> ParseFirstJsonValue(std::string_view text) {
  json out;
  nlohmann::detail::json_sax_dom_parser<json> sax(out, /*allow_exceptions=*/false);
  bool ok = false;
  try {
    // Not strict: a value followed by more bytes is read as a stream
    // decoder reads its first value.
    ok = json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return zv::Fail(zv::Error(e.what(), zv::ErrorKind::kInvalidArgument));
  }
  if (!ok || sax.is_errored()) {
    return zv::Fail(zv::Error(text.empty() ? "EOF" : "invalid JSON value", zv::ErrorKind::kInvalidArgument));
  }
  return out;
}

using internal::Int;
using internal::IsInt64;
using internal::Member;
using internal::Str;
using internal::TypeError;

namespace {

zv::Status RequireObject(const json& j, const char* what) {
  return j.is_object() ? zv::Ok() : zv::Fail(TypeError(what));
}

#define ZV_TRY(expr)                                  \
  do {                                                \
    if (auto st_ = (expr); !st_) return zv::Fail(st_.error()); \
  } while (0)

}  // namespace

zv::Result<CalcBlobInfoRequest> CalcBlobInfoRequestFromJson(const json& j) {
  ZV_TRY(RequireObject(j, "CalcBlobInfoRequest"));
  CalcBlobInfoRequest r;
  ZV_TRY(Str(j, "checksum", r.Checksum));
  ZV_TRY(Str(j, "mime_type", r.MimeType));
  ZV_TRY(Str(j, "delegate_token", r.DelegateToken));
  return r;
}

std::string EncodeCalcBlobInfoResponse(const BlobInfo& info) {
  std::string out = R"({"blob_info":)";
  AppendJson(out, info);
  out += '}';
  return out;
}

std::string EncodeErrorResponse(std::string_view message) {
  return ordered_json{{"message", std::string(message)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

zv::Result<ReplicateRequest> ReplicateRequestFromJson(const json& j) {
  return DecodeReplicateRequest(SourceOf(j.dump(-1, ' ', false, json::error_handler_t::replace)));
}

std::string Encode(const ReplicateRequest& r) {
  std::string out = R"({"url":)";
  internal::AppendJsonString(out, r.TargetUrl);
  out += R"(,"target_version":)";
  internal::AppendJsonString(out, r.TargetVersion);
  out += R"(,"new_version_bi":)";
  AppendJson(out, r.NewVersionBi);
  out += R"(,"existing_version_bi":)";
  AppendJson(out, r.ExistingVersionBi);
  out += R"(,"path":)";
  internal::AppendJsonString(out, r.Path);
  out += '}';
  return out;
}

ordered_json ToJson(const ReplicateRequest& r) { return ordered_json::parse(Encode(r)); }

ordered_json BasicResp::ToJson() const {
  ordered_json j = ordered_json::object();
  if (!Error.empty()) j["error"] = Error;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

zv::Status BasicResp::MergeJson(const json& j) {
  ZV_TRY(RequireObject(j, "BasicResp"));
  ZV_TRY(Str(j, "error", Error));
  ZV_TRY(Str(j, "message", Message));
  return zv::Ok();
}

ordered_json ReplicateResponse::ToJson() const {
  ordered_json j = ordered_json::object();
  if (!Error.empty()) j["error"] = Error;
  if (!Message.empty()) j["message"] = Message;
  if (BytesTransferred != 0) j["bytes_transferred"] = BytesTransferred;
  if (!TransactionId.empty()) j["file_transaction_id"] = TransactionId;
  return j;
}

zv::Status ReplicateResponse::MergeJson(const json& j) {
  ZV_TRY(RequireObject(j, "ReplicateResponse"));
  ZV_TRY(Str(j, "error", Error));
  ZV_TRY(Str(j, "message", Message));
  ZV_TRY(Int(j, "bytes_transferred", BytesTransferred));
  ZV_TRY(Str(j, "file_transaction_id", TransactionId));
  return zv::Ok();
}

zv::Result<BulkUploadMeta> BulkUploadMetaFromJson(const json& j) {
  ZV_TRY(RequireObject(j, "BulkUploadMeta"));
  BulkUploadMeta m;
  if (const json* v = Member(j, "sizes")) {
    if (!v->is_array()) return zv::Fail(TypeError("sizes"));
    for (const auto& e : *v) {
      if (!IsInt64(e)) return zv::Fail(TypeError("sizes"));
      m.Sizes.push_back(e.get<std::int64_t>());
    }
  }
  if (const json* v = Member(j, "checksums")) {
    if (!v->is_array()) return zv::Fail(TypeError("checksums"));
    for (const auto& e : *v) {
      if (!e.is_string()) return zv::Fail(TypeError("checksums"));
      m.Checksums.push_back(e.get<std::string>());
    }
  }
  ZV_TRY(Str(j, "path", m.Path));
  return m;
}

ordered_json ToJson(const BulkUploadMeta& m) {
  return ordered_json{{"sizes", m.Sizes}, {"checksums", m.Checksums}, {"path", m.Path}};
}

zv::Result<FinishUploadRequest> FinishUploadRequestFromJson(const json& j) {
  return DecodeFinishUploadRequest(SourceOf(j.dump(-1, ' ', false, json::error_handler_t::replace)));
}

std::string Encode(const FinishUploadRequest& r) {
  std::string out = R"({"new_version_bi":)";
  AppendJson(out, r.NewVersionBi);
  out += R"(,"existing_version_bi":)";
  AppendJson(out, r.ExistingVersionBi);
  out += R"(,"path":)";
  internal::AppendJsonString(out, r.Path);
  out += R"(,"delegate_token":)";
  internal::AppendJsonString(out, r.DelegateToken);
  out += '}';
  return out;
}

ordered_json ToJson(const FinishUploadRequest& r) { return ordered_json::parse(Encode(r)); }

ordered_json ToJson(const GetExistingPartsResponse& r) {
  return ordered_json{{"parts_checksums", r.PartsChecksums ? ordered_json(*r.PartsChecksums) : ordered_json(nullptr)}};
}

}  // namespace zv::replicator::blob
