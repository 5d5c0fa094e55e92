// Private to the format library: what its formatters share. The printer
// quotes and formats floats as strconv does; the quoting needs the printable
// ranges; all build short texts in a Scratch.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/encoding/utf8.h"

namespace zv::format::internal {

using platform::encoding::AppendRune;
using platform::encoding::DecodeRune;
using platform::encoding::EncodeRune;
using platform::encoding::kMaxRune;
using platform::encoding::kRuneError;
using platform::encoding::ValidRune;

inline constexpr const char* kLowerHex = "0123456789abcdefx";
inline constexpr const char* kUpperHex = "0123456789ABCDEFX";

// The number of runes of `s`; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

// Whether `r` is printable as Go's strconv.IsPrint defines it.
bool IsPrint(char32_t r);

// Appends `s` in double quotes with Go escapes (strconv.Quote); with
// `ascii_only`, every non-ASCII rune is escaped too.
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only);
// Appends `r` in single quotes with Go escapes (strconv.QuoteRune).
void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only);
// Whether `s` can be written between back quotes unchanged (strconv.CanBackquote).
bool CanBackquote(std::string_view s);

// A scratch buffer on the stack that grows to the heap for huge precisions.
class Scratch {
 public:
  void push_back(char c) {
    if (n_ < sizeof(buf_)) {
      buf_[n_++] = c;
    } else {
      Spill();
      big_ += c;
    }
  }
  void append(std::string_view s) {
    if (!spilled_ && n_ + s.size() <= sizeof(buf_)) {
      std::memcpy(buf_ + n_, s.data(), s.size());
      n_ += s.size();
      return;
    }
    for (char c : s) push_back(c);
  }
  void append(std::size_t count, char c) {
    for (std::size_t i = 0; i < count; ++i) push_back(c);
  }
  std::string_view view() const { return spilled_ ? std::string_view(big_) : std::string_view(buf_, n_); }
  std::size_t size() const { return spilled_ ? big_.size() : n_; }
  char& operator[](std::size_t i) { return spilled_ ? big_[i] : buf_[i]; }
  void resize(std::size_t n) {
    if (spilled_) {
      big_.resize(n);
    } else {
      n_ = n;
    }
  }

 private:
  void Spill() {
    if (!spilled_) {
      big_.assign(buf_, n_);
      spilled_ = true;
    }
  }
  char buf_[160];
  std::size_t n_ = 0;
  bool spilled_ = false;
  std::string big_;
};

// Appends the text of `v` as Go's strconv.AppendFloat gives it for `fmt`
// ('e' 'E' 'f' 'g' 'G' 'b' 'x' 'X') and `prec` (-1: the fewest digits that
// read back the same); `size` is 32 or 64.
void FormatFloat(Scratch& out, double v, char fmt, int prec, int size);

}  // namespace zv::format::internal
