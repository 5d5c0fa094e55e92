#include "event/features/handlers/webhook/webhook.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <boost/url/parse.hpp>
#include <future>
#include <span>
#include <nlohmann/json.hpp>

#include "event/httpclient/httpclient.h"
#include "event/utils/log/log.h"
#include "platform/encoding/json_dump.h"
#include "platform/encoding/json_string.h"
#include "platform/format/format.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace zv::event::features::handlers::webhook {

namespace http = platform::http;

namespace {

constexpr std::size_t kMaxPayloadDepth = 10'000;
constexpr std::size_t kClientThreads = 2;
// Connections to one receiver at a time on each client thread; more
// deliveries to it wait for one (their time-out still holds). libcurl walks
// a host's connections for every call it starts and every connection it
// closes: thousands to one receiver made each of those cost milliseconds,
// and every time-out on the thread fired late.
constexpr std::size_t kConnectionsPerReceiver = 512;

class ConfigHolder final : public ConfigProvider {
 public:
  explicit ConfigHolder(std::shared_ptr<config::Holder> holder) : holder_(std::move(holder)) {}
  // Read for every handler, so every delivery: the record is not copied.
  config::WebhookConfig webhookConfig() const override { return holder_->Current()->Event.Webhooks; }

 private:
  std::shared_ptr<config::Holder> holder_;
};

// The deepest nesting of arrays and objects in `text`, counted outside
// strings; stops counting once past `limit`. The JSON writer recurses, so
// depth is refused before parsing.
std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

// The bytes that start what AppendEscapedForHtml rewrites.
constexpr std::array<bool, 256> HtmlSpecialBytes() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'<', '>', '&', '\xE2'}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kHtmlSpecial = HtmlSpecialBytes();

// <, >, & and the two line separators as \u escapes, so that the body is
// safe inside HTML. They can only occur inside strings of the writer's text.
// Appends `text` so escaped to `out`, copying the runs between them whole.
void AppendEscapedForHtml(std::string& out, std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t at = from;
    while (at < text.size() && !kHtmlSpecial[static_cast<unsigned char>(text[at])]) ++at;
    if (at == text.size()) break;
    out.append(text.substr(from, at - from));
    const char c = text[at];
    from = at + 1;
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (at + 2 < text.size() && text[at + 1] == '\x80' && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      from = at + 3;
    } else out.push_back(c);
  }
  out.append(text.substr(from));
}

// Escapes for HTML, in place, what `text` holds from `from` on.
void EscapeForHtmlFrom(std::string& text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && !kHtmlSpecial[static_cast<unsigned char>(text[at])]) ++at;
  if (at == text.size()) return;
  const std::string rest = text.substr(at);
  text.resize(at);
  AppendEscapedForHtml(text, rest);
}

// `value` as the JSON writer puts it, invalid UTF-8 replaced.
template <class Json>
std::string Dump(const Json& value) {
  return platform::encoding::DumpJson(value);
}

// A number read as a double, written in the fewest digits that read back as
// the same double: plain from 1e-6 up to below 1e21, with an exponent
// outside ("1e-7", "1e+21"). The parser refuses literals past the double's
// range; an infinity would be written null, as the document writer does.
std::string FloatText(double v) {
  if (!std::isfinite(v)) return "null";
  const double abs = std::fabs(v);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) return zv::format::FormatFloat(v, 'f', -1);
  std::string text = zv::format::FormatFloat(v, 'e', -1);
  // "e-07" reads "e-7".
  const std::size_t n = text.size();
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  return text;
}

// "data" through a parse into std::map objects (keys sorted by their bytes;
// integers stay exact) and the writer, with the errors of that path.
Result<std::string> DataByDom(const std::string& payload) {
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(zv::format::Sprintf("cannot decode the event payload: %s", e.what()), ErrorKind::kInvalidArgument));
  }
  if (!data.is_object() && !data.is_null()) {
    return Fail(Error(zv::format::Sprintf("json: cannot unmarshal %s into a JSON object", data.type_name()),
                      ErrorKind::kInvalidArgument));
  }
  return Dump(data);
}

