// A recursive-descent YAML 1.2 parser that records, for every node, the text
// span it came from and the comments around it.
#include <algorithm>
#include <optional>
#include <set>

#include "platform/strings/strings.h"
#include "platform/yamldoc/document.h"
#include "platform/yamldoc/internal.h"

namespace zv::platform::yamldoc {
namespace internal {
namespace {

#define YD_TRY(expr)                                               \
  do {                                                             \
    auto yd_status_ = (expr);                                      \
    if (!yd_status_) return std::unexpected(yd_status_.error());   \
  } while (0)

#define YD_CONCAT_(a, b) a##b
#define YD_CONCAT(a, b) YD_CONCAT_(a, b)
#define YD_ASSIGN(lhs, expr)                                                        \
  auto YD_CONCAT(yd_r_, __LINE__) = (expr);                                         \
  if (!YD_CONCAT(yd_r_, __LINE__)) return std::unexpected(YD_CONCAT(yd_r_, __LINE__).error()); \
  lhs = std::move(*YD_CONCAT(yd_r_, __LINE__))

struct Comment {
  std::string text;
  std::size_t begin = kNone;  // start of the first comment line
  std::size_t end = kNone;    // after the last comment line's break
  int indent = 0;
};

struct Props {
  bool present = false;
  std::string tag;  // as normalised; "!" for the non-specific tag
  std::string anchor;
  std::size_t begin = kNone;
  std::size_t end = kNone;
};

enum class Ctx { kTop, kMapValue, kSeqItem, kExplicitKey, kExplicitValue };

class Parser {
 public:
  Parser(std::string_view text, Source& out) : s_(text), out_(out) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n') {
        if (out_.newline.empty()) out_.newline = "\r\n";
        ++i;
        line_starts_.push_back(i + 1);
      } else if (IsBreak(s_[i])) {
        if (out_.newline.empty()) out_.newline = s_[i] == '\r' ? "\r" : "\n";
        line_starts_.push_back(i + 1);
      }
    }
    if (out_.newline.empty()) out_.newline = "\n";
  }

  Result<Node> ParseDocument() {
    YD_TRY(CheckCharacters());
    Node doc;
    doc.kind = Kind::kDocument;
    int doc_origin = NewOrigin(Kind::kDocument, 0);
    doc.origin = doc_origin;
    if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    SkipSeparation();
    while (!AtEnd() && Peek() == '%' && Column(p_) == 0) {
      while (!AtBreakOrEnd()) ++p_;
      SkipSeparation();
    }
    if (AtDocumentMarker("---")) {
      p_ += 3;
      top_marker_ = true;
    }
    if (!AtDocumentMarker("...")) {
      bool empty = false;
      YD_ASSIGN(Node top, ParseBlockNode(-1, Ctx::kTop, Comment{}, &empty));
      if (!empty) {
        O(doc_origin).children.push_back(top.origin);
        doc.children.push_back(std::move(top));
      }
      SkipSeparation();
      if (!AtEnd() && !AtDocumentMarker("---") && !AtDocumentMarker("...")) {
        return Fail("did not find expected <document start>");
      }
    }
    O(doc_origin).end = s_.size();
    FillComments(doc);
    return doc;
  }

 private:
  // ---- positions -------------------------------------------------------

  bool AtEnd() const { return p_ >= s_.size(); }
  char Peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool BlankZ(std::size_t i) const { return i >= s_.size() || IsBlank(s_[i]) || IsBreak(s_[i]); }
  bool AtBreakOrEnd() const { return AtEnd() || IsBreak(Peek()); }

