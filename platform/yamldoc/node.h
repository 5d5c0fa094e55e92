// The node tree of a YAML document: kind, tag, style, text, children and the
// comments around each node.
//
// A Node is a plain value: copy it, change its fields, add or drop children.
// A tree that came from Document::Parse remembers, in `origin`, where each node
// stood in the source, so that Document::Emit rewrites only what was changed.
// Not safe for concurrent mutation; guard a shared tree with a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::platform::yamldoc {

// The numbers are those YAML tooling commonly uses for node kinds.
enum class Kind : int {
  kDocument = 1,
  kSequence = 2,
  kMapping = 4,
  kScalar = 8,
  kAlias = 16,
};

// How a node is written. Scalars: plain, the two quoted styles or the two
// block styles. Collections: kPlain is the indented block form, kFlow the
// bracketed form.
enum class Style : int {
  kPlain = 0,
  kDoubleQuoted,
  kSingleQuoted,
  kLiteral,
  kFolded,
  kFlow,
};

// Standard tags in their short form.
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // The short tag ("!!str", "!!int", "!foo"). Parsed nodes always carry one:
  // the tag written in the source, else the one the YAML 1.2 core schema
  // resolves. An empty tag on a new node means "whatever the text resolves to".
  std::string tag;
  // A scalar's text (escapes and folding already applied); an alias's anchor name.
  std::string value;
  // The anchor defined on this node ("&name" in the source), without "&".
  std::string anchor;
  // The comment lines directly above the node (no blank line between), each
  // starting with "#", joined by "\n". Mapping entries keep it on the key
  // node; a block collection's first entry holds the one above the collection.
  std::string head_comment;
  // The comment after the node on its last line, starting with "#".
  std::string line_comment;
  // Document: its one top node. Sequence: the items. Mapping: key 1, value 1,
  // key 2, value 2, ...
  std::vector<Node> children;

  // Where the node came from in the parsed source; -1 for a node built in code.
  // Leave it alone: it lets Emit keep untouched text byte for byte.
  int origin = -1;

  static Node Scalar(std::string text, std::string tag = {}, Style style = Style::kPlain);
  static Node Mapping();
  static Node Sequence();
};

// "Document", "Sequence", "Mapping", "Scalar", "Alias", or "Unknown:<n>".
std::string KindName(Kind kind);

// The tag that the YAML 1.2 core schema gives a plain scalar with this text:
// "!!null", "!!bool", "!!int", "!!float" or "!!str".
std::string_view ResolvePlainTag(std::string_view text);

}  // namespace zv::platform::yamldoc
