// Byte streams between parts of a program: a readable, closable stream and
// a synchronous in-memory pipe that joins a writing task to a reading task.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::io {

// A readable, closable byte stream. Unless an implementation says more, one
// thread reads it at a time.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to `max` (> 0) bytes; an empty result is the end of the stream.
  virtual zv::Result<std::string> Read(size_t max) = 0;
  // As Read, into the caller's `out` (non-empty): the count of bytes, 0 at
  // the end. By default through Read and one copy; streams that can fill
  // the caller's memory directly do, which spares large readers a buffer
  // per call.
  virtual zv::Result<std::size_t> ReadInto(std::span<char> out);
  virtual zv::Status Close() = 0;
};

// A stream that reads straight into the caller's memory: implementations
// give ReadInto, and Read is ReadInto into a new string.
class DirectReadCloser : public ReadCloser {
 public:
  zv::Result<std::string> Read(size_t max) final;
  zv::Result<std::size_t> ReadInto(std::span<char> out) override = 0;
};

// Reads into `out` until it is full or the stream ends: the count of bytes.
zv::Result<std::size_t> ReadFull(ReadCloser& in, std::span<char> out);

// Reads `in` to its end; fails with the read's error, or when more than
// `limit` bytes arrive.
zv::Result<std::string> ReadAll(ReadCloser& in, std::size_t limit);

// A stream over a text held in memory; closing it does nothing.
std::unique_ptr<ReadCloser> StringReader(std::string text);

// The streams one after another; closing it closes every one of them (the
// first error is returned).
std::unique_ptr<ReadCloser> MultiReader(std::vector<std::unique_ptr<ReadCloser>> parts);

// A stream of the file at `path`, opened for reading now ("open <path>:
// no such file or directory" and the like when it cannot be). Closing it
// closes the file.
zv::Result<std::unique_ptr<ReadCloser>> OpenFile(const std::string& path);

// The error of a pipe used after its other side was closed:
// "io: read/write on closed pipe".
const zv::Error& ErrClosedPipe();

class PipeState;

// The reading side of a pipe. Read waits for a write; safe to close from any
// thread while another reads.
class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeReader() override;  // closes
  zv::Result<std::string> Read(size_t max) override;
  zv::Result<std::size_t> ReadInto(std::span<char> out) override;
  // Later writes fail with ErrClosedPipe.
  zv::Status Close() override;
  // Later writes fail with `err`.
  void CloseWithError(const zv::Error& err);

 private:
  std::shared_ptr<PipeState> state_;
};

// The writing side of a pipe; several threads may write, one at a time.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeWriter();  // closes
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  // Returns once the reader has taken every byte (with a buffer: once every
  // byte is in it); fails when the reading side is (or gets) closed first.
  zv::Status Write(std::string_view data);
  // The reader then sees the end of the stream after what was written.
  zv::Status Close();
  // The reader then gets `err` after what was written.
  void CloseWithError(const zv::Error& err);

 private:
  std::shared_ptr<PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// A pipe without a buffer of its own: a write hands its bytes straight to
// the reads, so the slower side sets the pace. With `buffer_bytes`, writes
// return once their bytes are in a buffer of at most that many bytes (and
// wait for room), so that a writer of small pieces does not wait for the
// reader's turn on each; the reader takes what the buffer holds.
Pipe NewPipe(std::size_t buffer_bytes = 0);

}  // namespace zv::platform::io
