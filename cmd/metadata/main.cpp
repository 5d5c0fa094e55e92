// metadata: the metadata query service of a node.
#include "metadata/application/application.h"

int main(int argc, char** argv) { return zv::metadata::application::Main(argc, argv); }
