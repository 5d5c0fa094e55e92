#include "platform/texttemplate/template.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace zv::platform::texttemplate {

bool Value::Truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) return v != 0;
        else if constexpr (std::is_same_v<T, std::string>) return !v.empty();
        else if constexpr (std::is_same_v<T, std::shared_ptr<const List>>) return v && !v->empty();
        else return v != nullptr;
      },
      v_);
}

std::string Value::Print() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<no value>";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, std::shared_ptr<const List>>) {
          std::string out = "[";
          for (std::size_t i = 0; v && i < v->size(); ++i) out += (i ? " " : "") + (*v)[i].Print();
          return out + "]";
        } else {
          return v ? v->Print() : "<nil>";
        }
      },
      v_);
}

namespace {

struct Operand {
  enum Kind { kField, kVar, kLiteral, kIdent } kind = kLiteral;
  std::vector<std::string> chain;  // field names after "." or "$"
  Value literal;
  std::string ident;
};

using Command = std::vector<Operand>;

}  // namespace

struct Template::Node {
  enum Kind { kText, kAction, kIf, kRange } kind = kText;
  std::string text;
  Command cmd;
  std::vector<std::shared_ptr<Node>> body, otherwise;
};

namespace {

using Nodes = std::vector<std::shared_ptr<Template::Node>>;

struct Item {
  bool action = false;
  std::string text;  // text, or the action's content without delimiters and trim markers
  int line = 1;
};

zv::Error ParseError(std::string_view name, int line, std::string_view why) {
  return zv::Error(fmt::format("template: {}:{}: {}", name, line, why), zv::ErrorKind::kInvalidArgument);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

zv::Result<std::vector<Item>> Lex(std::string_view name, std::string_view in) {
  std::vector<Item> items;
  int line = 1;
  bool trim_next = false;
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t open = in.find("{{", pos);
    std::string text(in.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    if (trim_next) {
      std::size_t i = 0;
      while (i < text.size() && IsSpace(text[i])) ++i;
      text.erase(0, i);
    }
    const bool trim_prev = open != std::string_view::npos && open + 3 < in.size() && in[open + 2] == '-' &&
                           IsSpace(in[open + 3]);
    if (trim_prev) {
      while (!text.empty() && IsSpace(text.back())) text.pop_back();
    }
    if (!text.empty()) items.push_back({false, text, line});
    if (open == std::string_view::npos) break;
    for (std::size_t i = pos; i < open; ++i) line += in[i] == '\n';
    // The action runs to the first "}}" outside a quoted text.
    std::size_t i = open + 2 + (trim_prev ? 2 : 0);
    std::size_t close = std::string_view::npos;
    char quote = 0;
    for (; i + 1 < in.size(); ++i) {
      const char c = in[i];
      if (quote) {
        if (c == '\\' && quote == '"') ++i;
        else if (c == quote) quote = 0;
      } else if (c == '"' || c == '`') {
        quote = c;
      } else if (c == '}' && in[i + 1] == '}') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return zv::Fail(ParseError(name, line, "unclosed action"));
    std::size_t end = close;
    trim_next = end >= 2 && in[end - 1] == '-' && IsSpace(in[end - 2]);
    if (trim_next) end -= 2;
    const std::size_t start = open + 2 + (trim_prev ? 2 : 0);
    std::string content(in.substr(start, end > start ? end - start : 0));
    items.push_back({true, content, line});
    for (std::size_t j = open; j < close; ++j) line += in[j] == '\n';
    pos = close + 2;
  }
  return items;
}

zv::Result<Command> ParseCommand(std::string_view name, int line, std::string_view s, const FuncMap& funcs) {
  Command cmd;
  std::size_t i = 0;
  auto fail = [&](std::string_view why) { return zv::Fail(ParseError(name, line, why)); };
  while (i < s.size()) {
    if (IsSpace(s[i])) {
      ++i;
      continue;
    }
    Operand op;
    const char c = s[i];
    if (c == '.' || c == '$') {
      op.kind = c == '.' ? Operand::kField : Operand::kVar;
      std::size_t j = i + 1;
      if (c == '$' && j < s.size() && s[j] != '.' && !IsSpace(s[j])) return fail("only the variable $ is supported");
      while (j < s.size() && !IsSpace(s[j])) {
        if (s[j] == '.') ++j;
        std::size_t k = j;
        while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '_')) ++k;
        if (k == j) {
          if (j == i + 1 && c == '.' && (j >= s.size() || IsSpace(s[j]))) break;  // "." alone
          if (j < s.size() && !IsSpace(s[j])) return fail(fmt::format("bad character {:?} in field", s[j]));
          break;
        }
        op.chain.emplace_back(s.substr(j, k - j));
        j = k;
      }
      i = j;
    } else if (c == '"') {
      std::string out;
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          const char e = s[++j];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          out += s[j];
        }
      }
      if (j >= s.size()) return fail("unterminated quoted string");
      op.literal = Value(out);
      i = j + 1;
    } else if (c == '`') {
      std::size_t j = s.find('`', i + 1);
      if (j == std::string_view::npos) return fail("unterminated raw quoted string");
      op.literal = Value(std::string(s.substr(i + 1, j - i - 1)));
      i = j + 1;
    } else {
      std::size_t j = i;
      while (j < s.size() && !IsSpace(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      i = j;
      if (word == "true" || word == "false") {
        op.literal = Value(word == "true");
      } else if (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '+') {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(word.data() + (word[0] == '+'), word.data() + word.size(), n);
        if (ec == std::errc() && p == word.data() + word.size()) {
          op.literal = Value(n);
        } else {
          double d = 0;
          auto [pd, ecd] = std::from_chars(word.data() + (word[0] == '+'), word.data() + word.size(), d);
          if (ecd != std::errc() || pd != word.data() + word.size()) return fail(fmt::format("bad number syntax: {}", word));
          op.literal = Value(d);
        }
      } else if (std::isalpha(static_cast<unsigned char>(word[0]))) {
        if (!funcs.contains(word)) return fail(fmt::format("function \"{}\" not defined", word));
        op.kind = Operand::kIdent;
        op.ident = std::string(word);
      } else {
        return fail(fmt::format("unexpected \"{}\" in command", word));
      }
    }
    cmd.push_back(std::move(op));
  }
  if (cmd.empty()) return fail("missing value for command");
  return cmd;
}

// Splits "keyword rest" of an action.
std::pair<std::string_view, std::string_view> Keyword(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  std::size_t sp = 0;
  while (sp < s.size() && !IsSpace(s[sp])) ++sp;
  return {s.substr(0, sp), s.substr(sp)};
}

// Bounds on what a template text can make us do: nested blocks ("if",
// "range", each "else if") recurse while parsing and rendering; rendering
// steps and output bound nested ranges that multiply.
constexpr int kMaxNesting = 100;
constexpr std::size_t kMaxSteps = std::size_t{1} << 20;
constexpr std::size_t kMaxOutput = std::size_t{16} << 20;

struct Parser {
  std::string_view name;
  const std::vector<Item>& items;
  const FuncMap& funcs;
  std::size_t pos = 0;
  int depth = 0;

