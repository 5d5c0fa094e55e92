#include "accessclient/client/client.h"

#include "accessclient/models/errors.h"

namespace zv::accessclient::client {

Headers AppendTraceId(const zv::Context& ctx, const models::TraceIdSupplier* supplier, Headers headers) {
  if (supplier == nullptr || !supplier->Extract || supplier->OutgoingHeader.empty()) return headers;
  if (!headers.Get(supplier->OutgoingHeader).empty()) return headers;
  if (std::string id = supplier->Extract(ctx); !id.empty()) headers.Set(supplier->OutgoingHeader, id);
  return headers;
}

AccessClientBase::AccessClientBase(std::optional<models::TraceIdSupplier> supplier,
                                   std::shared_ptr<join::JoinExecutor> executor)
    : supplier_(std::move(supplier)), executor_(std::move(executor)) {}

Error AccessClientBase::HandleError(const zv::Context& ctx, const utils::xhttp::Response& response,
                                    const Headers& sent) {
  if (response.status == 401 && executor_) {
    // Only a refusal of our own admin token can mean it was revoked, and the
    // executor asks once more with the token alone before it rejoins: the
    // login calls send a user's credentials beside it and are refused 401
    // for a wrong password. The refused call waits for the shared rejoin.
    auto creds = executor_->GetCredentials();
    if (creds && creds->CarriesAdminToken(sent)) {
      if (auto st = executor_->OnAdminTokenRefused(ctx, true); !st) {
        clientbase::Logger()->Errorf(ctx, "Failed performing rejoin: %+v", st.error());
      }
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

Result<std::string> AccessClientBase::Finish(const zv::Context& ctx, Result<utils::xhttp::Response> answer,
                                             const Headers& sent) {
  if (!answer) {
    if (const auto* st = answer.error().As<utils::xhttp::StatusError>()) {
      return Fail(HandleError(ctx, st->response(), sent));
    }
    return Fail(answer.error());
  }
  return answer->body.empty() ? std::string("{}") : std::move(answer->body);
}

Result<std::string> AccessClientBase::Create(const zv::Context& ctx, const std::string& url,
                                             const std::string& content_type, std::string body, HTTPClient& client,
                                             Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(ctx, client.Post(url, content_type, std::move(body), headers), headers);
}

Result<std::string> AccessClientBase::Find(const zv::Context& ctx, const std::string& url, HTTPClient& client,
                                           Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(ctx, client.Get(url, headers), headers);
}

Status AccessClientBase::Delete(const zv::Context& ctx, const std::string& url, HTTPClient& client, Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  auto res = Finish(ctx, client.Delete(url, "application/json", headers), headers);
  if (!res) return Fail(res.error());
  return Ok();
}

Result<std::string> AccessClientBase::Replace(const zv::Context& ctx, const std::string& url, std::string body,
                                              HTTPClient& client, Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(ctx, client.Put(url, "application/json", std::move(body), headers), headers);
}

Result<std::string> AccessClientBase::Update(const zv::Context& ctx, const std::string& url, std::string body,
                                             HTTPClient& client, Headers headers) {
  headers = AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(headers));
  return Finish(ctx, client.Patch(url, "application/json", std::move(body), headers), headers);
}

}  // namespace zv::accessclient::client
