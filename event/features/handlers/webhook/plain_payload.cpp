#include "event/features/handlers/webhook/plain_payload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace zv::event::features::handlers::webhook {

namespace {

// Appends an object of `members`: sorted by their keys (`key_of`), equal
// keys in their order and only the last of them kept, as a parse into
// std::map objects keeps it; `write` appends one member. `out` is a
// std::string or anything else with push_back.
template <class Out, class Member, class KeyOf, class Write>
void AppendSortedObject(Out& out, std::span<Member> members, KeyOf key_of, Write write) {
  auto less = [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
  if (members.size() <= 16) {
    // Insertion sort: stable, and no buffer for the few members of most objects.
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && key_of(members[i]) == key_of(members[i + 1])) continue;
    if (!first) out.push_back(',');
    first = false;
    write(out, members[i]);
  }
  out.push_back('}');
}

// String bytes that a JSON writer copies as they are: printable ASCII but
// the quote and the backslash; 2 for those that the body then escapes for
// HTML (<, >, &), 1 for the others.
constexpr std::array<unsigned char, 256> PlainStringBytes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  for (unsigned char c : {'<', '>', '&'}) t[c] = 2;
  return t;
}
constexpr std::array<unsigned char, 256> kPlainString = PlainStringBytes();

// The common payload written again without the JSON library: objects,
// arrays, true/false/null, integers of up to 18 digits and strings of
// printable ASCII without escapes, nested at most kFastDepth deep. Such text
// comes out as the document writer would put it (keys sorted by their bytes,
// the last of equal keys kept), since none of its tokens change when read
// and written again. Anything else (a float, an escape, other bytes, a
// syntax error) returns false and the caller takes the general path.
//
// The text is never longer than the input (only spaces and repeated keys
// go), so it is written straight into room of that size.
class PlainCanonicalizer {
 public:
  explicit PlainCanonicalizer(std::string_view in)
      : in_(in), members_(ThreadScratch().members), scratch_(ThreadScratch().text) {
    members_.clear();
  }
  ~PlainCanonicalizer() {
    // The room is kept for the next body on this thread, within bounds.
    if (members_.capacity() > 1024) std::vector<Member>().swap(members_);
    if (scratch_.capacity() > (64u << 10)) std::string().swap(scratch_);
  }
  PlainCanonicalizer(const PlainCanonicalizer&) = delete;
  PlainCanonicalizer& operator=(const PlainCanonicalizer&) = delete;

