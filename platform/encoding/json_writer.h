// A compact JSON text written straight into a string, value by value, for
// hot paths that answer JSON without building a document first. The text is
// what nlohmann's dump(-1, ' ', false, error_handler_t::replace) writes for
// the same document: no blanks, strings escaped by AppendJsonString with
// invalid UTF-8 replaced per sequence, integers in decimal.
//
// The writer checks no nesting: its caller pairs Begin and End and puts a
// Key before each member's value. One writer belongs to one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::platform::encoding {

class JsonWriter {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The name of the next member of the open object.
  void Key(std::string_view key);
  void String(std::string_view v);
  void Int(std::int64_t v);
  void Bool(bool v);

  // The text so far; Take hands it over and leaves the writer empty.
  const std::string& Text() const { return out_; }
  std::string Take();

 private:
  // A comma before every value but the first of its object or array.
  void Separate() {
    if (comma_) out_ += ',';
  }
  void Open(char c) {
    Separate();
    out_ += c;
    comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    comma_ = true;
  }

  std::string out_;
  bool comma_ = false;  // whether a value ends the text
};

}  // namespace zv::platform::encoding
