// A reader that feeds one input stream to several consumers at the same
// time, reading the input once, and returns their results by position.
//
// Each consumer reads its own synchronous pipe, so the slowest consumer
// sets the pace and no input is buffered. A ReadAllReader serves one
// ReadAll, called from one thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/core/result.h"
#include "platform/io/io.h"

namespace zv::wrenbox::fanout {

// What a consumer hands back, of the type it chose: the caller casts it back
// with std::static_pointer_cast. (Not std::any: a std::expected of std::any
// makes some compilers' constraint checks recurse.)
using Output = std::shared_ptr<void>;

class ReadAllConsumer {
 public:
  virtual ~ReadAllConsumer() = default;
  // Reads what it needs of `in` and returns its result.
  virtual zv::Result<Output> ReadAll(zv::platform::io::ReadCloser& in) = 0;
};

// A function that serves as a consumer.
class ReadAllConsumerFunc final : public ReadAllConsumer {
 public:
  using Fn = std::function<zv::Result<Output>(zv::platform::io::ReadCloser& in)>;
  explicit ReadAllConsumerFunc(Fn fn) : fn_(std::move(fn)) {}
  zv::Result<Output> ReadAll(zv::platform::io::ReadCloser& in) override { return fn_(in); }

 private:
  Fn fn_;
};

class ReadAllReader {
 public:
  // `input` and the consumers must outlive ReadAll.
  ReadAllReader(zv::platform::io::ReadCloser& input, std::vector<std::shared_ptr<ReadAllConsumer>> consumers);

  // The reading side of consumer `pos`'s pipe (pos below the consumer count).
  zv::platform::io::PipeReader& GetReader(std::size_t pos);

  // Runs every consumer on a thread of its own over its pipe and copies the
  // input into all pipes, chunk by chunk, in consumer order. Returns the
  // results in consumer order; or a consumer's error (the last one
  // collected), else the copy's error "fanout multiwriter error: %v ". A
  // consumer that stops reading early ends the copy with an error.
  zv::Result<std::vector<Output>> ReadAll();

 private:
  zv::platform::io::ReadCloser& input_;
  std::vector<std::shared_ptr<ReadAllConsumer>> consumers_;
  std::vector<zv::platform::io::Pipe> pipes_;
};

}  // namespace zv::wrenbox::fanout
