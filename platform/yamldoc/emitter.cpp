// Writes a node tree back as YAML. With a parsed source, the output is the
// source with edits spliced in where the tree differs from what was parsed;
// nodes built in code are rendered in a conventional block layout.
#include <algorithm>
#include <optional>
#include <set>

#include "platform/strings/strings.h"
#include "platform/yamldoc/document.h"
#include "platform/yamldoc/internal.h"

namespace zv::platform::yamldoc {
namespace internal {

Result<Node> ParseInto(std::string_view text, Source& out);

namespace {

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

std::string Spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

bool IsCollection(const Node& n) { return n.kind == Kind::kSequence || n.kind == Kind::kMapping; }
bool IsBlockCollection(const Node& n) { return IsCollection(n) && n.style != Style::kFlow && !n.children.empty(); }
bool IsBlockScalar(const Node& n) {
  return n.kind == Kind::kScalar && (n.style == Style::kLiteral || n.style == Style::kFolded) && BlockWritable(n.value);
}
bool RendersInline(const Node& n) { return !IsBlockScalar(n) && !IsBlockCollection(n); }

std::vector<std::string> SplitLines(std::string_view text) { return strings::Split(text, '\n'); }

class Emitter {
 public:
  explicit Emitter(const Source* src) : src_(src), nl_(src != nullptr ? src->newline : "\n") {}

  Result<std::string> Run(const Node& root) {
    if (src_ != nullptr && root.origin == 0 && !src_->origins.empty()) {
      DiffDocument(root);
      if (error_) return std::unexpected(*error_);
      if (!unplaceable_) {
        if (auto out = Apply()) return *out;
      }
    }
    // No source, or edits that could not be placed side by side: write it all.
    fresh_ = true;
    edits_.clear();
    std::string out = Fresh(root);
    if (error_) return std::unexpected(*error_);
    return out;
  }

 private:
  const Origin& O(int i) const { return src_->origins[static_cast<std::size_t>(i)]; }
  const std::string& Text() const { return src_->text; }

  void Replace(std::size_t begin, std::size_t end, std::string text) {
    edits_.push_back(Edit{begin, end, std::move(text)});
  }

  std::optional<std::string> Apply() {
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t cursor = 0;
    for (const Edit& e : edits_) {
      if (e.begin < cursor || e.end < e.begin) return std::nullopt;
      out.append(Text(), cursor, e.begin - cursor);
      out += e.text;
      cursor = e.end;
    }
    out.append(Text(), cursor);
    return out;
  }

  int Column(std::size_t pos) const {
    std::size_t i = pos;
    while (i > 0 && !IsBreak(Text()[i - 1])) --i;
    return static_cast<int>(pos - i);
  }

  // The position after the line break that ends the line holding `pos`
  // (`pos` itself when a line break precedes it).
  std::size_t AfterLine(std::size_t pos) const {
    const std::string& t = Text();
    if (pos > 0 && pos <= t.size() && IsBreak(t[pos - 1]) && !(t[pos - 1] == '\r' && pos < t.size() && t[pos] == '\n')) {
      return pos;
    }
    std::size_t i = EndOfLine(pos);
    if (i >= t.size()) return t.size();
    return t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n' ? i + 2 : i + 1;
  }
  // Whether the text before `pos` ends with a node property ("!tag", "&a").
  bool AfterProperty(std::size_t pos) const {
    const std::string& t = Text();
    std::size_t i = pos;
    while (i > 0 && !IsBlank(t[i - 1]) && !IsBreak(t[i - 1]) && !IsFlowIndicator(t[i - 1])) --i;
    return i < pos && (t[i] == '!' || t[i] == '&');
  }

