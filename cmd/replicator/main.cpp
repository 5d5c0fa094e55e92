// replicator: the blob replication service of a node.
#include "replicator/application/application.h"

int main() { return zv::replicator::application::Main(); }
