// Streamed answers as a replicator reads them from a target, and the
// transfer records decoded from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "replicator/blob/records.h"
#include "replicator/log/log.h"
#include "replicator/stream/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zv::replicator::log::SetForTesting(zv::replicator::log::NewDefaultLogger(0, [](std::string_view) {}));
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto in = zv::platform::io::StringReader(text);
  zv::replicator::blob::ReplicateResponse resp;
  (void)zv::replicator::stream::ReadChunkedStream(*in, resp);
  if (auto j = zv::replicator::blob::ParseFirstJsonValue(text)) {
    (void)zv::replicator::blob::FinishUploadRequestFromJson(*j);
    (void)zv::replicator::blob::BulkUploadMetaFromJson(*j);
  }
  return 0;
}
