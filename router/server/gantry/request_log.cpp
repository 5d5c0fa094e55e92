#include "router/server/gantry/request_log.h"

#include <atomic>
#include <limits>

#include "platform/cpus/cpus.h"

namespace zv::router::server::gantry {
namespace {

// Numbers the threads that write, to give each its own buffer.
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

void AppendRequestLogLine(std::string& out, std::string_view members, std::time_t now) {
  // localtime_r takes a process-wide lock: once per second is enough.
  thread_local std::time_t second = std::numeric_limits<std::time_t>::min();
  thread_local char stamp[40];
  thread_local size_t stamp_len = 0;
  if (now != second) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string_view s(buf, n);
    stamp_len = 0;
    // +0100 -> +01:00
    const size_t cut = s.size() > 5 ? s.size() - 2 : s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      if (i == cut) stamp[stamp_len++] = ':';
      stamp[stamp_len++] = s[i];
    }
    second = now;
  }
  out += '{';
  out += members;
  if (!members.empty()) out += ',';
  out += R"("level":"info","msg":"","time":")";
  out.append(stamp, stamp_len);
  out += "\"}\n";
}

RequestLog::RequestLog(std::shared_ptr<commons::sawmill::Logger> sink) : RequestLog(std::move(sink), Options{}) {}

RequestLog::RequestLog(std::shared_ptr<commons::sawmill::Logger> sink, Options options)
    : sink_(std::move(sink)), options_(options) {
  size_t n = options_.buffers ? options_.buffers : 2 * static_cast<size_t>(platform::cpus::Usable());
  for (size_t i = 0; i < n; ++i) buffers_.push_back(std::make_unique<Buffer>());
  writer_ = std::thread([this] { Run(); });
  // Lines gathered before a reopening (SIGHUP) belong in the file renamed
  // before it.
  sink_->FlushBeforeReopen([this] { WriteOutAll(); });
}

RequestLog::~RequestLog() { Stop(); }

void RequestLog::Write(std::string_view members) {
  Buffer& b = *buffers_[ThreadSlot() % buffers_.size()];
  size_t size = 0;
  {
    std::lock_guard lock(b.mu);
    AppendRequestLogLine(b.text, members, std::time(nullptr));
    size = b.text.size();
  }
  // Once stopped, nobody else would write it; a full buffer is written here
  // rather than grown.
  if (size >= options_.max_bytes || stopped_.load(std::memory_order_acquire)) {
    WriteOut(b);
    return;
  }
  if (size >= options_.flush_bytes) {
    std::lock_guard lock(mu_);
    if (!wake_) {
      wake_ = true;
      cv_.notify_one();
    }
  }
}

void RequestLog::WriteOut(Buffer& b) {
  std::lock_guard order(b.write_mu);
  {
    std::lock_guard lock(b.mu);
    if (b.text.empty()) return;
    b.text.swap(b.spare);
  }
  (void)sink_->Write(b.spare);  // the writer reports its own failures (OnRotateError) and keeps going
  b.spare.clear();
  if (b.spare.capacity() > 2 * options_.max_bytes) std::string().swap(b.spare);
}

void RequestLog::WriteOutAll() {
  for (auto& b : buffers_) WriteOut(*b);
}

void RequestLog::Flush() { WriteOutAll(); }

zv::Status RequestLog::Rotate() {
  WriteOutAll();
  return sink_->Rotate();
}

void RequestLog::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, options_.interval, [this] { return stop_ || wake_; });
    wake_ = false;
    lock.unlock();
    WriteOutAll();
    lock.lock();
  }
}

void RequestLog::Stop() {
  std::lock_guard serial(stop_mu_);
  sink_->FlushBeforeReopen(nullptr);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stopped_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  WriteOutAll();
}

}  // namespace zv::router::server::gantry
