#include "commons/log/line_format.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "platform/core/path.h"
#include "platform/encoding/utf8.h"

namespace zv::commons::log {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using platform::encoding::AppendRune;
using platform::encoding::DecodeRune;
using platform::encoding::kRuneError;

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - ('a' - 'A') : cp;
  // The C.UTF-8 locale carries the simple one-to-one case mappings of Unicode.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).size) ++n;
  return n;
}

// `text` padded with spaces to at least `width` characters, never cut.
void AppendPadded(std::string_view text, std::size_t width, std::string& out) {
  out += text;
  const std::size_t n = CountRunes(text);
  if (n < width) out.append(width - n, ' ');
}

void AppendFit(std::string_view text, std::size_t width, std::string& out) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < width) {
    i += DecodeRune(text.substr(i)).size;
    ++n;
  }
  out.append(text.substr(0, i));
  if (n < width) out.append(width - n, ' ');
}

// The parts of a service line; other fields are extra fields.
bool IsLinePart(std::string_view name) {
  return name == "time" || name == "application" || name == "level" || name == "traceId" || name == "caller" ||
         name == "threadid" || name == "message";
}

std::optional<std::string_view> Find(std::span<const EventField> fields, std::string_view name) {
  for (std::size_t i = fields.size(); i-- > 0;) {
    if (fields[i].name == name) return fields[i].value;
  }
  return std::nullopt;
}

// Appends ESC "[" color, then returns whether the caller must close it.
bool OpenColor(std::string_view color, std::string_view level, std::string& out) {
  if (level == "info") {
    color = "34m";
  } else if (level == "warn") {
    color = "31m";
  } else if (level == "error" || level == "panic") {
    color = "31;1m";
  }
  if (color.empty()) return false;
  out += "\x1b[";
  out += color;
  return true;
}

void CloseColor(bool opened, std::string& out) {
  if (opened) out += "\x1b[0m";
}

void AppendLevel(std::string_view level, bool color, std::string& out) {
  // The console shows a panic as an error.
  if (color && level == "panic") level = "error";
  const bool opened = color && OpenColor("", level, out);
  out += '[';
  const std::size_t start = out.size();
  AppendFit(level, 5, out);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - ('a' - 'A'));
  }
  out += ']';
  CloseColor(opened, out);
}

void AppendMessage(std::string_view message, std::string& out) {
  if (message.empty()) return;
  out += "- ";
  const auto [cp, len] = DecodeRune(message);
  if (cp == kRuneError && len == 1) {  // not UTF-8: left as it is
    out += message;
    return;
  }
  AppendRune(out, ToUpper(cp));
  out += message.substr(len);
}

void AppendExtraFields(std::span<const EventField> fields, std::string& out) {
  std::array<EventField, 16> inline_buf;
  std::vector<EventField> heap;
  std::size_t n = 0;
  auto at = [&](std::size_t i) -> EventField& { return i < inline_buf.size() ? inline_buf[i] : heap[i - inline_buf.size()]; };
  for (const auto& f : fields) {
    if (IsLinePart(f.name)) continue;
    bool replaced = false;
    for (std::size_t i = 0; i < n && !replaced; ++i) {
      if (at(i).name == f.name) {
        at(i).value = f.value;  // the later entry wins
        replaced = true;
      }
    }
    if (replaced) continue;
    if (n < inline_buf.size()) {
      inline_buf[n] = f;
    } else {
      heap.push_back(f);
    }
    ++n;
  }
  if (n == 0) return;
  std::vector<EventField> sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) sorted.push_back(at(i));
  std::sort(sorted.begin(), sorted.end(), [](const EventField& a, const EventField& b) {
    const bool ae = a.name == "error", be = b.name == "error";
    if (ae != be) return ae;
    return a.name < b.name;
  });
  out += ' ';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ' ';
    // The logger's name stands alone: "[db]", not "[logger][db]".
    if (sorted[i].name != "logger" && sorted[i].name != "application") {
      out += '[';
      out += sorted[i].name;
      out += ']';
    }
    out += '[';
    out += sorted[i].value;
    out += ']';
  }
}

}  // namespace

