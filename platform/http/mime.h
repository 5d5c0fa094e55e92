// Media types of files by the extension of their name, for answers that
// send files.
#pragma once

#include <string_view>

namespace zv::platform::http {

// The media type of a file named `name` by its extension (compared without
// regard to case): "text/html; charset=utf-8" for "index.html". "" when the
// name has no extension or one not in the table.
std::string_view TypeByExtension(std::string_view name);

}  // namespace zv::platform::http
