#include "platform/glob/ant_pattern.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/format/format.h"

namespace zv::platform::glob {

namespace {

enum class Op { kLiteral, kStar, kSuperStar, kOne, kClass };

struct Range {
  char32_t lo, hi;
};

struct Token {
  Op op;
  char32_t ch = 0;
  bool negated = false;
  std::vector<Range> ranges;

  bool ClassHas(char32_t c) const {
    bool in = false;
    for (const auto& r : ranges) in = in || (c >= r.lo && c <= r.hi);
    return in != negated;
  }
};

using Sequence = std::vector<Token>;

// Braces multiply alternatives; a pattern that would expand past this is
// refused rather than allowed to eat memory.
constexpr std::size_t kMaxAlternatives = 1024;
// Bound on the cache: permission data holds few distinct patterns, but a
// flood of new ones must not grow the process without limit.
constexpr std::size_t kMaxCached = 16384;

// Decodes UTF-8 leniently: a byte that starts no valid sequence stands for
// itself, so any text can be matched.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    char32_t cp = b & (0x7f >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!ok) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

class Compiler {
 public:
  explicit Compiler(std::u32string p) : p_(std::move(p)) {}

  // Alternatives of the whole pattern; false when it cannot be compiled.
  bool Run(std::vector<Sequence>& out) {
    if (!Alternatives(out, false)) return false;
    return pos_ == p_.size();
  }

 private:
  // Parses until the end (top level) or the "}" or "," that ends a brace
  // alternative; returns the expansions of what was read.
  bool Alternatives(std::vector<Sequence>& out, bool in_brace) {
    out.assign(1, Sequence{});
    while (pos_ < p_.size()) {
      const char32_t c = p_[pos_];
      if (in_brace && (c == U',' || c == U'}')) return true;
      if (c == U'{') {
        ++pos_;
        std::vector<Sequence> choices;
        for (;;) {
          std::vector<Sequence> one;
          if (!Alternatives(one, true)) return false;
          choices.insert(choices.end(), one.begin(), one.end());
          if (pos_ >= p_.size()) return false;  // unclosed "{"
          if (p_[pos_++] == U'}') break;
        }
        if (out.size() * choices.size() > kMaxAlternatives) return false;
        std::vector<Sequence> product;
        for (const auto& head : out) {
          for (const auto& tail : choices) {
            Sequence s = head;
            s.insert(s.end(), tail.begin(), tail.end());
            product.push_back(std::move(s));
          }
        }
        out = std::move(product);
        continue;
      }
      Token t{Op::kLiteral, 0, false, {}};
      if (c == U'*') {
        ++pos_;
        if (pos_ < p_.size() && p_[pos_] == U'*') {
          ++pos_;
          t.op = Op::kSuperStar;
        } else {
          t.op = Op::kStar;
        }
      } else if (c == U'?') {
        ++pos_;
        t.op = Op::kOne;
      } else if (c == U'[') {
        if (!Class(t)) return false;
      } else if (c == U'\\') {
        if (pos_ + 1 >= p_.size()) return false;
        t.ch = p_[pos_ + 1];
        pos_ += 2;
      } else {
        t.ch = c;
        ++pos_;
      }
      for (auto& s : out) s.push_back(t);
    }
    return true;
  }

  bool Class(Token& t) {
    ++pos_;  // "["
    t.op = Op::kClass;
    if (pos_ < p_.size() && p_[pos_] == U'!') {
      t.negated = true;
      ++pos_;
    }
    while (pos_ < p_.size() && p_[pos_] != U']') {
      char32_t lo = p_[pos_];
      if (lo == U'\\') {
        if (++pos_ >= p_.size()) return false;
        lo = p_[pos_];
      }
      ++pos_;
      char32_t hi = lo;
      if (pos_ + 1 < p_.size() && p_[pos_] == U'-' && p_[pos_ + 1] != U']') {
        hi = p_[pos_ + 1];
        pos_ += 2;
        if (hi < lo) return false;
      }
      t.ranges.push_back({lo, hi});
    }
    if (pos_ >= p_.size() || t.ranges.empty()) return false;
    ++pos_;  // "]"
    return true;
  }

  std::u32string p_;
  std::size_t pos_ = 0;
};

bool MatchSequence(const Sequence& seq, const std::u32string& text, std::vector<char>& cur, std::vector<char>& next) {
  const std::size_t n = text.size();
  cur.assign(n + 1, 0);
  cur[0] = 1;
  for (const Token& t : seq) {
    next.assign(n + 1, 0);
    bool any = false;
    switch (t.op) {
      case Op::kStar:
      case Op::kSuperStar: {
        bool run = false;
        for (std::size_t i = 0; i <= n; ++i) {
          if (cur[i]) run = true;
          if (run) next[i] = 1, any = true;
          if (i < n && t.op == Op::kStar && text[i] == U'/') run = false;
        }
        break;
      }
      default:
        for (std::size_t i = 0; i < n; ++i) {
          if (!cur[i]) continue;
          const char32_t c = text[i];
          bool ok = t.op == Op::kLiteral ? c == t.ch : t.op == Op::kOne ? c != U'/' : t.ClassHas(c);
          if (ok) next[i + 1] = 1, any = true;
        }
    }
    if (!any) return false;
    cur.swap(next);
  }
  return cur[n] != 0;
}

}  // namespace

class CompiledPattern {
 public:
  std::vector<Sequence> alternatives;
};

namespace {

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>> compiled;  // null: does not compile
};
Cache& TheCache() {
  static auto* c = new Cache();
  return *c;
}

}  // namespace

Result<std::shared_ptr<const CompiledPattern>> CompileAntPattern(std::string_view pattern) {
  auto& cache = TheCache();
  std::shared_ptr<const CompiledPattern> found;
  bool known = false;
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.compiled.find(std::string(pattern)); it != cache.compiled.end()) {
      found = it->second;
      known = true;
    }
  }
  if (!known) {
    auto c = std::make_shared<CompiledPattern>();
    if (Compiler(Decode(pattern)).Run(c->alternatives)) found = std::move(c);
    std::unique_lock lock(cache.mu);
    if (cache.compiled.size() >= kMaxCached) cache.compiled.clear();
    cache.compiled.emplace(std::string(pattern), found);
  }
  if (!found) return Fail(zv::Errorf("glob pattern matcher failed to compile '%v'", pattern));
  return found;
}

bool Matches(const CompiledPattern& pattern, std::string_view text) {
  thread_local std::vector<char> cur, next;
  const std::u32string decoded = Decode(text);
  for (const auto& seq : pattern.alternatives) {
    if (MatchSequence(seq, decoded, cur, next)) return true;
  }
  return false;
}

Result<bool> MatchAntPattern(std::string_view pattern, std::string_view text) {
  auto compiled = CompileAntPattern(pattern);
  if (!compiled) return Fail(compiled.error());
  return Matches(**compiled, text);
}

}  // namespace zv::platform::glob
