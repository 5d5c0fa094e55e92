// A bulk upload as a sending replicator posts it to its target, in either
// protocol: the headers (or the leading meta record) and the parts' bytes
// are read and checked by the endpoint itself, and parts that match their
// checksums are filed in the transaction folder.
//
// Input: "1" <sizes> "\n" <checksums> "\n" <body> for protocol 1, or
// "2" <meta size> "\n" <body> for protocol 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "replicator/server/fuzz/fuzz_site.h"

namespace fz = zv::replicator::server::fuzzing;
using zv::replicator::server::Server;

namespace {

// The text up to the next line feed (all of it when there is none).
std::string_view Line(std::string_view& in) {
  const auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const char version = in.front();
  in.remove_prefix(1);
  zv::platform::http::Header headers{{"X-Zvrp-Txid", "tx-1"}, {"X-Multi-Upload-Path", "repo/f.bin"}};
  int status = 0;
  if (version == '1') {
    headers.Add("X-Multi-Upload-Sizes", std::string(Line(in)));
    headers.Add("X-Multi-Upload-Checksums", std::string(Line(in)));
    status = fz::Call(&Server::OnBulkPartUpload, "/api/v1/bulk/upload/blob", std::move(headers), std::string(in));
  } else if (version == '2') {
    headers.Add("X-Multi-Upload-Meta-Size", std::string(Line(in)));
    status = fz::Call(&Server::OnBulkPartUploadV2, "/api/v2/bulk/upload/blob", std::move(headers), std::string(in));
  } else {
    return 0;
  }
  if (status != 200 && status != 400 && status != 500) std::abort();
  return 0;
}
