#include "accessclient/models/token.h"

namespace zv::accessclient::models {

std::string TokenValues::GetScopesString() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ' ';
    out += (*this)[i];
  }
  return out;
}

void TokenValues::UnmarshalString(std::string_view text) {
  clear();
  size_t start = 0;
  while (true) {
    const size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      emplace_back(text.substr(start));
      return;
    }
    emplace_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

}  // namespace zv::accessclient::models
