// Result<T>: a value or the Error that prevented it. Result<void> reports
// success or failure only.
//
// Result is std::expected<T, Error> under a name of its own, so that it can
// be [[nodiscard]]: a dropped error does not compile (the build turns
// -Wunused-result into an error). A drop that is meant is written
// `(void)Call();  // why`.
#pragma once

#include <expected>
#include <utility>

#include "platform/core/error.h"

namespace zv {

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;

  constexpr Result() = default;
  // What std::expected's own operations (and code that names the base) give
  // back is a Result too.
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};

// std::expected would compare two Results through its value overload and
// dereference one without looking; Error has no equality anyway.
template <class T, class U>
bool operator==(const Result<T>&, const Result<U>&) = delete;

using Status = Result<void>;

// The success value of Result<void>, for `return zv::Ok();`.
inline Status Ok() { return {}; }

// Shorthand for `return std::unexpected(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace zv