  // Whether the line starting at `pos` holds nothing but blanks.
  bool IsBlankLine(std::size_t pos) const {
    for (std::size_t i = pos; i < Text().size() && !IsBreak(Text()[i]); ++i) {
      if (!IsBlank(Text()[i])) return false;
    }
    return pos < Text().size();
  }
  // The start of the first line at or after the line start `pos` that is
  // not blank.
  std::size_t AfterBlankLines(std::size_t pos) const {
    while (IsBlankLine(pos)) pos = AfterLine(EndOfLine(pos) + 1);
    return pos;
  }

  // Whether a reader would take the kept text from the line start `pos` into
  // a block scalar written just before it: with content lines at column
  // `indent`, or with none (`indent` 0), when the block's indentation comes
  // from the first line that is not blank. Kept final line breaks take in
  // blank lines too; a tab among the indentation makes the text unreadable.
  bool JoinsBlockScalar(std::size_t pos, int parent_indent, int indent, bool keep) const {
    const std::string& t = Text();
    while (pos < t.size()) {
      std::size_t i = pos;
      while (i < t.size() && t[i] == ' ') ++i;
      const int col = static_cast<int>(i - pos);
      const bool tab = i < t.size() && t[i] == '\t';
      if (IsBlankLine(pos)) {
        if (keep || tab || (indent > 0 && col > indent)) return true;
        pos = AfterLine(EndOfLine(pos) + 1);
        continue;
      }
      if (tab && (indent == 0 || col < indent)) return true;
      return col >= std::max({indent, parent_indent + 1, 1});
    }
    return false;
  }

  std::size_t EndOfLine(std::size_t pos) const {
    const std::string& t = Text();
    std::size_t i = pos;
    while (i < t.size() && !IsBreak(t[i])) ++i;
    return i;
  }

  std::string Join(const std::vector<std::string>& lines) const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += nl_;
      out += lines[i];
    }
    return out;
  }

  // ---- comments -----------------------------------------------------------

  // Whether the fresh rendering must write a node's comment. A parsed
  // comment outside the text being rewritten stays where it stands; a
  // change of its text becomes an edit of its own.
  bool WantComment(const Node& n, bool head) {
    const std::string& text = head ? n.head_comment : n.line_comment;
    if (fresh_ || n.origin < 0) return !text.empty();
    const Origin& o = O(n.origin);
    std::size_t begin = head ? o.head_begin : o.line_begin;
    std::size_t end = head ? o.head_end : o.line_end;
    if (begin == kNone || (begin >= region_begin_ && end <= region_end_)) return !text.empty();
    CommentEdit(n, head);
    return false;
  }

  std::vector<std::string> HeadLines(const Node& n) {
    if (&n == hoisted_) {
      hoisted_ = nullptr;
      return {};
    }
    if (!WantComment(n, true)) return {};
    return SplitLines(n.head_comment);
  }

  std::string LineComment(const Node& n) {
    if (!WantComment(n, false)) return "";
    return " " + n.line_comment;
  }

  // An edit of a parsed node's own comments, when their text changed.
  void CommentEdit(const Node& n, bool head) {
    if (n.origin < 0 || fresh_) return;
    if (!comment_edits_.insert({n.origin, head}).second) return;
    const Origin& o = O(n.origin);
    if (head) {
      if (n.head_comment == o.head_comment) return;
      std::string text;
      int indent = o.head_indent;
      if (o.head_begin == kNone) {
        if (n.head_comment.empty() || o.entry_begin == kNone) return;
        std::size_t i = o.entry_begin;
        while (i < Text().size() && Text()[i] == ' ') ++i;
        indent = static_cast<int>(i - o.entry_begin);
      }
      if (!n.head_comment.empty()) {
        for (const std::string& line : SplitLines(n.head_comment)) {
          text += (line.empty() ? "" : Spaces(indent) + line) + nl_;
        }
      }
      if (o.head_begin != kNone) {
        Replace(o.head_begin, o.head_end, std::move(text));
      } else {
        Replace(o.entry_begin, o.entry_begin, std::move(text));
      }
      return;
    }
    if (n.line_comment == o.line_comment) return;
    std::string text = n.line_comment.empty() ? "" : " " + n.line_comment;
    if (o.line_begin != kNone) {
      Replace(o.line_begin, o.line_end, std::move(text));
      return;
    }
    // Not inside brackets, where an entry appended would land in the comment,
    // nor on a value left out, which gets a line of its own when written.
    if (text.empty() || o.block || o.block_scalar || o.key || o.flow || o.implicit) return;
    std::size_t eol = EndOfLine(o.end);
    for (std::size_t i = o.end; i < eol; ++i) {
      if (!IsBlank(Text()[i])) return;  // something else follows on the line
    }
    Replace(o.end, o.end, std::move(text));
  }

