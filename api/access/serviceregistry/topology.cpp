#include "api/access/serviceregistry/topology.h"

#include <google/protobuf/util/json_util.h>

namespace com::zorvik::access::v1::serviceregistry {

zv::Result<HeartbeatInfo> ParseTopology(std::string_view json) {
  google::protobuf::util::JsonParseOptions options;
  // The access service may add members of later versions.
  options.ignore_unknown_fields = true;
  HeartbeatInfo topology;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &topology, options);
  if (!status.ok()) {
    return zv::Fail(zv::Error(std::string(status.message()), zv::ErrorKind::kInvalidArgument));
  }
  return topology;
}

}  // namespace com::zorvik::access::v1::serviceregistry