  std::size_t LineOf(std::size_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), pos) -
                                    line_starts_.begin()) - 1;
  }
  std::size_t LineStart(std::size_t pos) const { return line_starts_[LineOf(pos)]; }
  int Column(std::size_t pos) const { return static_cast<int>(pos - LineStart(pos)); }
  // Whether only blanks stand between the start of its line and `pos`.
  bool FirstOnLine(std::size_t pos) const {
    for (std::size_t i = LineStart(pos); i < pos; ++i) {
      if (!IsBlank(s_[i])) return false;
    }
    return true;
  }

  void SkipBreak() {
    if (Peek() == '\r' && Peek(1) == '\n') {
      p_ += 2;
    } else {
      ++p_;
    }
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++p_;
  }
  bool AtDocumentMarker(std::string_view marker) const {
    return Column(p_) == 0 && s_.substr(p_).starts_with(marker) && BlankZ(p_ + 3);
  }
  bool AtAnyDocumentMarker() const { return AtDocumentMarker("---") || AtDocumentMarker("..."); }
  bool AtSeqIndicator() const { return Peek() == '-' && BlankZ(p_ + 1); }

  std::unexpected<Error> Fail(std::string_view what) const { return FailAt(p_, what); }
  std::unexpected<Error> FailAt(std::size_t pos, std::string_view what) const {
    return std::unexpected(Error("yaml: line " + std::to_string(LineOf(std::min(pos, s_.size())) + 1) + ": " +
                                 std::string(what), ErrorKind::kInvalidArgument));
  }

  Status CheckCharacters() {
    if (!ValidUtf8(s_)) return std::unexpected(Error("yaml: invalid UTF-8 in the input", ErrorKind::kInvalidArgument));
    for (std::size_t i = 0; i < s_.size(); ++i) {
      auto c = static_cast<unsigned char>(s_[i]);
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        return FailAt(i, "control characters are not allowed");
      }
    }
    // Lone carriage returns among line feeds: other readers disagree on
    // where such lines end, and lines written in would take one style.
    std::size_t lone_cr = kNone, lf = kNone;
    for (std::size_t i = 0; i < s_.size() && (lone_cr == kNone || lf == kNone); ++i) {
      if (s_[i] == '\n' && lf == kNone) lf = i;
      if (s_[i] == '\r' && (i + 1 == s_.size() || s_[i + 1] != '\n') && lone_cr == kNone) lone_cr = i;
    }
    if (lone_cr != kNone && lf != kNone) {
      return FailAt(std::max(lone_cr, lf), "line breaks mix lone carriage returns with line feeds");
    }
    return Ok();
  }

  // ---- origins and comments ---------------------------------------------

  Origin& O(int i) { return out_.origins[static_cast<std::size_t>(i)]; }

  int NewOrigin(Kind kind, std::size_t begin) {
    Origin o;
    o.kind = kind;
    o.begin = begin;
    o.flow = flow_depth_ > 0;
    out_.origins.push_back(std::move(o));
    return static_cast<int>(out_.origins.size()) - 1;
  }

  // Marks `origin` as the node that ended last: a comment later on its line
  // is its line comment.
  void Ended(int origin, std::size_t end) {
    last_origin_ = origin;
    last_line_ = LineOf(end);
  }

  Comment TakePending() {
    Comment c = std::move(pending_);
    pending_ = Comment{};
    return c;
  }

  void GiveHead(int origin, const Comment& c) {
    if (c.begin == kNone) return;
    Origin& o = O(origin);
    o.head_comment = c.text;
    o.head_begin = c.begin;
    o.head_end = c.end;
    o.head_indent = c.indent;
  }

  // Skips blanks, line breaks and comments. A comment on the line where the
  // last node ended becomes that node's line comment; other comment lines
  // gather as the head comment of the next node. Returns whether a line
  // break was passed.
  bool SkipSeparation() {
    bool crossed = false;
    while (true) {
      bool line_start = p_ == 0 || IsBreak(At(p_ - 1));
      std::size_t blanks = p_;
      SkipBlanks();
      if (AtEnd()) return crossed;
      char c = Peek();
      if (c == '#' && (p_ == 0 || IsBlank(At(p_ - 1)) || IsBreak(At(p_ - 1)))) {
        std::size_t begin = p_;
        while (!AtBreakOrEnd()) ++p_;
        std::string text(s_.substr(begin, p_ - begin));
        bool is_pending = false;
        if (!crossed && last_origin_ >= 0 && LineOf(begin) == last_line_ && !line_start) {
          Origin& o = O(last_origin_);
          o.line_comment = text;
          o.line_begin = blanks;
          o.line_end = p_;
          last_origin_ = -1;
        } else if (!FirstOnLine(begin)) {
          // After an indicator ("- # c" before an empty item): it belongs to
          // no node, and a head comment taken from its line start would
          // carry the indicator with it. Left in the text as it stands.
        } else {
          if (pending_.begin == kNone) {
            pending_.begin = LineStart(begin);
            pending_.indent = Column(begin);
          } else {
            pending_.text += '\n';
          }
          pending_.text += text;
          is_pending = true;
        }
        if (!AtEnd()) {
          SkipBreak();
          crossed = true;
        }
        if (is_pending) pending_.end = p_;
        continue;
      }
      if (IsBreak(c)) {
        // A blank line parts a comment from the node below it.
        if (line_start) pending_ = Comment{};
        SkipBreak();
        crossed = true;
        continue;
      }
      return crossed;
    }
  }

  void FillComments(Node& n) {
    if (n.origin >= 0) {
      const Origin& o = O(n.origin);
      n.head_comment = o.head_comment;
      n.line_comment = o.line_comment;
    }
    for (Node& c : n.children) FillComments(c);
  }

  // ---- properties and tags ------------------------------------------------

  static std::string NormaliseTag(std::string_view tag) {
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    if (tag.starts_with("!<") && tag.ends_with(">")) {
      std::string_view inner = tag.substr(2, tag.size() - 3);
      if (inner.starts_with(kPrefix)) return "!!" + std::string(inner.substr(kPrefix.size()));
      return std::string(tag);
    }
    return std::string(tag);
  }

  bool AtPropertyStart() const { return Peek() == '!' || Peek() == '&'; }

  // Reads a tag and/or an anchor; the position ends after the last one.
  Status ParseProperties(Props& pr) {
    pr.begin = p_;
    while (AtPropertyStart()) {
      if (Peek() == '!') {
        if (!pr.tag.empty()) return Fail("found more than one tag on a node");
        std::size_t begin = p_;
        if (Peek(1) == '<') {
          while (!AtBreakOrEnd() && Peek() != '>') ++p_;
          if (Peek() != '>') return Fail("did not find the expected '>' of a verbatim tag");
          ++p_;
        } else {
          // A tag's characters exclude the flow indicators: inside brackets
          // one ends it, elsewhere it would be read one way here and another
          // way once the node is written inside brackets.
          while (!BlankZ(p_) && !IsFlowIndicator(Peek())) ++p_;
          if (flow_depth_ == 0 && !BlankZ(p_)) return Fail("found a flow indicator in a tag");
        }
        pr.tag = NormaliseTag(s_.substr(begin, p_ - begin));
      } else {
        if (!pr.anchor.empty()) return Fail("found more than one anchor on a node");
        ++p_;
        std::size_t begin = p_;
        while (!BlankZ(p_) && !IsFlowIndicator(Peek())) ++p_;
        if (p_ == begin) return Fail("did not find the expected anchor name");
        pr.anchor = std::string(s_.substr(begin, p_ - begin));
        anchors_.insert(pr.anchor);
      }
      pr.present = true;
      pr.end = p_;
      std::size_t save = p_;
      SkipBlanks();
      if (!AtPropertyStart()) p_ = save;
    }
    return Ok();
  }

  // The tag a node resolves to, given its properties.
  static std::string ResolvedTag(const Props& pr, Kind kind, Style style, std::string_view value) {
    if (!pr.tag.empty() && pr.tag != "!") return pr.tag;
    if (kind == Kind::kSequence) return std::string(kSeqTag);
    if (kind == Kind::kMapping) return std::string(kMapTag);
    if (kind == Kind::kAlias) return "";
    if (pr.tag == "!" || style != Style::kPlain) return std::string(kStrTag);
    return std::string(ResolvePlainTag(value));
  }

  void ApplyProps(Node& n, const Props& pr) {
    if (!pr.present) return;
    Origin& o = O(n.origin);
    n.anchor = pr.anchor;
    n.tag = ResolvedTag(pr, n.kind, n.style, n.value);
    o.anchor = n.anchor;
    o.tag = n.tag;
    o.begin = pr.begin;
  }

  // ---- nodes --------------------------------------------------------------

  Node Finish(Node n, int origin, std::size_t end) {
    Origin& o = O(origin);
    o.end = end;
    o.kind = n.kind;
    o.style = n.style;
    o.tag = n.tag;
    o.value = n.value;
    o.anchor = n.anchor;
    n.origin = origin;
    return n;
  }

  Node EmptyScalar(std::size_t pos, const Props& pr, int parent_indent) {
    int origin = NewOrigin(Kind::kScalar, pr.present ? pr.begin : pos);
    O(origin).parent_indent = parent_indent;
    O(origin).indent = parent_indent < 0 ? 0 : parent_indent + 2;
    Node n;
    n.kind = Kind::kScalar;
    n.anchor = pr.anchor;
    n.tag = ResolvedTag(pr, Kind::kScalar, Style::kPlain, "");
    std::size_t end = pr.present ? pr.end : pos;
    return Finish(std::move(n), origin, end);
  }

  // A node in block context: a block collection, a block scalar, or an
  // inline node (which may turn out to be the first key of a block mapping).
  // `parent_indent` is the column of the enclosing block collection.
  // Nested collections recurse: a bound keeps a hostile text from
  // exhausting the stack, here and in every walk of the tree.
  static constexpr int kMaxDepth = 200;
  struct Nesting {
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    int& depth_;
  };

  Result<Node> ParseBlockNode(int parent_indent, Ctx ctx, Comment head, bool* empty = nullptr) {
    Nesting nesting(depth_);
    if (depth_ > kMaxDepth) return Fail("collections nested deeper than 200 levels");
    if (empty != nullptr) *empty = false;
    std::size_t start = p_;
    std::size_t start_line = LineOf(p_);
    bool has_indicator = ctx != Ctx::kTop || top_marker_;
    SkipSeparation();
    bool on_indicator_line = has_indicator && LineOf(p_) == start_line;
    auto compact_seq = [&] { return ctx == Ctx::kMapValue && Column(p_) == parent_indent && AtSeqIndicator(); };
    if (AtEnd() || AtAnyDocumentMarker() ||
        (!on_indicator_line && Column(p_) <= parent_indent && !compact_seq())) {
      if (empty != nullptr) *empty = true;
      Node n = EmptyScalar(start, Props{}, parent_indent);
      GiveHead(n.origin, head);
      return n;
    }
    if (head.begin == kNone) head = TakePending();

    Props props;
    bool props_own_line = false;
    if (AtPropertyStart()) {
      YD_TRY(ParseProperties(props));
      SkipBlanks();
      if (AtBreakOrEnd() || Peek() == '#') {
        props_own_line = true;
        SkipSeparation();
        if (AtEnd() || AtAnyDocumentMarker() || (Column(p_) <= parent_indent && !compact_seq())) {
          return EmptyScalar(start, props, parent_indent);
        }
        on_indicator_line = false;
        Comment more = TakePending();
        if (head.begin == kNone) head = more;
      }
    }
    bool inline_allowed =
        ctx == Ctx::kSeqItem || ctx == Ctx::kExplicitKey || ctx == Ctx::kExplicitValue || !on_indicator_line;

    if (AtSeqIndicator()) {
      if (!inline_allowed) return Fail("block sequence entries are not allowed in this context");
      return ParseBlockSequence(Column(p_), parent_indent, props, std::move(head));
    }
    if (Peek() == '?' && BlankZ(p_ + 1)) {
      if (!inline_allowed) return Fail("mapping keys are not allowed in this context");
      return ParseBlockMapping(Column(p_), parent_indent, std::nullopt, props, std::move(head));
    }
    if (Peek() == '|' || Peek() == '>') {
      YD_ASSIGN(Node n, ParseBlockScalar(parent_indent, props));
      GiveHead(n.origin, head);
      return n;
    }

    // Properties on a line of their own belong to the collection; those on
    // the next line to its first key ("&m\n  &k key: v").
    Props key_props;
    if (props_own_line && AtPropertyStart()) {
      YD_TRY(ParseProperties(key_props));
      SkipBlanks();
    }
    std::size_t node_begin = props.present && !props_own_line ? props.begin : key_props.present ? key_props.begin : p_;
    bool multiline = false;
    Node node;
    if (Peek() == ':' && BlankZ(p_ + 1) && !(props.present && !props_own_line) && !key_props.present) {
      // The first key left out (": v").
      node = EmptyScalar(p_, Props{}, parent_indent);
      Ended(node.origin, p_);
    } else {
      YD_ASSIGN(node, ParseInlineNode(parent_indent, props_own_line ? key_props : props, &multiline));
    }
    std::size_t save = p_;
    SkipBlanks();
    if (key_props.present && !(Peek() == ':' && BlankZ(p_ + 1))) {
      return FailAt(key_props.begin, "found node properties on two lines of a node that is no mapping");
    }
    if (Peek() == ':' && BlankZ(p_ + 1)) {
      if (multiline) return FailAt(node_begin, "could not find expected ':' (an implicit key must be on one line)");
      if (!inline_allowed) return Fail("mapping values are not allowed in this context");
      GiveHead(node.origin, head);
      MarkKey(node.origin);
      return ParseBlockMapping(Column(node_begin), parent_indent, std::move(node),
                               props_own_line ? props : Props{}, Comment{});
    }
    p_ = save;
    if (props_own_line) ApplyProps(node, props);
    GiveHead(node.origin, head);
    return node;
  }

  void MarkKey(int origin) { O(origin).key = true; }

  // Where an entry starting at `pos` can be cut from, with its head comment;
  // kNone when it shares its line with what precedes it.
  std::size_t EntryBegin(std::size_t pos, std::size_t head_begin) const {
    if (!FirstOnLine(pos)) return kNone;
    return head_begin != kNone ? head_begin : LineStart(pos);
  }

  // A node that fits on a line or in brackets: alias, flow collection,
  // quoted or plain scalar.
  Result<Node> ParseInlineNode(int parent_indent, const Props& props, bool* multiline) {
    std::size_t begin = props.present ? props.begin : p_;
    std::size_t first_line = LineOf(begin);
    Node n;
    char c = Peek();
    if (c == '*') {
      YD_ASSIGN(n, ParseAlias());
    } else if (c == '[' || c == '{') {
      YD_ASSIGN(n, ParseFlowCollection(parent_indent));
    } else if (c == '"') {
      YD_ASSIGN(n, ParseDoubleQuoted(parent_indent));
    } else if (c == '\'') {
      YD_ASSIGN(n, ParseSingleQuoted(parent_indent));
    } else if (PlainCanStart()) {
      n = ParsePlain(parent_indent);
    } else if (props.present) {
      n = EmptyScalar(p_, Props{}, parent_indent);
    } else {
      return Fail("found character that cannot start any token");
    }
    ApplyProps(n, props);
    if (multiline != nullptr) *multiline = LineOf(O(n.origin).end) != first_line;
    return n;
  }

  Result<Node> ParseAlias() {
    int origin = NewOrigin(Kind::kAlias, p_);
    ++p_;
    std::size_t begin = p_;
    while (!BlankZ(p_) && !IsFlowIndicator(Peek())) ++p_;
    if (p_ == begin) return Fail("did not find the expected alias name");
    Node n;
    n.kind = Kind::kAlias;
    n.value = std::string(s_.substr(begin, p_ - begin));
    if (!anchors_.contains(n.value)) return FailAt(begin - 1, "unknown anchor '" + n.value + "' referenced");
    Ended(origin, p_);
    return Finish(std::move(n), origin, p_);
  }

  bool PlainCanStart() const {
    if (AtEnd()) return false;
    char c = Peek();
    bool flow = flow_depth_ > 0;
    if (IsBlank(c) || IsBreak(c)) return false;
    if (c == '-' || c == '?' || c == ':') {
      char next = Peek(1);
      return !BlankZ(p_ + 1) && !(flow && IsFlowIndicator(next));
    }
    return std::string_view(",[]{}#&*!|>'\"%@`").find(c) == std::string_view::npos;
  }

  // After a line break inside a scalar: skips blank lines and indentation and
  // returns the number of breaks passed.
  int SkipFoldedBreaks() {
    int breaks = 0;
    while (IsBreak(Peek())) {
      SkipBreak();
      ++breaks;
      SkipBlanks();
    }
    return breaks;
  }

  static void Fold(std::string& value, int breaks) {
    if (breaks == 1) {
      value += ' ';
    } else {
      value.append(static_cast<std::size_t>(breaks - 1), '\n');
    }
  }

  Node ParsePlain(int parent_indent) {
    bool flow = flow_depth_ > 0;
    std::size_t begin = p_;
    int origin = NewOrigin(Kind::kScalar, begin);
    std::string value;
    std::size_t end = p_;
    while (true) {
      // One line of text.
      bool stop = false;
      std::string_view blanks;
      while (!AtBreakOrEnd()) {
        char c = Peek();
        if (c == ':' && (BlankZ(p_ + 1) || (flow && IsFlowIndicator(Peek(1))))) {
          stop = true;
          break;
        }
        if (flow && IsFlowIndicator(c)) {
          stop = true;
          break;
        }
        if (IsBlank(c)) {
          std::size_t ws = p_;
          SkipBlanks();
          if (AtBreakOrEnd()) break;
          if (Peek() == '#') {
            p_ = ws;
            stop = true;
            break;
          }
          blanks = s_.substr(ws, p_ - ws);  // kept only if more text follows
          continue;
        }
        value.append(blanks);
        blanks = {};
        value += c;
        ++p_;
        end = p_;
      }
      if (stop || AtEnd()) break;
      // A continuation line must be more indented than the parent and be
      // neither a comment nor a document marker.
      std::size_t save = p_;
      int breaks = SkipFoldedBreaks();
      bool more = !AtEnd() && Peek() != '#' && !AtAnyDocumentMarker() &&
                  (flow ? !IsFlowIndicator(Peek()) && !(Peek() == ':' && (BlankZ(p_ + 1) || IsFlowIndicator(Peek(1))))
                        : Column(p_) > parent_indent);
      if (!more) {
        p_ = save;
        break;
      }
      Fold(value, breaks);
    }
    p_ = end;
    O(origin).parent_indent = parent_indent;
    O(origin).indent = parent_indent < 0 ? 0 : parent_indent + 2;
    Node n;
    n.kind = Kind::kScalar;
    n.tag = std::string(ResolvePlainTag(value));
    n.value = std::move(value);
    Ended(origin, end);
    return Finish(std::move(n), origin, end);
  }

  Result<Node> ParseSingleQuoted(int parent_indent) {
    int origin = NewOrigin(Kind::kScalar, p_);
    ++p_;
    std::string value;
    std::string ws;
    while (true) {
      if (AtEnd()) return Fail("found unexpected end of stream while scanning a quoted scalar");
      if (AtAnyDocumentMarker()) return Fail("found unexpected document indicator while scanning a quoted scalar");
      char c = Peek();
      if (c == '\'') {
        if (Peek(1) == '\'') {
          value += ws;
          ws.clear();
          value += '\'';
          p_ += 2;
          continue;
        }
        ++p_;
        value += ws;
        break;
      }
      if (IsBlank(c)) {
        ws += c;
        ++p_;
      } else if (IsBreak(c)) {
        ws.clear();
        Fold(value, SkipFoldedBreaks());
      } else {
        value += ws;
        ws.clear();
        value += c;
        ++p_;
      }
    }
    return QuotedDone(origin, std::move(value), Style::kSingleQuoted, parent_indent);
  }

  Result<Node> ParseDoubleQuoted(int parent_indent) {
    int origin = NewOrigin(Kind::kScalar, p_);
    ++p_;
    std::string value;
    std::string ws;
    while (true) {
      if (AtEnd()) return Fail("found unexpected end of stream while scanning a quoted scalar");
      if (AtAnyDocumentMarker()) return Fail("found unexpected document indicator while scanning a quoted scalar");
      char c = Peek();
      if (c == '"') {
        ++p_;
        value += ws;
        break;
      }
      if (IsBlank(c)) {
        ws += c;
        ++p_;
        continue;
      }
      if (IsBreak(c)) {
        ws.clear();
        Fold(value, SkipFoldedBreaks());
        continue;
      }
      value += ws;
      ws.clear();
      if (c != '\\') {
        value += c;
        ++p_;
        continue;
      }
      char e = Peek(1);
      if (IsBreak(e)) {
        // An escaped line break joins the lines without a space.
        ++p_;
        SkipBreak();
        SkipBlanks();
        while (IsBreak(Peek())) {
          SkipBreak();
          value += '\n';
          SkipBlanks();
        }
        continue;
      }
      p_ += 2;
      int hex_digits = 0;
      switch (e) {
        case '0': value += '\0'; break;
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 't': case '\t': value += '\t'; break;
        case 'n': value += '\n'; break;
        case 'v': value += '\v'; break;
        case 'f': value += '\f'; break;
        case 'r': value += '\r'; break;
        case 'e': value += '\x1b'; break;
        case ' ': value += ' '; break;
        case '"': value += '"'; break;
        case '/': value += '/'; break;
        case '\\': value += '\\'; break;
        case 'N': encoding::AppendRune(value, 0x85); break;
        case '_': encoding::AppendRune(value, 0xA0); break;
        case 'L': encoding::AppendRune(value, 0x2028); break;
        case 'P': encoding::AppendRune(value, 0x2029); break;
        case 'x': hex_digits = 2; break;
        case 'u': hex_digits = 4; break;
        case 'U': hex_digits = 8; break;
        default: return FailAt(p_ - 2, "found unknown escape character while parsing a quoted scalar");
      }
      if (hex_digits > 0) {
        char32_t cp = 0;
        for (int i = 0; i < hex_digits; ++i) {
          const int v = strings::HexDigitValue(Peek());
          if (v < 0) return Fail("did not find expected hexdecimal number");
          cp = (cp << 4) | static_cast<unsigned>(v);
          ++p_;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          return Fail("found invalid Unicode character escape code");
        }
        encoding::AppendRune(value, cp);
      }
    }
    return QuotedDone(origin, std::move(value), Style::kDoubleQuoted, parent_indent);
  }

  Node QuotedDone(int origin, std::string value, Style style, int parent_indent) {
    O(origin).parent_indent = parent_indent;
    O(origin).indent = parent_indent < 0 ? 0 : parent_indent + 2;
    Node n;
    n.kind = Kind::kScalar;
    n.style = style;
    n.tag = std::string(kStrTag);
    n.value = std::move(value);
    Ended(origin, p_);
    return Finish(std::move(n), origin, p_);
  }

  Result<Node> ParseBlockScalar(int parent_indent, const Props& props) {
    int origin = NewOrigin(Kind::kScalar, props.present ? props.begin : p_);
    bool literal = Peek() == '|';
    ++p_;
    int increment = 0;
    int chomp = 0;
    for (int i = 0; i < 2; ++i) {
      char c = Peek();
      if ((c == '+' || c == '-') && chomp == 0) {
        chomp = c == '+' ? 1 : -1;
        ++p_;
      } else if (c >= '1' && c <= '9' && increment == 0) {
        increment = c - '0';
        ++p_;
      } else if (c == '0') {
        return Fail("found an indentation indicator equal to 0");
      }
    }
    std::size_t blanks = p_;
    SkipBlanks();
    if (Peek() == '#' && p_ > blanks) {  // "|#" is no comment
      std::size_t begin = p_;
      while (!AtBreakOrEnd()) ++p_;
      O(origin).line_comment = std::string(s_.substr(begin, p_ - begin));
      O(origin).line_begin = blanks;
      O(origin).line_end = p_;
    }
    if (!AtBreakOrEnd()) return Fail("did not find expected comment or line break");
    if (!AtEnd()) SkipBreak();

    int indent = increment == 0 ? 0 : (parent_indent >= 0 ? parent_indent + increment : increment);
    std::string value, leading_break, trailing_breaks;
    bool leading_blank = false;
    auto scan_breaks = [&]() -> Status {
      int max_indent = 0;
      while (true) {
        while ((indent == 0 || Column(p_) < indent) && Peek() == ' ') ++p_;
        max_indent = std::max(max_indent, Column(p_));
        if ((indent == 0 || Column(p_) < indent) && Peek() == '\t') {
          return Fail("found a tab character where an indentation space is expected");
        }
        if (!IsBreak(Peek())) break;
        SkipBreak();
        trailing_breaks += '\n';
      }
      if (indent == 0) indent = std::max({max_indent, parent_indent + 1, 1});
      return Ok();
    };
    std::size_t content_end = p_;
    YD_TRY(scan_breaks());
    while (Column(p_) == indent && !AtEnd()) {
      bool trailing_blank = IsBlank(Peek());
      if (!literal && leading_break == "\n" && !leading_blank && !trailing_blank) {
        if (trailing_breaks.empty()) value += ' ';
        leading_break.clear();
      } else {
        value += leading_break;
        leading_break.clear();
      }
      value += trailing_breaks;
      trailing_breaks.clear();
      leading_blank = IsBlank(Peek());
      while (!AtBreakOrEnd()) value += s_[p_++];
      if (AtEnd()) {
        content_end = p_;
        break;
      }
      SkipBreak();
      leading_break = "\n";
      content_end = p_;
      YD_TRY(scan_breaks());
    }
    if (chomp != -1) value += leading_break;
    if (chomp == 1) value += trailing_breaks;
    // Leave the terminating line for the parent; keep-chomped trailing empty
    // lines are content and belong to the span.
    std::size_t end = content_end;
    if (chomp == 1) end = std::max(content_end, AtEnd() ? s_.size() : LineStart(p_));
    p_ = end;

    Origin& o = O(origin);
    o.block_scalar = true;
    o.parent_indent = parent_indent;
    o.indent = indent;
    Node n;
    n.kind = Kind::kScalar;
    n.style = literal ? Style::kLiteral : Style::kFolded;
    n.value = std::move(value);
    n.anchor = props.anchor;
    n.tag = ResolvedTag(props, Kind::kScalar, n.style, n.value);
    last_origin_ = -1;
    return Finish(std::move(n), origin, end);
  }

  Result<Node> ParseBlockSequence(int col, int parent_indent, const Props& props, Comment head) {
    int origin = NewOrigin(Kind::kSequence, props.present ? props.begin : p_);
    O(origin).block = true;
    O(origin).indent = col;
    O(origin).parent_indent = parent_indent;
    Node seq;
    seq.kind = Kind::kSequence;
    std::size_t end = p_;
    bool first = true;
    while (true) {
      Comment h = first ? std::move(head) : TakePending();
      std::size_t dash = p_;
      std::size_t entry_begin = EntryBegin(dash, h.begin);
      ++p_;
      YD_ASSIGN(Node item, ParseBlockNode(col, Ctx::kSeqItem, std::move(h)));
      O(item.origin).entry_begin = entry_begin;
      O(origin).children.push_back(item.origin);
      end = O(item.origin).end;
      seq.children.push_back(std::move(item));
      first = false;
      SkipSeparation();
      if (AtEnd() || AtAnyDocumentMarker()) break;
      // An entry starts its own line ("[\n]-" is no second entry).
      if (!FirstOnLine(p_)) return Fail("did not find expected '-' indicator");
      int c = Column(p_);
      if (c < col) break;
      if (c == col) {
        if (AtSeqIndicator()) continue;
        break;
      }
      return Fail("did not find expected '-' indicator");
    }
    seq.anchor = props.anchor;
    seq.tag = ResolvedTag(props, Kind::kSequence, Style::kPlain, "");
    return Finish(std::move(seq), origin, end);
  }

  // A block mapping at column `col`. `first_key`, when given, was parsed by
  // the caller, and the position is on the blanks before its ":".
  Result<Node> ParseBlockMapping(int col, int parent_indent, std::optional<Node> first_key, const Props& props,
                                 Comment head) {
    std::size_t begin = props.present ? props.begin : (first_key ? O(first_key->origin).begin : p_);
    int origin = NewOrigin(Kind::kMapping, begin);
    O(origin).block = true;
    O(origin).indent = col;
    O(origin).parent_indent = parent_indent;
    Node map;
    map.kind = Kind::kMapping;
    std::size_t end = p_;
    bool first = true;
    while (true) {
      Node key, value;
      if (first && first_key) {
        key = std::move(*first_key);
        const Origin& ko = O(key.origin);
        O(key.origin).entry_begin = EntryBegin(ko.begin, ko.head_begin);
        SkipBlanks();
        ++p_;  // ':'
        YD_ASSIGN(value, ParseBlockNode(col, Ctx::kMapValue, Comment{}));
      } else {
        Comment h = first ? std::move(head) : TakePending();
        std::size_t entry_begin = EntryBegin(p_, h.begin);
        if (Peek() == '?' && BlankZ(p_ + 1)) {
          ++p_;
          YD_ASSIGN(key, ParseBlockNode(col, Ctx::kExplicitKey, std::move(h)));
          std::size_t key_end = O(key.origin).end;
          std::size_t save = p_;
          SkipSeparation();
          if (!AtEnd() && Column(p_) == col && Peek() == ':' && BlankZ(p_ + 1)) {
            ++p_;
            YD_ASSIGN(value, ParseBlockNode(col, Ctx::kExplicitValue, Comment{}));
          } else {
            p_ = save;
            value = EmptyScalar(key_end, Props{}, col);
            O(value.origin).implicit = true;
          }
        } else {
          YD_ASSIGN(key, ParseImplicitKey(col));
          GiveHead(key.origin, h);
          SkipBlanks();
          if (!(Peek() == ':' && BlankZ(p_ + 1))) return Fail("could not find expected ':'");
          ++p_;
          YD_ASSIGN(value, ParseBlockNode(col, Ctx::kMapValue, Comment{}));
        }
        MarkKey(key.origin);
        O(key.origin).entry_begin = entry_begin;
      }
      O(origin).children.push_back(key.origin);
      O(origin).children.push_back(value.origin);
      end = std::max(O(key.origin).end, O(value.origin).end);
      map.children.push_back(std::move(key));
      map.children.push_back(std::move(value));
      first = false;
      SkipSeparation();
      if (AtEnd() || AtAnyDocumentMarker()) break;
      if (!FirstOnLine(p_)) return Fail("did not find expected key");
      int c = Column(p_);
      if (c < col) break;
      if (c > col || AtSeqIndicator()) return Fail("did not find expected key");
    }
    map.anchor = props.anchor;
    map.tag = ResolvedTag(props, Kind::kMapping, Style::kPlain, "");
    return Finish(std::move(map), origin, end);
  }

  Result<Node> ParseImplicitKey(int col) {
    Props props;
    if (AtPropertyStart()) {
      YD_TRY(ParseProperties(props));
      SkipBlanks();
    }
    std::size_t begin = props.present ? props.begin : p_;
    if (Peek() == ':' && BlankZ(p_ + 1)) {
      // "key" left out: an empty key.
      Node n = EmptyScalar(p_, props, col);
      Ended(n.origin, p_);
      return n;
    }
    bool multiline = false;
    YD_ASSIGN(Node key, ParseInlineNode(col, props, &multiline));
    if (multiline) return FailAt(begin, "could not find expected ':' (an implicit key must be on one line)");
    return key;
  }

  // ---- flow collections ---------------------------------------------------

  Result<Node> ParseFlowNode() {
    SkipSeparation();
    Comment head = TakePending();
    Props props;
    if (AtPropertyStart()) {
      YD_TRY(ParseProperties(props));
      SkipSeparation();
    }
    Node n;
    if (AtEnd() || Peek() == ',' || Peek() == ']' || Peek() == '}' ||
        (Peek() == ':' && (BlankZ(p_ + 1) || IsFlowIndicator(Peek(1))))) {
      if (!props.present) return Fail("did not find expected node content");
      n = EmptyScalar(p_, props, -1);
    } else {
      YD_ASSIGN(n, ParseInlineNode(-1, props, nullptr));
    }
    GiveHead(n.origin, head);
    return n;
  }

  // Whether a ":" at the position starts a value after `key`.
  bool AtFlowValue(const Node& key) const {
    if (Peek() != ':') return false;
    bool json_like = key.style == Style::kDoubleQuoted || key.style == Style::kSingleQuoted ||
                     key.kind == Kind::kSequence || key.kind == Kind::kMapping;
    return json_like || BlankZ(p_ + 1) || IsFlowIndicator(Peek(1));
  }

  Result<Node> ParseFlowValue(char close) {
    ++p_;  // ':'
    SkipSeparation();
    if (Peek() == ',' || Peek() == close) return EmptyScalar(p_, Props{}, -1);
    return ParseFlowNode();
  }

  Result<Node> ParseFlowCollection(int parent_indent) {
    Nesting nesting(depth_);
    if (depth_ > kMaxDepth) return Fail("collections nested deeper than 200 levels");
    bool is_seq = Peek() == '[';
    char close = is_seq ? ']' : '}';
    int origin = NewOrigin(is_seq ? Kind::kSequence : Kind::kMapping, p_);
    O(origin).parent_indent = parent_indent;
    O(origin).indent = parent_indent < 0 ? 0 : parent_indent + 2;
    ++p_;
    O(origin).open = p_;
    ++flow_depth_;
    Node coll;
    coll.kind = is_seq ? Kind::kSequence : Kind::kMapping;
    coll.style = Style::kFlow;
    while (true) {
      SkipSeparation();
      if (AtEnd()) return Fail(std::string("did not find expected ',' or '") + close + "'");
      if (Peek() == close) {
        ++p_;
        break;
      }
      const std::size_t entry = p_;
      bool explicit_key = Peek() == '?' && BlankZ(p_ + 1);
      if (explicit_key) ++p_;
      YD_ASSIGN(Node first, ParseFlowNode());
      SkipSeparation();
      bool has_value = AtFlowValue(first);
      if (is_seq && (has_value || explicit_key)) {
        // A one-entry mapping inside a sequence.
        // From the "?", so that a pair written afresh does not keep it.
        int pair = NewOrigin(Kind::kMapping, explicit_key ? entry : O(first.origin).begin);
        O(pair).pair = true;
        Node value;
        if (has_value) {
          YD_ASSIGN(value, ParseFlowValue(close));
        } else {
          value = EmptyScalar(O(first.origin).end, Props{}, -1);
          O(value.origin).implicit = true;
        }
        MarkKey(first.origin);
        O(pair).children = {first.origin, value.origin};
        Node map;
        map.kind = Kind::kMapping;
        map.style = Style::kFlow;
        map.tag = std::string(kMapTag);
        std::size_t end = std::max(O(first.origin).end, O(value.origin).end);
        map.children.push_back(std::move(first));
        map.children.push_back(std::move(value));
        O(origin).children.push_back(pair);
        coll.children.push_back(Finish(std::move(map), pair, end));
      } else if (is_seq) {
        O(origin).children.push_back(first.origin);
        coll.children.push_back(std::move(first));
      } else {
        Node value;
        if (has_value) {
          YD_ASSIGN(value, ParseFlowValue(close));
        } else {
          value = EmptyScalar(O(first.origin).end, Props{}, -1);
          O(value.origin).implicit = true;
        }
        MarkKey(first.origin);
        O(origin).children.push_back(first.origin);
        O(origin).children.push_back(value.origin);
        coll.children.push_back(std::move(first));
        coll.children.push_back(std::move(value));
      }
      SkipSeparation();
      if (Peek() == ',') {
        ++p_;
        continue;
      }
      if (Peek() != close) return Fail(std::string("did not find expected ',' or '") + close + "'");
    }
    --flow_depth_;
    coll.tag = std::string(is_seq ? kSeqTag : kMapTag);
    Ended(origin, p_);
    return Finish(std::move(coll), origin, p_);
  }

  std::string_view s_;
  Source& out_;
  std::vector<std::size_t> line_starts_;
  std::size_t p_ = 0;
  int flow_depth_ = 0;
  int depth_ = 0;  // collections and block nodes being parsed
  bool top_marker_ = false;
  Comment pending_;
  std::set<std::string> anchors_;
  int last_origin_ = -1;
  std::size_t last_line_ = kNone;
};

}  // namespace

Result<Node> ParseInto(std::string_view text, Source& out) {
  out.newline.clear();
  Parser parser(text, out);
  return parser.ParseDocument();
}

}  // namespace internal
}  // namespace zv::platform::yamldoc
