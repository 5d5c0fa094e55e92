// The version resource of a package, addressed by package id and version
// name: create, read, patch (creating when missing) and delete.
//
// Built once at start; safe to share between request tasks.
#pragma once

#include <memory>

#include "commons/rest/handler_context.h"
#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"

namespace zv::metadata::rest::handlers {

using commons::rest::HandlerContext;

class VersionHandler {
 public:
  virtual ~VersionHandler() = default;
  // PATCH /packages/:pkgid/versions/:name: 200 when merged, 201 when created.
  virtual void CreateOrUpdateVersion(HandlerContext& c, platform::http::Request& r,
                                     platform::http::ResponseWriter& w) = 0;
  // POST /packages/:pkgid/versions: 201.
  virtual void CreateVersion(HandlerContext& c) = 0;
  // DELETE /packages/:pkgid/versions/:name: 200, or 404.
  virtual void DeleteVersionByName(HandlerContext& c) = 0;
  // GET /packages/:pkgid/versions/:name.
  virtual void GetVersionByName(HandlerContext& c) = 0;
};

}  // namespace zv::metadata::rest::handlers
