// The access client library's logger over the replicator's process-wide
// Logger: each line goes to the operation of the same name, the context
// ignored. Safe to share between threads.
#pragma once

#include <memory>

#include "accessclient/utils/logger/logger.h"

namespace zv::replicator::log {

std::shared_ptr<zv::accessclient::utils::logger::Logger> NewAccessClientLogAdapter();

}  // namespace zv::replicator::log
