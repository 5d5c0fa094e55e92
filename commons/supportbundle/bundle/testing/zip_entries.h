// What a bundle archive holds, for tests: the names of its entries and the
// text of one entry.
#pragma once

#include <zip.h>

#include <optional>
#include <set>
#include <string>

namespace zv::commons::supportbundle::testing {

// The entry names; empty when the archive cannot be opened.
inline std::set<std::string> ZipEntries(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  std::set<std::string> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.insert(zip_get_name(za, i, 0));
  zip_close(za);
  return out;
}

// The first 64 KiB of entry `name`; nothing when it cannot be read.
inline std::optional<std::string> ZipEntryText(const std::string& path, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return std::nullopt;
  std::optional<std::string> out;
  if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
    std::string text(1 << 16, '\0');
    const zip_int64_t n = zip_fread(f, text.data(), text.size());
    if (n >= 0) out = text.substr(0, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(za);
  return out;
}

}  // namespace zv::commons::supportbundle::testing
