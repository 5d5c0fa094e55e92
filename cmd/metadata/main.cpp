// metadata: the metadata query service of a node.
#include "metadata/application/application.h"
#include "platform/core/process_limits.h"

int main(int argc, char** argv) {
  (void)zv::platform::RaiseOpenFileLimit();  // connections up to the hard limit; on failure the soft one stays
  return zv::metadata::application::Main(argc, argv);
}
