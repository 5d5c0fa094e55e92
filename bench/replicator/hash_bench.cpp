// Blob information of one file, as the blob-information endpoint computes
// it: prints the whole-file checksum, the number of parts and the seconds
// taken. run.sh sets it beside sha256sum.
#include <chrono>
#include <cstdio>

#include "platform/io/io.h"
#include "replicator/blob/blob.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto in = zv::platform::io::OpenFile(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s\n", in.error().Text().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  zv::replicator::blob::BlobInfoProvider provider(std::make_shared<zv::replicator::blob::FixedBlockPartsProvider>());
  auto info = provider.Calc(**in);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().Text().c_str());
    return 1;
  }
  std::printf("%s %zu %.6f\n", info->Checksum.c_str(), info->Parts->PartsList.size(), took.count());
  return 0;
}