// Appends an object of `members`: sorted by their keys (`key_of`), equal
// keys in their order and only the last of them kept, as a parse into
// std::map objects keeps it; `write` appends one member. `out` is a
// std::string or anything else with push_back.
template <class Out, class Member, class KeyOf, class Write>
void AppendSortedObject(Out& out, std::span<Member> members, KeyOf key_of, Write write) {
  auto less = [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
  if (members.size() <= 16) {
    // Insertion sort: stable, and no buffer for the few members of most objects.
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && key_of(members[i]) == key_of(members[i + 1])) continue;
    if (!first) out.push_back(',');
    first = false;
    write(out, members[i]);
  }
  out.push_back('}');
}

// Writes a JSON text again as the DOM writer would after a parse into
// std::map objects (keys sorted by their bytes, the last of equal keys kept,
// integers exact), floats in their shortest form (FloatText), without
// building the document: each open array or object
// collects its members' text and an object sorts them when it closes. The
// parser's stack and this one are both flat, so depth costs no recursion.
// Anything unusual (a parse error, a top level other than an object or null)
// returns false and the caller takes the DOM path for its exact error.
class CanonicalWriter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar("null", true); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(FloatText(v)); }
  bool string(string_t& v) override {
    std::string text;
    text.reserve(v.size() + 8);
    platform::encoding::AppendJsonString(text, v);
    return Scalar(std::move(text));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    // A copy: `k` is the lexer's buffer, which keeps its room when left.
    frames_.back().members.emplace_back(k, std::string());
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The whole text once the parse succeeded.
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, std::string>> members;  // objects: key, value text
    std::string text;                                          // arrays: "[a,b"
  };

  // A top-level value must be an object or null.
  bool TopLevelOk(bool object, bool is_null) const { return !frames_.empty() || object || is_null; }

  bool Scalar(std::string text, bool is_null = false) {
    if (!TopLevelOk(false, is_null)) return false;
    return Put(std::move(text));
  }

  bool Put(std::string text) {
    if (frames_.empty()) {
      out_ = std::move(text);
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      f.members.back().second = std::move(text);
    } else {
      f.text.push_back(f.text.empty() ? '[' : ',');
      f.text.append(text);
    }
    return true;
  }

  bool Open(bool object) {
    if (!TopLevelOk(object, false)) return false;
    frames_.emplace_back();
    frames_.back().object = object;
    return true;
  }

  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string text;
    if (!f.object) {
      text = f.text.empty() ? "[]" : std::move(f.text) + "]";
      return Put(std::move(text));
    }
    std::size_t size = 2;
    for (const auto& [k, v] : f.members) size += k.size() + v.size() + 8;
    text.reserve(size);
    AppendSortedObject(
        text, std::span(f.members), [](const auto& m) -> std::string_view { return m.first; },
        [](std::string& out, const auto& m) {
          platform::encoding::AppendJsonString(out, m.first);
          out.push_back(':');
          out.append(m.second);
        });
    return Put(std::move(text));
  }

  std::vector<Frame> frames_;
  std::string out_;
};

// String bytes that a JSON writer copies as they are: printable ASCII but
// the quote and the backslash; 2 for those that the body then escapes for
// HTML (<, >, &), 1 for the others.
constexpr std::array<unsigned char, 256> PlainStringBytes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  for (unsigned char c : {'<', '>', '&'}) t[c] = 2;
  return t;
}
constexpr std::array<unsigned char, 256> kPlainString = PlainStringBytes();

// The common payload written again without the JSON library: objects,
// arrays, true/false/null, integers of up to 18 digits and strings of
// printable ASCII without escapes, nested at most kFastDepth deep. Such text
// comes out as the document writer would put it (keys sorted by their bytes,
// the last of equal keys kept), since none of its tokens change when read
// and written again. Anything else (a float, an escape, other bytes, a
// syntax error) returns false and the caller takes the general path.
//
// The text is never longer than the input (only spaces and repeated keys
// go), so it is written straight into room of that size.
class PlainCanonicalizer {
 public:
  explicit PlainCanonicalizer(std::string_view in)
      : in_(in), members_(ThreadScratch().members), scratch_(ThreadScratch().text) {
    members_.clear();
  }
  ~PlainCanonicalizer() {
    // The room is kept for the next body on this thread, within bounds.
    if (members_.capacity() > 1024) std::vector<Member>().swap(members_);
    if (scratch_.capacity() > (64u << 10)) std::string().swap(scratch_);
  }
  PlainCanonicalizer(const PlainCanonicalizer&) = delete;
  PlainCanonicalizer& operator=(const PlainCanonicalizer&) = delete;

