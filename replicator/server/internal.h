// Private to the server library: steps the receiving and assembling sides
// share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/server/handler.h"
#include "replicator/blob/decode.h"

namespace zv::replicator::server::internal {

// The transaction id of the request, or none after answering 400 (missing,
// empty, or not a single path element).
std::optional<std::string> AssertTxid(zv::platform::http::ResponseWriter& w, const zv::platform::http::Request& r);

// Writes `data` into a new file of its own inside `temp_dir` (0666 before
// the umask) and renames it to `final_path`. Concurrent writers of the same
// part never share a temporary file. `step` names the failing step.
zv::Status WritePartFile(const std::string& temp_dir, const std::string& final_path, std::string_view data);

// A new, uniquely named file in `dir`, open for writing, with its path.
struct TempFile {
  int fd = -1;
  std::string path;
};
zv::Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix);

// rename(2) where a missing source counts as success.
zv::Status Rename(const std::string& from, const std::string& to);

// The SHA-256 of a file's content, or the read error.
zv::Result<std::string> HashFile(const std::string& path);

// The request's body as a source for the streaming decoders; it reads from
// `r`, which must outlive it.
blob::ByteSource BodySource(zv::platform::http::Request& r);

// Answers `status` with no body.
void AnswerEmpty(zv::platform::http::ResponseWriter& w, int status);

}  // namespace zv::replicator::server::internal
