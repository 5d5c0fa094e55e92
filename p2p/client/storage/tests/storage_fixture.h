// A state store over a temporary folder, reopened at will as after a
// restart, with files of chosen sizes to put into it.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/testing/doubles.h"
#include "platform/testing/temp_dir.h"

namespace zv::p2p::client::storage::testing {

class StoreFixture {
 public:
  explicit StoreFixture(std::int64_t max_files = 50, std::int64_t max_mb = 51200) {
    raw_.StateFilePath = dir_.Path() + "/data/state";
    raw_.MaximumFilesToKeep = max_files;
    raw_.MaximumMbToKeep = max_mb;
  }
  std::shared_ptr<BitfieldStorage> Open() {
    store_.reset();
    auto s = BitfieldStorage::New(zv::Context::Background(), config::NewClientConfig(raw_, nullptr), loggers_,
                                  sync_data_);
    if (!s) {
      last_error_ = s.error().Text();
      return nullptr;
    }
    store_ = *s;
    return store_;
  }
  std::string MakeFile(const std::string& name, std::int64_t size) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
    return path;
  }
  std::string StateText() const {
    std::ifstream in(raw_.StateFilePath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteStateText(const std::string& text) {
    std::filesystem::create_directories(dir_.Path() + "/data");
    std::ofstream(raw_.StateFilePath, std::ios::binary) << text;
  }
  const std::string& Dir() const { return dir_.Path(); }
  // The pieces that the state file on disk claims for `name`, with their
  // recorded CRC-32.
  std::map<std::int64_t, std::string> ClaimedPieces(const std::string& name) const {
    std::map<std::int64_t, std::string> out;
    std::istringstream in(StateText());
    for (std::string line; std::getline(in, line);) {
      auto parsed = ParseStateLine(line);
      if (!parsed || parsed->kind != StateLine::Kind::kEntry || parsed->name != name) continue;
      for (const auto& [n, p] : parsed->state.Pieces) out[n] = p.Checksum;
    }
    return out;
  }

  platform::testing::TempDir dir_{"peer-store"};
  config::ActualClientConfig raw_;
  common::testing::Loggers loggers_;
  std::shared_ptr<BitfieldStorage> store_;
  BitfieldStorage::SyncDataFunc sync_data_;  // the store's default when empty
  std::string last_error_;
};

}  // namespace zv::p2p::client::storage::testing