  // ---- fresh rendering ----------------------------------------------------

  std::string ScalarText(const Node& n, bool flow, bool key) {
    if (!ValidUtf8(n.value)) {
      if (!error_) error_ = Error("invalid UTF-8 in a text value", ErrorKind::kInvalidArgument);
      return "";
    }
    const std::string& v = n.value;
    const std::string& tag = n.tag;
    bool str_tag = tag.empty() || tag == kStrTag;
    std::string body;
    bool explicit_tag = false;
    Style style = n.style;
    if (style == Style::kLiteral || style == Style::kFolded || style == Style::kFlow) style = Style::kDoubleQuoted;
    if (style == Style::kSingleQuoted && !SingleQuotedWritable(v)) style = Style::kDoubleQuoted;
    if (style == Style::kPlain) {
      bool writable = v.empty() ? !key && (tag.empty() || tag == kNullTag) : PlainWritable(v, flow);
      bool resolves = tag.empty() || ResolvePlainTag(v) == tag;
      if (writable && (resolves || !str_tag)) {
        body = v;
        explicit_tag = !resolves;
      } else {
        style = Style::kDoubleQuoted;
      }
    }
    if (style == Style::kSingleQuoted) {
      body = SingleQuoted(v);
      explicit_tag = !str_tag;
    } else if (style == Style::kDoubleQuoted) {
      body = DoubleQuoted(v);
      explicit_tag = !str_tag;
    }
    std::string out;
    if (!n.anchor.empty()) out += "&" + n.anchor + " ";
    if (explicit_tag) out += TagText(tag) + (body.empty() ? "" : " ");
    return out + body;
  }

  std::string CollectionProps(const Node& n) const {
    std::string out;
    if (!n.anchor.empty()) out += "&" + n.anchor;
    std::string_view plain_tag = n.kind == Kind::kSequence ? kSeqTag : kMapTag;
    if (!n.tag.empty() && n.tag != plain_tag) out += (out.empty() ? "" : " ") + TagText(n.tag);
    return out;
  }

  std::string InlineText(const Node& n, bool flow, bool key) {
    switch (n.kind) {
      case Kind::kScalar: return ScalarText(n, flow, key);
      // A ":" right after an alias would read as part of its name.
      case Kind::kAlias: return "*" + n.value + (key ? " " : "");
      case Kind::kSequence:
      case Kind::kMapping: {
        bool seq = n.kind == Kind::kSequence;
        std::string props = CollectionProps(n);
        std::string out = props.empty() ? "" : props + " ";
        out += seq ? "[" : "{";
        std::size_t step = seq ? 1 : 2;
        for (std::size_t i = 0; i < n.children.size(); i += step) {
          if (i > 0) out += ", ";
          if (seq) {
            // "[, x]" or "[x, ]" would drop an empty item: its tag stands for it.
            std::string item = InlineText(n.children[i], true, false);
            out += item.empty() ? TagText(kNullTag) : item;
            continue;
          }
          out += InlineText(n.children[i], true, true);
          std::string v = i + 1 < n.children.size() ? InlineText(n.children[i + 1], true, false) : "";
          if (!v.empty()) out += ": " + v;
        }
        return out + (seq ? "]" : "}");
      }
      case Kind::kDocument: break;
    }
    return "";
  }

