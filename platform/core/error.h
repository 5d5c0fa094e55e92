// Errors as values: a message, an optional wrapped cause, a kind that callers
// branch on, and an optional typed detail for the errors a caller inspects.
//
// An Error is immutable and cheap to copy (one shared pointer); copies of one
// error compare equal with Is(), which makes static Errors usable as sentinels.
// Safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zv {

// Broad classes of failure that callers branch on without knowing the origin.
enum class ErrorKind : unsigned char {
  kUnknown = 0,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotFound,          // a file, key or record does not exist
  kAlreadyExists,
  kPermissionDenied,
  kInvalidArgument,
  kUnavailable,
  kClosed,
  kIo,
};

// Base of typed details (the typed errors a caller finds with As<T>()).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error whose text is `text`, of the given kind, wrapping nothing.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kUnknown);

  // Returns a copy wrapping `cause`. The text is kept as it is: the caller
  // formats the cause's text into it where it belongs (see zv::Errorf "%w").
  Error WithCause(const Error& cause) const;
  // Returns a copy carrying `detail` (found again with As<T>()).
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  // Returns a copy of another kind.
  Error WithKind(ErrorKind kind) const;

  // The full text, as printed by "%v" and "%s".
  const std::string& Text() const;
  // This error's own kind (not its causes').
  ErrorKind Kind() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;

  // True when this error or one it wraps has `kind`.
  bool Is(ErrorKind kind) const;
  // True when this error or one it wraps is a copy of `target`.
  bool Is(const Error& target) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_raw())) return d;
    }
    return nullptr;
  }

  // The chain rendered for "%+v": this error's text, then each wrapped
  // cause whose text is not already part of it, one per line.
  std::string Verbose() const;

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> data);
  const ErrorDetail* detail_raw() const;
  std::shared_ptr<const Data> data_;
};

// The Go-style errors of the operating system, e.g.
// "open /x: no such file or directory", with the kind that errno maps to.
Error SystemError(std::string_view op, std::string_view path, int errnum);
// The text of an errno value in the lower-case form used in messages.
std::string ErrnoText(int errnum);
// The kind that an errno value maps to.
ErrorKind KindOfErrno(int errnum);

}  // namespace zv
