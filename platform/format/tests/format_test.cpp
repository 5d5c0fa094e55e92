#include "platform/format/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using zv::format::Sprintf;
using namespace std::chrono_literals;

// One formatting case: the format, what came out, what Go prints.
struct Case {
  std::string fmt;
  std::string got;
  std::string want;
};

template <class... A>
Case C(const char* fmt, const std::string& want, const A&... args) {
  return {fmt, Sprintf(fmt, args...), want};
}

void ExpectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << "format: " << c.fmt;
  }
}

// Records as the rest of the code base hands them in.
struct Rec {
  int a;
  std::string b;
};
std::string GoFormat(const Rec& r, bool plus) {
  return plus ? Sprintf("{A:%d B:%s}", r.a, r.b) : Sprintf("{%d %s}", r.a, r.b);
}
std::string GoSyntax(const Rec& r) { return Sprintf("pkg.Rec{A:%d, B:%#v}", r.a, r.b); }
std::string GoTypeName(const Rec&) { return "pkg.Rec"; }

struct Plain {
  int x;
};
std::string GoFormat(const Plain& p, bool) { return Sprintf("{%d}", p.x); }

enum class Level { kInfo = 2, kWarn = 3 };
enum class Named { kOn = 1 };
std::string GoFormat(Named, bool) { return "on"; }

struct Detail : zv::ErrorDetail {
  int code = 7;
};

TEST(SprintfTest, Strings) {
  ExpectAll({
      C("%s", "hi", "hi"),
      C("%v", "hi", std::string("hi")),
      C("%s", "view", std::string_view("view")),
      C("%5s", "   hi", "hi"),
      C("%-5s|", "hi   |", "hi"),
      C("%.1s", "h", "hello"),
      C("%-5.5s", "warni", "warning"),
      C("%-5.5s|", "info |", "info"),
      C("%05s", "000ab", "ab"),
      C("%-05s|", "ab   |", "ab"),
      // Widths and precisions count runes, not bytes.
      C("%6s", " héllo", "héllo"),
      C("%-4s|", "日本  |", "日本"),
      C("%.2s", "日本", "日本語"),
      C("%x", "6869", "hi"),
      C("%X", "E697A5", "日"),
      C("% x", "68 69", "hi"),
      C("%#x", "0x6869", "hi"),
      C("%# x", "0x68 0x69", "hi"),
      C("%.1x", "68", "hi"),
      C("%8x", "    6869", "hi"),
      C("%-8x|", "6869    |", "hi"),
      C("%x", "", ""),
      C("%3x|", "   |", ""),
      C("%#v", "\"hi\"", "hi"),
      C("%d", "%!d(string=hi)", "hi"),
      C("%5d", "%!d(string=   hi)", "hi"),
      C("%s", "", ""),
      C("%s", std::string("a\0b", 3), std::string("a\0b", 3)),
  });
}

