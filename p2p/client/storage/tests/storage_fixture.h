// A state store over a temporary folder, reopened at will as after a
// restart, with files of chosen sizes to put into it.
#pragma once

#include <fstream>
#include <memory>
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
    auto s = BitfieldStorage::New(zv::Context::Background(), config::NewClientConfig(raw_, nullptr), loggers_);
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

  platform::testing::TempDir dir_{"peer-store"};
  config::ActualClientConfig raw_;
  common::testing::Loggers loggers_;
  std::shared_ptr<BitfieldStorage> store_;
  std::string last_error_;
};

}  // namespace zv::p2p::client::storage::testing
