// The file, path and statistics handlers: record a file and find one by
// SHA-256; remove everything stored under a repository path; add download
// and follower increments by lead path and count the packages.
//
// Built once at start; safe to share between request tasks.
#pragma once

#include <memory>

#include "commons/rest/handler_context.h"

namespace zv::metadata::rest::handlers {

using commons::rest::HandlerContext;

class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // POST /files: 201 (one attempt, no retry).
  virtual void CreateFile(HandlerContext& c) = 0;
  // GET /files?sha256=: the first readable file with that checksum.
  virtual void GetFileBySimpleQuery(HandlerContext& c) = 0;
};

class PathHandler {
 public:
  virtual ~PathHandler() = default;
  // DELETE /path/:repoKey[/:path]: 200, or 404 in plain text when nothing
  // was stored there.
  virtual void DeletePath(HandlerContext& c) = 0;
};

class StatsHandler {
 public:
  virtual ~StatsHandler() = default;
  // GET /stats/packages/count: {"count": n}.
  virtual void CountPackages(HandlerContext& c) = 0;
  // PUT /stats: all increments of the body in one transaction.
  virtual void Put(HandlerContext& c) = 0;
};

}  // namespace zv::metadata::rest::handlers
