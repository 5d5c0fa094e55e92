// BufferPool: a bounded pool of piece-sized buffers. A fresh 2 MiB buffer
// costs its writer one page fault and one cleared page per 4 KiB (far more
// where the host reclaims free pages), and a download makes one per piece:
// received pieces go into buffers taken from here, and a buffer comes back
// when the last holder of its shared piece lets it go.
//
// Safe for concurrent use. Shared pieces keep the pool alive.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/client/peer/download/events/events.h"

namespace zv::p2p::client::peer::download {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // At most `keep` idle buffers are held; the others are freed.
  static std::shared_ptr<BufferPool> New(std::size_t keep);

  // An empty buffer with room for a whole piece: an idle one when there is.
  std::string Take();
  // `bytes` shared read-only; its buffer becomes idle again once the last
  // copy of the result is gone (freed when `keep` are idle already).
  Content Share(std::string bytes);
  // The number of idle buffers.
  std::size_t Idle();

 private:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  void Give(std::string* bytes);

  const std::size_t keep_;
  std::mutex mu_;
  std::vector<std::string> idle_;  // GUARDED_BY(mu_)
};

}  // namespace zv::p2p::client::peer::download
