#include "accessclient/service/permissions_service.h"

#include <mutex>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/common/common.h"
#include "accessclient/models/errors.h"
#include "accessclient/service/services.h"
#include "api/access/permission/permission.h"
#include "platform/http/url.h"

namespace zv::accessclient::service {

namespace {

using utils::xhttp::Headers;

struct Slot {
  std::mutex mu;
  std::shared_ptr<AccessPermissionsService> service;
};
Slot& TheSlot() {
  static auto* s = new Slot();
  return *s;
}

template <class T>
Result<T> Decoded(Result<std::string> body) {
  if (!body) return Fail(body.error());
  return clientbase::Decode<T>(*body);
}

}  // namespace

Result<std::string> AccessPermissionsService::Send(const std::string& suffix, const Sender& send) const {
  auto creds = creds_();
  auto base = clientbase::Base();
  if (!base) return Fail(base.error());
  const std::string url = creds->GetFullUrl(common::kPermissions) + suffix;
  Headers h;
  h.Set("User-Agent", std::string(common::kUserAgent));
  creds->SetAuthHeader(h, url);
  auto http = creds->GetHttpClient();
  return send(**base, url, *http, h);
}

Result<models::PermissionsResponse> AccessPermissionsService::CreatePermission(const zv::Context& ctx,
                                                                               const models::PermissionsRequest& req) {
  return Decoded<models::PermissionsResponse>(Send("", [&](auto& base, auto& url, auto& http, auto& h) {
    return base.Create(ctx, url, "application/json", models::Marshal(req), http, h);
  }));
}

Result<models::PermissionsResponse> AccessPermissionsService::GetPermissionByName(const zv::Context& ctx,
                                                                                  const std::string& name) {
  return Decoded<models::PermissionsResponse>(Send(
      "/" + platform::http::PathEscape(name), [&](auto& base, auto& url, auto& http, auto& h) {
        return base.Find(ctx, url, http, h);
      }));
}

Result<models::AllPermissionsResponse> AccessPermissionsService::GetAllPermissionByServiceId(
    const zv::Context& ctx, const std::string& service_id) {
  return Decoded<models::AllPermissionsResponse>(Send(
      "?service_id=" + platform::http::QueryEscape(service_id), [&](auto& base, auto& url, auto& http, auto& h) {
        return base.Find(ctx, url, http, h);
      }));
}

Result<models::AllPermissionsResponse> AccessPermissionsService::GetPermissionsByUserNameOrGroupNames(
    const zv::Context& ctx, const std::vector<std::string>& user_names, const std::vector<std::string>& group_names) {
  models::UserNamesGroupNamesRequest req{user_names, group_names};
  return Decoded<models::AllPermissionsResponse>(Send("/principal", [&](auto& base, auto& url, auto& http, auto& h) {
    return base.Create(ctx, url, "application/json", models::Marshal(req), http, h);
  }));
}

Status AccessPermissionsService::DeletePermissionByName(const zv::Context& ctx, const std::string& name) {
  auto res = Send("/" + platform::http::PathEscape(name), [&](auto& base, auto& url, auto& http, auto& h) {
    auto st = base.Delete(ctx, url, http, h);
    if (!st) return Result<std::string>(Fail(st.error()));
    return Result<std::string>(std::string());
  });
  if (!res) return Fail(res.error());
  return Ok();
}

Result<models::PermissionsResponse> AccessPermissionsService::ReplacePermission(const std::string& name,
                                                                                const models::PermissionsRequest& req,
                                                                                const zv::Context& ctx) {
  return Decoded<models::PermissionsResponse>(Send(
      "/" + platform::http::PathEscape(name), [&](auto& base, auto& url, auto& http, auto& h) {
        return base.Replace(ctx, url, models::Marshal(req), http, h);
      }));
}

Result<models::PermissionsResponse> AccessPermissionsService::UpdatePermission(const std::string& name,
                                                                               const models::PermissionsRequest& req,
                                                                               const zv::Context& ctx) {
  return ReplacePermission(name, req, ctx);
}

std::shared_ptr<AccessPermissionsService> NewAccessPermissionsService(
    const zv::Context& ctx, utils::credentials::CredentialsSource creds,
    std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer, std::optional<models::TraceIdSupplier>,
    std::chrono::nanoseconds resubscribe_cycle) {
  auto& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  if (slot.service) return slot.service;
  auto svc = std::make_shared<AccessPermissionsService>(creds);
  // The loaders share the service's credentials source rather than making
  // clients of their own, so they follow rejoins and leave the process-wide
  // REST caller alone.
  auto users = std::make_shared<AccessUserService>(creds);
  auto groups = std::make_shared<AccessGroupService>(creds);
  std::weak_ptr<AccessPermissionsService> weak = svc;
  permissions_cache::caches::LoadUser load_user = [users](const std::string& name) -> std::pair<std::optional<models::UserResponse>, bool> {
    auto u = users->GetUser(zv::Context::Background(), name);
    if (u) return {std::move(*u), true};
    if (const auto* e = models::AsAccessErrors(u.error()); e && e->StatusCode == 404) return {std::nullopt, true};
    return {std::nullopt, false};
  };
  permissions_cache::caches::LoadGroups load_groups = [groups](const zv::Context& c, const std::vector<std::string>& names)
      -> std::optional<std::vector<models::Group>> {
    auto g = groups->GetGroupsByNames(c, names);
    if (!g) return std::nullopt;
    return std::move(g->Groups);
  };
  permissions_cache::caches::LoadPermissions load_permissions =
      [weak](const zv::Context& c, const std::vector<std::string>& user_names,
             const std::vector<std::string>& group_names) -> std::optional<std::vector<models::PermissionsResponse>> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto all = self->GetPermissionsByUserNameOrGroupNames(c, user_names, group_names);
    if (!all) return std::nullopt;
    return std::move(all->AllPermissions);
  };
  svc->acl_ = permissions_cache::NewAclByLoaders(
      ctx, std::move(load_user), std::move(load_groups), std::move(load_permissions), std::move(producer),
      [](std::shared_ptr<grpc::Channel> ch) { return ::zv::api::access::permission::NewPermissionResourceClient(ch); },
      std::chrono::nanoseconds(0), clientbase::Logger(), resubscribe_cycle);
  slot.service = svc;
  return svc;
}

namespace internal {
void ForgetPermissionsService() {
  std::lock_guard lock(TheSlot().mu);
  TheSlot().service.reset();
}
}  // namespace internal

}  // namespace zv::accessclient::service