FormattedLogWriter::FormattedLogWriter(Output out, LineForm form, std::string product_name_color)
    : out_(std::move(out)), form_(form), product_name_color_(std::move(product_name_color)) {}

void FormattedLogWriter::Write(const Event& event) const {
  // Each thread reuses its own line buffer; a nested Write (an output that
  // logs) takes a fresh one.
  thread_local std::string buffer;
  thread_local bool busy = false;
  if (busy) {
    std::string line;
    Render(event, line);
    (void)out_(line);
    return;
  }
  busy = true;
  buffer.clear();
  Render(event, buffer);
  (void)out_(buffer);
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
  busy = false;
}

void FormattedLogWriter::Render(const Event& event, std::string& line) const {
  if (form_ == LineForm::kMessageOnly) {
    line += event.message;
    line += '\n';
    return;
  }
  const bool color = form_ == LineForm::kServiceConsole;
  AppendTimestamp(event.time, line);
  line += ' ';

  const bool opened = color && OpenColor(product_name_color_, "", line);
  line += '[';
  line += Find(event.fields, "application").value_or("");
  line += ']';
  CloseColor(opened, line);
  line += ' ';

  AppendLevel(Find(event.fields, "level").value_or(""), color, line);
  line += " [";
  AppendPadded(Find(event.fields, "traceId").value_or(""), 16, line);
  line += "] [";

  char caller[160];
  const std::string_view base = zv::path::Base(event.caller_file).substr(0, 120);  // 30 characters at most show
  base.copy(caller, base.size());
  const int n = std::snprintf(caller + base.size(), sizeof caller - base.size(), ":%u",
                              static_cast<unsigned>(event.caller_line));
  AppendFit(std::string_view(caller, base.size() + static_cast<std::size_t>(n)), 30, line);
  line += "] [";
  AppendFit(Find(event.fields, "threadid").value_or(""), 20, line);
  line += "] ";
  AppendMessage(event.message, line);
  AppendExtraFields(event.fields, line);
  line += '\n';
}

void SanitizeText(std::string_view text, Breaks breaks, std::string& out) {
  std::size_t clean = 0;  // start of the run not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(text.substr(clean, i - clean)); };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b == '\t' || (b == '\n' && breaks == Breaks::kKeep)) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const auto [cp, len] = DecodeRune(text.substr(i));
      const bool invalid = len == 1;  // no valid sequence from 0x80 up is one byte long
      if (!invalid && cp >= 0xA0) {
        i += len;
        continue;
      }
      flush();
      if (invalid) {
        out += kReplacement;
      } else {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));  // C1 controls (CSI...)
        out += esc;
      }
      i += len;
      clean = i;
      continue;
    }
    flush();
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    }
    ++i;
    clean = i;
  }
  flush();
}

std::string Colorize(std::string_view message, std::string_view color, std::string_view level, bool disable) {
  if (disable) return std::string(message);
  std::string out;
  const bool opened = OpenColor(color, level, out);
  out += message;
  CloseColor(opened, out);
  return out;
}

std::string FitWidth(std::string_view text, std::size_t width) {
  std::string out;
  AppendFit(text, width, out);
  return out;
}

void AppendTimestamp(std::chrono::system_clock::time_point t, std::string& out) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  const auto secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  auto put = [](char* at, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  // Lines of one second share their date and time text.
  thread_local long long cached_secs = std::numeric_limits<long long>::min();
  thread_local char cached[] = "0000-00-00T00:00:00";
  if (secs != cached_secs) {
    const sys_days day = floor<days>(sys_seconds(seconds(secs)));
    const year_month_day ymd(day);
    const hh_mm_ss hms(seconds(secs) - day.time_since_epoch());
    put(cached, static_cast<int>(ymd.year()), 4);
    put(cached + 5, static_cast<unsigned>(ymd.month()), 2);
    put(cached + 8, static_cast<unsigned>(ymd.day()), 2);
    put(cached + 11, hms.hours().count(), 2);
    put(cached + 14, hms.minutes().count(), 2);
    put(cached + 17, hms.seconds().count(), 2);
    cached_secs = secs;
  }
  char frac[] = ".000Z";
  put(frac + 1, ms - secs * 1000, 3);
  out.append(cached, 19);
  out.append(frac, 5);
}

}  // namespace zv::commons::log
