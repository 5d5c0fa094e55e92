// The path sanitiser every p2p component applies to a file name before it
// uses it as a key, a lookup or a local path. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::p2p::common::sanitize {

// The sanitised form of `file_path`: every ".." removed, the result cleaned
// as a slash-separated path, accented letters transliterated ("ä" -> "ae"),
// and every character other than A-Z a-z 0-9 _ / \ : . replaced by "-".
// A leading "/" is kept. Path(Path(x)) == Path(x).
std::string Path(std::string_view file_path);

// `folder` joined with Path(name) taken as relative: "../../x" lands on
// folder/x, never on /x. Refuses (kInvalidArgument) a name that sanitises to
// nothing or to the folder itself, and any result outside `folder`.
zv::Result<std::string> JoinUnder(std::string_view folder, std::string_view name);

}  // namespace zv::p2p::common::sanitize
