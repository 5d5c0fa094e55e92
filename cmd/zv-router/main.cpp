// zv-router: the gateway of a node.
#include "router/application/application.h"

int main(int argc, char** argv) {
  // The routing core plugs in here once it exists.
  return zv::router::application::Main(argc, argv, nullptr);
}