  // Appends the canonical text of the whole input (an object or null); on
  // failure `out` is left as it was.
  bool Run(std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + in_.size());
    out_ = out.data();
    end_ = at;
    const bool ok = Whole();
    out.resize(ok ? end_ : at);
    return ok;
  }

  // True when a string of the input holds <, > or &.
  bool SawHtmlSpecial() const { return html_special_; }

 private:
  static constexpr int kFastDepth = 32;

  struct Member {
    std::string_view key;
    std::size_t from, to;  // the value's text in the output
  };

  bool Whole() {
    Space();
    if (Rest().starts_with("null")) {
      pos_ += 4;
      Put("null");
    } else if (!Peek('{') || !Value(0)) {
      return false;
    }
    Space();
    return pos_ == in_.size();
  }

  void Put(char c) { out_[end_++] = c; }
  struct Writer {
    PlainCanonicalizer* self;
    void push_back(char c) { self->Put(c); }
  };
  void Put(std::string_view text) {
    std::memcpy(out_ + end_, text.data(), text.size());
    end_ += text.size();
  }

  std::string_view Rest() const { return in_.substr(pos_); }
  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  void Space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    Space();
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A string of printable ASCII without escapes; its bytes, unquoted.
  bool String(std::string_view& text) {
    if (!Take('"')) return false;
    const std::size_t from = pos_;
    unsigned char seen = 0;
    while (pos_ < in_.size()) {
      const unsigned char kind = kPlainString[static_cast<unsigned char>(in_[pos_])];
      if (kind == 0) break;
      seen |= kind;
      ++pos_;
    }
    if (pos_ == in_.size() || in_[pos_] != '"') return false;
    if (seen & 2) html_special_ = true;
    text = in_.substr(from, pos_ - from);
    ++pos_;
    return true;
  }

  // -?(0|[1-9][0-9]*) of up to 18 digits, "-0" excepted (it reads as 0).
  bool Integer() {
    const std::size_t from = pos_;
    if (Peek('-')) ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    const std::size_t n = pos_ - digits;
    if (n == 0 || n > 18 || (in_[digits] == '0' && (n > 1 || digits > from))) return false;
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) return false;
    Put(in_.substr(from, pos_ - from));
    return true;
  }

  bool Literal(std::string_view word) {
    if (!Rest().starts_with(word)) return false;
    pos_ += word.size();
    Put(word);
    return true;
  }

  bool Value(int depth) {
    Space();
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return depth < kFastDepth && Object(depth + 1);
      case '[':
        return depth < kFastDepth && Array(depth + 1);
      case '"': {
        // Copied with its quotes: the bytes between are written as they are.
        const std::size_t from = pos_;
        std::string_view text;
        if (!String(text)) return false;
        Put(in_.substr(from, pos_ - from));
        return true;
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Integer();
    }
  }

  bool Array(int depth) {
    ++pos_;
    Put('[');
    if (Take(']')) {
      Put(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) Put(',');
      if (!Value(depth)) return false;
      if (Take(']')) break;
      if (!Take(',')) return false;
    }
    Put(']');
    return true;
  }

  // Members are written as they come; when their keys were not already in
  // strictly rising order the object is written again from a copy.
  bool Object(int depth) {
    ++pos_;
    const std::size_t start = end_;
    Put('{');
    if (Take('}')) {
      Put('}');
      return true;
    }
    // This object's members are members_[base..]; nested objects use the
    // room above and give it back before the next member is added.
    const std::size_t base = members_.size();
    bool ordered = true;
    for (;;) {
      Space();
      const std::size_t key_from = pos_;
      std::string_view key;
      if (!String(key)) return false;
      const std::string_view quoted = in_.substr(key_from, pos_ - key_from);
      if (!Take(':')) return false;
      if (members_.size() > base) {
        Put(',');
        if (!(members_.back().key < key)) ordered = false;
      }
      Put(quoted);
      Put(':');
      const std::size_t from = end_;
      if (!Value(depth)) return false;
      members_.push_back({key, from, end_});
      if (Take('}')) break;
      if (!Take(',')) return false;
    }
    if (ordered) {
      members_.resize(base);
      Put('}');
      return true;
    }
    std::string& written = scratch_;
    written.assign(out_ + start, end_ - start);
    end_ = start;
    const std::span<Member> members(members_.data() + base, members_.size() - base);
    for (auto& m : members) {
      m.from -= start;
      m.to -= start;
    }
    // Sorted into the room it had: the text does not grow.
    Writer writer{this};
    AppendSortedObject(
        writer, members, [](const Member& m) { return m.key; },
        [this, &written](Writer&, const Member& m) {
          Put('"');
          Put(m.key);
          Put("\":");
          Put(std::string_view(written).substr(m.from, m.to - m.from));
        });
    members_.resize(base);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  char* out_ = nullptr;  // the text being written, end_ bytes of it so far
  std::size_t end_ = 0;
  bool html_special_ = false;
  struct Scratch {
    std::vector<Member> members;
    std::string text;
  };
  static Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  std::vector<Member>& members_;  // the open objects' members, innermost last
  std::string& scratch_;          // an object's text while it is sorted
};

}  // namespace

bool AppendPlainPayload(std::string& out, std::string_view payload, bool& saw_html_special) {
  PlainCanonicalizer plain(payload);
  if (!plain.Run(out)) return false;
  saw_html_special = plain.SawHtmlSpecial();
  return true;
}

}  // namespace zv::event::features::handlers::webhook
