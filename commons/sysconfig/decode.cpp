// Handing the configuration out whole: into a program's record, and as
// printable text with secrets masked.
#include "commons/sysconfig/internal.h"
#include "commons/utils/stringutil/secrets.h"

namespace zv::commons::sysconfig::internal {

namespace {

Value MaskUrls(const Value& v) {
  if (v.IsString()) {
    return Value(utils::stringutil::MaskPasswordValues(utils::stringutil::MaskUrlCredentials(v.Str())));
  }
  if (v.IsList()) {
    Value::List list;
    for (const Value& e : std::get<Value::List>(v.data())) list.push_back(MaskUrls(e));
    return Value(std::move(list));
  }
  return v;
}

}  // namespace

std::string ConfigHolder::PrintableEffectiveConfig() const {
  std::string out;
  for (const auto& [key, cv] : ResolveAll()) {
    if (!out.empty()) out += '\n';
    std::string details;
    if (!cv.source_details.empty() && cv.source_details != key) details = ": " + cv.source_details;
    std::string shown = IsSecretKey(key) ? "*****" : ValueDisplay(MaskUrls(cv.value));
    out += key + " (" + cv.source + details + "): " + shown;
  }
  return out;
}

Status ConfigHolder::Unmarshal(const Record& record) const {
  ResolveReport report = ResolveAll();
  auto master = GetMasterKey();
  Tree root;
  for (const auto& [key, cv] : report) {  // ascending byte order
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      std::size_t dot = key.find('.', start);
      parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    Tree* cur = &root;
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      parent += (i > 0 ? "." : "") + parts[i];
      Tree& slot = cur->children[parts[i]];
      if (slot.leaf && !slot.leaf->IsNull()) {
        return std::unexpected(Error("invalid configuration. While trying to populate config value for key '" + key +
                                         "', found a value for a parent key '" + parent +
                                         "': " + ValueDisplay(*slot.leaf),
                                     ErrorKind::kInvalidArgument));
      }
      slot.leaf.reset();
      cur = &slot;
    }
    Value value = cv.value;
    if (value.IsString()) {
      auto plain = DecryptIfNeeded(key, value.Str(), master);
      if (!plain) return std::unexpected(plain.error());
      value = Value(std::move(*plain));
    }
    Tree& leaf = cur->children[parts.back()];
    if (leaf.children.empty()) leaf.leaf = std::move(value);
  }
  return record.Decode(root);
}

}  // namespace zv::commons::sysconfig::internal
