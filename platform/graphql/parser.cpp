#include "platform/graphql/parser.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/strings/strings.h"

namespace zv::platform::graphql {
namespace {

enum class Tok : unsigned char {
  kEof, kBang, kDollar, kAmp, kLParen, kRParen, kSpread, kColon, kEquals, kAt,
  kLBracket, kRBracket, kLBrace, kPipe, kRBrace, kName, kInt, kFloat, kString, kBlockString,
};

const char* TokName(Tok t) {
  switch (t) {
    case Tok::kEof: return "<EOF>";
    case Tok::kBang: return "\"!\"";
    case Tok::kDollar: return "\"$\"";
    case Tok::kAmp: return "\"&\"";
    case Tok::kLParen: return "\"(\"";
    case Tok::kRParen: return "\")\"";
    case Tok::kSpread: return "\"...\"";
    case Tok::kColon: return "\":\"";
    case Tok::kEquals: return "\"=\"";
    case Tok::kAt: return "\"@\"";
    case Tok::kLBracket: return "\"[\"";
    case Tok::kRBracket: return "\"]\"";
    case Tok::kLBrace: return "\"{\"";
    case Tok::kPipe: return "\"|\"";
    case Tok::kRBrace: return "\"}\"";
    case Tok::kName: return "Name";
    case Tok::kInt: return "Int";
    case Tok::kFloat: return "Float";
    case Tok::kString: return "String";
    case Tok::kBlockString: return "BlockString";
  }
  return "?";
}

struct Token {
  Tok kind = Tok::kEof;
  std::string value;
  Location loc;
};

struct SyntaxFailure {
  GraphError error;
};

bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsBlank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// The value of a block string: common indentation and blank first and last
// lines removed, lines joined by "\n".
std::string BlockStringValue(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(raw.substr(start));
  std::size_t common = std::string_view::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t indent = 0;
    while (indent < lines[i].size() && (lines[i][indent] == ' ' || lines[i][indent] == '\t')) ++indent;
    if (indent < lines[i].size() && indent < common) common = indent;
  }
  if (common != std::string_view::npos) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      lines[i] = lines[i].size() >= common ? lines[i].substr(common) : std::string_view{};
  }
  std::size_t first = 0, last = lines.size();
  while (first < last && IsBlank(lines[first])) ++first;
  while (last > first && IsBlank(lines[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view src, const ParserLimits& limits) : src_(src), limits_(limits) {}

  Token Next() {
    SkipIgnored();
    if (++tokens_ > limits_.max_tokens) Fail(Here(), "Document contains more tokens than the limit allows.");
    Token t;
    t.loc = Here();
    if (pos_ >= src_.size()) return t;
    char c = src_[pos_];
    auto punct = [&](Tok k) {
      ++pos_;
      ++col_;
      t.kind = k;
      return t;
    };
    switch (c) {
      case '!': return punct(Tok::kBang);
      case '$': return punct(Tok::kDollar);
      case '&': return punct(Tok::kAmp);
      case '(': return punct(Tok::kLParen);
      case ')': return punct(Tok::kRParen);
      case ':': return punct(Tok::kColon);
      case '=': return punct(Tok::kEquals);
      case '@': return punct(Tok::kAt);
      case '[': return punct(Tok::kLBracket);
      case ']': return punct(Tok::kRBracket);
      case '{': return punct(Tok::kLBrace);
      case '|': return punct(Tok::kPipe);
      case '}': return punct(Tok::kRBrace);
      case '.':
        if (src_.substr(pos_, 3) == "...") {
          pos_ += 3;
          col_ += 3;
          t.kind = Tok::kSpread;
          return t;
        }
        Fail(t.loc, "Unexpected character: \".\".");
      case '"':
        if (src_.substr(pos_, 3) == "\"\"\"") return BlockString(t);
        return String(t);
      default: break;
    }
    if (IsNameStart(c)) {
      std::size_t b = pos_;
      while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
      col_ += static_cast<std::uint32_t>(pos_ - b);
      t.kind = Tok::kName;
      t.value.assign(src_.substr(b, pos_ - b));
      return t;
    }
    if (c == '-' || IsDigit(c)) return Number(t);
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      Fail(t.loc, fmt::format("Invalid character: U+{:04X}.", static_cast<unsigned>(static_cast<unsigned char>(c))));
    Fail(t.loc, "Unexpected character.");
  }

  [[noreturn]] static void Fail(Location loc, std::string msg) {
    GraphError e;
    e.message = "Syntax Error: " + std::move(msg);
    e.locations.push_back(loc);
    throw SyntaxFailure{std::move(e)};
  }

 private:
  Location Here() const { return {line_, col_}; }

  void NewLine() {
    ++line_;
    col_ = 1;
  }

  void SkipIgnored() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == ',') {
        ++pos_;
        ++col_;
      } else if (c == '\n') {
        ++pos_;
        NewLine();
      } else if (c == '\r') {
        ++pos_;
        if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
        NewLine();
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
      } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else {
        break;
      }
    }
  }

  void Advance(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Columns count characters, not continuation bytes.
      if ((static_cast<unsigned char>(src_[pos_]) & 0xC0) != 0x80) ++col_;
      ++pos_;
    }
  }

  Token Number(Token t) {
    std::size_t b = pos_;
    // Numbers are ASCII: the column of the current byte follows from b.
    auto At = [&](std::size_t) { return Location{line_, col_ + static_cast<std::uint32_t>(pos_ - b)}; };
    bool is_float = false;
    if (src_[pos_] == '-') ++pos_;
    if (pos_ >= src_.size() || !IsDigit(src_[pos_])) Fail(At(b), "Invalid number, expected digit.");
    if (src_[pos_] == '0') {
      ++pos_;
      if (pos_ < src_.size() && IsDigit(src_[pos_])) Fail(At(b), "Invalid number, unexpected digit after 0.");
    } else {
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && src_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= src_.size() || !IsDigit(src_[pos_])) Fail(At(b), "Invalid number, expected digit.");
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ >= src_.size() || !IsDigit(src_[pos_])) Fail(At(b), "Invalid number, expected digit.");
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == '.' || IsNameStart(src_[pos_])))
      Fail(At(b), "Invalid number, expected digit.");
    col_ += static_cast<std::uint32_t>(pos_ - b);
    t.kind = is_float ? Tok::kFloat : Tok::kInt;
    t.value.assign(src_.substr(b, pos_ - b));
    return t;
  }

  std::uint32_t ReadHex4() {
    if (pos_ + 4 > src_.size()) Fail(Here(), "Invalid Unicode escape sequence.");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = strings::HexDigitValue(src_[pos_ + i]);
      if (h < 0) Fail(Here(), "Invalid Unicode escape sequence.");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    col_ += 4;
    return v;
  }

  Token String(Token t) {
    Advance(1);
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) Fail(Here(), "Unterminated string.");
      char c = src_[pos_];
      if (c == '\n' || c == '\r') Fail(Here(), "Unterminated string.");
      if (c == '"') {
        Advance(1);
        break;
      }
      if (c == '\\') {
        Advance(1);
        if (pos_ >= src_.size()) Fail(Here(), "Unterminated string.");
        char e = src_[pos_];
        Advance(1);
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp;
            if (pos_ < src_.size() && src_[pos_] == '{') {
              Advance(1);
              cp = 0;
              int digits = 0;
              while (pos_ < src_.size() && src_[pos_] != '}') {
                int h = strings::HexDigitValue(src_[pos_]);
                if (h < 0 || ++digits > 6) Fail(Here(), "Invalid Unicode escape sequence.");
                cp = cp * 16 + static_cast<std::uint32_t>(h);
                Advance(1);
              }
              if (pos_ >= src_.size() || digits == 0) Fail(Here(), "Invalid Unicode escape sequence.");
              Advance(1);
            } else {
              cp = ReadHex4();
              if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (src_.substr(pos_, 2) != "\\u") Fail(Here(), "Invalid Unicode escape sequence.");
                pos_ += 2;
                col_ += 2;
                std::uint32_t lo = ReadHex4();
                if (lo < 0xDC00 || lo > 0xDFFF) Fail(Here(), "Invalid Unicode escape sequence.");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                Fail(Here(), "Invalid Unicode escape sequence.");
              }
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail(Here(), "Invalid Unicode escape sequence.");
            AppendUtf8(out, cp);
            break;
          }
          default: Fail(Here(), "Invalid character escape sequence.");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') Fail(Here(), "Invalid character within String.");
      out += c;
      Advance(1);
    }
    t.kind = Tok::kString;
    t.value = std::move(out);
    return t;
  }

  Token BlockString(Token t) {
    pos_ += 3;
    col_ += 3;
    std::string raw;
    while (true) {
      if (pos_ >= src_.size()) Fail(Here(), "Unterminated string.");
      if (src_.substr(pos_, 3) == "\"\"\"") {
        pos_ += 3;
        col_ += 3;
        break;
      }
      if (src_.substr(pos_, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        pos_ += 4;
        col_ += 4;
        continue;
      }
      char c = src_[pos_];
      if (c == '\n') {
        raw += c;
        ++pos_;
        NewLine();
      } else if (c == '\r') {
        raw += '\n';
        ++pos_;
        if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
        NewLine();
      } else {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') Fail(Here(), "Invalid character within String.");
        raw += c;
        Advance(1);
      }
    }
    t.kind = Tok::kBlockString;
    t.value = BlockStringValue(raw);
    return t;
  }

  std::string_view src_;
  const ParserLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t tokens_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 1;
};

