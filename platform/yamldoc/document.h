// A YAML document that keeps its comments, quoting, layout and key order.
//
// Parse reads the first document of a text into a Node tree; Emit writes the
// tree back. Emit copies every untouched part of the source as it stood, so a
// document that was not changed comes back byte for byte, and an edit (a new
// scalar value, an added entry, a replaced subtree) rewrites only that spot.
// A Document is a value; not safe for concurrent mutation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/yamldoc/node.h"

namespace zv::platform::yamldoc {

namespace internal {
struct Source;
}

class Document {
 public:
  // An empty document: a document node without children.
  Document();

  // Parses the first YAML document of `text` (later documents are kept as
  // text and written back unchanged). Errors read "yaml: line N: <what>".
  static Result<Document> Parse(std::string_view text);

  // The document node (kind kDocument). Its one child, when there is one, is
  // the top node; a text with no content gives a document node without one.
  Node& Root() { return root_; }
  const Node& Root() const { return root_; }

  // Writes the tree back as YAML text. Fails when a text value cannot be
  // written (invalid UTF-8).
  Result<std::string> Emit() const;

 private:
  // The parsed text and where each parsed node stood in it; shared by
  // copies, never changed after Parse.
  std::shared_ptr<const internal::Source> source_;
  Node root_;
};

}  // namespace zv::platform::yamldoc
