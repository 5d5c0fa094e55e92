// JSON Schema (draft 7) validation of request bodies against the service's
// embedded schema set: the seven documents of event/assets/schemas, loaded as
// one set in which references resolve, with "pattern" checked by RE2 and the
// formats "uri" (an absolute URI) and "date" (year-month-day) by our own code.
//
// A JsonValidator and its compiled schemas are built once at start-up and
// then only read: Validate may run on any number of threads at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::utils::jsonschema {

// Bodies nested deeper are answered as no JSON: parsers and writers recurse.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Detail of a failed validation: one message per violation, "field:
// description", the field being the dotted path of the value ("(root)" for
// the document). The error's text is the messages joined with ", ".
class JsonValidationError : public ErrorDetail {
 public:
  explicit JsonValidationError(std::vector<std::string> messages) : Messages(std::move(messages)) {}
  std::vector<std::string> Messages;
};

// A schema of the set with its references resolved.
class CompiledSchema;

// One schema document: its file name and text.
struct SchemaFile {
  std::string_view path;
  std::string_view data;
};

class JsonValidator {
 public:
  virtual ~JsonValidator() = default;
  // The schema the set holds under `name` ("/" and its "$id"), or the error
  // of compiling it.
  virtual Result<std::shared_ptr<const CompiledSchema>> CompileSchema(std::string_view name) const = 0;
  // Nothing when `body` satisfies `schema`; otherwise an error carrying a
  // JsonValidationError. An empty body gives the single message "Failed to
  // validate json: empty payload", a body that is no JSON (or nested too
  // deeply) "Failed to validate json: JSON syntax error".
  virtual Status Validate(const zv::Context& ctx, std::string_view body, const CompiledSchema& schema) const = 0;
};

// The validator over the embedded schema set; fails when a document cannot
// be read or added.
Result<std::shared_ptr<JsonValidator>> NewJsonValidator(std::shared_ptr<commons::log::Logger> logger);

// The validator over the given documents (for tests of other sets).
Result<std::shared_ptr<JsonValidator>> NewJsonValidatorFromFiles(std::shared_ptr<commons::log::Logger> logger,
                                                                 std::span<const SchemaFile> files);

// The messages of a failed validation, or null when `err` carries none.
const std::vector<std::string>* ValidationMessages(const Error& err);

}  // namespace zv::event::utils::jsonschema
