// zv-router: the gateway of a node.
#include "router/application/application.h"
#include "router/application/routing/routing.h"

int main(int argc, char** argv) {
  return zv::router::application::Main(argc, argv, zv::router::application::routing::BuildRoutingCore);
}
