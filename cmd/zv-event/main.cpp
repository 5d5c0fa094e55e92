// zv-event: the event and webhook service of a node.
#include "event/application/application.h"

int main(int argc, char** argv) { return zv::event::application::Main(argc, argv); }
