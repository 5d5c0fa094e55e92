// A logger for tests that keeps each entry (its operation and the message
// as the service log would write it) and installs itself, with an exit hook
// that throws ExitCalled, as the process-wide logger for its lifetime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "replicator/log/log.h"

namespace zv::replicator::log::testing {

// Thrown by the exit hook in place of ending the process.
struct ExitCalled {
  int code;
};

struct Entry {
  Op op;
  std::string message;
};

class CaptureLogger final : public Logger {
 public:
  void Write(Op op, Form form, std::string_view format, zv::format::Args values,
             const std::source_location&) override {
    std::string message = form == Form::kFormatted ? zv::format::Vsprintf(format, values)
                          : form == Form::kLine   ? Sprintln(values)
                                                  : Sprint(values);
    {
      std::lock_guard lock(mu_);
      entries_.push_back({op, std::move(message)});
    }
    if (op == Op::kFatal) Exit(1);
  }
  bool Enabled(Op) const override { return true; }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The messages of `op`, in order.
  std::vector<std::string> Messages(Op op) const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.op == op) out.push_back(e.message);
    }
    return out;
  }
  // True when some message of `op` contains `text`.
  bool Has(Op op, std::string_view text) const {
    for (const auto& m : Messages(op)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs a CaptureLogger and the throwing exit hook; restores both.
class ScopedCapture {
 public:
  ScopedCapture()
      : logger_(std::make_shared<CaptureLogger>()),
        previous_(SetForTesting(logger_)),
        previous_hook_(SetExitHookForTesting([](int code) { throw ExitCalled{code}; })) {}
  ~ScopedCapture() {
    SetExitHookForTesting(previous_hook_);
    SetForTesting(previous_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureLogger& operator*() const { return *logger_; }
  CaptureLogger* operator->() const { return logger_.get(); }

 private:
  std::shared_ptr<CaptureLogger> logger_;
  std::shared_ptr<Logger> previous_;
  ExitHook previous_hook_;
};

}  // namespace zv::replicator::log::testing
