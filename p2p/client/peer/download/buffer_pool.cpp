#include "p2p/client/peer/download/buffer_pool.h"

namespace zv::p2p::client::peer::download {

std::shared_ptr<BufferPool> BufferPool::New(std::size_t keep) {
  return std::shared_ptr<BufferPool>(new BufferPool(keep));
}

std::string BufferPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::string out = std::move(idle_.back());
      idle_.pop_back();
      return out;
    }
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(kPieceSize));
  return out;
}

Content BufferPool::Share(std::string bytes) {
  return Content(new std::string(std::move(bytes)),
                 [pool = shared_from_this()](const std::string* s) { pool->Give(const_cast<std::string*>(s)); });
}

std::size_t BufferPool::Idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void BufferPool::Give(std::string* bytes) {
  std::unique_ptr<std::string> owned(bytes);
  // Only whole-piece buffers are worth keeping; a short last piece's may be small.
  if (owned->capacity() < static_cast<std::size_t>(kPieceSize)) return;
  owned->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(*owned));
}

}  // namespace zv::p2p::client::peer::download
