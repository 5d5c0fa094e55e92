#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace zv::platform::http {

namespace {

// A field's name against `name`, ASCII letters in either case: most
// fields differ in length, which is checked first, and most bytes match
// exactly.
bool SameName(const std::string& field, std::string_view name) {
  if (field.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(field[i]), b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    // Apart from equal bytes, only a letter and its other case match.
    const unsigned char lower = a | 0x20;
    if (lower != (b | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

}  // namespace

Header::Header(std::initializer_list<Field> fields) : fields_(fields) {}

std::string Header::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v == nullptr ? std::string() : *v;
}

const std::string* Header::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
    return;
  }
  it->second.assign(value);
  // Drop the remaining values of the same name.
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return SameName(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

std::size_t Header::Del(std::string_view name) {
  auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); }),
                fields_.end());
  return before - fields_.size();
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    } else if (!upper && ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
    upper = ch == '-';
  }
  return out;
}

namespace {

// The bytes of an RFC 9110 token, as a table: checked for every field of
// every request.
constexpr std::array<bool, 256> TokenBytes() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenBytes = TokenBytes();

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenBytes[c]) return false;
  }
  return true;
}

void AppendHeaderLines(std::string& out, const Header& header) {
  for (const auto& [name, value] : header) {
    if (!ValidHeaderName(name)) continue;
    out.append(name);
    out.append(": ");
    for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
    out.append("\r\n");
  }
}

}  // namespace zv::platform::http
