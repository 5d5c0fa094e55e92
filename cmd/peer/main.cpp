// The peer program: serves repository files to local clients and to other
// peers through the peer-to-peer network of its tracker.
#include "p2p/client/application/application.h"
#include "platform/core/process_limits.h"

int main() {
  (void)zv::platform::RaiseOpenFileLimit();  // connections up to the hard limit; on failure the soft one stays
  return zv::p2p::client::application::Main();
}
