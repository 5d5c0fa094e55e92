#include "metadata/base/assets.h"

#include "commons/appinfo/appinfo.h"
#include "embed/metadata_swagger_ui.h"
#include "platform/strings/strings.h"

namespace zv::metadata::base {
namespace {

constexpr std::string_view kSourcePrefix = "../../assets";
constexpr std::string_view kVersionMark = "{{build_info.Version}}";
constexpr std::string_view kApiIndex = "/v1/index.yaml";
constexpr std::string_view kBoxes[] = {"db", "api", "swagger"};

std::string_view DropSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

Error NotFound(std::string_view name) { return Error(std::string(name) + ": file does not exist", ErrorKind::kNotFound); }

// One box: path within the box -> bytes.
class Box final : public DirectoryAsset {
 public:
  void Put(std::string path, std::string_view data) { files_[std::move(path)] = data; }
  // Keeps `text` and serves it under `path`.
  void Replace(const std::string& path, std::string text) {
    owned_.push_back(std::make_unique<std::string>(std::move(text)));
    files_[path] = *owned_.back();
  }
  const std::map<std::string, std::string_view>& files() const { return files_; }

  Result<std::string_view> Find(std::string_view name) const {
    auto it = files_.find(std::string(DropSlashes(name)));
    if (it == files_.end()) return Fail(NotFound(name));
    return it->second;
  }

  Result<AssetFile> Open(std::string_view name) const override {
    const std::string clean(DropSlashes(name));
    if (auto it = files_.find(clean); it != files_.end()) return AssetFile{clean, it->second, false};
    // A directory is any proper prefix of a file's path that ends at a "/".
    const std::string dir = clean.empty() ? clean : clean + "/";
    auto it = files_.lower_bound(dir);
    if (it != files_.end() && it->first.compare(0, dir.size(), dir) == 0) return AssetFile{clean, {}, true};
    return Fail(NotFound(name));
  }

 private:
  std::map<std::string, std::string_view> files_;
  std::vector<std::unique_ptr<std::string>> owned_;
};

class Bearer final : public AssetsBearer {
 public:
  Bearer(std::span<const zv::embed::File> files, const std::string& version) {
    for (std::string_view name : kBoxes) boxes_.emplace(std::string(name), std::make_shared<Box>());
    for (const auto& f : files) {
      const std::size_t slash = f.path.find('/');
      if (slash == std::string_view::npos) continue;
      auto it = boxes_.find(std::string(f.path.substr(0, slash)));
      if (it != boxes_.end()) it->second->Put(std::string(f.path.substr(slash + 1)), f.data);
    }
    updateAPIBox(version);
  }

  Result<std::vector<std::string>> FindAll(std::string_view path) const override {
    auto resolved = boxByPrefix(path);
    if (!resolved) return Fail(resolved.error());
    const auto& [box, rest] = *resolved;
    std::vector<std::string> out;
    for (const auto& [name, data] : box->files()) {
      if (name.compare(0, rest.size(), rest) != 0) continue;
      std::string entry = name;
      entry.erase(entry.find(rest), rest.size());
      out.push_back(std::move(entry));
    }
    return out;
  }

  Result<std::shared_ptr<const DirectoryAsset>> NewFileSystem(std::string_view path) const override {
    auto resolved = boxByPrefix(path);
    if (!resolved) return Fail(resolved.error());
    return std::shared_ptr<const DirectoryAsset>(resolved->first);
  }

  Result<std::string> ReadString(std::string_view path) const override {
    auto resolved = boxByPrefix(path);
    if (!resolved) return Fail(resolved.error());
    auto data = resolved->first->Find(resolved->second);
    if (!data) return Fail(data.error());
    return std::string(*data);
  }

 private:
  Result<std::pair<std::shared_ptr<const Box>, std::string>> boxByPrefix(std::string_view path) const {
    if (path.substr(0, kSourcePrefix.size()) == kSourcePrefix) path.remove_prefix(kSourcePrefix.size());
    path = DropSlashes(path);
    const std::size_t slash = path.find('/');
    const std::string name(path.substr(0, slash));
    const std::string rest(slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1));
    auto it = boxes_.find(name);
    if (it == boxes_.end()) return Fail(Error("no box called " + name, ErrorKind::kNotFound));
    return std::make_pair(std::shared_ptr<const Box>(it->second), rest);
  }

  // Stamps the program's version into the API description; an absent
  // description stays absent.
  void updateAPIBox(const std::string& version) {
    Box& api = *boxes_.at("api");
    auto text = api.Find(kApiIndex);
    if (!text) return;
    api.Replace(std::string(DropSlashes(kApiIndex)), platform::strings::ReplaceAll(*text, kVersionMark, version));
  }

  std::map<std::string, std::shared_ptr<Box>> boxes_;
};

}  // namespace

std::shared_ptr<const AssetsBearer> NewAssetsBearer() {
  // The service's own files, then the viewer's distributed files (their
  // paths begin with "swagger/" too).
  static const std::vector<zv::embed::File> all = [] {
    std::vector<zv::embed::File> files(zv::embed::metadata_assets().begin(), zv::embed::metadata_assets().end());
    for (const auto& f : zv::embed::metadata_swagger_ui()) files.push_back(f);
    return files;
  }();
  return NewAssetsBearerFrom(all, commons::appinfo::Version().Name());
}

std::shared_ptr<const AssetsBearer> NewAssetsBearerFrom(std::span<const zv::embed::File> files, std::string version) {
  return std::make_shared<Bearer>(files, version);
}

}  // namespace zv::metadata::base