  std::vector<std::string> BlockScalarLines(const Node& n, int indent) {
    BlockScalarText b = BlockScalar(n.value, n.style == Style::kLiteral);
    std::string prefix;
    if (!n.anchor.empty()) prefix += "&" + n.anchor + " ";
    if (!n.tag.empty() && n.tag != kStrTag) prefix += TagText(n.tag) + " ";
    std::vector<std::string> lines{prefix + b.header};
    for (const std::string& l : b.lines) lines.push_back(l.empty() ? "" : Spaces(std::max(indent, 1)) + l);
    return lines;
  }

  // The node placed at the current position: the first line continues it,
  // the others are whole lines, with block content at column `indent`.
  std::vector<std::string> Lines(const Node& n, int indent) {
    if (IsBlockScalar(n)) return BlockScalarLines(n, indent);
    if (RendersInline(n)) return {InlineText(n, false, false)};
    return CollectionLines(n, indent, true);
  }

  // Where the head comment of an entry is kept: block collections without
  // properties open on their first entry's line.
  const Node* HeadOwner(const Node& n) const {
    if (IsBlockCollection(n) && CollectionProps(n).empty()) return HeadOwner(n.children[0]);
    return &n;
  }

  std::vector<std::string> ItemLines(const Node& item, int indent) {
    if (RendersInline(item)) return {InlineText(item, false, false) + LineComment(item)};
    if (IsBlockScalar(item)) {
      auto lines = BlockScalarLines(item, indent);
      lines[0] += LineComment(item);
      return lines;
    }
    std::string props = CollectionProps(item);
    auto entries = CollectionLines(item, indent, false);
    if (props.empty()) return entries;
    std::vector<std::string> lines{props, Spaces(indent) + entries[0]};
    lines.insert(lines.end(), entries.begin() + 1, entries.end());
    return lines;
  }

  std::vector<std::string> CollectionLines(const Node& n, int indent, bool with_props) {
    std::vector<std::string> lines;
    auto add = [&](const std::string& line) {
      lines.push_back(lines.empty() || line.empty() ? line : Spaces(indent) + line);
    };
    auto append = [&](const std::vector<std::string>& more, std::size_t from) {
      lines.insert(lines.end(), more.begin() + static_cast<std::ptrdiff_t>(from), more.end());
    };
    if (with_props) {
      std::string props = CollectionProps(n);
      if (!props.empty()) add(props);
    }
    if (n.kind == Kind::kSequence) {
      for (const Node& item : n.children) {
        const Node* owner = HeadOwner(item);
        for (const std::string& h : HeadLines(*owner)) add(h);
        if (owner != &item) hoisted_ = owner;
        auto sub = ItemLines(item, indent + 2);
        hoisted_ = nullptr;
        add(sub[0].empty() ? "-" : "- " + sub[0]);
        append(sub, 1);
      }
      return lines;
    }
    static const Node kNull = Node::Scalar("", std::string(kNullTag));
    for (std::size_t i = 0; i < n.children.size(); i += 2) {
      const Node& k = n.children[i];
      const Node& v = i + 1 < n.children.size() ? n.children[i + 1] : kNull;
      for (const std::string& h : HeadLines(k)) add(h);
      std::string kt = InlineText(k, false, true);
      if (IsBlockCollection(v)) {
        std::string props = CollectionProps(v);
        add(kt + ":" + (props.empty() ? "" : " " + props) + LineComment(k));
        auto sub = CollectionLines(v, indent + 2, false);
        lines.push_back(Spaces(indent + 2) + sub[0]);
        append(sub, 1);
      } else if (IsBlockScalar(v)) {
        auto sub = BlockScalarLines(v, indent + 2);
        std::string lc = LineComment(v);
        add(kt + ": " + sub[0] + (lc.empty() ? LineComment(k) : lc));
        append(sub, 1);
      } else {
        std::string vt = InlineText(v, false, false);
        std::string lc = LineComment(v);
        add(kt + ":" + (vt.empty() ? "" : " " + vt) + (lc.empty() ? LineComment(k) : lc));
      }
    }
    return lines;
  }

