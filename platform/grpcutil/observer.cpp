#include "platform/grpcutil/observer.h"


namespace zv::platform::grpcutil {
namespace {

using grpc::experimental::InterceptionHookPoints;

class ObserverInterceptor final : public grpc::experimental::Interceptor {
 public:
  ObserverInterceptor(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<const CallObserver> observer)
      : info_(info), observer_(std::move(observer)), start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      // Copied now: the call's context may be going away when we report.
      if (const auto* md = methods->GetRecvInitialMetadata()) {
        for (const auto& [k, v] : *md) metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      code_ = methods->GetSendStatus().error_code();
      sent_status_ = true;
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_CLOSE) && !sent_status_) {
      // The client went away before an answer: the call ends as cancelled.
      code_ = grpc::StatusCode::CANCELLED;
    }
    methods->Proceed();
  }

  ~ObserverInterceptor() override {
    CallReport r;
    r.unary = info_->type() == grpc::experimental::ServerRpcInfo::Type::UNARY;
    r.method = info_->method();
    r.elapsed = std::chrono::steady_clock::now() - start_;
    r.code = sent_status_ ? code_ : grpc::StatusCode::CANCELLED;
    r.metadata = std::move(metadata_);
    (*observer_)(r);
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
  std::shared_ptr<const CallObserver> observer_;
  std::chrono::steady_clock::time_point start_;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  bool sent_status_ = false;
  Metadata metadata_;
};

class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit Factory(CallObserver observer) : observer_(std::make_shared<const CallObserver>(std::move(observer))) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new ObserverInterceptor(info, observer_);
  }

 private:
  std::shared_ptr<const CallObserver> observer_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewCallObserverFactory(CallObserver observer) {
  return std::make_unique<Factory>(std::move(observer));
}

}  // namespace zv::platform::grpcutil