  // Appends the canonical text of the whole input (an object or null); on
  // failure `out` is left as it was.
  bool Run(std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + in_.size());
    out_ = out.data();
    end_ = at;
    const bool ok = Whole();
    out.resize(ok ? end_ : at);
    return ok;
  }

  // True when a string of the input holds <, > or &.
  bool SawHtmlSpecial() const { return html_special_; }

 private:
  static constexpr int kFastDepth = 32;

  struct Member {
    std::string_view key;
    std::size_t from, to;  // the value's text in the output
  };

  bool Whole() {
    Space();
    if (Rest().starts_with("null")) {
      pos_ += 4;
      Put("null");
    } else if (!Peek('{') || !Value(0)) {
      return false;
    }
    Space();
    return pos_ == in_.size();
  }

  void Put(char c) { out_[end_++] = c; }
  struct Writer {
    PlainCanonicalizer* self;
    void push_back(char c) { self->Put(c); }
  };
  void Put(std::string_view text) {
    std::memcpy(out_ + end_, text.data(), text.size());
    end_ += text.size();
  }

  std::string_view Rest() const { return in_.substr(pos_); }
  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  void Space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    Space();
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A string of printable ASCII without escapes; its bytes, unquoted.
  bool String(std::string_view& text) {
    if (!Take('"')) return false;
    const std::size_t from = pos_;
    unsigned char seen = 0;
    while (pos_ < in_.size()) {
      const unsigned char kind = kPlainString[static_cast<unsigned char>(in_[pos_])];
      if (kind == 0) break;
      seen |= kind;
      ++pos_;
    }
    if (pos_ == in_.size() || in_[pos_] != '"') return false;
    if (seen & 2) html_special_ = true;
    text = in_.substr(from, pos_ - from);
    ++pos_;
    return true;
  }

  // -?(0|[1-9][0-9]*) of up to 18 digits, "-0" excepted (it reads as 0).
  bool Integer() {
    const std::size_t from = pos_;
    if (Peek('-')) ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    const std::size_t n = pos_ - digits;
    if (n == 0 || n > 18 || (in_[digits] == '0' && (n > 1 || digits > from))) return false;
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) return false;
    Put(in_.substr(from, pos_ - from));
    return true;
  }

  bool Literal(std::string_view word) {
    if (!Rest().starts_with(word)) return false;
    pos_ += word.size();
    Put(word);
    return true;
  }

  bool Value(int depth) {
    Space();
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return depth < kFastDepth && Object(depth + 1);
      case '[':
        return depth < kFastDepth && Array(depth + 1);
      case '"': {
        // Copied with its quotes: the bytes between are written as they are.
        const std::size_t from = pos_;
        std::string_view text;
        if (!String(text)) return false;
        Put(in_.substr(from, pos_ - from));
        return true;
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Integer();
    }
  }

  bool Array(int depth) {
    ++pos_;
    Put('[');
    if (Take(']')) {
      Put(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) Put(',');
      if (!Value(depth)) return false;
      if (Take(']')) break;
      if (!Take(',')) return false;
    }
    Put(']');
    return true;
  }

  // Members are written as they come; when their keys were not already in
  // strictly rising order the object is written again from a copy.
  bool Object(int depth) {
    ++pos_;
    const std::size_t start = end_;
    Put('{');
    if (Take('}')) {
      Put('}');
      return true;
    }
    // This object's members are members_[base..]; nested objects use the
    // room above and give it back before the next member is added.
    const std::size_t base = members_.size();
    bool ordered = true;
    for (;;) {
      Space();
      const std::size_t key_from = pos_;
      std::string_view key;
      if (!String(key)) return false;
      const std::string_view quoted = in_.substr(key_from, pos_ - key_from);
      if (!Take(':')) return false;
      if (members_.size() > base) {
        Put(',');
        if (!(members_.back().key < key)) ordered = false;
      }
      Put(quoted);
      Put(':');
      const std::size_t from = end_;
      if (!Value(depth)) return false;
      members_.push_back({key, from, end_});
      if (Take('}')) break;
      if (!Take(',')) return false;
    }
    if (ordered) {
      members_.resize(base);
      Put('}');
      return true;
    }
    std::string& written = scratch_;
    written.assign(out_ + start, end_ - start);
    end_ = start;
    const std::span<Member> members(members_.data() + base, members_.size() - base);
    for (auto& m : members) {
      m.from -= start;
      m.to -= start;
    }
    // Sorted into the room it had: the text does not grow.
    Writer writer{this};
    AppendSortedObject(
        writer, members, [](const Member& m) { return m.key; },
        [this, &written](Writer&, const Member& m) {
          Put('"');
          Put(m.key);
          Put("\":");
          Put(std::string_view(written).substr(m.from, m.to - m.from));
        });
    members_.resize(base);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  char* out_ = nullptr;  // the text being written, end_ bytes of it so far
  std::size_t end_ = 0;
  bool html_special_ = false;
  struct Scratch {
    std::vector<Member> members;
    std::string text;
  };
  static Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  std::vector<Member>& members_;  // the open objects' members, innermost last
  std::string& scratch_;          // an object's text while it is sorted
};