  std::string Fresh(const Node& root) {
    if (root.kind != Kind::kDocument) return Join(Lines(root, 0)) + nl_;
    if (root.children.empty()) return "";
    const Node& top = root.children[0];
    std::vector<std::string> lines;
    if (RendersInline(top) || IsBlockScalar(top)) lines = HeadLines(top);
    for (auto& l : Lines(top, 0)) lines.push_back(std::move(l));
    return Join(lines) + nl_;
  }

  // ---- diffing against the source -----------------------------------------

  bool SelfChanged(const Node& n, const Origin& o) const {
    return n.kind != o.kind || n.style != o.style || n.tag != o.tag || n.value != o.value || n.anchor != o.anchor;
  }

  void DiffDocument(const Node& root) {
    const Origin& d = O(0);
    if (d.children.empty()) {
      if (root.children.empty()) return;
      std::string text;
      const Node& top = root.children[0];
      std::vector<std::string> lines;
      if (RendersInline(top) || IsBlockScalar(top)) lines = HeadLines(top);
      for (auto& l : Lines(top, 0)) lines.push_back(std::move(l));
      text = Join(lines) + nl_;
      if (!Text().empty() && !IsBreak(Text().back())) text = nl_ + text;
      Replace(Text().size(), Text().size(), std::move(text));
      return;
    }
    const Origin& top = O(d.children[0]);
    if (root.children.empty()) {
      Replace(top.begin, top.end, "");
    } else if (root.children[0].origin == d.children[0]) {
      Diff(root.children[0]);
    } else {
      ReplaceNode(root.children[0], top);
    }
  }

  void Diff(const Node& n) {
    const Origin& o = O(n.origin);
    CommentEdit(n, true);
    if (SelfChanged(n, o)) {
      // First the node: an empty one shares its spot with the comment after it.
      ReplaceNode(n, o);
      CommentEdit(n, false);
      return;
    }
    CommentEdit(n, false);
    if (IsCollection(n)) DiffChildren(n, o);
  }

  void DiffSlot(const Node& c, int orig) {
    if (c.origin == orig) {
      Diff(c);
    } else {
      ReplaceNode(c, O(orig));
    }
  }

  void DiffChildren(const Node& n, const Origin& o) {
    std::size_t k = o.children.size();
    std::size_t m = n.children.size();
    bool seq = n.kind == Kind::kSequence;
    if (!seq && m % 2 != 0) {
      ReplaceNode(n, o);
      return;
    }
    if (m >= k) {
      bool can_append = m == k || (o.block && !o.pair) || (o.open != kNone);
      if (!can_append || (o.pair && m != k)) {
        ReplaceNode(n, o);
        return;
      }
      for (std::size_t i = 0; i < k; ++i) DiffSlot(n.children[i], o.children[i]);
      if (m > k) Append(n, o, k);
      return;
    }
    if (!RemoveEntries(n, o)) ReplaceNode(n, o);
  }

