// Must not compile: the build refuses a dropped Result.
#include "platform/core/result.h"

zv::Status Write() { return zv::Ok(); }

void Caller() { Write(); }