// True when `s` is written as a JSON string by quoting it alone.
bool PlainAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
}

// `s` as a JSON string, safe inside HTML.
void AppendEnvelopeString(std::string& out, const std::string& s) {
  if (PlainAscii(s)) {
    out.push_back('"');
    AppendEscapedForHtml(out, s);
    out.push_back('"');
    return;
  }
  AppendEscapedForHtml(out, Dump(nlohmann::json(s)));
}

zv::Error UnexpectedStatus(int status) {
  auto detail = std::make_shared<UnexpectedHttpStatusReceivedError>();
  detail->httpResponseStatus = zv::format::Sprintf("%d %s", status, std::string(http::StatusText(status)));
  return zv::Error("Unexpected HTTP response status").WithDetail(std::move(detail));
}

// Fields the client writes itself; a custom header must not add a second.
bool ProtocolField(const std::string& canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

class WebhookHandler final : public Handler, public std::enable_shared_from_this<WebhookHandler> {
 public:
  WebhookHandler(storage::SubscriptionKey key, storage::WebhookHandler model, WebhookClient* client,
                 std::shared_ptr<cache::proxy::Cache> proxy_cache, std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                 std::int64_t retry_count, std::chrono::nanoseconds retry_wait)
      : key_(std::move(key)),
        model_(std::move(model)),
        client_(client),
        proxy_cache_(std::move(proxy_cache)),
        base_url_cache_(std::move(base_url_cache)),
        retry_count_(retry_count),
        retry_wait_(retry_wait) {}

  std::string GetName() const override { return FormatHandlerName(key_, "webhook", model_.Url); }

  void Prepare(const SharedEvent& event) const override { (void)Body(event); }

  void Handle(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, SharedEventPtr event,
              Done done) override {
    if (logger->Enabled(commons::log::Level::kDebug)) logger->Debugfc(ctx, "Calling webhook %s...", GetName());
    const auto& body = Body(*event);
    if (!body) return done(Fail(body.error()));
    Send(ctx, std::move(logger), *body, true, std::move(done));
  }

  std::vector<TestReport> Test(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                               const TestEvent& event) override {
    logger->Debugfc(ctx, "Testing webhook %s...", GetName());
    std::vector<TestReport> reports;
    for (const auto& type : event.EventTypes) reports.push_back(TestOne(ctx, logger, event.Domain, type));
    return reports;
  }

 private:
  struct Delivery : std::enable_shared_from_this<Delivery> {
    Delivery(std::shared_ptr<WebhookHandler> handler, zv::Context ctx, std::shared_ptr<commons::log::Logger> logger,
             bool retry, Done done)
        : handler(std::move(handler)), ctx(std::move(ctx)), logger(std::move(logger)), retry(retry), done(std::move(done)) {}
    std::shared_ptr<WebhookHandler> handler;  // alive while the delivery runs
    zv::Context ctx;
    std::shared_ptr<commons::log::Logger> logger;
    http::ClientRequest request;
    bool retry = false;
    std::int64_t attempt = 0;
    Done done;
  };

  std::string BaseUrl() const { return base_url_cache_ ? base_url_cache_->Get() : std::string(); }

  // The event's body, built once for all its deliveries (the base URL as it
  // is when the first of them asks).
  const Result<SharedEvent::Body>& Body(const SharedEvent& event) const {
    return event.SharedBody([this](const Event& e) { return BuildBody(e.domain(), e.type(), e.payload(), BaseUrl()); });
  }

  TestReport TestOne(const zv::Context& ctx, const std::shared_ptr<commons::log::Logger>& logger,
                     const std::string& domain, const EventType& type) {
    TestReport report;
    report.EventType = type.Id;
    report.Result = kResultSuccess;
    report.Message = "Test is successful";
    auto body = BuildBody(domain, type.Id, type.SamplePayload, BaseUrl());
    if (!body) {
      report.Result = kResultFailure;
      report.Message = body.error().Text();
      report.HttpResponseStatus = zv::format::Sprintf("%d %s", 500, std::string(http::StatusText(500)));
      return report;
    }
    std::promise<Status> outcome;
    Send(ctx, logger, std::make_shared<const std::string>(std::move(*body)), false,
         [&outcome](Status st) { outcome.set_value(std::move(st)); });
    Status st = outcome.get_future().get();
    if (st) return report;
    logger->Infofc(ctx, "Webhook test failed: %s", utils::log::LoggableError(st.error(), true));
    report.Result = kResultFailure;
    report.Message = st.error().Text();
    if (auto* unexpected = st.error().As<UnexpectedHttpStatusReceivedError>()) {
      report.HttpResponseStatus = unexpected->httpResponseStatus;
    }
    return report;
  }

  // The proxy this delivery goes through: the named one (an error when the
  // cache lacks it), else the platform default, else none.
  Result<std::optional<http::RequestProxy>> ChooseProxy(const zv::Context& ctx, commons::log::Logger& logger) const {
    std::optional<cache::proxy::Proxy> proxy;
    if (!model_.Proxy.empty()) {
      if (proxy_cache_) proxy = proxy_cache_->GetByKey(model_.Proxy);
      if (!proxy) return Fail(Error(zv::format::Sprintf("proxy %s does not exist", model_.Proxy)));
    } else if (proxy_cache_) {
      proxy = proxy_cache_->GetDefaultProxy();
    }
    if (!proxy) return std::optional<http::RequestProxy>();
    logger.Debugfc(ctx, "Using proxy %s", utils::log::Loggable(model_.Proxy));
    http::RequestProxy out;
    out.url = proxy->HostnameAndPort.find("://") == std::string::npos ? "http://" + proxy->HostnameAndPort
                                                                      : proxy->HostnameAndPort;
    if (!proxy->Username.empty()) {
      out.username = proxy->Username;
      out.password = proxy->Password;
    }
    return std::optional<http::RequestProxy>(std::move(out));
  }

  // Fails when the subscription's URL does not parse.
  Status CheckUrl() const {
    // A subscription's URL is the same for every event: the last one that
    // parsed on this thread is not parsed again.
    thread_local std::string last_parsed;
    if (model_.Url != last_parsed) {
      if (auto parsed = boost::urls::parse_uri(model_.Url); !parsed) {
        return Fail(Error(zv::format::Sprintf("parse %q: %s", model_.Url, parsed.error().message()),
                          ErrorKind::kInvalidArgument));
      }
      last_parsed = model_.Url;
    }
    return Ok();
  }

  // Fills the delivery's request where it stays (no request moved or
  // destroyed in between). The body is the event's, shared with its other
  // deliveries.
  void BuildRequest(http::ClientRequest& req, SharedEvent::Body body, std::optional<http::RequestProxy> proxy) const {
    req.method = "POST";
    req.url = model_.Url;
    req.shared_body = std::move(body);
    // These, the custom ones and the four the client adds, in one allocation.
    req.headers.Reserve(6 + model_.CustomHttpHeaders.size());
    req.headers.Add("Content-Type", "application/json");
    if (!model_.ClearTextSecret.empty()) req.headers.Add("X-Zorvik-Event-Auth", model_.ClearTextSecret);
    for (const auto& h : model_.CustomHttpHeaders) {
      const std::string name = http::CanonicalHeaderKey(h.Name);
      if (!ProtocolField(name)) req.headers.Set(name, h.Value);
    }
    // Answers are drained as they come and never kept; only the status counts.
    req.sink = [](const http::ClientResponse&, std::string_view) { return Ok(); };
    req.keep_response_headers = false;
    req.proxy = std::move(proxy);
  }

  void Send(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, SharedEvent::Body body, bool retry,
            Done done) {
    auto proxy = ChooseProxy(ctx, *logger);
    if (!proxy) return done(Fail(proxy.error()));
    if (auto st = CheckUrl(); !st) return done(Fail(st.error()));
    auto d = std::make_shared<Delivery>(shared_from_this(), ctx, std::move(logger), retry, std::move(done));
    BuildRequest(d->request, std::move(body), std::move(*proxy));
    Attempt(std::move(d));
  }

  void Attempt(std::shared_ptr<Delivery> d) {
    ++d->attempt;
    // Every attempt sends the delivery's own request, which the call keeps
    // alive along with the delivery until its callback has run: no copy for
    // a retry, and a callback holding a plain pointer (no allocation of its
    // own).
    std::shared_ptr<http::ClientRequest> request(d, &d->request);
    client_->Do(d->ctx, std::move(request), [delivery = d.get()](Result<http::ClientResponse> r) {
      delivery->handler->OnAnswer(delivery->shared_from_this(), std::move(r));
    });
  }

  void OnAnswer(const std::shared_ptr<Delivery>& d, Result<http::ClientResponse> r) {
    // A closing client ends every call: nothing is left to retry on.
    const bool closing = !r && r.error().Kind() == ErrorKind::kCanceled;
    const bool retryable = !closing && (!r || (r->status >= 500 && r->status <= 599));
    if (d->retry && retryable && d->attempt < retry_count_ && !d->ctx.Err()) {
      const std::string wait = zv::format::Duration(retry_wait_);
      if (r) {
        d->logger->Warningfc(d->ctx, "Webhook HTTP call failed: %v. Try %v/%v. Retrying in %v", r->status, d->attempt,
                             retry_count_, wait);
      } else {
        d->logger->Warningfc(d->ctx, "Webhook HTTP call failed: %s, Try %v/%v. Retrying in %v",
                             utils::log::LoggableError(r.error()), d->attempt,
                             retry_count_, wait);
      }
      auto self = shared_from_this();
      auto last = std::make_shared<Result<http::ClientResponse>>(std::move(r));
      client_->Schedule(d->ctx, retry_wait_, [self, d, last](Status st) {
        // A stop during the pause ends the delivery with its last outcome.
        if (!st) return self->Finish(d, std::move(*last));
        self->Attempt(d);
      });
      return;
    }
    Finish(d, std::move(r));
  }

  void Finish(const std::shared_ptr<Delivery>& d, Result<http::ClientResponse> r) {
    auto done = std::move(d->done);
    if (!r) return done(Fail(r.error()));
    d->logger->Debugfc(d->ctx, "Webhook target responded: %d", r->status);
    if (r->status >= 200 && r->status <= 299) return done(Ok());
    done(Fail(UnexpectedStatus(r->status)));
  }

  const storage::SubscriptionKey key_;
  const storage::WebhookHandler model_;
  // The factory's; borrowed, since the last reference to a handler may go on
  // one of the client's own threads, which cannot join themselves.
  WebhookClient* const client_;
  const std::shared_ptr<cache::proxy::Cache> proxy_cache_;
  const std::shared_ptr<cache::baseurl::Cache> base_url_cache_;
  const std::int64_t retry_count_;
  const std::chrono::nanoseconds retry_wait_;
};

}  // namespace

