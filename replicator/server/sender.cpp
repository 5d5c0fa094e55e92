// The sending side of a transfer: the blob information of stored files,
// and replication to a target replicator in bulks of parts.
#include <set>
#include <thread>

#include "platform/format/format.h"
#include "replicator/blob/decode.h"
#include "replicator/blob/records.h"
#include "replicator/log/log.h"
#include "replicator/server/internal.h"
#include "replicator/server/server.h"
#include "replicator/stream/stream.h"
#include "replicator/utils/utils.h"
#include "wrenbox/parallel/parallel.h"

namespace zv::replicator::server {

namespace http = zv::platform::http;
namespace io = zv::platform::io;

namespace {

// Some 65 bytes a part the target holds.
constexpr std::size_t kMaxExistingPartsAnswer = 64u << 20;
// The small calls to a target; bulks and the finish may take as long as
// their bytes need, bounded by the client's connect and idle limits.
constexpr std::chrono::milliseconds kExistingPartsTimeout{120'000};

zv::Result<blob::BlobInfo> CalcStoredBlobInfo(const Server& s, const blob::CalcBlobInfoRequest& req) {
  auto in = s.Store->GetBinary(s.Context, req.Checksum);
  if (!in) {
    log::Get()->Error(in.error().Text());
    return zv::Fail(in.error());
  }
  blob::BlobInfoProvider provider(blob::GetBlobPartsProvider(req.MimeType));
  auto info = provider.Calc(**in);
  (void)(*in)->Close();  // read only
  return info;
}

}  // namespace

void Server::OnCalcBlobInfo(http::ResponseWriter& w, http::Request& r) const {
  log::Get()->Info("Calc Blob Info request from: ", r.Host());
  auto body = r.Body().ReadAll(kMaxBlobInfoRequestBytes);
  zv::Result<blob::CalcBlobInfoRequest> req = zv::Fail(zv::Error("no body"));
  if (!body) {
    req = zv::Fail(body.error());
  } else if (auto j = blob::ParseFirstJsonValue(*body); !j) {
    req = zv::Fail(j.error());
  } else {
    req = blob::CalcBlobInfoRequestFromJson(*j);
  }
  if (!req) {
    w.WriteHeader(400);
    (void)w.Write(blob::EncodeErrorResponse(req.error().Text()));
    return;
  }
  std::shared_ptr<const blob::BlobInfo> found;
  if (BinaryInfoRepository) {
    auto stored = BinaryInfoRepository->GetBlobInfo(req->Checksum);
    if (!stored) log::Get()->Errorf("ERROR could not get from database %v", stored.error());
    else found = *stored;
  }
  blob::BlobInfo info;
  if (found) {
    info = *found;
  } else {
    auto calc = CalcStoredBlobInfo(*this, *req);
    if (!calc) {
      w.WriteHeader(404);
      (void)w.Write(blob::EncodeErrorResponse(calc.error().Text()));
      return;
    }
    info = std::move(*calc);
  }
  std::string encoded;
  try {
    encoded = blob::EncodeCalcBlobInfoResponse(info);
  } catch (const std::exception& e) {
    log::Get()->Errorf("Failed serializing blob info request for '%s'(%s): %v\n", req->Checksum, req->MimeType,
                       std::string(e.what()));
    return internal::AnswerEmpty(w, 500);
  }
  if (BinaryInfoRepository) (void)BinaryInfoRepository->SaveBlobInfo(info);  // keeps nothing in this system
  log::Get()->Debug("Calc blob info done");
  (void)w.Write(encoded);
}

void Server::OnReplicate(http::ResponseWriter& w, http::Request& r) const {
  log::Get()->Info("Replicate request from: ", r.Host());
  auto req = blob::DecodeReplicateRequest(internal::BodySource(r), kMaxTransferJsonBytes);
  // JSON that describes no file is refused below, after the token.
  std::optional<zv::Error> invalid;
  if (!req && blob::IsInvalidBlobInfo(req.error())) {
    invalid = req.error();
  } else if (!req) {
    log::Get()->Errorf("Failed to deserialize replicate request: %v\n", req.error());
    return internal::AnswerEmpty(w, 500);
  } else {
    log::Get()->Debug("new version:", req->NewVersionBi.Checksum, "existing version:", req->ExistingVersionBi.Checksum,
                      "target:", req->TargetUrl);
  }
  const std::string delegate = r.Headers().Get("X-Auth-Token-Delegate");
  if (delegate.empty()) {
    w.WriteHeader(400);
    (void)w.Write("missing target token");
    return;
  }
  // Before anything reaches the store or the target: the ranges are read
  // from the store and the size is the end of the last part.
  if (!invalid) {
    if (auto st = blob::CheckBlobInfo(req->NewVersionBi, "new_version_bi"); !st) invalid = st.error();
  }
  if (!invalid) {
    if (auto st = blob::CheckBlobInfo(req->ExistingVersionBi, "existing_version_bi"); !st) invalid = st.error();
  }
  if (invalid) {
    log::Get()->Errorf("Refused replicate request: %v", *invalid);
    w.WriteHeader(400);
    (void)w.Write("invalid blob information: " + invalid->Text());
    return;
  }
  stream::ChunkEncondingHandlerImpl out(w, ProgressInterval);
  out.KeepProgress();
  std::int64_t bulk_limit = kDefaultBulkBytes;
  if (AppConfig) {
    if (auto internal_config = AppConfig->GetReplicatorInternalConfig()) {
      bulk_limit = internal_config->GetSizeOfBulkSendingBytes();
    }
  }
  const std::string txid = r.Headers().Get("X-Zvrp-Txid");
  auto result = Upload(*this, txid, req->TargetUrl, "Bearer " + delegate, req->NewVersionBi, req->ExistingVersionBi,
                       req->Path, [&out](std::int64_t n) { out.SendProgress(n); }, req->TargetVersion, bulk_limit);
  blob::ReplicateResponse resp;
  if (result.error) {
    log::Get()->Errorf("failed to upload file: %v\n", *result.error);
    resp.Error = "failed to upload file";
    resp.TransactionId = result.txid;
  } else {
    log::Get()->Info("replicate request done");
    resp.Message = "OK";
    resp.BytesTransferred = result.size;
  }
  out.WriteResponse(resp);
}

namespace {

struct Target {
  std::string url;
  std::string token;
  std::string txid;
};

// The parts the target holds for `txid`, or an error when it cannot tell.
zv::Result<std::vector<std::string>> GetExistingParts(const services::HttpClient& client, const Target& t) {
  auto resp = client.DoRequest("GET", t.url + "/api/v1/existing/parts", nullptr,
                               {{"Content-Type", "application/json"}, {"Authorization", t.token}, {"X-Zvrp-Txid", t.txid}},
                               0, kExistingPartsTimeout);
  if (!resp) return zv::Fail(zv::Errorf("failed to get Target's existing parts: %v", resp.error()));
  if (resp->status >= 400) {
    return zv::Fail(zv::Errorf("failed to get Target's existing parts. Http request returned an error status code: %d",
                               resp->status));
  }
  std::vector<std::string> parts;
  std::optional<zv::Error> read_error;
  auto& body = *resp->body;
  const blob::ByteSource source = [&](std::span<char> out) -> zv::Result<std::size_t> {
    auto n = body.ReadInto(out);
    if (!n) read_error = n.error();
    return n;
  };
  auto decoded = blob::DecodeGetExistingPartsResponse(source, kMaxExistingPartsAnswer);
  (void)resp->body->Close();  // read as far as needed
  if (read_error) {
    log::Get()->Error("Failed to read Get Target's existing parts response");
    return parts;
  }
  if (!decoded) {
    log::Get()->Errorf("Failed to Unmarshal Get Target's existing parts response: %v\n", decoded.error());
    return parts;
  }
  if (decoded->PartsChecksums) parts = std::move(*decoded->PartsChecksums);
  return parts;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

struct Bulk {
  std::vector<blob::PartRef> parts;
  std::int64_t total = 0;
  std::string closing;  // the checksum that names the bulk in errors
  bool single_last = false;
};

zv::Status SendBulk(const Server& s, const services::HttpClient& client, const Target& t, const Bulk& bulk,
                    const blob::BlobInfo& new_version, const std::string& path, const std::string& peer,
                    const std::string& target_version, const ProgressSink& progress) {
  std::vector<store::BlobPart> ranges;
  std::vector<std::string> sizes;
  blob::BulkUploadMeta meta;
  for (const auto& p : bulk.parts) {
    ranges.push_back({p->Start, p->End});
    sizes.push_back(std::to_string(p->Size()));
    meta.Sizes.push_back(p->Size());
    meta.Checksums.push_back(p->Checksum);
  }
  meta.Path = path;
  auto in = s.Store->GetBinaryParts(s.Context, new_version.Checksum, ranges);
  if (!in) {
    log::Get()->Errorf("Error when fetching parts from local blobstore %v", in.error());
    return zv::Fail(in.error());
  }
  std::map<std::string, std::string> headers = {{"X-Zvrp-Txid", t.txid},
                                                {"Content-Type", "application/octet-stream"},
                                                {"Authorization", t.token}};
  std::string url;
  std::unique_ptr<io::ReadCloser> body;
  // A declared length lets the target read the bulk in large pieces
  // instead of chunk by chunk.
  auto length = static_cast<std::uint64_t>(bulk.total);
  if (target_version.empty()) {
    url = t.url + "/" + "api/v1/bulk/upload/blob";
    headers["X-Multi-Upload-Sizes"] = Join(sizes);
    headers["X-Multi-Upload-Checksums"] = Join(meta.Checksums);
    headers["X-Multi-Upload-Path"] = path;
    body = std::move(*in);
  } else {
    url = t.url + "/" + "api/v2/bulk/upload/blob";
    std::string meta_text = blob::ToJson(meta).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    headers["X-Multi-Upload-Meta-Size"] = std::to_string(meta_text.size());
    length += meta_text.size();
    std::vector<std::unique_ptr<io::ReadCloser>> pieces;
    pieces.push_back(io::StringReader(std::move(meta_text)));
    pieces.push_back(std::move(*in));
    body = io::MultiReader(std::move(pieces));
  }
  // The part stream goes straight into the request body; it is sent once.
  auto holder = std::make_shared<std::unique_ptr<io::ReadCloser>>(std::move(body));
  services::BodyFactory factory = [holder]() -> zv::Result<std::unique_ptr<io::ReadCloser>> {
    if (!*holder) return zv::Fail(zv::Error("bulk body already sent"));
    return std::move(*holder);
  };
  auto resp = client.DoRequest("POST", url, factory, headers, 0, std::nullopt, length);
  if (*holder) (void)(*holder)->Close();  // never taken
  if (!resp) return zv::Fail(zv::Errorf("failed on http request: %v", resp.error()));
  (void)resp->body->Close();  // the answer's body is not read
  if (resp->status >= 400) return zv::Fail(zv::Errorf("http request returned an error status code: %d", resp->status));
  progress(bulk.total);
  s.PostTraffic(traffic::kDownload, peer, path, bulk.total);
  return zv::Ok();
}

zv::Status Finish(const services::HttpClient& client, const Target& t, const blob::BlobInfo& new_version,
                  const blob::BlobInfo& existing, const std::string& path) {
  log::Get()->Debug("Starting to upload blob info: ", new_version.Checksum);
  // Written without a JSON tree: it holds both lists, which may be long.
  auto text = std::make_shared<const std::string>(blob::Encode(blob::FinishUploadRequest{new_version, existing, path, ""}));
  // With its length declared the body goes out as it stands, not in chunks.
  auto resp = client.DoRequest(
      "POST", t.url + "/" + "api/v1/upload/blob",
      [text]() -> zv::Result<std::unique_ptr<io::ReadCloser>> { return io::StringReader(*text); },
      {{"X-Zvrp-Txid", t.txid}, {"Content-Type", "application/json"}, {"Authorization", t.token}}, 0, std::nullopt,
      text->size());
  if (!resp) return zv::Fail(zv::Errorf("failed on http request: %v", resp.error()));
  if (resp->status >= 400) {
    (void)resp->body->Close();  // not read
    return zv::Fail(zv::Errorf("http request returned an error status code: %d", resp->status));
  }
  blob::BasicResp answer;
  if (auto st = stream::ReadChunkedStream(*resp->body, answer); !st) {
    return zv::Fail(zv::Error("failed to consume chuncked response: " + st.error().Text()));
  }
  if (!answer.Error.empty()) return zv::Fail(zv::Errorf("http request returned an error %v\n", answer.Error));
  // An answer cut before its final record is no success.
  if (answer.Message.empty()) return zv::Fail(zv::Error("failed to consume chuncked response: no final record"));
  log::Get()->Debug("Finished to upload blob info. Response Body: ", answer.Message);
  return zv::Ok();
}

// Bulks close at `limit` bytes, and in any case at the count of parts a
// receiver takes (kMaxBulkParts), so that sites with other settings meet.
std::vector<Bulk> FormBulks(const std::vector<blob::PartRef>& parts, std::int64_t limit) {
  std::vector<Bulk> bulks;
  Bulk current;
  for (const auto& p : parts) {
    if (!current.parts.empty() &&
        (current.total >= limit || static_cast<std::int64_t>(current.parts.size()) == kMaxBulkParts)) {
      current.closing = p->Checksum;
      bulks.push_back(std::move(current));
      current = Bulk{};
    }
    current.parts.push_back(p);
    current.total += p->Size();
  }
  if (!current.parts.empty()) {
    current.closing = current.parts.back()->Checksum;
    current.single_last = current.parts.size() == 1 && !bulks.empty();
    bulks.push_back(std::move(current));
  }
  return bulks;
}

}  // namespace

UploadResult Upload(const Server& s, const std::string& txid_in, const std::string& target_url,
                    const std::string& target_token, const blob::BlobInfo& new_version,
                    const blob::BlobInfo& existing, const std::string& path, const ProgressSink& progress,
                    const std::string& target_version, std::int64_t bulk_limit) {
  UploadResult out;
  auto fail = [&](zv::Error e) {
    out.size = 0;
    out.error = std::move(e);
    return out;
  };
  auto diff = new_version.Parts->Subtract(*existing.Parts);
  Target t{target_url, target_token, txid_in};
  auto internal_client = s.InternalClient();
  if (!t.txid.empty()) {
    log::Get()->Info("Resuming replicator transaction: ", t.txid);
    auto held = internal_client ? GetExistingParts(**internal_client, t)
                                : zv::Result<std::vector<std::string>>(zv::Fail(internal_client.error()));
    if (held) {
      std::set<std::string> have(held->begin(), held->end());
      auto rest = std::make_shared<blob::Parts>(diff->PartsList.size());
      for (const auto& p : diff->PartsList) {
        if (!have.contains(p->Checksum)) rest->AddPart(p);
      }
      diff = rest;
    } else {
      log::Get()->Warnf("Get existing parts failed with error: %v\n", held.error());
      t.txid.clear();
    }
  }
  if (t.txid.empty()) {
    auto id = GenerateTxId(new_version);
    if (!id) return fail(zv::Errorf("failed to generate new transaction id: %v", id.error()));
    t.txid = *id;
  }
  out.txid = t.txid;
  auto [peer, peer_err] = stream::GetIpFromUrl(target_url);
  if (peer_err) log::Get()->Warnf("Failed to get IP from URL %s, using %s: %v\n", target_url, peer, *peer_err);
  const auto& list = new_version.Parts->PartsList;
  const std::int64_t size = list.empty() ? 0 : list.back()->End;
  progress(size - diff->Size());

  auto bulks = FormBulks(diff->PartsList, bulk_limit);
  if (!bulks.empty()) {
    auto external = s.ExternalClient();
    if (!external) return fail(external.error());
    auto client = *external;
    auto runner = wrenbox::parallel::NewParallelRunner(static_cast<int>(kMaxParallelParts), true);
    std::thread producer([&] {
      utils::RecoverFromPanic([&] {
        for (const auto& bulk : bulks) {
          (void)runner->AddTask([&, client](int) -> zv::Status {
            if (bulk.single_last) log::Get()->Info("sending last: ", bulk.parts.front()->String());
            else log::Get()->Debugf("Sending part '%s'", bulk.closing);
            auto st = SendBulk(s, *client, t, bulk, new_version, path, peer, target_version, progress);
            if (st) return st;
            return zv::Fail(zv::Errorf(bulk.single_last ? "failed to upload part'%s': %v" : "failed to upload part '%s': %v",
                                       bulk.closing, st.error()));
          });  // refused once the runner stopped
        }
      });
      runner->Done();
    });
    runner->Run();
    producer.join();
    auto errors = runner->Errors();
    if (!errors.empty()) return fail(errors.begin()->second);
  }
  auto finish_client = s.InternalClient();
  if (!finish_client) return fail(zv::Errorf("failed to upload blob info: %v", finish_client.error()));
  if (auto st = Finish(**finish_client, t, new_version, existing, path); !st) {
    return fail(zv::Errorf("failed to upload blob info: %v", st.error()));
  }
  out.size = size;
  return out;
}

}  // namespace zv::replicator::server