class Parser {
 public:
  Parser(std::string_view src, const ParserLimits& limits) : lex_(src, limits), limits_(limits) {
    tok_ = lex_.Next();
  }

  Document ParseDocument() {
    Document doc;
    if (tok_.kind == Tok::kEof) Unexpected();
    while (tok_.kind != Tok::kEof) {
      if (tok_.kind == Tok::kLBrace) {
        doc.order.emplace_back(0, doc.operations.size());
        doc.operations.push_back(ParseOperation());
        continue;
      }
      bool described = tok_.kind == Tok::kString || tok_.kind == Tok::kBlockString;
      if (tok_.kind != Tok::kName && !described) Unexpected();
      const std::string& kw = tok_.value;
      if (!described && (kw == "query" || kw == "mutation" || kw == "subscription")) {
        doc.order.emplace_back(0, doc.operations.size());
        doc.operations.push_back(ParseOperation());
      } else if (!described && kw == "fragment") {
        doc.order.emplace_back(1, doc.fragments.size());
        doc.fragments.push_back(ParseFragment());
      } else {
        doc.order.emplace_back(2, doc.types.size());
        doc.types.push_back(ParseTypeDefinition());
      }
    }
    return doc;
  }

 private:
  struct DepthGuard {
    explicit DepthGuard(Parser* p) : p_(p) {
      if (++p_->depth_ > p_->limits_.max_depth)
        Lexer::Fail(p_->tok_.loc, "Document is nested deeper than the limit allows.");
    }
    ~DepthGuard() { --p_->depth_; }
    Parser* p_;
  };