std::shared_ptr<ConfigProvider> NewConfigHolder(std::shared_ptr<config::Holder> holder) {
  return std::make_shared<ConfigHolder>(std::move(holder));
}

Result<std::string> BuildBody(const std::string& domain, const std::string& event_type, const std::string& payload,
                              const std::string& base_url) {
  // The envelope is written here in its fixed order around "data".
  std::string body;
  body.reserve(payload.size() + domain.size() + event_type.size() + base_url.size() + 80);
  body += "{\"domain\":";
  AppendEnvelopeString(body, domain);
  body += ",\"event_type\":";
  AppendEnvelopeString(body, event_type);
  body += ",\"data\":";
  const std::size_t data_at = body.size();
  // The plain path writes into the body itself and nests no deeper than its
  // own small limit.
  if (PlainCanonicalizer plain(payload); plain.Run(body)) {
    if (plain.SawHtmlSpecial()) EscapeForHtmlFrom(body, data_at);
  } else {
    body.resize(data_at);
    std::string data_text;
    if (NestingDepth(payload, kMaxPayloadDepth) > kMaxPayloadDepth) {
      return Fail(Error(zv::format::Sprintf("json: exceeded max depth of %d", kMaxPayloadDepth),
                        ErrorKind::kInvalidArgument));
    }
    if (CanonicalWriter writer; nlohmann::json::sax_parse(payload, &writer)) data_text = writer.Take();
    if (data_text.empty()) {
      auto dom = DataByDom(payload);
      if (!dom) return Fail(dom.error());
      data_text = std::move(*dom);
    }
    AppendEscapedForHtml(body, data_text);
  }
  if (!base_url.empty()) {
    body += ",\"zvp_origin\":";
    AppendEnvelopeString(body, base_url);
  }
  body += '}';
  return body;
}

