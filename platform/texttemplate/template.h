// A small text-template engine in the syntax of Go's text/template, enough
// for configuration files rendered from a record: text with actions
// "{{ ... }}" that print a value ("{{ .A.B }}", "{{ $.A }}", "{{ . }}", a
// method with arguments "{{ .Method "x" 1 }}", a function "{{ fn .A }}",
// literals), "{{ if }}" / "{{ else if }}" / "{{ else }}" / "{{ end }}",
// "{{ range }}" (with "{{ else }}") over lists, comments "{{/* */}}" and the
// trim markers "{{- " and " -}}". Nothing is escaped: the output is plain text.
//
// A parsed Template is immutable and may be executed from several threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::texttemplate {

class Object;
class Value;
using List = std::vector<Value>;

// A value a template sees: nothing, a bool, an integer, a float, a text, a
// list or an object with named fields and methods.
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const List>,
                               std::shared_ptr<const Object>>;
  Value() = default;
  Value(bool b) : v_(b) {}                      // NOLINT: implicit by design
  Value(int i) : v_(std::int64_t{i}) {}         // NOLINT
  Value(std::int64_t i) : v_(i) {}              // NOLINT
  Value(double d) : v_(d) {}                    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}       // NOLINT
  template <class T>
    requires std::derived_from<T, Object>
  Value(std::shared_ptr<T> o) : v_(std::shared_ptr<const Object>(std::move(o))) {}  // NOLINT

  const Variant& get() const { return v_; }
  // Go's truth: false, 0, "", nothing and an empty list are false.
  bool Truthy() const;
  // As Go's "%v" prints it; nothing prints "<no value>".
  std::string Print() const;

 private:
  Variant v_;
};

// A record whose fields and methods a template reaches by name.
class Object {
 public:
  virtual ~Object() = default;
  // The value of field or method `name` called with `args` (empty for a
  // field). Unknown names fail; the error text reaches the caller.
  virtual zv::Result<Value> Get(std::string_view name, std::span<const Value> args) const = 0;
  virtual std::string Print() const { return "{...}"; }
};

using Func = std::function<zv::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

class Template {
 public:
  // Parses `text`; errors read "template: <name>:<line>: <why>". Function
  // names used in the text must be in `funcs`. Blocks ("if", "range", each
  // "else if") nest at most 100 deep.
  static zv::Result<Template> Parse(std::string_view name, std::string_view text, FuncMap funcs = {});

  // Renders the template with `data` as "." and "$". Fails rather than run
  // away: past 1,048,576 rendering steps or 16 MiB of output.
  zv::Result<std::string> Execute(const Value& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<std::shared_ptr<Node>>> root_;
  std::shared_ptr<const FuncMap> funcs_;
};

}  // namespace zv::platform::texttemplate