TEST(SprintfTest, Quoting) {
  ExpectAll({
      C("%q", "\"hi\"", "hi"),
      C("%q", R"("a\"b\\c")", "a\"b\\c"),
      C("%q", R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"),
      C("%q", R"("\x00\x1f\x7f")", std::string("\x00\x1f\x7f", 3)),
      // Invalid UTF-8 bytes each become \xNN.
      C("%q", R"("a\xffb\xc3")", "a\xff" "b\xc3"),
      C("%q", "\"日本\"", "日本"),
      C("%+q", R"("\u65e5\u672c")", "日本"),
      C("%q", "\"\U0001F600\"", "\U0001F600"),
      C("%+q", R"("\U0001f600")", "\U0001F600"),
      // Non-printable runes: a no-break space, a zero-width space, a BOM.
      C("%q", R"("\u00a0\u200b\ufeff")", "\u00a0\u200b\ufeff"),
      C("%q", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"),
      C("%#q", "`hi`", "hi"),
      C("%#q", "\"a`b\"", "a`b"),
      C("%#q", R"("a\nb")", "a\nb"),
      C("%#q", "`a\tb`", "a\tb"),
      C("%.2q", "\"he\"", "hello"),
      C("%8q", "    \"hi\"", "hi"),
      C("%q", "'A'", 65),
      C("%q", "'日'", 0x65E5),
      C("%+q", R"('\u65e5')", 0x65E5),
      C("%q", R"('\n')", 10),
      C("%q", R"('\'')", 39),
      C("%q", "'\"'", 34),
      C("%q", R"('\x00')", 0),
      C("%q", "'\xEF\xBF\xBD'", 0x110000),
      C("%q", "'\xEF\xBF\xBD'", 0xD800),
  });
  EXPECT_EQ(zv::format::Quote("a\"\n\xff"), R"("a\"\n\xff")");
  EXPECT_EQ(zv::format::Quote("é", true), R"("\u00e9")");
}

TEST(SprintfTest, Integers) {
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  ExpectAll({
      C("%d", "42", 42),
      C("%v", "-42", -42),
      C("%5d", "   42", 42),
      C("%-5d|", "42   |", 42),
      C("%05d", "00042", 42),
      C("%05d", "-0042", -42),
      C("%+05d", "+0042", 42),
      C("%-05d|", "42   |", 42),
      C("%+d", "+42", 42),
      C("% d", " 42", 42),
      C("% d", "-42", -42),
      C("%.3d", "007", 7),
      C("%.3d", "-007", -7),
      C("%6.2d", "    05", 5),
      C("%08.3d", "     007", 7),
      C("%.0d", "", 0),
      C("%5.0d|", "     |", 0),
      C("%.0d", "1", 1),
      C("%x", "ff", 255),
      C("%X", "FF", 255),
      C("%#x", "0xff", 255),
      C("%#X", "0XFF", 255),
      C("%x", "-ff", -255),
      C("% x", " ff", 255),
      C("%#08x", "0x000000ff", 255),
      C("%o", "10", 8),
      C("%#o", "010", 8),
      C("%#o", "0", 0),
      C("%O", "0o10", 8),
      C("%b", "101", 5),
      C("%#b", "0b101", 5),
      C("%20b", "                 101", 5),
      C("%c", "A", 65),
      C("%c", "日", 0x65E5),
      C("%3c|", "  A|", 65),
      C("%c", "\xEF\xBF\xBD", -1),
      C("%c", "\xEF\xBF\xBD", 0xD800),
      C("%U", "U+0041", 65),
      C("%U", "U+1F600", 0x1F600),
      C("%.6U", "U+000041", 65),
      C("%#U", "U+0041 'A'", 65),
      C("%#U", "U+000A", 10),
      C("%d", "-9223372036854775808", min64),
      C("%x", "-8000000000000000", min64),
      C("%d", "18446744073709551615", max64),
      C("%x", "ffffffffffffffff", max64),
      C("%v", "255", std::uint8_t{255}),
      C("%v", "-128", std::int8_t{-128}),
      C("%v", "65535", std::uint16_t{65535}),
      C("%#v", "0xff", 255u),
      C("%#v", "-5", -5),
      C("%s", "%!s(int=5)", 5),
      C("%t", "%!t(int=1)", 1),
      C("%s", "%!s(uint64=5)", std::uint64_t{5}),
      C("%f", "%!f(int=5)", 5),
      C("%v", "2", Level::kInfo),
      C("%d", "3", Level::kWarn),
  });
}

TEST(SprintfTest, BoolsAndChars) {
  ExpectAll({
      C("%t", "true", true),
      C("%v", "false", false),
      C("%6t", "  true", true),
      C("%-6v|", "false |", false),
      C("%d", "%!d(bool=true)", true),
      C("%s", "%!s(bool=false)", false),
      // A C++ char is a character for %v and %s, a number for %d.
      C("%v", "x", 'x'),
      C("%s", "x", 'x'),
      C("%c", "x", 'x'),
      C("%d", "120", 'x'),
      C("%x", "78", 'x'),
      C("%q", "'x'", 'x'),
      C("%3v|", "  x|", 'x'),
      C("%v", "日", U'日'),
  });
}

TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectAll({
      C("%v", "2.5", 2.5),
      C("%v", "1", 1.0),
      C("%v", "0", 0.0),
      C("%v", "-0", -0.0),
      C("%v", "0.1", 0.1),
      C("%v", "0.3333333333333333", 1.0 / 3),
      C("%v", "100000", 100000.0),
      // %v switches to exponent form from exponent 6 on, as %g does.
      C("%v", "1e+06", 1e6),
      C("%v", "1.23456789e+08", 123456789.0),
      C("%v", "1e+21", 1e21),
      C("%v", "1e+100", 1e100),
      C("%v", "0.0001", 0.0001),
      C("%v", "1e-05", 0.00001),
      C("%v", "1.5e-07", 1.5e-7),
      C("%v", "5e-324", 5e-324),
      C("%v", "1.7976931348623157e+308", std::numeric_limits<double>::max()),
      C("%v", "0.1", 0.1f),
      C("%v", "1.6777216e+07", 16777216.0f),
      C("%v", "3.4028235e+38", std::numeric_limits<float>::max()),
      // "+" with %v asks for field names, not a sign.
      C("%+v", "2.5", 2.5),
      C("%+g", "+2.5", 2.5),
      C("%8v|", "     2.5|", 2.5),
      C("%.2v", "3.1", 3.14159),
      C("%f", "3.141590", 3.14159),
      C("%F", "3.141590", 3.14159),
      C("%.2f", "3.14", 3.14159),
      C("%.3f", "1.000", 1.0005),
      C("%.3f", "0.123", 0.1234),
      C("%.0f", "2", 2.5),
      C("%.0f", "4", 3.5),
      C("%8.3f", "   3.142", 3.14159),
      C("%-8.3f|", "3.142   |", 3.14159),
      C("%08.3f", "0003.142", 3.14159),
      C("%08.3f", "-003.142", -3.14159),
      C("%+08.3f", "+003.142", 3.14159),
      C("%+.1f", "+2.0", 2.0),
      C("% .1f", " 2.0", 2.0),
      C("% .1f", "-2.0", -2.0),
      C("%.3f", "1234567.891", 1234567.891),
      C("%f", "1000000000000000019884624838656.000000", 1e30),
      C("%.1f", "0.1", 0.1f),
      C("%e", "1.000000e+06", 1e6),
      C("%E", "1.234560E+02", 123.456),
      C("%.2e", "1.23e-04", 0.000123),
      C("%.0e", "2e+00", 2.5),
      C("%e", "0.000000e+00", 0.0),
      C("%e", "1.000000e+100", 1e100),
      C("%g", "1e+06", 1e6),
      C("%g", "100000", 100000.0),
      C("%g", "1.234e-05", 0.00001234),
      C("%g", "1", 1.0),
      C("%.3g", "3.14", 3.14159),
      C("%.3g", "1.23e+03", 1234.0),
      C("%.3g", "100", 100.0),
      C("%.2g", "0", 0.0),
      C("%.0g", "3", 3.14159),
      C("%G", "1E-10", 1e-10),
      C("%#g", "1.00000", 1.0),
      C("%#.3g", "1.00", 1.0),
      C("%#.3g", "123.", 123.0),
      C("%#.0f", "1.", 1.0),
      C("%#.1e", "1.0e+00", 1.0),
      C("%x", "0x1p+00", 1.0),
      C("%x", "0x1.8p+01", 3.0),
      C("%X", "-0X1P-01", -0.5),
      C("%.1x", "0x1.0p+01", 1.96875),
      C("%.3x", "0x1.800p+01", 3.0),
      C("%x", "0x0p+00", 0.0),
      C("%b", "4503599627370496p-52", 1.0),
      C("%b", "8388608p-23", 1.0f),
      C("%v", "NaN", nan),
      C("%+v", "NaN", nan),
      C("%+g", "+NaN", nan),
      C("% f", " NaN", nan),
      C("%5.1f", "  NaN", nan),
      C("%v", "+Inf", inf),
      C("%v", "-Inf", -inf),
      C("%f", "+Inf", inf),
      C("%06v", "  +Inf", inf),
      C("%-6v|", "-Inf  |", -inf),
      C("%d", "%!d(float64=2.5)", 2.5),
      C("%s", "%!s(float32=0.5)", 0.5f),
  });
}

