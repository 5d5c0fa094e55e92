#include "platform/encoding/json_writer.h"

#include <charconv>
#include <utility>

#include "platform/encoding/json_string.h"

namespace zv::platform::encoding {

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key, InvalidUtf8::kPerSequence);
  out_ += ':';
  comma_ = false;  // the value follows without one
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v, InvalidUtf8::kPerSequence);
  comma_ = true;
}

void JsonWriter::Int(std::int64_t v) {
  Separate();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
  comma_ = true;
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  comma_ = true;
}

std::string JsonWriter::Take() {
  comma_ = false;
  return std::exchange(out_, {});
}

}  // namespace zv::platform::encoding
