// zv-router: the gateway of a node.
#include "platform/core/process_limits.h"
#include "router/application/application.h"
#include "router/application/routing/routing.h"

int main(int argc, char** argv) {
  (void)zv::platform::RaiseOpenFileLimit();  // connections up to the hard limit; on failure the soft one stays
  return zv::router::application::Main(argc, argv, zv::router::application::routing::BuildRoutingCore);
}
