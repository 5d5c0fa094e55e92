// Rendering of log events into the platform's text lines.
//
// Two line forms exist. The service line:
//
//   2020-08-30T14:35:46.123Z [zvmt ] [INFO ] [3f9a12c         ] [handler:57                    ] [main                ] - Connected [db]
//
// (time, service tag, level, trace id, caller, thread, message, then the
// extra fields), uncoloured for files and with the tag and level coloured for
// the console; and the message-only line of the request, metrics, traffic and
// plain logs, which is the message and a newline.
//
// A FormattedLogWriter keeps no mutable state: any number of threads call
// Write at once, and each line reaches the output in one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "platform/core/result.h"

namespace zv::commons::log {

// One named text of an event. Names and values are written as they stand:
// callers clean outside input first (SanitizeText).
struct EventField {
  std::string_view name;
  std::string_view value;
};

// One logging event. `fields` holds "level", the logger's fixed fields
// ("application", "logger", "threadid"), "traceId" and the MDC entries; when
// a name repeats, the later entry is the one rendered.
struct Event {
  std::chrono::system_clock::time_point time;
  std::string_view caller_file;  // a path; the line shows its base name
  std::uint_least32_t caller_line = 0;
  std::string_view message;  // empty: the event has no message
  std::span<const EventField> fields;
};

enum class LineForm {
  kServiceFile,     // service line, no colours
  kServiceConsole,  // service line, tag and level coloured
  kMessageOnly,     // the message alone
};

class FormattedLogWriter {
 public:
  // Receives each finished line in one call; its failures are dropped.
  using Output = std::function<zv::Status(std::string_view line)>;

  // `product_name_color` is the terminal colour code of the service tag on the
  // console ("34;1m"); empty leaves the tag uncoloured.
  FormattedLogWriter(Output out, LineForm form, std::string product_name_color = "");

  // Renders `event` and hands the line to the output. A failing output loses
  // the line; the caller is not told.
  void Write(const Event& event) const;
  // Appends the line of `event`, newline included, to `line`.
  void Render(const Event& event, std::string& line) const;

 private:
  Output out_;
  LineForm form_;
  std::string product_name_color_;
};

// How SanitizeText treats line breaks.
enum class Breaks {
  kEscape,  // one event, one line: LF and CR are escaped too
  kKeep,    // multi-line texts (metrics, banners): LF and TAB are kept
};

// Appends `text` to `out` with every byte that is not valid UTF-8 replaced by
// U+FFFD and control characters escaped ("\n", "\r", "\x1b", "\u009b"), so
// that outside input can neither forge a line nor drive the terminal. TAB is
// kept in both modes.
void SanitizeText(std::string_view text, Breaks breaks, std::string& out);

// `message` between ESC "[" `color` and ESC "[0m". The level names info,
// warn, error and panic choose their own colour (blue, red, bold red); the
// others keep `color`. An empty colour or `disable` leaves `message` as it is.
std::string Colorize(std::string_view message, std::string_view color, std::string_view level, bool disable);

// `text` padded on the right with spaces, or cut, to exactly `width`
// characters (code points); a cut never splits a character.
std::string FitWidth(std::string_view text, std::size_t width);

// "2020-08-30T14:35:46.123Z": UTC, milliseconds truncated.
void AppendTimestamp(std::chrono::system_clock::time_point t, std::string& out);

}  // namespace zv::commons::log