WebhookClient::WebhookClient(http::ClientOptions options, std::size_t threads, utils::nodeinfo::HolderPtr node_info,
                             std::shared_ptr<commons::log::Logger> logger)
    : client_(std::move(options), threads), node_info_(std::move(node_info)), logger_(std::move(logger)) {}

void WebhookClient::Do(const zv::Context& ctx, std::shared_ptr<http::ClientRequest> request,
                       http::AsyncClient::Callback done) {
  // Setting the same fields again on a retry leaves them as the first
  // attempt sent them, or updates what changed since.
  httpclient::DecorateRequest(ctx, *logger_, node_info_, *request);
  client_.Do(ctx, std::shared_ptr<const http::ClientRequest>(std::move(request)), std::move(done));
}

void WebhookClient::Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn) {
  client_.Schedule(ctx, delay, std::move(fn));
}

std::shared_ptr<WebhookClient> NewWebHookClient(std::int64_t max_idle_connections, std::int64_t max_idle_connections_per_host,
                                                bool tls_insecure, std::chrono::nanoseconds timeout,
                                                utils::nodeinfo::HolderPtr node_info,
                                                std::shared_ptr<commons::log::Logger> logger) {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.connect_timeout = options.timeout.count() > 0 ? std::min(options.timeout, options.connect_timeout)
                                                        : options.connect_timeout;
  options.tls.verify = !tls_insecure;
  options.proxy = http::ProxyOptions::None();  // each request names its own
  // libcurl keeps one idle cache per loop and no per-host idle cap; the
  // smaller of the two settings bounds it.
  const std::int64_t idle = std::min(max_idle_connections, max_idle_connections_per_host);
  options.max_idle_connections = idle > 0 ? static_cast<std::size_t>(idle) : 0;
  options.max_connections_per_host = kConnectionsPerReceiver;
  return std::make_shared<WebhookClient>(std::move(options), kClientThreads, std::move(node_info), std::move(logger));
}

