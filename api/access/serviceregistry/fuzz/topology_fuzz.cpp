// Reads a topology answer as the access service sends it. A message that was
// read must survive being written as JSON and read again unchanged.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/access/serviceregistry/topology.h"

namespace sr = com::zorvik::access::v1::serviceregistry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto topology = sr::ParseTopology(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!topology) return 0;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(*topology, &json).ok()) {
    std::fprintf(stderr, "topology: a message that was read does not write\n");
    std::abort();
  }
  auto again = sr::ParseTopology(json);
  if (!again || !google::protobuf::util::MessageDifferencer::Equals(*topology, *again)) {
    std::fprintf(stderr, "topology: written form reads back differently\n%s\n", json.c_str());
    std::abort();
  }
  return 0;
}
