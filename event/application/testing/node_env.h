// The environment zv-event starts with on a node of the stand-in: its home,
// the node, the keys, the router's internal entry point (which the stand-in
// plays) and listening ports that the system chooses.
#pragma once

#include <string>
#include <vector>

namespace zv::event::application::testing {

inline const std::string kJoinKey = "00112233445566778899aabbccddeeff";
inline const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline std::vector<std::string> NodeEnv(const std::string& home, int internal_port) {
  return {"ZV_PRODUCT_HOME=" + home,
          "ZV_SHARED_NODE_ID=node-1",
          "ZV_SHARED_NODE_IP=127.0.0.1",
          "ZV_SHARED_SECURITY_MASTERKEY=" + kMasterKey,
          "ZV_SHARED_SECURITY_JOINKEY=" + kJoinKey,
          "ZV_ROUTER_ENTRYPOINTS_INTERNALPORT=" + std::to_string(internal_port),
          "ZV_EVENT_PORT=0",
          "ZV_EVENT_GRPCPORT=0"};
}

}  // namespace zv::event::application::testing
