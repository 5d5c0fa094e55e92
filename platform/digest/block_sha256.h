// HashBlocks: the SHA-256 of every block of a fixed size of a stream (the
// last one shorter) and, when asked, of the whole stream, reading it once.
// The blocks are hashed on a few threads at once while the calling thread
// hashes the whole stream in order, so that a large stream takes about as
// long as one sequential SHA-256 of it. A small ring of block buffers serves
// the whole stream: memory stays at `slots` blocks whatever its length.
// Every thread it starts is joined before it returns. Safe to call from
// several threads at once (each call has its own threads and buffers).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::digest {

// Fills `out` from the stream and returns the count of bytes written;
// fewer than out.size() (0 included) only when the stream has ended.
using BlockFill = std::function<zv::Result<std::size_t>(std::span<char> out)>;

struct BlockHashOptions {
  std::size_t block_size = 1'000'000;  // > 0
  bool whole = true;                   // also hash the whole stream
  // Threads that hash blocks (0: from the CPUs this process may use).
  int workers = 0;
  // Block buffers held at once (0: enough to keep every thread busy).
  std::size_t slots = 0;
};

struct BlockHashes {
  // Lower-case hexadecimal digests and lengths of the blocks, in stream
  // order; an empty stream has none, and one whose length is a multiple of
  // the block size ends with a full block.
  std::vector<std::string> blocks;
  std::vector<std::size_t> sizes;
  std::string whole;  // lower-case hexadecimal; empty unless asked for
};

// Reads the stream through `fill` to its end. Fails with the first error of
// `fill` (no partial result), or when a thread or the digest cannot run.
zv::Result<BlockHashes> HashBlocks(const BlockFill& fill, const BlockHashOptions& options = {});

}  // namespace zv::platform::digest