  // Parses nodes until "end" or "else"; `stop` receives that keyword (empty
  // at the end of input) and `rest` what followed it.
  zv::Result<Nodes> List(std::string& stop, std::string& rest, int& stop_line) {
    Nodes out;
    stop.clear();
    while (pos < items.size()) {
      const Item& it = items[pos++];
      if (!it.action) {
        auto n = std::make_shared<Template::Node>();
        n->text = it.text;
        out.push_back(n);
        continue;
      }
      std::string_view content = it.text;
      std::size_t lead = 0;
      while (lead < content.size() && IsSpace(content[lead])) ++lead;
      if (content.substr(lead).starts_with("/*")) {
        if (content.find("*/") == std::string_view::npos) return zv::Fail(ParseError(name, it.line, "unclosed comment"));
        continue;
      }
      auto [kw, args] = Keyword(content);
      if (kw == "end" || kw == "else") {
        stop = std::string(kw);
        rest = std::string(args);
        stop_line = it.line;
        return out;
      }
      if (kw == "if" || kw == "range") {
        auto node = std::make_shared<Template::Node>();
        node->kind = kw == "if" ? Template::Node::kIf : Template::Node::kRange;
        auto cmd = ParseCommand(name, it.line, args, funcs);
        if (!cmd) return zv::Fail(cmd.error());
        node->cmd = std::move(*cmd);
        if (auto st = Branches(*node, it.line); !st) return zv::Fail(st.error());
        out.push_back(node);
        continue;
      }
      auto cmd = ParseCommand(name, it.line, content, funcs);
      if (!cmd) return zv::Fail(cmd.error());
      auto node = std::make_shared<Template::Node>();
      node->kind = Template::Node::kAction;
      node->cmd = std::move(*cmd);
      out.push_back(node);
    }
    return out;
  }

  zv::Status Branches(Template::Node& node, int line) {
    if (depth >= kMaxNesting) return zv::Fail(ParseError(name, line, fmt::format("blocks nested deeper than {}", kMaxNesting)));
    ++depth;
    auto st = BranchesIn(node, line);
    --depth;
    return st;
  }

  zv::Status BranchesIn(Template::Node& node, int line) {
    std::string stop, rest;
    int stop_line = line;
    auto body = List(stop, rest, stop_line);
    if (!body) return zv::Fail(body.error());
    node.body = std::move(*body);
    if (stop.empty()) return zv::Fail(ParseError(name, line, "unexpected EOF"));
    if (stop == "end") return zv::Ok();
    auto [kw, args] = Keyword(rest);
    if (kw == "if" && node.kind == Template::Node::kIf) {
      // "else if" is an if nested in the else branch sharing this "end".
      auto nested = std::make_shared<Template::Node>();
      nested->kind = Template::Node::kIf;
      auto cmd = ParseCommand(name, stop_line, args, funcs);
      if (!cmd) return zv::Fail(cmd.error());
      nested->cmd = std::move(*cmd);
      if (auto st = Branches(*nested, stop_line); !st) return st;
      node.otherwise.push_back(nested);
      return zv::Ok();
    }
    if (!kw.empty()) return zv::Fail(ParseError(name, stop_line, "unexpected text after else"));
    auto other = List(stop, rest, stop_line);
    if (!other) return zv::Fail(other.error());
    node.otherwise = std::move(*other);
    if (stop != "end") return zv::Fail(ParseError(name, stop_line, stop.empty() ? "unexpected EOF" : "unexpected else"));
    return zv::Ok();
  }
};

struct Exec {
  std::string_view name;
  const FuncMap& funcs;
  const Value& root;
  std::size_t steps = 0;