  [[noreturn]] void Unexpected() {
    if (tok_.kind == Tok::kName) Lexer::Fail(tok_.loc, fmt::format("Unexpected Name \"{}\".", tok_.value));
    Lexer::Fail(tok_.loc, fmt::format("Unexpected {}.", TokName(tok_.kind)));
  }

  void Advance() { tok_ = lex_.Next(); }

  bool Peek(Tok k) const { return tok_.kind == k; }
  bool PeekKeyword(std::string_view kw) const { return tok_.kind == Tok::kName && tok_.value == kw; }

  bool Skip(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }

  Location Expect(Tok k) {
    if (tok_.kind != k) Lexer::Fail(tok_.loc, fmt::format("Expected {}, found {}.", TokName(k), Found()));
    Location l = tok_.loc;
    Advance();
    return l;
  }

  void ExpectKeyword(std::string_view kw) {
    if (!PeekKeyword(kw)) Lexer::Fail(tok_.loc, fmt::format("Expected \"{}\", found {}.", kw, Found()));
    Advance();
  }

  std::string Found() const {
    if (tok_.kind == Tok::kName) return fmt::format("Name \"{}\"", tok_.value);
    return TokName(tok_.kind);
  }

  std::string Name() {
    if (tok_.kind != Tok::kName) Lexer::Fail(tok_.loc, fmt::format("Expected Name, found {}.", Found()));
    std::string n = std::move(tok_.value);
    Advance();
    return n;
  }

  OperationDefinition ParseOperation() {
    OperationDefinition op;
    op.location = tok_.loc;
    if (Peek(Tok::kLBrace)) {
      op.operation = "query";
      op.selection_set = ParseSelectionSet();
      return op;
    }
    op.operation = Name();
    if (Peek(Tok::kName)) op.name = Name();
    if (Peek(Tok::kLParen)) {
      Advance();
      do {
        VariableDefinition v;
        v.location = Expect(Tok::kDollar);
        v.name = Name();
        Expect(Tok::kColon);
        v.type = ParseType();
        if (Skip(Tok::kEquals)) v.default_value = ParseValue(true);
        v.directives = ParseDirectives(true);
        op.variables.push_back(std::move(v));
      } while (!Skip(Tok::kRParen));
    }
    op.directives = ParseDirectives(false);
    op.selection_set = ParseSelectionSet();
    return op;
  }

  FragmentDefinition ParseFragment() {
    FragmentDefinition f;
    f.location = tok_.loc;
    ExpectKeyword("fragment");
    if (PeekKeyword("on")) Unexpected();
    f.name = Name();
    ExpectKeyword("on");
    f.type_condition = Name();
    f.directives = ParseDirectives(false);
    f.selection_set = ParseSelectionSet();
    return f;
  }

