#include "platform/core/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zv {

struct Error::Data {
  std::string text;
  ErrorKind kind = ErrorKind::kUnknown;
  std::shared_ptr<const Error> cause;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string text, ErrorKind kind) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d->kind = kind;
  data_ = std::move(d);
}

Error::Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

Error Error::WithCause(const Error& cause) const {
  auto d = std::make_shared<Data>(*data_);
  d->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto d = std::make_shared<Data>(*data_);
  d->detail = std::move(detail);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::WithKind(ErrorKind kind) const {
  auto d = std::make_shared<Data>(*data_);
  d->kind = kind;
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

const std::string& Error::Text() const { return data_->text; }
ErrorKind Error::Kind() const { return data_->kind; }
const Error* Error::Cause() const { return data_->cause.get(); }
const ErrorDetail* Error::detail_raw() const { return data_->detail.get(); }

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->data_ == target.data_) return true;
  }
  return false;
}

std::string Error::Verbose() const {
  std::string out = Text();
  const std::string* shown = &Text();
  for (const Error* e = Cause(); e != nullptr; e = e->Cause()) {
    if (shown->find(e->Text()) == std::string::npos) {
      out += "\n";
      out += e->Text();
      shown = &e->Text();
    }
  }
  return out;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::kNotFound;
    case EEXIST: return ErrorKind::kAlreadyExists;
    case EACCES:
    case EPERM: return ErrorKind::kPermissionDenied;
    case EINVAL: return ErrorKind::kInvalidArgument;
    case ETIMEDOUT: return ErrorKind::kDeadlineExceeded;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return ErrorKind::kUnavailable;
    case EBADF: return ErrorKind::kClosed;
    default: return ErrorKind::kIo;
  }
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text), KindOfErrno(errnum));
}

}  // namespace zv
