#include "commons/supportbundle/task_group.h"

#include <system_error>

#include "platform/format/format.h"

namespace zv::commons::supportbundle::internal {

TaskGroup::TaskGroup(const zv::Context& parent, size_t max_threads, ThreadStarter start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_(std::move(start)) {
  auto [ctx, cancel] = zv::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel_();
  Finish();
}

void TaskGroup::Failed(const zv::Error& err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_error_) return;
    first_error_ = err;
  }
  cancel_();
}

void TaskGroup::Go(std::function<zv::Status()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  if (threads_.size() >= max_threads_) return;
  try {
    auto body = [this] { Work(); };
    threads_.push_back(start_ ? start_(body) : std::thread(body));
  } catch (const std::system_error& e) {
    // The threads there are take the queue on; without any, nothing would.
    if (threads_.empty()) {
      Failed(zv::Error(zv::format::Sprintf("could not start a task: %s", e.what()), zv::ErrorKind::kUnavailable));
    }
  }
}

void TaskGroup::Work() {
  for (;;) {
    std::function<zv::Status()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (zv::Status st = task(); !st) Failed(st.error());
  }
}

void TaskGroup::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    if (threads_.empty()) queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

zv::Status TaskGroup::Wait() {
  Finish();
  cancel_();
  std::lock_guard<std::mutex> lock(mu_);
  if (first_error_) return zv::Fail(*first_error_);
  return zv::Ok();
}

}  // namespace zv::commons::supportbundle::internal
