#include "wrenbox/fanout/fanout.h"

#include <optional>
#include <thread>

#include "platform/format/format.h"

namespace zv::wrenbox::fanout {

namespace io = zv::platform::io;

namespace {
constexpr std::size_t kChunk = 32 << 10;
}

ReadAllReader::ReadAllReader(io::ReadCloser& input, std::vector<std::shared_ptr<ReadAllConsumer>> consumers)
    : input_(input), consumers_(std::move(consumers)) {
  pipes_.reserve(consumers_.size());
  for (std::size_t i = 0; i < consumers_.size(); ++i) pipes_.push_back(io::NewPipe());
}

io::PipeReader& ReadAllReader::GetReader(std::size_t pos) { return *pipes_.at(pos).reader; }

zv::Result<std::vector<Output>> ReadAllReader::ReadAll() {
  const std::size_t n = consumers_.size();
  std::vector<zv::Result<Output>> outcomes(n, zv::Fail(zv::Error("consumer did not report")));
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tasks.emplace_back([this, i, &outcomes] {
      outcomes[i] = consumers_[i]->ReadAll(*pipes_[i].reader);
      (void)pipes_[i].reader->Close();
    });
  }

  std::optional<zv::Error> copy_err;
  for (;;) {
    auto chunk = input_.Read(kChunk);
    if (!chunk) {
      copy_err = zv::Errorf("fanout multiwriter error: %v ", chunk.error());
      break;
    }
    if (chunk->empty()) break;
    bool failed = false;
    for (auto& p : pipes_) {
      if (auto st = p.writer->Write(*chunk); !st) {
        copy_err = zv::Errorf("fanout multiwriter error: %v ", st.error());
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  for (auto& p : pipes_) (void)p.writer->Close();
  for (auto& t : tasks) t.join();

  // A consumer's error wins over the copy's; of several, the last position.
  std::optional<zv::Error> err = copy_err;
  std::vector<Output> results(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (outcomes[i]) {
      results[i] = std::move(*outcomes[i]);
    } else {
      err = outcomes[i].error();
    }
  }
  if (err) return zv::Fail(*err);
  return results;
}

}  // namespace zv::wrenbox::fanout
