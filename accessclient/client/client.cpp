#include "accessclient/client/client.h"

#include <thread>

#include "accessclient/models/errors.h"

namespace zv::accessclient::client {

Headers AppendTraceId(const zv::Context& ctx, const models::TraceIdSupplier* supplier, Headers headers) {
  if (supplier == nullptr || !supplier->Extract || supplier->OutgoingHeader.empty()) return headers;
  if (!headers.Get(supplier->OutgoingHeader).empty()) return headers;
  if (std::string id = supplier->Extract(ctx); !id.empty()) headers.Set(supplier->OutgoingHeader, id);
  return headers;
}

AccessClientBase::AccessClientBase(std::optional<models::TraceIdSupplier> supplier,
                                   std::shared_ptr<utils::join::JoinExecutor> executor)
    : supplier_(std::move(supplier)), executor_(std::move(executor)) {}

Error AccessClientBase::HandleError(const utils::xhttp::Response& response, const Headers& sent) {
  if (response.status == 401 && executor_) {
    // Only a refusal of our own admin token means it was revoked; a user's
    // wrong password is answered 401 too and must not rejoin.
    auto creds = executor_->GetCredentials();
    if (creds && creds->CarriesAdminToken(sent)) {
      // The rejoin outlives the refused request, so it runs under a context
      // of its own; the executor's guard lets one run at a time.
      std::thread([executor = executor_] {
        auto st = executor->RejoinAndUpdateCredentials(zv::Context::Background());
        if (!st) clientbase::Logger()->Errorf(zv::Context::Background(), "Failed performing rejoin: %+v", st.error());
      }).detach();
    }
  }
  models::AccessErrors record;
  record.StatusCode = response.status;
  const std::string body = response.body.empty() ? "{}" : response.body;
  if (!models::UnmarshalInto(body, record)) {
    record = models::AccessErrors{};
    record.StatusCode = response.status;
  }
  return models::ToError(record);
}

Result<std::string> AccessClientBase::Finish(Result<utils::xhttp::Response> answer, const Headers& sent) {
  if (!answer) {
    if (const auto* st = answer.error().As<utils::xhttp::StatusError>()) return Fail(HandleError(st->response(), sent));
    return Fail(answer.error());
  }
  return answer->body.empty() ? std::string("{}") : std::move(answer->body);
}

Result<std::string> AccessClientBase::Create(const zv::Context& ctx, const std::string& url,
                                             const std::string& content_type, std::string body, HTTPClient& client,
                                             Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(client.Post(url, content_type, std::move(body), headers), headers);
}

Result<std::string> AccessClientBase::Find(const zv::Context& ctx, const std::string& url, HTTPClient& client,
                                           Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(client.Get(url, headers), headers);
}

Status AccessClientBase::Delete(const zv::Context& ctx, const std::string& url, HTTPClient& client, Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  auto res = Finish(client.Delete(url, "application/json", headers), headers);
  if (!res) return Fail(res.error());
  return Ok();
}

Result<std::string> AccessClientBase::Replace(const zv::Context& ctx, const std::string& url, std::string body,
                                              HTTPClient& client, Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(client.Put(url, "application/json", std::move(body), headers), headers);
}

Result<std::string> AccessClientBase::Update(const zv::Context& ctx, const std::string& url, std::string body,
                                             HTTPClient& client, Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(client.Patch(url, "application/json", std::move(body), headers), headers);
}

}  // namespace zv::accessclient::client
