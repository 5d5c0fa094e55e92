#include "event/utils/jsonschema/jsonschema.h"

#include <map>

// valijson aborts the process on a schema error unless it may throw.
#define VALIJSON_USE_EXCEPTIONS 1

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "commons/utils/timeutil/timeutil.h"
#include "embed/event_schemas.h"
#include "platform/encoding/json_depth.h"
#include "platform/format/format.h"
#include "platform/re/re.h"

namespace zv::event::utils::jsonschema {

class CompiledSchema {
 public:
  valijson::Schema schema;
};

namespace {

using nlohmann::json;

// valijson checks "pattern" and the date formats with std::regex, which
// recurses per character and overflows the stack on long input. The schema
// set names them under our own keywords, checked by the constraints below.
constexpr const char* kPatternKeyword = "x-zv-pattern";
constexpr const char* kFormatKeyword = "x-zv-format";

void RenameKeywords(json& node) {
  if (node.is_array()) {
    for (auto& e : node) RenameKeywords(e);
    return;
  }
  if (!node.is_object()) return;
  for (auto [from, to] : {std::pair{"pattern", kPatternKeyword}, {"format", kFormatKeyword}}) {
    if (auto it = node.find(from); it != node.end() && it->is_string()) {
      node[to] = *it;
      node.erase(from);
    }
  }
  for (auto& [key, value] : node.items()) RenameKeywords(value);
}

class Re2Pattern final : public valijson::constraints::PolyConstraint {
 public:
  explicit Re2Pattern(std::shared_ptr<const RE2> re) : re_(std::move(re)) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    if (RE2::PartialMatch(target.asString(), *re_)) return true;
    if (results) results->pushError(context, "Failed to match regex specified by 'pattern' constraint.");
    return false;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) Re2Pattern(*this); }
  size_t sizeOf() const override { return sizeof(Re2Pattern); }
  std::shared_ptr<const RE2> re_;
};

class PatternBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    if (!value.isString()) throw std::runtime_error("'pattern' must be a string");
    auto re = platform::re::Compile(value.asString());
    if (!re) throw std::runtime_error("'pattern' does not compile: " + re.error().Text());
    return new Re2Pattern(std::shared_ptr<const RE2>(std::move(*re)));
  }
};

// An absolute URI: a scheme, then what RFC 3986 allows.
bool IsUri(std::string_view s) { return boost::urls::parse_uri(s).has_value(); }

class FormatCheck final : public valijson::constraints::PolyConstraint {
 public:
  explicit FormatCheck(std::string format) : format_(std::move(format)) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    const std::string s = target.asString();
    const char* message = nullptr;
    if (format_ == "date" && !commons::utils::timeutil::ParseDate(s)) message = "String should be a valid date";
    if (format_ == "uri" && !IsUri(s)) message = "String should be a valid URI";
    if (message == nullptr) return true;
    if (results) results->pushError(context, message);
    return false;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) FormatCheck(*this); }
  size_t sizeOf() const override { return sizeof(FormatCheck); }
  std::string format_;
};

class FormatBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    if (!value.isString()) throw std::runtime_error("'format' must be a string");
    const std::string format = value.asString();
    // Fail closed: a format we cannot check would pass everything.
    if (format != "date" && format != "uri") throw std::runtime_error("format not supported: " + format);
    return new FormatCheck(format);
  }
};

// "(root)" or the dotted path of valijson's context ("<root>", "[a]", "[0]").
std::string FieldOf(const std::vector<std::string>& context) {
  std::string out;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view part = context[i];
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
    if (!out.empty()) out += '.';
    out += part;
  }
  return out.empty() ? "(root)" : out;
}

// valijson repeats a violation at every enclosing object and array; the
// violation itself says it all.
bool IsCascade(std::string_view description) {
  return description.starts_with("Failed to validate against schema associated with property name '") ||
         (description.starts_with("Failed to validate item #") && description.ends_with(" in array."));
}

Error ValidationError(std::vector<std::string> messages) {
  std::string text;
  for (const auto& m : messages) text += (text.empty() ? "" : ", ") + m;
  return Error(std::move(text), ErrorKind::kInvalidArgument)
      .WithDetail(std::make_shared<JsonValidationError>(std::move(messages)));
}

