// Parses a document, checks that an unchanged tree comes back byte for byte,
// edits it (new scalar texts, comments, appended entries), emits it and
// parses the result again: the second tree must hold the edited values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/yamldoc/document.h"

namespace {

using zv::platform::yamldoc::Document;
using zv::platform::yamldoc::Kind;
using zv::platform::yamldoc::Node;
using zv::platform::yamldoc::Style;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "yamldoc: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Texts that need quoting, escaping or a block form to survive.
constexpr std::string_view kTexts[] = {
    "",          "plain",      " lead",     "trail ",      "x: y #z",  "123",     "0x1F",   "1e3",
    "true",      "null",       "~",         "a\nb",        "a\n\nb\n", "\ttab",   "'q'",    "\"dq\"",
    "- item",    "#c",         "[a]",       "{b: c}",      "*ref",     "&anc",    "!tag",   "%dir",
    "@at",       "`tick`",     "---",       "...",         "a\\b",     "\xc3\xa9", "|",     ">",
    "? k",       ": v",        "a,b",       "\r\n",        "x\x01y",   "trail\n", "\n",     "  ",
};

struct Editor {
  std::size_t counter = 0;

  std::string_view NextText() { return kTexts[counter++ % std::size(kTexts)]; }

  void SetText(Node& n) {
    n.value = std::string(NextText());
    if (n.tag.empty() || n.tag == zv::platform::yamldoc::kNullTag) n.style = Style::kDoubleQuoted;
    n.tag = std::string(zv::platform::yamldoc::kStrTag);
  }

  // Edits every third value scalar, adds comments here and there where
  // comments belong (line comments on scalars, head comments on keys and
  // scalar items), and appends one entry to each collection. Keys keep their
  // texts so that none repeats.
  void Edit(Node& n, bool is_key, bool is_item, int depth) {
    ++counter;
    const bool scalar = n.kind == Kind::kScalar;
    if (scalar && !is_key && counter % 3 == 0) SetText(n);
    if (scalar && counter % 7 == 0) n.line_comment = "# edited";
    if ((is_key || (is_item && scalar)) && counter % 11 == 0) n.head_comment = "# above\n# two";
    const bool mapping = n.kind == Kind::kMapping;
    const bool sequence = n.kind == Kind::kSequence;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      Edit(n.children[i], mapping && i % 2 == 0, sequence, depth + 1);
    }
    if (depth > 8) return;
    if (mapping) {
      n.children.push_back(Node::Scalar("zv_fuzz_key_" + std::to_string(counter), "!!str", Style::kDoubleQuoted));
      Node value = Node::Scalar(std::string(NextText()), "!!str");
      if (counter % 2 == 0) value.style = Style::kDoubleQuoted;
      n.children.push_back(std::move(value));
    } else if (n.kind == Kind::kSequence) {
      n.children.push_back(Node::Scalar(std::string(NextText()), "!!str", Style::kDoubleQuoted));
    }
  }
};

// Same kinds, texts, tags (where the edited tree names one), anchors and shape.
bool Same(const Node& a, const Node& b, std::string& why) {
  if (a.kind != b.kind) {
    why = "kind " + zv::platform::yamldoc::KindName(a.kind) + " became " + zv::platform::yamldoc::KindName(b.kind);
    return false;
  }
  if ((a.kind == Kind::kScalar || a.kind == Kind::kAlias) && a.value != b.value) {
    why = "value [" + a.value + "] became [" + b.value + "]";
    return false;
  }
  if (!a.tag.empty() && a.tag != b.tag) {
    why = "tag " + a.tag + " became " + b.tag + " on [" + a.value + "]";
    return false;
  }
  if (a.anchor != b.anchor) {
    why = "anchor " + a.anchor + " became " + b.anchor;
    return false;
  }
  if (a.children.size() != b.children.size()) {
    why = "children " + std::to_string(a.children.size()) + " became " + std::to_string(b.children.size());
    return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!Same(a.children[i], b.children[i], why)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = Document::Parse(text);
  if (!doc) return 0;

  auto same_text = doc->Emit();
  if (!same_text) Fail("unchanged document does not emit", same_text.error().Text());
  if (*same_text != text) Fail("unchanged document changed", *same_text);

  Editor editor;
  editor.Edit(doc->Root(), false, false, 0);
  auto edited = doc->Emit();
  if (!edited) Fail("edited document does not emit", edited.error().Text());
  auto again = Document::Parse(*edited);
  if (!again) Fail("edited document does not parse", again.error().Text() + "\n" + *edited);
  std::string why;
  if (!Same(doc->Root(), again->Root(), why)) Fail("edited document reads back differently", why + "\n" + *edited);
  return 0;
}