  // Cuts the lines of entries that were dropped from a block collection
  // whose other entries stayed in order. False when that cannot be done.
  bool RemoveEntries(const Node& n, const Origin& o) {
    if (!o.block || n.children.empty()) return false;
    std::size_t step = n.kind == Kind::kSequence ? 1 : 2;
    std::size_t orig_entries = o.children.size() / step;
    std::vector<std::size_t> match;  // per current entry, its original entry
    std::size_t j = 0;
    for (std::size_t e = 0; e * step < n.children.size(); ++e) {
      int first = n.children[e * step].origin;
      while (j < orig_entries && o.children[j * step] != first) ++j;
      if (j == orig_entries) return false;
      match.push_back(j++);
    }
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    std::size_t next = 0;
    for (std::size_t oe = 0; oe < orig_entries; ++oe) {
      if (next < match.size() && match[next] == oe) {
        ++next;
        continue;
      }
      const Origin& first = O(o.children[oe * step]);
      const Origin& last = O(o.children[oe * step + step - 1]);
      if (first.entry_begin == kNone) return false;
      cuts.emplace_back(first.entry_begin, AfterLine(std::max(first.end, last.end)));
    }
    for (auto [b, e] : cuts) Replace(b, e, "");
    for (std::size_t e = 0; e < match.size(); ++e) {
      for (std::size_t s = 0; s < step; ++s) DiffSlot(n.children[e * step + s], o.children[match[e] * step + s]);
    }
    return true;
  }

  void Append(const Node& n, const Origin& o, std::size_t from) {
    Node added;
    added.kind = n.kind;
    added.children.assign(n.children.begin() + static_cast<std::ptrdiff_t>(from), n.children.end());
    if (o.block) {
      std::string text = Spaces(o.indent) + Join(CollectionLines(added, o.indent, false)) + nl_;
      std::size_t pos = AfterLine(o.end);
      if (pos == Text().size() && !Text().empty() && !IsBreak(Text().back())) {
        // A block scalar ending the text without a line break would take
        // the new one as part of its value: write the document afresh.
        if (BlockScalarEndsText()) {
          unplaceable_ = true;
          return;
        }
        text = nl_ + text;
      }
      Replace(pos, pos, std::move(text));
      return;
    }
    std::string text = InlineText(added, true, false);
    text = text.substr(1, text.size() - 2);  // without the brackets
    std::size_t pos = o.open;
    if (!o.children.empty()) {
      for (int c : o.children) pos = std::max(pos, O(c).end);
      text = ", " + text;
    }
    Replace(pos, pos, std::move(text));
  }

  bool BlockScalarEndsText() const {
    for (const Origin& o : src_->origins) {
      if (o.block_scalar && o.end == Text().size()) return true;
    }
    return false;
  }

  // Renders `n` afresh in the place of the parsed node `o`.
  void ReplaceNode(const Node& n, const Origin& o) {
    std::size_t saved_begin = region_begin_, saved_end = region_end_;
    region_begin_ = o.begin;
    region_end_ = o.end;
    ReplaceNodeIn(n, o);
    region_begin_ = saved_begin;
    region_end_ = saved_end;
  }

