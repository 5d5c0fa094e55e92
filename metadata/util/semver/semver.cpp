#include "metadata/util/semver/semver.h"

#include <charconv>
#include <limits>

#include "platform/format/format.h"

namespace zv::metadata::util::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A numeric field: digits only, no leading zero but "0", within 64 bits.
Result<std::uint64_t> ParseNumber(std::string_view s, std::string_view what) {
  if (s.empty()) return Fail(Errorf("%s number must not be empty", what));
  if (!AllDigits(s)) return Fail(Errorf("invalid character(s) found in %s number %q", what, s));
  if (s.size() > 1 && s[0] == '0') return Fail(Errorf("%s number must not contain leading zeroes %q", what, s));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Fail(Errorf("%s number %q is out of range", what, s));
  return v;
}

Result<PRVersion> ParsePre(std::string_view s) {
  if (s.empty()) return Fail(Error("prerelease is empty"));
  PRVersion pr;
  if (AllDigits(s)) {
    auto n = ParseNumber(s, "prerelease");
    if (!n) return Fail(n.error());
    pr.IsNum = true;
    pr.VersionNum = *n;
    return pr;
  }
  for (char c : s) {
    if (!IsIdentChar(c)) return Fail(Errorf("invalid character(s) found in prerelease %q", s));
  }
  pr.VersionStr = std::string(s);
  return pr;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    auto next = s.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, next - at));
    at = next + 1;
  }
}

int ComparePre(const PRVersion& a, const PRVersion& b) {
  if (a.IsNum && b.IsNum) return a.VersionNum < b.VersionNum ? -1 : (a.VersionNum > b.VersionNum ? 1 : 0);
  if (a.IsNum) return -1;
  if (b.IsNum) return 1;
  int c = a.VersionStr.compare(b.VersionStr);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareNum(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string PRVersion::String() const { return IsNum ? std::to_string(VersionNum) : VersionStr; }

std::string Version::String() const {
  std::string out = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  for (std::size_t i = 0; i < Pre.size(); ++i) out += (i == 0 ? "-" : ".") + Pre[i].String();
  for (std::size_t i = 0; i < Build.size(); ++i) out += (i == 0 ? "+" : ".") + Build[i];
  return out;
}

Result<Version> Parse(std::string_view text) {
  // Major and minor end at the first two points; the third part keeps the rest.
  auto first = text.find('.');
  if (first == std::string_view::npos) return Fail(Error("no Major.Minor.Patch elements found"));
  auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return Fail(Error("no Major.Minor.Patch elements found"));
  Version v;
  auto major = ParseNumber(text.substr(0, first), "major");
  if (!major) return Fail(major.error());
  auto minor = ParseNumber(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return Fail(minor.error());
  v.Major = *major;
  v.Minor = *minor;

  std::string_view rest = text.substr(second + 1);
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(rest.substr(plus + 1), '.')) {
      if (id.empty()) return Fail(Error("build meta data is empty"));
      for (char c : id) {
        if (!IsIdentChar(c)) return Fail(Errorf("invalid character(s) found in build meta data %q", id));
      }
      v.Build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(rest.substr(dash + 1), '.')) {
      auto pr = ParsePre(id);
      if (!pr) return Fail(pr.error());
      v.Pre.push_back(std::move(*pr));
    }
    rest = rest.substr(0, dash);
  }
  auto patch = ParseNumber(rest, "patch");
  if (!patch) return Fail(patch.error());
  v.Patch = *patch;
  return v;
}

Result<Version> ParseTolerant(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return Fail(Error("version string empty"));
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);

  std::vector<std::string_view> parts;
  auto first = text.find('.');
  if (first == std::string_view::npos) {
    parts = {text};
  } else {
    auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) {
      parts = {text.substr(0, first), text.substr(first + 1)};
    } else {
      return Parse(text);
    }
  }
  if (parts.back().find_first_of("+-") != std::string_view::npos) {
    return Fail(Error("short version cannot contain PreRelease/Build meta data"));
  }
  std::string padded(text);
  for (std::size_t n = parts.size(); n < 3; ++n) padded += ".0";
  return Parse(padded);
}

int Compare(const Version& a, const Version& b) {
  if (int c = CompareNum(a.Major, b.Major)) return c;
  if (int c = CompareNum(a.Minor, b.Minor)) return c;
  if (int c = CompareNum(a.Patch, b.Patch)) return c;
  if (a.Pre.empty() && b.Pre.empty()) return 0;
  if (a.Pre.empty()) return 1;
  if (b.Pre.empty()) return -1;
  std::size_t i = 0;
  for (; i < a.Pre.size() && i < b.Pre.size(); ++i) {
    if (int c = ComparePre(a.Pre[i], b.Pre[i])) return c;
  }
  return CompareNum(a.Pre.size(), b.Pre.size());
}

Version ParseNonSemverToSemver(std::string_view name) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t nums[3] = {0, 0, 0};
  int found = 0;
  for (std::size_t i = 0; i < name.size() && found < 3;) {
    if (!IsDigit(name[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < name.size() && IsDigit(name[j])) ++j;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(name.data() + i, name.data() + j, v);
    (void)p;
    nums[found++] = (ec != std::errc() || v > kMax) ? kMax : v;
    i = j;
  }
  Version v;
  v.Major = nums[0];
  v.Minor = nums[1];
  v.Patch = nums[2];
  v.Pre.push_back(PRVersion{"alpha", 0, false});
  return v;
}

}  // namespace zv::metadata::util::semver
