// Private to the yamldoc library: what the parser records about each node so
// that the emitter can leave untouched text alone, and the scalar helpers
// both sides share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/encoding/utf8.h"
#include "platform/yamldoc/node.h"

namespace zv::platform::yamldoc::internal {

inline constexpr std::size_t kNone = std::string::npos;

// A parsed node as it stood in the source: a snapshot of its fields (to see
// later whether it was changed) and the text positions it occupies.
struct Origin {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  std::string tag;
  std::string value;
  std::string anchor;
  std::string head_comment;
  std::string line_comment;
  std::vector<int> children;

  std::size_t begin = 0;  // the node with its properties
  std::size_t end = 0;    // block scalars: after the last line break they own
  std::size_t head_begin = kNone;  // head comment lines, from line start...
  std::size_t head_end = kNone;    // ...to after the last comment's line break
  int head_indent = 0;
  std::size_t line_begin = kNone;  // line comment, with the blanks before "#"
  std::size_t line_end = kNone;
  // Mapping keys and sequence items that start their own line: where the
  // entry (with its head comment) begins, so that it can be cut out whole.
  std::size_t entry_begin = kNone;
  std::size_t open = kNone;  // flow collections: just after "[" or "{"

  bool flow = false;          // inside a flow collection
  bool key = false;           // a mapping key
  bool block = false;         // a block collection: whole lines from `begin`
  bool block_scalar = false;  // literal or folded scalar
  bool pair = false;          // "[a: b]": a one-entry mapping without braces
  bool implicit = false;      // a mapping value left out with its ":" ("{a}", "? a")
  int indent = 0;         // block collection: column of its entries; else where fresh block content goes
  int parent_indent = -1;  // column of the enclosing block collection
};

struct Source {
  std::string text;
  std::vector<Origin> origins;
  std::string newline = "\n";  // the line break the text uses, for inserted lines
};

bool IsBlank(char c);
bool IsBreak(char c);
bool IsFlowIndicator(char c);

using encoding::ValidUtf8;

// Whether `text` can be written as a plain scalar that reads back as the same
// text (ignoring which tag it resolves to).
bool PlainWritable(std::string_view text, bool flow);
// Whether `text` can be written single-quoted on one line.
bool SingleQuotedWritable(std::string_view text);
// Whether `text` can be written as a block scalar without an indentation indicator.
bool BlockWritable(std::string_view text);

std::string DoubleQuoted(std::string_view text);
std::string SingleQuoted(std::string_view text);

// A block scalar's header ("|-", ">+"...) and its content lines, unindented.
struct BlockScalarText {
  std::string header;
  std::vector<std::string> lines;
};
BlockScalarText BlockScalar(std::string_view text, bool literal);

// The short form of a tag for writing ("!!str", "!foo", "!<x>").
std::string TagText(std::string_view tag);

}  // namespace zv::platform::yamldoc::internal