  void ReplaceNodeIn(const Node& n, const Origin& o) {
    const std::string& t = Text();
    bool ends_with_break = o.end > o.begin && IsBreak(t[o.end - 1]);
    if (o.implicit) {
      // The ":" was left out with the value: write both.
      std::string text = InlineText(n, o.flow, false);
      if (text.empty()) return;
      if (o.flow) {
        // A tag or anchor would take a ":" right after it as its own.
        Replace(o.begin, o.end, (AfterProperty(o.begin) ? " : " : ": ") + text);
        return;
      }
      // On a line of its own after the key's last line, so that entries
      // appended to a key that is a collection stay inside the key.
      std::string line = Spaces(o.parent_indent) + ": " + text + nl_;
      std::size_t pos = AfterLine(o.begin);
      if (pos == Text().size() && !Text().empty() && !IsBreak(Text().back())) line = nl_ + line;
      Replace(pos, pos, std::move(line));
      return;
    }
    if (o.flow || o.key) {
      std::string text = InlineText(n, o.flow, o.key);
      // An empty value right after its ":" ("{a:,}") needs the blank that
      // makes the ":" an indicator.
      if (!text.empty() && o.begin > 0 && t[o.begin - 1] == ':') text = " " + text;
      Replace(o.begin, o.end, std::move(text));
      return;
    }
    if (o.block) {
      // Whole lines from the first entry's column.
      int indent = o.indent;
      bool block_seq = n.kind == Kind::kSequence && IsBlockCollection(n);
      if (!block_seq && o.indent <= o.parent_indent) indent = o.parent_indent + 2;
      std::string text = Spaces(indent - Column(o.begin)) + Join(Lines(n, indent));
      if (ends_with_break && !(text.size() >= nl_.size() && text.ends_with(nl_))) text += nl_;
      Replace(o.begin, o.end, std::move(text));
      return;
    }
    // An inline node or a block scalar: the header (or the whole inline
    // text) takes the node's place on its line, block content follows it.
    std::string head;
    std::vector<std::string> body;
    // Where the kept text after the node's own lines starts.
    std::size_t after = o.block_scalar ? o.end : AfterLine(o.end);
    std::optional<std::vector<std::string>> block;
    if (IsBlockScalar(n)) {
      block = BlockScalarLines(n, o.indent);
      const bool keep = block->front().back() == '+';
      if (o.block_scalar && keep) after = AfterBlankLines(after);
      const bool has_content = std::any_of(block->begin() + 1, block->end(), [](const auto& l) { return !l.empty(); });
      if (JoinsBlockScalar(after, o.parent_indent, has_content ? std::max(o.indent, 1) : 0, keep)) block.reset();
    }
    if (block) {
      head = (*block)[0];
      body.assign(block->begin() + 1, block->end());
    } else if (RendersInline(n) || IsBlockScalar(n)) {
      head = InlineText(n, false, false);
    } else {
      head = CollectionProps(n);
      auto entries = CollectionLines(n, o.indent, false);
      body.push_back(Spaces(o.indent) + entries[0]);
      body.insert(body.end(), entries.begin() + 1, entries.end());
    }
    std::size_t begin = o.begin;
    if (head.empty()) {
      while (begin > 0 && IsBlank(t[begin - 1])) --begin;
    } else if (begin > 0 && !IsBlank(t[begin - 1]) && !IsBreak(t[begin - 1])) {
      head = " " + head;
    }
    if (o.block_scalar) {
      // Its header line keeps its comment; its own lines are replaced.
      std::size_t header_end = o.line_begin != kNone ? o.line_begin : EndOfLine(o.begin);
      Replace(begin, header_end, std::move(head));
      std::string text;
      for (const std::string& line : body) text += line + nl_;
      if (!ends_with_break && !text.empty()) text.resize(text.size() - nl_.size());
      // Kept final line breaks would take in the blank lines that follow:
      // they go with the old lines.
      Replace(AfterLine(o.begin), block ? after : o.end, std::move(text));
      return;
    }
    Replace(begin, o.end, std::move(head));
    if (!body.empty()) {
      std::size_t eol = EndOfLine(o.end);
      Replace(eol, eol, nl_ + Join(body));
    }
  }

  const Source* src_;
  std::string nl_;
  std::vector<Edit> edits_;
  std::optional<Error> error_;
  bool fresh_ = false;
  bool unplaceable_ = false;  // an edit that cannot be made side by side
  std::size_t region_begin_ = kNone;
  std::size_t region_end_ = kNone;
  const Node* hoisted_ = nullptr;
  std::set<std::pair<int, bool>> comment_edits_;
};

}  // namespace
}  // namespace internal

Document::Document() { root_.kind = Kind::kDocument; }

Result<Document> Document::Parse(std::string_view text) {
  auto source = std::make_shared<internal::Source>();
  source->text = std::string(text);
  auto root = internal::ParseInto(source->text, *source);
  if (!root) return std::unexpected(root.error());
  Document doc;
  doc.root_ = std::move(*root);
  doc.source_ = std::move(source);
  return doc;
}

Result<std::string> Document::Emit() const {
  internal::Emitter emitter(source_.get());
  return emitter.Run(root_);
}

}  // namespace zv::platform::yamldoc