class jsonValidator final : public JsonValidator {
 public:
  jsonValidator(std::shared_ptr<commons::log::Logger> logger, std::map<std::string, json> documents)
      : logger_(std::move(logger)), documents_(std::move(documents)) {}

  Result<std::shared_ptr<const CompiledSchema>> CompileSchema(std::string_view name) const override {
    auto it = documents_.find(Id(name));
    if (it == documents_.end()) return Fail(zv::Errorf("schema not found: %s", name));
    auto compiled = std::make_shared<CompiledSchema>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.addConstraintBuilder(kPatternKeyword, new PatternBuilder());
    parser.addConstraintBuilder(kFormatKeyword, new FormatBuilder());
    auto fetch = [this](const std::string& uri) -> const json* {
      auto doc = documents_.find(Id(uri));
      return doc == documents_.end() ? nullptr : new json(doc->second);
    };
    auto release = [](const json* doc) { delete doc; };
    try {
      parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(it->second), compiled->schema, fetch, release);
    } catch (const std::exception& e) {
      return Fail(zv::Errorf("failed compiling schema %s: %s", name, e.what()));
    }
    return std::shared_ptr<const CompiledSchema>(std::move(compiled));
  }

  Status Validate(const zv::Context& ctx, std::string_view body, const CompiledSchema& schema) const override {
    if (body.empty()) return Fail(ValidationError({"Failed to validate json: empty payload"}));
    json doc;
    if (encoding::JsonNestingWithin(body, kMaxJsonDepth)) doc = json::parse(body, nullptr, false);
    else doc = json::value_t::discarded;
    if (doc.is_discarded()) {
      logger_->Debugfc(ctx, "Failed to validate json; error: %+v",
                       Error("invalid JSON (malformed, or nested deeper than 10000 levels)"));
      return Fail(ValidationError({"Failed to validate json: JSON syntax error"}));
    }
    valijson::Validator validator;  // its regex cache is not safe to share
    valijson::ValidationResults results;
    if (validator.validate(schema.schema, valijson::adapters::NlohmannJsonAdapter(doc), &results)) return Ok();
    std::vector<std::string> messages;
    valijson::ValidationResults::Error e;
    while (results.popError(e)) {
      if (!IsCascade(e.description)) messages.push_back(FieldOf(e.context) + ": " + e.description);
    }
    return Fail(ValidationError(std::move(messages)));
  }

 private:
  // "/subscription", "subscription" and "file:///x/subscription" name one document.
  static std::string Id(std::string_view name) {
    const auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }

  std::shared_ptr<commons::log::Logger> logger_;
  std::map<std::string, json> documents_;
};

}  // namespace

Result<std::shared_ptr<JsonValidator>> NewJsonValidatorFromFiles(std::shared_ptr<commons::log::Logger> logger,
                                                                 std::span<const SchemaFile> files) {
  std::map<std::string, json> documents;
  for (const auto& f : files) {
    json doc = json::parse(f.data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail(zv::Errorf("failed reading schema file %s", f.path));
    auto id = doc.find("$id");
    if (id == doc.end() || !id->is_string()) return Fail(zv::Errorf("schema file %s has no \"$id\"", f.path));
    RenameKeywords(doc);
    const std::string name = id->get<std::string>();
    if (!documents.emplace(name, std::move(doc)).second) {
      return Fail(zv::Errorf("schema file %s: \"$id\" %s added twice", f.path, name));
    }
  }
  return std::shared_ptr<JsonValidator>(std::make_shared<jsonValidator>(std::move(logger), std::move(documents)));
}

Result<std::shared_ptr<JsonValidator>> NewJsonValidator(std::shared_ptr<commons::log::Logger> logger) {
  std::vector<SchemaFile> files;
  for (const auto& f : zv::embed::event_schemas()) files.push_back({f.path, f.data});
  return NewJsonValidatorFromFiles(std::move(logger), files);
}

const std::vector<std::string>* ValidationMessages(const Error& err) {
  const auto* d = err.As<JsonValidationError>();
  return d == nullptr ? nullptr : &d->Messages;
}

}  // namespace zv::event::utils::jsonschema
