// The metadata service's tracer, held for the life of the program.
#pragma once

#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "metadata/util/tracing/tracing.h"
#include "platform/core/result.h"

namespace zv::metadata::base {

// Safe to share between threads.
class OpentracingBearer {
 public:
  virtual ~OpentracingBearer() = default;
  // Closes the tracer; the closer's error.
  virtual Status Close() const = 0;
  virtual std::shared_ptr<const util::tracing::Tracer> Tracer() const = 0;
};

// Makes the process's tracer for `service_name` ("metadata"); `warnings` is
// the bootstrap logger.
std::shared_ptr<const OpentracingBearer> NewOpentracingBearer(std::string service_name,
                                                              std::shared_ptr<commons::log::Logger> warnings);

}  // namespace zv::metadata::base