TEST(FormatFloatTest, MatchesStrconv) {
  const struct {
    double v;
    char fmt;
    int prec;
    int bits;
    std::string want;
  } cases[] = {
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {123456789, 'f', -1, 64, "123456789"},
      {0.1, 'f', -1, 64, "0.1"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {-2.5, 'f', 0, 64, "-2"},
      {0.1, 'f', -1, 32, "0.1"},
      {0.1, 'f', 20, 32, "0.10000000149011611938"},
      {1.5, 'e', -1, 64, "1.5e+00"},
      {1e6, 'g', -1, 64, "1e+06"},
      {1e6, 'g', 7, 64, "1000000"},
      {std::nan(""), 'f', 2, 64, "NaN"},
      {-std::numeric_limits<double>::infinity(), 'g', -1, 64, "-Inf"},
      {1, 'z', -1, 64, "%z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::format::FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt << c.prec;
  }
  // Huge precisions are exact, then zero-filled, with no truncation.
  const std::string tiny = Sprintf("%.1200f", 5e-324);
  EXPECT_EQ(tiny.size(), 1202u);
  EXPECT_EQ(tiny.substr(0, 8), "0.000000");
  EXPECT_EQ(tiny.substr(325, 5), "49406");  // 4.9406564584124654e-324
  EXPECT_EQ(tiny.substr(1100), std::string(102, '0'));
  EXPECT_EQ(Sprintf("%.800e", 1.0).size(), 806u);
  EXPECT_EQ(Sprintf("%.300d", 1).size(), 300u);
}

TEST(SprintfTest, NilOptionalsAndPointers) {
  int x = 1;
  int* null_int = nullptr;
  const zv::Error* null_err = nullptr;
  const std::string p = Sprintf("%p", &x);
  EXPECT_EQ(p.substr(0, 2), "0x");
  EXPECT_GT(p.size(), 2u);
  ExpectAll({
      C("%v", "<nil>", nullptr),
      C("%d", "%!d(<nil>)", nullptr),
      C("%s", "%!s(<nil>)", std::optional<std::string>()),
      C("%v", "<nil>", std::optional<int>()),
      C("%v", "5", std::optional<int>(5)),
      C("%q", "\"a\"", std::optional<std::string>("a")),
      C("%v", "<nil>", null_int),
      C("%p", "0x0", null_int),
      C("%v", "<nil>", null_err),
      C("%v", "<nil>", std::shared_ptr<int>()),
      C("%v", p, &x),
      C("%s", "%!s(<nil>)", static_cast<const char*>(nullptr)),
      C("%T", "<nil>", nullptr),
      C("%p", "%!p(int=5)", 5),
      C("%p", "%!p(string=a)", "a"),
  });
  EXPECT_EQ(Sprintf("%p", std::make_shared<int>(3)).substr(0, 2), "0x");
}

TEST(SprintfTest, Errors) {
  const zv::Error err("boom");
  const zv::Error wrapped = zv::Errorf("open x: %w", err);
  ExpectAll({
      C("%v", "boom", err),
      C("%s", "boom", err),
      C("%q", "\"boom\"", err),
      C("%x", "626f6f6d", err),
      C("%8v|", "    boom|", err),
      C("%+v", wrapped.Verbose(), wrapped),
      C("%d", "%!d(error=boom)", err),
      // Outside Errorf, %w prints the error's text as %v does.
      C("%w", "boom", err),
      C("%w", "%!w(int=5)", 5),
      C("%w", "%!w(string=x)", "x"),
      C("%w", "%!w(<nil>)", nullptr),
      C("%w", "%!w([]int=[1])", std::vector<int>{1}),
      C("%v", "boom", &err),
      C("%v", "boom", std::optional<zv::Error>(err)),
  });
}

TEST(SprintfTest, Durations) {
  ExpectAll({
      C("%v", "1.5s", 1500ms),
      C("%s", "2m0s", 2min),
      C("%v", "1m30s", std::chrono::seconds(90)),
      C("%v", "1.5s", std::chrono::duration<double>(1.5)),
      C("%d", "1000000000", 1s),
      C("%q", "\"1s\"", 1s),
      C("%8v|", "      1s|", 1s),
      C("%-6v|", "100ms |", 100ms),
      C("%T", "time.Duration", 1s),
      C("%t", "%!t(time.Duration=1s)", 1s),
  });
}

TEST(SprintfTest, Containers) {
  ExpectAll({
      C("%v", "[1 2 3]", std::vector<int>{1, 2, 3}),
      C("%d", "[1 2 3]", std::vector<int>{1, 2, 3}),
      C("%v", "[]", std::vector<int>{}),
      C("%03d", "[001 002]", std::vector<int>{1, 2}),
      C("%q", R"(["a" "b"])", std::vector<std::string>{"a", "b"}),
      C("%s", "[%!s(int=1)]", std::vector<int>{1}),
      C("%v", "[[1 2] [3]]", std::vector<std::vector<int>>{{1, 2}, {3}}),
      C("%v", "[a <nil>]", std::vector<std::optional<std::string>>{"a", std::nullopt}),
      C("%v", "[1 2]", std::array<int, 2>{1, 2}),
      C("%#v", R"([]string{"a", "b"})", std::vector<std::string>{"a", "b"}),
      C("%T", "[]int", std::vector<int>{}),
      C("%T", "[][]string", std::vector<std::vector<std::string>>{}),
      // A byte vector is Go's []byte: a string for %s, %q and %x.
      C("%s", "hi", std::vector<std::uint8_t>{'h', 'i'}),
      C("%x", "6869", std::vector<std::uint8_t>{'h', 'i'}),
      C("%q", "\"hi\"", std::vector<std::uint8_t>{'h', 'i'}),
      C("%v", "[104 105]", std::vector<std::uint8_t>{'h', 'i'}),
      C("%#v", "[]byte{0x68, 0x69}", std::vector<std::uint8_t>{'h', 'i'}),
      C("%T", "[]uint8", std::vector<std::uint8_t>{}),
      C("%v", "map[a:1 b:2]", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      C("%v", "map[2:y 10:x]", std::unordered_map<int, std::string>{{10, "x"}, {2, "y"}}),
      C("%v", "map[a:1 b:2 c:3]", std::unordered_map<std::string, int>{{"c", 3}, {"a", 1}, {"b", 2}}),
      C("%v", "map[]", std::map<int, int>{}),
      C("%q", R"(map["k":"v"])", std::map<std::string, std::string>{{"k", "v"}}),
      C("%#v", R"(map[string]int{"a":1, "b":2})", std::map<std::string, int>{{"a", 1}, {"b", 2}}),
      C("%T", "map[string][]int", std::map<std::string, std::vector<int>>{}),
      C("%v", "[true false]", std::vector<bool>{true, false}),
      C("%T", "[]error", std::vector<zv::Error>{}),
      C("%v", "[a]", std::vector<zv::Error>{zv::Error("a")}),
      C("%s", "/tmp/x", std::filesystem::path("/tmp/x")),
      C("%q", "\"/tmp/x\"", std::filesystem::path("/tmp/x")),
  });
}

TEST(SprintfTest, Records) {
  const Rec r{1, "x"};
  ExpectAll({
      C("%v", "{1 x}", r),
      C("%s", "{1 x}", r),
      C("%+v", "{A:1 B:x}", r),
      C("%#v", R"(pkg.Rec{A:1, B:"x"})", r),
      C("%q", "\"{1 x}\"", r),
      C("%-8v|", "{1 x}   |", r),
      C("%T", "pkg.Rec", r),
      C("%d", "%!d(pkg.Rec={1 x})", r),
      C("%v", "[{1 x} {2 y}]", std::vector<Rec>{{1, "x"}, {2, "y"}}),
      C("%+v", "[{A:1 B:x}]", std::vector<Rec>{{1, "x"}}),
      C("%T", "[]pkg.Rec", std::vector<Rec>{}),
      C("%v", "map[k:{1 x}]", std::map<std::string, Rec>{{"k", r}}),
      C("%v", "{3}", Plain{3}),
      // %#v of a record without GoSyntax falls back to its %v text.
      C("%#v", "{3}", Plain{3}),
      C("%v", "on", Named::kOn),
      C("%q", "\"on\"", Named::kOn),
      C("%d", "1", Named::kOn),
      C("%03d", "001", Named::kOn),
      C("%x", "6f6e", Named::kOn),
  });
  EXPECT_NE(Sprintf("%T", Plain{3}).find("Plain"), std::string::npos);
}

TEST(SprintfTest, FormatErrors) {
  ExpectAll({
      C("%d", "%!d(MISSING)"),
      C("%d %s", "1 %!s(MISSING)", 1),
      C("hi", "hi%!(EXTRA int=1)", 1),
      C("%d", "1%!(EXTRA string=a, float64=2.5)", 1, "a", 2.5),
      C("x", "x%!(EXTRA <nil>)", nullptr),
      C("x", "x%!(EXTRA []int=[1 2])", std::vector<int>{1, 2}),
      C("%5d", "    1%!(EXTRA int=2)", 1, 2),
      C("%", "%!(NOVERB)"),
      C("abc%", "abc%!(NOVERB)"),
      C("%-", "%!(NOVERB)"),
      C("%5", "%!(NOVERB)%!(EXTRA int=1)", 1),
      C("%%", "%"),
      C("100%%", "100%"),
      C("%5%|", "%|"),
      C("%d%%", "5%", 5),
      C("%z", "%!z(int=1)", 1),
      C("%!", "%!!(int=1)", 1),
      C("%ä", "%!ä(int=1)", 1),
      C("%.", "%!.(MISSING)"),
  });
}

TEST(SprintfTest, StarAndIndex) {
  ExpectAll({
      C("%*d", "   42", 5, 42),
      C("%-*d|", "42   |", 5, 42),
      C("%*d|", "42   |", -5, 42),
      C("%.*f", "3.14", 2, 3.14159),
      C("%*.*f", "    3.14", 8, 2, 3.14159),
      C("%.*s", "ab", 2, "abc"),
      C("%.*d", "%!(BADPREC)42", -1, 42),
      C("%*d", "   42", std::uint8_t{5}, 42),
      C("%*d", "%!(BADWIDTH)42", "x", 42),
      C("%*d", "%!(BADWIDTH)42", 10000000, 42),
      C("%.*d", "%!(BADPREC)42", "x", 42),
      C("%*d", "%!(BADWIDTH)%!d(MISSING)"),
      C("%[2]d %[1]d", "2 1", 1, 2),
      C("%[1]d %d", "5 6", 5, 6),
      C("%[1]d %[1]x", "10 a", 10),
      C("%[1]d", "1", 1, 2),  // explicit indexes silence EXTRA
      C("%[3]d", "%!d(BADINDEX)", 1),
      C("%[0]d", "%!d(BADINDEX)", 1),
      C("%[x]d", "%!d(BADINDEX)", 1),
      C("%[2]*[1]d", "   12", 12, 5),
      C("%[1]*d", "   12", 5, 12),
  });
}

TEST(SprintfTest, TypeNames) {
  ExpectAll({
      C("%T", "int", 1),
      C("%T", "int64", std::int64_t{1}),
      C("%T", "uint8", std::uint8_t{1}),
      C("%T", "uint64", std::size_t{1}),
      C("%T", "bool", true),
      C("%T", "float64", 1.0),
      C("%T", "float32", 1.0f),
      C("%T", "string", "s"),
      C("%T", "string", std::string("s")),
      C("%T", "error", zv::Error("e")),
      C("%10T|", "    string|", "s"),
  });
}

TEST(VappendfTest, AppendsToExistingText) {
  std::string out = "pre:";
  const zv::format::Arg args[] = {5, "x"};
  zv::format::Vappendf(out, "%d-%s", args);
  EXPECT_EQ(out, "pre:5-x");
  EXPECT_EQ(zv::format::Vsprintf("%v", args), "5%!(EXTRA string=x)");
  EXPECT_EQ(zv::format::Vsprintf("plain", {}), "plain");
}

TEST(ErrorfTest, TextWithoutWrapIsPlain) {
  const zv::Error base("boom", zv::ErrorKind::kNotFound);
  const zv::Error e = zv::Errorf("step %d: %v", 2, base);
  EXPECT_EQ(e.Text(), "step 2: boom");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_FALSE(e.Is(zv::ErrorKind::kNotFound));
  EXPECT_FALSE(e.Is(base));
  EXPECT_EQ(zv::Errorf("plain").Text(), "plain");
}

TEST(ErrorfTest, WrapKeepsCauseKindAndDetail) {
  const zv::Error base = zv::Error("boom", zv::ErrorKind::kNotFound).WithDetail(std::make_shared<Detail>());
  const zv::Error e = zv::Errorf("open %q: %w", "x", base);
  EXPECT_EQ(e.Text(), "open \"x\": boom");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Cause()->Is(base));
  EXPECT_EQ(e.Kind(), zv::ErrorKind::kNotFound);

  const zv::Error outer = zv::Errorf("load: %w", e);
  EXPECT_EQ(outer.Text(), "load: open \"x\": boom");
  EXPECT_TRUE(outer.Is(base));
  EXPECT_TRUE(outer.Is(zv::ErrorKind::kNotFound));
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->code, 7);
}

TEST(ErrorfTest, FirstWrappedErrorIsTheCause) {
  const zv::Error a("a", zv::ErrorKind::kIo);
  const zv::Error b("b", zv::ErrorKind::kClosed);
  const zv::Error e = zv::Errorf("%w and %w", a, b);
  EXPECT_EQ(e.Text(), "a and b");
  EXPECT_TRUE(e.Is(a));
  EXPECT_EQ(e.Kind(), zv::ErrorKind::kIo);

  const zv::Error* ptr = &b;
  const zv::Error via_ptr = zv::Errorf("x: %w", ptr);
  EXPECT_TRUE(via_ptr.Is(b));
  // The wrapped error may sit behind an index.
  EXPECT_TRUE(zv::Errorf("%[2]w %[1]v", "t", a).Is(a));
}

TEST(ErrorfTest, WrapOfNonErrorIsReported) {
  const zv::Error e = zv::Errorf("bad: %w", 5);
  EXPECT_EQ(e.Text(), "bad: %!w(int=5)");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_EQ(zv::Errorf("%w", nullptr).Text(), "%!w(<nil>)");
  EXPECT_EQ(zv::Errorf("%w").Text(), "%!w(MISSING)");
}

}  // namespace
