// replicator: the blob replication service of a node.
#include "platform/core/process_limits.h"
#include "replicator/application/application.h"

int main() {
  (void)zv::platform::RaiseOpenFileLimit();  // connections up to the hard limit; on failure the soft one stays
  return zv::replicator::application::Main();
}
