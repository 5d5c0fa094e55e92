// Result<T>: a value or the Error that prevented it. Result<void> reports
// success or failure only.
#pragma once

#include <expected>

#include "platform/core/error.h"

namespace zv {

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

// The success value of Result<void>, for `return zv::Ok();`.
inline Status Ok() { return {}; }

// Shorthand for `return std::unexpected(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace zv
