// The digest under which a version's lead file path in a repository is
// indexed (the lead-hash column of the version-repository link).
#pragma once

#include <string>
#include <string_view>

namespace zv::metadata::model::version::repo {

// The SHA-256 of the path's bytes as 64 lower-case hexadecimal digits; the
// empty text for the empty path (the link then stores NULL). Pure; safe from
// any thread.
std::string HashLeadPath(std::string_view lead_path);

}  // namespace zv::metadata::model::version::repo