  zv::Result<Value> Walk(Value v, const std::vector<std::string>& chain, std::span<const Value> last_args) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const auto* obj = std::get_if<std::shared_ptr<const Object>>(&v.get());
      if (!obj || !*obj) {
        return zv::Fail(zv::Error(fmt::format("template: {}: can't evaluate field {} in a value that is not a record",
                                              name, chain[i])));
      }
      auto next = (*obj)->Get(chain[i], i + 1 == chain.size() ? last_args : std::span<const Value>{});
      if (!next) {
        return zv::Fail(zv::Error(fmt::format("template: {}: {}: {}", name, chain[i], next.error().Text())));
      }
      v = std::move(*next);
    }
    return v;
  }

  zv::Result<Value> Eval(const Operand& op, const Value& dot, std::span<const Value> args) {
    switch (op.kind) {
      case Operand::kLiteral:
        if (!args.empty()) return zv::Fail(zv::Error(fmt::format("template: {}: can't give argument to non-function", name)));
        return op.literal;
      case Operand::kField:
        if (!args.empty() && op.chain.empty()) {
          return zv::Fail(zv::Error(fmt::format("template: {}: can't give argument to non-function", name)));
        }
        return Walk(dot, op.chain, args);
      case Operand::kVar:
        return Walk(root, op.chain, args);
      case Operand::kIdent:
        return funcs.find(op.ident)->second(args);
    }
    return Value();
  }

  zv::Result<Value> Run(const Command& cmd, const Value& dot) {
    std::vector<Value> args;
    for (std::size_t i = 1; i < cmd.size(); ++i) {
      auto a = Eval(cmd[i], dot, {});
      if (!a) return a;
      args.push_back(std::move(*a));
    }
    return Eval(cmd[0], dot, args);
  }

  zv::Status Render(const Nodes& nodes, const Value& dot, std::string& out) {
    for (const auto& n : nodes) {
      if (++steps > kMaxSteps) {
        return zv::Fail(zv::Error(fmt::format("template: {}: more than {} steps", name, kMaxSteps)));
      }
      if (out.size() > kMaxOutput) {
        return zv::Fail(zv::Error(fmt::format("template: {}: output larger than {} bytes", name, kMaxOutput)));
      }
      switch (n->kind) {
        case Template::Node::kText:
          out += n->text;
          break;
        case Template::Node::kAction: {
          auto v = Run(n->cmd, dot);
          if (!v) return zv::Fail(v.error());
          out += v->Print();
          break;
        }
        case Template::Node::kIf: {
          auto v = Run(n->cmd, dot);
          if (!v) return zv::Fail(v.error());
          if (auto st = Render(v->Truthy() ? n->body : n->otherwise, dot, out); !st) return st;
          break;
        }
        case Template::Node::kRange: {
          auto v = Run(n->cmd, dot);
          if (!v) return zv::Fail(v.error());
          const auto* list = std::get_if<std::shared_ptr<const List>>(&v->get());
          if (!list && !std::holds_alternative<std::monostate>(v->get())) {
            return zv::Fail(zv::Error(fmt::format("template: {}: range can't iterate over {}", name, v->Print())));
          }
          if (!list || !*list || (*list)->empty()) {
            if (auto st = Render(n->otherwise, dot, out); !st) return st;
            break;
          }
          for (const Value& e : **list) {
            if (auto st = Render(n->body, e, out); !st) return st;
          }
          break;
        }
      }
    }
    return zv::Ok();
  }
};

}  // namespace

zv::Result<Template> Template::Parse(std::string_view name, std::string_view text, FuncMap funcs) {
  auto items = Lex(name, text);
  if (!items) return zv::Fail(items.error());
  Parser p{name, *items, funcs};
  std::string stop, rest;
  int stop_line = 1;
  auto nodes = p.List(stop, rest, stop_line);
  if (!nodes) return zv::Fail(nodes.error());
  if (!stop.empty()) return zv::Fail(ParseError(name, stop_line, "unexpected {{" + stop + "}}"));
  Template t;
  t.name_ = std::string(name);
  t.root_ = std::make_shared<const Nodes>(std::move(*nodes));
  t.funcs_ = std::make_shared<const FuncMap>(std::move(funcs));
  return t;
}

zv::Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  Exec e{name_, *funcs_, data};
  if (auto st = e.Render(*root_, data, out); !st) return zv::Fail(st.error());
  return out;
}

}  // namespace zv::platform::texttemplate
