#include "platform/tracing/middleware.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tracing/span.h"

namespace zv::platform::tracing {
namespace {

namespace gx = grpc::experimental;

// A child of the valid span named by `text`, else the first span of a trace.
SpanContext ServerSpan(std::optional<std::string_view> text) {
  std::optional<SpanContext> parent;
  if (text) parent = ParseSpanContext(*text);
  return NewSpan(parent);
}

std::optional<std::string_view> Find(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  auto it = md.find(kTraceHeader);
  if (it == md.end()) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

// The server span of each call in progress. A call's context cannot carry
// values of ours, so its handler finds its span here by the call's address;
// the entry lives exactly as long as the call's interceptor.
class CallSpans {
 public:
  static CallSpans& Get() {
    static CallSpans* spans = new CallSpans();  // outlives every server
    return *spans;
  }
  void Put(const grpc::ServerContextBase* call, SpanContext span) {
    std::lock_guard lock(mu_);
    spans_[call] = span;
  }
  std::optional<SpanContext> Find(const grpc::ServerContextBase* call) {
    std::lock_guard lock(mu_);
    auto it = spans_.find(call);
    if (it == spans_.end()) return std::nullopt;
    return it->second;
  }
  void Erase(const grpc::ServerContextBase* call) {
    std::lock_guard lock(mu_);
    spans_.erase(call);
  }

 private:
  std::mutex mu_;
  std::map<const grpc::ServerContextBase*, SpanContext> spans_;
};

class ServerSpanInterceptor final : public gx::Interceptor {
 public:
  explicit ServerSpanInterceptor(const grpc::ServerContextBase* call) : call_(call) {}
  // The span ends with the call.
  ~ServerSpanInterceptor() override { CallSpans::Get().Erase(call_); }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      if (auto* md = methods->GetRecvInitialMetadata()) CallSpans::Get().Put(call_, ServerSpan(Find(*md)));
    }
    methods->Proceed();
  }

 private:
  const grpc::ServerContextBase* call_;
};

class ServerSpanFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override {
    return new ServerSpanInterceptor(info->server_context());
  }
};

class ClientSpanInterceptor final : public gx::Interceptor {
 public:
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      if (auto* md = methods->GetSendInitialMetadata()) {
        std::optional<SpanContext> parent;
        if (auto it = md->find(kTraceHeader); it != md->end()) parent = ParseSpanContext(it->second);
        md->erase(kTraceHeader);
        md->emplace(kTraceHeader, NewSpan(parent).String());
      }
    }
    methods->Proceed();
  }
};

class ClientSpanFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo*) override { return new ClientSpanInterceptor(); }
};

void Traced(const platform::http::Handler& next, platform::http::ResponseWriter& w, platform::http::Request& r) {
  const auto& values = r.Headers().Values(kTraceHeader);
  std::optional<std::string_view> text;
  if (!values.empty()) text = values.front();
  r.SetContext(ContextWithSpan(r.Context(), ServerSpan(text)));
  next(w, r);
}

}  // namespace

platform::http::Handler WithHttpMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) { Traced(next, w, r); };
}

platform::http::Middleware HttpMiddleware() {
  return [](platform::http::ResponseWriter& w, platform::http::Request& r, const platform::http::Next& next) {
    Traced([&next](platform::http::ResponseWriter& w2, platform::http::Request& r2) { next(w2, r2); }, w, r);
  };
}

ServerInterceptors GrpcServerInterceptors() {
  ServerInterceptors out;
  out.push_back(std::make_unique<ServerSpanFactory>());
  return out;
}

ClientInterceptors GrpcClientInterceptors() {
  ClientInterceptors out;
  out.push_back(std::make_unique<ClientSpanFactory>());
  return out;
}

zv::Context ServerCallContext(const grpc::ServerContextBase* call, const zv::Context& base) {
  if (call == nullptr) return base;
  if (auto span = CallSpans::Get().Find(call)) return ContextWithSpan(base, *span);
  return ContextWithSpan(base, ServerSpan(Find(call->client_metadata())));
}

void BindClientSpan(grpc::ClientContext& call, const zv::Context& ctx) {
  if (auto span = SpanFromContext(ctx); span && span->IsValid()) call.AddMetadata(kTraceHeader, span->String());
}

}  // namespace zv::platform::tracing
