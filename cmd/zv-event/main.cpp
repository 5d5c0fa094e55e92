// zv-event: the event and webhook service of a node.
#include "event/application/application.h"
#include "platform/core/process_limits.h"

int main(int argc, char** argv) {
  (void)zv::platform::RaiseOpenFileLimit();  // connections up to the hard limit; on failure the soft one stays
  return zv::event::application::Main(argc, argv);
}