HandlerFactory::HandlerFactory(std::shared_ptr<ConfigProvider> config, utils::nodeinfo::HolderPtr node_info,
                               std::shared_ptr<cache::proxy::Cache> proxy_cache,
                               std::shared_ptr<cache::baseurl::Cache> base_url_cache, std::shared_ptr<WebhookClient> client)
    : config_(std::move(config)),
      node_info_(std::move(node_info)),
      proxy_cache_(std::move(proxy_cache)),
      base_url_cache_(std::move(base_url_cache)),
      client_(std::move(client)) {}

Result<HandlerPtr> HandlerFactory::CreateHandler(const storage::SubscriptionKey& key,
                                                 const storage::WebhookHandler& record) const {
  const auto cfg = config_->webhookConfig();
  return HandlerPtr(std::make_shared<WebhookHandler>(key, record, client_.get(), proxy_cache_, base_url_cache_, cfg.RetryCount,
                                                     cfg.RetryWait));
}

std::shared_ptr<HandlerFactory> NewHandlerFactory(std::shared_ptr<ConfigProvider> config,
                                                  utils::nodeinfo::HolderPtr node_info,
                                                  std::shared_ptr<cache::proxy::Cache> proxy_cache,
                                                  std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                                                  std::shared_ptr<commons::log::Logger> logger) {
  const auto cfg = config->webhookConfig();
  auto client = NewWebHookClient(cfg.MaxIdleConnections, cfg.MaxIdleConnectionsPerHost, cfg.TlsInsecure, cfg.Timeout,
                                 node_info, std::move(logger));
  return std::make_shared<HandlerFactory>(std::move(config), std::move(node_info), std::move(proxy_cache),
                                          std::move(base_url_cache), std::move(client));
}

}  // namespace zv::event::features::handlers::webhook