  SelectionSet ParseSelectionSet() {
    DepthGuard guard(this);
    SelectionSet set;
    set.location = Expect(Tok::kLBrace);
    do {
      set.items.push_back(ParseSelection());
    } while (!Skip(Tok::kRBrace));
    return set;
  }

  Selection ParseSelection() {
    Selection s;
    s.location = tok_.loc;
    if (Skip(Tok::kSpread)) {
      if (Peek(Tok::kName) && tok_.value != "on") {
        s.kind = Selection::Kind::kFragmentSpread;
        s.name = Name();
        s.directives = ParseDirectives(false);
        return s;
      }
      s.kind = Selection::Kind::kInlineFragment;
      if (PeekKeyword("on")) {
        Advance();
        s.type_condition = Name();
      }
      s.directives = ParseDirectives(false);
      s.selection_set = ParseSelectionSet();
      s.has_selection_set = true;
      return s;
    }
    s.kind = Selection::Kind::kField;
    std::string first = Name();
    if (Skip(Tok::kColon)) {
      s.alias = std::move(first);
      s.name = Name();
    } else {
      s.name = std::move(first);
    }
    s.arguments = ParseArguments(false);
    s.directives = ParseDirectives(false);
    if (Peek(Tok::kLBrace)) {
      s.selection_set = ParseSelectionSet();
      s.has_selection_set = true;
    }
    return s;
  }

  std::vector<Argument> ParseArguments(bool is_const) {
    std::vector<Argument> args;
    if (!Skip(Tok::kLParen)) return args;
    do {
      Argument a;
      a.location = tok_.loc;
      a.name = Name();
      Expect(Tok::kColon);
      a.value = ParseValue(is_const);
      args.push_back(std::move(a));
    } while (!Skip(Tok::kRParen));
    return args;
  }

  std::vector<Directive> ParseDirectives(bool is_const) {
    std::vector<Directive> out;
    while (Peek(Tok::kAt)) {
      Directive d;
      d.location = tok_.loc;
      Advance();
      d.name = Name();
      d.arguments = ParseArguments(is_const);
      out.push_back(std::move(d));
    }
    return out;
  }

  TypeRef ParseType() {
    DepthGuard guard(this);
    TypeRef t;
    t.location = tok_.loc;
    if (Skip(Tok::kLBracket)) {
      t.kind = TypeRef::Kind::kList;
      t.of = std::make_shared<TypeRef>(ParseType());
      Expect(Tok::kRBracket);
    } else {
      t.name = Name();
    }
    if (Peek(Tok::kBang)) {
      Advance();
      TypeRef nn;
      nn.kind = TypeRef::Kind::kNonNull;
      nn.location = t.location;
      nn.of = std::make_shared<TypeRef>(std::move(t));
      return nn;
    }
    return t;
  }

  AstValue ParseValue(bool is_const) {
    DepthGuard guard(this);
    AstValue v;
    v.location = tok_.loc;
    switch (tok_.kind) {
      case Tok::kLBracket:
        Advance();
        v.kind = AstValueKind::kList;
        while (!Skip(Tok::kRBracket)) v.items.push_back(ParseValue(is_const));
        return v;
      case Tok::kLBrace:
        Advance();
        v.kind = AstValueKind::kObject;
        while (!Skip(Tok::kRBrace)) {
          v.field_locations.push_back(tok_.loc);
          std::string name = Name();
          Expect(Tok::kColon);
          v.fields.push_back(AstObjectField{std::move(name), ParseValue(is_const)});
        }
        return v;
      case Tok::kInt:
        v.kind = AstValueKind::kInt;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case Tok::kFloat:
        v.kind = AstValueKind::kFloat;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case Tok::kString:
      case Tok::kBlockString:
        v.kind = AstValueKind::kString;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case Tok::kName:
        if (tok_.value == "true" || tok_.value == "false") {
          v.kind = AstValueKind::kBoolean;
          v.boolean = tok_.value == "true";
        } else if (tok_.value == "null") {
          v.kind = AstValueKind::kNull;
        } else {
          v.kind = AstValueKind::kEnum;
          v.text = std::move(tok_.value);
        }
        Advance();
        return v;
      case Tok::kDollar:
        if (is_const) {
          Advance();
          if (Peek(Tok::kName)) Lexer::Fail(v.location, fmt::format("Unexpected variable \"${}\" in constant value.", tok_.value));
          Unexpected();
        }
        Advance();
        v.kind = AstValueKind::kVariable;
        v.text = Name();
        return v;
      default: Unexpected();
    }
  }

