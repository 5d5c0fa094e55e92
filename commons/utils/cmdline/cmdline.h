// The command line of the platform's programs: one boolean option
// "version", written "-version" or "--version", optionally "=true"/"=false".
#pragma once

#include <optional>
#include <string_view>

namespace zv::commons::utils::cmdline {

// The value of "version". On an unknown or malformed option, and on -h or
// -help, writes the message and the usage ("Usage of <set_name>:", the option
// and `description`) to standard error, sets `exit_status` to 2 and returns
// nothing. Parsing stops at the first argument that is not an option.
std::optional<bool> ParseVersionFlag(int argc, char** argv, std::string_view set_name, std::string_view description,
                                     int& exit_status);

}  // namespace zv::commons::utils::cmdline
