#include "p2p/client/storage/state_writer.h"

namespace zv::p2p::client::storage {

struct StateFileWriter::Round {
  bool done = false;               // GUARDED_BY(writer's mu_)
  std::optional<zv::Error> error;  // GUARDED_BY(writer's mu_)
};

StateFileWriter::StateFileWriter(WriteFunc write, std::chrono::milliseconds spacing)
    : write_(std::move(write)), spacing_(spacing), next_(std::make_shared<Round>()) {
  thread_ = std::thread([this] { Loop(); });
}

StateFileWriter::~StateFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  thread_.join();
}

std::shared_ptr<StateFileWriter::Round> StateFileWriter::Submit(Snapshot snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || snapshot.version >= pending_->version) pending_ = std::move(snapshot);
  work_cv_.notify_one();
  return next_;
}

zv::Status StateFileWriter::Wait(const std::shared_ptr<Round>& round) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!round->done && round == next_) {
    urgent_ = true;
    work_cv_.notify_one();
  }
  done_cv_.wait(lock, [&] { return round->done; });
  if (round->error) return zv::Fail(*round->error);
  return zv::Ok();
}

zv::Status StateFileWriter::LastStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (last_) return zv::Fail(*last_);
  return zv::Ok();
}

void StateFileWriter::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
    if (!pending_) return;  // stopping, and everything written
    if (!stopping_ && !urgent_ && Clock::now() < not_before_) {
      work_cv_.wait_until(lock, not_before_, [&] { return stopping_ || urgent_; });
      continue;
    }
    urgent_ = false;
    Snapshot snapshot = std::move(*pending_);
    pending_.reset();
    auto round = std::exchange(next_, std::make_shared<Round>());
    // An older set never replaces a newer one already written; that write
    // covered this one's changes.
    const bool stale = written_ && snapshot.version <= written_version_;
    lock.unlock();
    zv::Status st = stale ? zv::Ok() : write_(snapshot);
    lock.lock();
    if (!stale) not_before_ = Clock::now() + spacing_;
    if (st && !stale) {
      written_ = true;
      written_version_ = snapshot.version;
    }
    round->done = true;
    if (!st) round->error = st.error();
    last_ = round->error;
    done_cv_.notify_all();
  }
}

}  // namespace zv::p2p::client::storage