  std::pair<std::string, bool> Description() {
    if (Peek(Tok::kString) || Peek(Tok::kBlockString)) {
      std::string d = std::move(tok_.value);
      Advance();
      return {std::move(d), true};
    }
    return {{}, false};
  }

  InputValueDefinition ParseInputValue() {
    InputValueDefinition iv;
    std::tie(iv.description, iv.has_description) = Description();
    iv.location = tok_.loc;
    iv.name = Name();
    Expect(Tok::kColon);
    iv.type = ParseType();
    if (Skip(Tok::kEquals)) iv.default_value = ParseValue(true);
    iv.directives = ParseDirectives(true);
    return iv;
  }

  std::vector<InputValueDefinition> ParseArgumentDefs() {
    std::vector<InputValueDefinition> out;
    if (!Skip(Tok::kLParen)) return out;
    do {
      out.push_back(ParseInputValue());
    } while (!Skip(Tok::kRParen));
    return out;
  }

  TypeDefinition ParseTypeDefinition() {
    TypeDefinition t;
    std::tie(t.description, t.has_description) = Description();
    t.location = tok_.loc;
    if (tok_.kind != Tok::kName) Unexpected();
    t.keyword = tok_.value;
    if (t.keyword == "extend") Lexer::Fail(tok_.loc, "Type extensions are not supported.");
    Advance();
    if (t.keyword == "schema") {
      t.directives = ParseDirectives(true);
      Expect(Tok::kLBrace);
      do {
        std::string op = Name();
        Expect(Tok::kColon);
        t.root_types.emplace_back(std::move(op), Name());
      } while (!Skip(Tok::kRBrace));
      return t;
    }
    if (t.keyword == "directive") {
      Expect(Tok::kAt);
      t.name = Name();
      t.input_fields = ParseArgumentDefs();
      if (PeekKeyword("repeatable")) {
        t.repeatable = true;
        Advance();
      }
      ExpectKeyword("on");
      Skip(Tok::kPipe);
      do {
        t.directive_locations.push_back(Name());
      } while (Skip(Tok::kPipe));
      return t;
    }
    t.name = Name();
    if (t.keyword == "scalar") {
      t.directives = ParseDirectives(true);
    } else if (t.keyword == "type" || t.keyword == "interface") {
      if (PeekKeyword("implements")) {
        Advance();
        Skip(Tok::kAmp);
        do {
          t.interfaces.push_back(Name());
        } while (Skip(Tok::kAmp));
      }
      t.directives = ParseDirectives(true);
      if (Skip(Tok::kLBrace)) {
        do {
          FieldDefinition f;
          std::tie(f.description, f.has_description) = Description();
          f.location = tok_.loc;
          f.name = Name();
          f.arguments = ParseArgumentDefs();
          Expect(Tok::kColon);
          f.type = ParseType();
          f.directives = ParseDirectives(true);
          t.fields.push_back(std::move(f));
        } while (!Skip(Tok::kRBrace));
      }
    } else if (t.keyword == "input") {
      t.directives = ParseDirectives(true);
      if (Skip(Tok::kLBrace)) {
        do {
          t.input_fields.push_back(ParseInputValue());
        } while (!Skip(Tok::kRBrace));
      }
    } else if (t.keyword == "enum") {
      t.directives = ParseDirectives(true);
      if (Skip(Tok::kLBrace)) {
        do {
          TypeDefinition::EnumValue ev;
          std::tie(ev.description, ev.has_description) = Description();
          ev.name = Name();
          ev.directives = ParseDirectives(true);
          t.enum_values.push_back(std::move(ev));
        } while (!Skip(Tok::kRBrace));
      }
    } else if (t.keyword == "union") {
      t.directives = ParseDirectives(true);
      if (Skip(Tok::kEquals)) {
        Skip(Tok::kPipe);
        do {
          t.union_members.push_back(Name());
        } while (Skip(Tok::kPipe));
      }
    } else {
      Lexer::Fail(t.location, fmt::format("Unexpected Name \"{}\".", t.keyword));
    }
    return t;
  }

  Lexer lex_;
  const ParserLimits& limits_;
  Token tok_;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<Document, GraphError> Parse(std::string_view text, const ParserLimits& limits) {
  if (text.size() > limits.max_bytes) {
    GraphError e;
    e.message = "Syntax Error: Document is larger than the limit allows.";
    e.locations.push_back({1, 1});
    return std::unexpected(std::move(e));
  }
  try {
    Parser p(text, limits);
    return p.ParseDocument();
  } catch (SyntaxFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace zv::platform::graphql
