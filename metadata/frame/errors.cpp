#include "metadata/frame/errors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "platform/format/format.h"

namespace zv::metadata::frame {
namespace {

constexpr int kMaxFrames = 32;

// The return addresses of a wrap; names are resolved only when rendered.
class StackDetail final : public ErrorDetail {
 public:
  StackDetail() { depth_ = ::backtrace(frames_.data(), kMaxFrames); }
  std::vector<StackFrame> Frames() const {
    std::vector<StackFrame> out;
    for (int i = 0; i < depth_; ++i) out.push_back(resolve(frames_[static_cast<std::size_t>(i)]));
    return out;
  }

 private:
  static StackFrame resolve(void* address) {
    StackFrame f{"unknown", zv::format::Sprintf("%p", address)};
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return f;
    if (info.dli_fname != nullptr) {
      const auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      f.location = zv::format::Sprintf("%s+0x%x", info.dli_fname, static_cast<std::uint64_t>(offset));
    }
    if (info.dli_sname != nullptr) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                       &std::free);
      f.function = status == 0 && name ? name.get() : info.dli_sname;
    }
    return f;
  }
  std::array<void*, kMaxFrames> frames_{};
  int depth_ = 0;
};

class PermanentDetail final : public ErrorDetail {};

// "ns::Class::Method(args)" -> "Method": the name without its package.
std::string ShortName(const std::string& full) {
  std::string name = full;
  int depth = 0;
  // Drop the parameter list (the last balanced parentheses).
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      name.resize(i);
      break;
    }
  }
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

TraceLevel TraceLevelOf(std::string_view value) {
  if (value == "disabled") return TraceLevel::kDisabled;
  if (value == "error") return TraceLevel::kError;
  if (value == "debug") return TraceLevel::kDebug;
  return TraceLevel::kInfo;
}

Error WrapErrors(const std::optional<Error>& cause, std::string message) {
  auto stack = std::make_shared<const StackDetail>();
  if (!cause) return Error(std::move(message)).WithDetail(std::move(stack));
  return Error(message + ": " + cause->Text(), cause->Kind()).WithCause(*cause).WithDetail(std::move(stack));
}

Error Permanent(const Error& err) {
  return Error(err.Text(), err.Kind()).WithDetail(std::make_shared<const PermanentDetail>());
}

bool IsPermanent(const Error& err) { return err.As<PermanentDetail>() != nullptr; }

std::vector<StackFrame> RecordedStack(const Error& err) {
  // Only the error's own record counts, not one deeper in the chain.
  const auto* own = err.As<StackDetail>();
  if (own == nullptr || (err.Cause() != nullptr && err.Cause()->As<StackDetail>() == own)) return {};
  return own->Frames();
}

std::string DetailedForm(const Error& err) {
  std::vector<const Error*> chain;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) chain.push_back(e);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += (*it)->Text();
    if (IsPermanent(**it)) continue;
    for (const auto& f : RecordedStack(**it)) out += "\n" + f.function + "\n\t" + f.location;
  }
  return out;
}

std::string UnWrapErrors(const Error& err, TraceLevel level) {
  switch (level) {
    case TraceLevel::kDisabled:
      return "";
    case TraceLevel::kInfo:
      return err.Text();
    case TraceLevel::kError: {
      const auto frames = IsPermanent(err) ? std::vector<StackFrame>{} : RecordedStack(err);
      const std::string name = frames.size() >= 4 ? ShortName(frames[3].function) : "unknown";
      return err.Text() + " : " + err.Root().Text() + " [" + name + "]";
    }
    case TraceLevel::kDebug:
      return err.Text() + "\n, Stacktrace: " + DetailedForm(err);
  }
  return err.Text();
}

}  // namespace zv::metadata::frame
