// Small helpers of the replicator process: waiting for and creating a file,
// the recovery step at the end of a task, and three helpers the tracker
// shares (header copy, bearer token, first letter). All are safe to call
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/header.h"
#include "platform/http/server/request.h"

namespace zv::replicator::utils {

struct Existence {
  bool exists = false;
  std::optional<zv::Error> error;  // an error other than "does not exist"
};

// (true, none) when the file's status can be read; (false, none) when it
// does not exist; (true, the error) for any other failure.
Existence IsExists(const std::string& path);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// A real sleep of the calling thread.
Sleeper RealSleeper();

// Returns once the file exists, logging "Waiting for file<path>" and
// pausing 2 s between looks, without limit; then "Found file: <base name>".
// A failure other than "does not exist" counts as found.
void WaitForFile(const std::string& path, const Sleeper& sleep = RealSleeper());

// Creates the file with `content` (mode 0666 before the umask) unless it
// exists; a failure to create or write it is fatal.
void CreateFileIfMissing(const std::string& path, std::string_view content);

// Runs `task` as a task's last step would see it: a failure that unwinds
// out of it (an exception) is stopped and logged ("<value>: <stack>" at
// info, then "Recovered from: <value>" at error), and the task ends
// normally.
void RecoverFromPanic(const std::function<void()>& task);

// Appends every value of `src` to `dst` under the canonical form of its
// name, keeping what `dst` holds. A null `dst` is "cannot copy to nil dst";
// a null `src` changes nothing.
zv::Status AddAll(zv::platform::http::Header* dst, const zv::platform::http::Header* src);

// The token of an "Authorization" value of exactly the two fields "Bearer"
// and the token (any run of white space between them). Otherwise an error
// naming the request's target and peer, never the header's value.
zv::Result<std::string> FromRequest(const zv::platform::http::Request& r);

// The first byte upper-cased; a text shorter than 2 bytes upper-cased whole.
std::string ToUpperFirstLetter(std::string_view text);

}  // namespace zv::replicator::utils
