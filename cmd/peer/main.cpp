// The peer program: serves repository files to local clients and to other
// peers through the peer-to-peer network of its tracker.
#include "p2p/client/application/application.h"

int main() { return zv::p2p::client::application::Main(); }
