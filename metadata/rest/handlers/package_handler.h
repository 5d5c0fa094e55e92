// The package resource: create a package with its versions, read one by
// package id or exact name, patch one (creating it when missing), delete
// one. Writes run in transactions with retries, reads once read-only.
//
// Built once at start; safe to share between request tasks.
#pragma once

#include <memory>

#include "commons/rest/handler_context.h"
#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"

namespace zv::metadata::rest::handlers {

using commons::rest::HandlerContext;

class PackageHandler {
 public:
  virtual ~PackageHandler() = default;
  // PATCH /packages/:pkgid: 200 when merged, 201 when created.
  virtual void CreateOrUpdatePackage(HandlerContext& c, platform::http::Request& r,
                                     platform::http::ResponseWriter& w) = 0;
  // POST /packages: 201.
  virtual void CreatePackage(HandlerContext& c) = 0;
  // DELETE /packages/:pkgid: 200, or 404 when there was none.
  virtual void DeletePackageByName(HandlerContext& c) = 0;
  // GET /packages/:pkgid.
  virtual void GetPackageById(HandlerContext& c) = 0;
  // GET /packages?name=: the first package of that exact name.
  virtual void GetPackageBySimpleQuery(HandlerContext& c) = 0;
};

}  // namespace zv::metadata::rest::handlers
