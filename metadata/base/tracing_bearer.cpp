#include "metadata/base/tracing_bearer.h"

namespace zv::metadata::base {
namespace {

class opentracingBearer final : public OpentracingBearer {
 public:
  opentracingBearer(std::shared_ptr<const util::tracing::Tracer> tracer, util::tracing::Closer closer)
      : tracer_(std::move(tracer)), closer_(std::move(closer)) {}
  Status Close() const override { return closer_(); }
  std::shared_ptr<const util::tracing::Tracer> Tracer() const override { return tracer_; }

 private:
  std::shared_ptr<const util::tracing::Tracer> tracer_;
  util::tracing::Closer closer_;
};

}  // namespace

std::shared_ptr<const OpentracingBearer> NewOpentracingBearer(std::string service_name,
                                                              std::shared_ptr<commons::log::Logger> warnings) {
  auto [tracer, closer] = util::tracing::NewOpentracingTracer(std::move(service_name), std::move(warnings));
  return std::make_shared<opentracingBearer>(std::move(tracer), std::move(closer));
}

}  // namespace zv::metadata::base
