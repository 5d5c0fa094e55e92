#include "platform/http/server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/http/chunk_framing.h"
#include "platform/http/date.h"
#include "platform/http/server/tls_send_bio.h"
#include "platform/http/server/worker_pool.h"
#include "platform/http/url.h"
#include "platform/strings/strings.h"

namespace zv::platform::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kEagerBodyBytes = 64 * 1024;     // bodies read before the handler runs
constexpr std::size_t kWriteBufferBytes = 64 * 1024;   // body bytes held before they are sent
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;   // unread body discarded to keep a connection
constexpr std::size_t kDirectTlsBytes = 64 * 1024;     // bodies written to a TLS socket without asio's stream
constexpr std::size_t kBodyReadBytes = 64 * 1024;      // one read of a body the server takes in
constexpr int kSpoolRetryAfterSecs = 5;                // asked of a body refused for a full spool
// The parsed message keeps a field's name and value in 16-bit lengths and
// throws past them; such a field is refused as too large instead.
constexpr std::size_t kMaxFieldBytes = 65535 - 2;

// The request parser: Beast's, with fields too large to keep refused as a
// head that is too large (431) rather than thrown out of the I/O thread.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    try {
      get().insert(name, name_string, value);
    } catch (const std::exception&) {
      ec = bhttp::error::header_limit;
    }
  }
};

// Bytes held against a bound, by any thread.
struct ByteMeter {
  std::atomic<std::uint64_t> used{0};
  std::uint64_t limit = 0;

  bool Reserve(std::uint64_t n) {
    std::uint64_t now = used.load(std::memory_order_relaxed);
    do {
      if (n > limit || now > limit - n) return false;
    } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
  }
  void Release(std::uint64_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
};

// The body bytes all requests of a server hold in memory, and in its spool
// files.
struct BodyBudget {
  ByteMeter memory;
  ByteMeter spool;
  std::atomic<std::size_t> files{0};
};

// A body refused because the spool files hold all they may.
const Error& ErrSpoolFull() {
  static const Error e("http: the server's spool files are full", ErrorKind::kUnavailable);
  return e;
}

// Memory straight from the system and given back whole when freed, so the
// large buffers of bodies do not stay in the allocator's heap after their
// requests. Grows by a new mapping and a copy (not mremap, which the thread
// sanitizer does not follow: a range moved away looks still in use).
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { Free(); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Room for `n` bytes in all; false when the system has none.
  bool Reserve(std::size_t n) {
    if (n <= capacity_) return true;
    const std::size_t page = 4096;
    const std::size_t cap = (n + page - 1) / page * page;
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (data_ != nullptr) {
      std::memcpy(p, data_, size_);
      ::munmap(data_, capacity_);
    }
    data_ = static_cast<char*>(p);
    capacity_ = cap;
    return true;
  }
  // Appends within the reserved room.
  void Append(std::string_view more) {
    std::memcpy(data_ + size_, more.data(), more.size());
    size_ += more.size();
  }
  char* data() { return data_; }
  std::string_view View() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Free() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A request body the server has taken in: in memory up to a limit, then in
// an unnamed file. Written on the I/O thread, read by the handler after.
class TakenBody {
 public:
  TakenBody(std::shared_ptr<BodyBudget> budget, std::string dir, std::size_t memory_limit)
      : budget_(std::move(budget)), dir_(std::move(dir)), memory_limit_(memory_limit) {}
  ~TakenBody() {
    budget_->memory.Release(reserved_);
    budget_->spool.Release(spool_reserved_);
    if (fd_ >= 0) {
      ::close(fd_);
      budget_->files.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  TakenBody(const TakenBody&) = delete;
  TakenBody& operator=(const TakenBody&) = delete;

  // A body read whole into `data`, in the room ReserveMemory took.
  void Adopt(std::string data) {
    small_ = std::move(data);
    size_ = small_.size();
  }
  // Room for `length` bytes in memory; false when they must be spooled.
  bool ReserveMemory(std::uint64_t length) {
    if (length > memory_limit_ || !budget_->memory.Reserve(length)) return false;
    reserved_ += length;
    return true;
  }

  Status Append(std::string_view data) {
    if (fd_ < 0) {
      const std::uint64_t need = memory_.size() + data.size();
      if (need <= memory_.capacity() && need <= reserved_) {
        memory_.Append(data);
        size_ += data.size();
        return Ok();
      }
      if (need <= memory_limit_) {
        const std::uint64_t room = std::min<std::uint64_t>(memory_limit_, std::max<std::uint64_t>(need, 2 * reserved_));
        if (room <= reserved_ || budget_->memory.Reserve(room - reserved_)) {
          if (room > reserved_) reserved_ = room;
          if (memory_.Reserve(static_cast<std::size_t>(room))) {
            memory_.Append(data);
            size_ += data.size();
            return Ok();
          }
        }
      }
      if (auto st = ToFile(need); !st) return st;
    }
    if (!ReserveSpool(size_ + data.size())) return Fail(ErrSpoolFull());
    if (auto st = WriteAll(data); !st) return st;
    size_ += data.size();
    return Ok();
  }

  Result<std::size_t> Read(std::span<char> out) {
    const std::uint64_t left = size_ - pos_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    if (n == 0) return std::size_t{0};
    if (fd_ < 0) {
      const std::string_view held = small_.empty() ? memory_.View() : std::string_view(small_);
      std::memcpy(out.data(), held.data() + pos_, n);
      pos_ += n;
      return n;
    }
    for (;;) {
      const ssize_t got = ::pread(fd_, out.data(), n, static_cast<off_t>(pos_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(SystemError("read spooled request body", "", errno));
      if (got == 0) return Fail(Error("http: spooled request body ended early", ErrorKind::kIo));
      pos_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }
  bool Done() const { return pos_ >= size_; }
  void Rewind() { pos_ = 0; }
  std::uint64_t Size() const { return size_; }

  // Room for `total` body bytes in the spool files, taken ahead for a body
  // whose length is declared; false when the server's spool bound is hit.
  bool ReserveSpool(std::uint64_t total) {
    if (total <= spool_reserved_) return true;
    if (!budget_->spool.Reserve(total - spool_reserved_)) return false;
    spool_reserved_ = total;
    return true;
  }

 private:
  Status ToFile(std::uint64_t need) {
    if (!ReserveSpool(need)) return Fail(ErrSpoolFull());
    std::string dir = dir_.empty() ? DefaultDir() : dir_;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Without O_TMPFILE: a named file, unlinked at once.
      std::string path = dir + "/zv-body-XXXXXX";
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) return Fail(SystemError("create spool file in", dir, errno));
      ::unlink(path.c_str());
    }
    fd_ = fd;
    budget_->files.fetch_add(1, std::memory_order_relaxed);
    const Status written = WriteAll(memory_.View());
    memory_.Free();
    budget_->memory.Release(reserved_);
    reserved_ = 0;
    return written;
  }
  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SystemError("write spool file", "", errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
  static std::string DefaultDir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  std::shared_ptr<BodyBudget> budget_;
  std::string dir_;
  std::size_t memory_limit_;
  std::string small_;   // a small body read whole (Adopt)
  PageBuffer memory_;   // a body taken in piece by piece
  std::uint64_t reserved_ = 0;  // room the budget holds for the memory
  std::uint64_t spool_reserved_ = 0;  // room the budget holds in the spool files
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

// Waits on a worker thread for a result produced on an I/O thread.
template <class T>
class Waiter {
 public:
  void Set(T value) {
    // Notified under the lock: once the waiter sees the value it may return
    // and destroy this object, condition variable included.
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    cv_.notify_one();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

std::string DateHeader() {
  thread_local std::time_t cached_sec = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    cached = FormatHttpDate(std::chrono::system_clock::from_time_t(now));
    cached_sec = now;
  }
  return cached;
}

bool NoBodyStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// A fixed answer written by the server itself, closing the connection.
// `extra` holds more header lines, each ending in CRLF.
std::string PlainAnswer(int code, std::string_view text, std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "{}Content-Length: {}\r\n\r\n{}",
                     code, StatusText(code), extra, text.size(), text);
}

// The descriptor of a hijacked connection, shared with the server so that a
// stop whose grace time ran out can end a tunnel still in use.
struct HijackLink {
  std::mutex mu;
  int fd = -1;
};

class RawConn : public HijackedConn {
 public:
  RawConn(int fd, std::string buffered, std::shared_ptr<HijackLink> link)
      : fd_(fd), buffered_(std::move(buffered)), link_(std::move(link)) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    std::lock_guard lock(link_->mu);
    link_->fd = fd_;
  }
  ~RawConn() override { Close(); }
  std::string TakeBuffered() override { return std::exchange(buffered_, std::string()); }
  Result<std::size_t> Read(std::span<char> out) override {
    while (true) {
      ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(SystemError("read", "", errno));
    }
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("write", "", errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
  void Close() override {
    std::lock_guard lock(link_->mu);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    link_->fd = -1;
  }
  int NativeHandle() const override { return fd_; }

 private:
  int fd_;
  std::string buffered_;
  std::shared_ptr<HijackLink> link_;
};

}  // namespace

// A TLS server context and, for certificates chosen per handshake, the
// chooser its callback reaches.
struct ServerTls::Impl {
  ssl::context ctx{ssl::context::tls_server};
  std::function<Result<TlsCertificate>(std::string_view)> select;
};

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Presents the certificate the chooser picks for the client's server name.
int SelectCertificate(SSL* ssl, void* arg) {
  auto* impl = static_cast<ServerTls::Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto chosen = impl->select(name == nullptr ? std::string_view() : std::string_view(name));
  if (!chosen) return 0;
  BioPtr certs(BIO_new_mem_buf(chosen->cert_pem.data(), static_cast<int>(chosen->cert_pem.size())), BIO_free);
  BioPtr key(BIO_new_mem_buf(chosen->key_pem.data(), static_cast<int>(chosen->key_pem.size())), BIO_free);
  if (!certs || !key) return 0;
  X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr), X509_free);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!leaf || !pkey || SSL_use_certificate(ssl, leaf.get()) != 1 || SSL_use_PrivateKey(ssl, pkey.get()) != 1) {
    return 0;
  }
  SSL_clear_chain_certs(ssl);
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_add0_chain_cert(ssl, extra) != 1) {
      X509_free(extra);
      return 0;
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  return 1;
}

Result<std::shared_ptr<ServerTls::Impl>> BuildServerTls(const TlsServerOptions& o) {
  auto impl = std::make_shared<ServerTls::Impl>();
  ssl::context& tls = impl->ctx;
  beast::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::single_dh_use,
                  ec);
  int min = o.min_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (o.min_version != "1.2" && o.min_version != "1.3" && !o.min_version.empty()) {
    return Fail(Error("http: unsupported minimum TLS version \"" + o.min_version + "\"", ErrorKind::kInvalidArgument));
  }
  SSL_CTX_set_min_proto_version(tls.native_handle(), min);
  auto fail = [&](std::string_view what) {
    return Fail(Error(fmt::format("http: TLS {}: {}", what, ec.message()), ErrorKind::kInvalidArgument));
  };
  const bool fixed = !o.cert_pem.empty() || !o.cert_file.empty();
  if (!fixed && !o.select_certificate) {
    return Fail(Error("http: TLS without a certificate", ErrorKind::kInvalidArgument));
  }
  if (fixed) {
    if (!o.cert_pem.empty()) {
      tls.use_certificate_chain(net::buffer(o.cert_pem), ec);
    } else {
      tls.use_certificate_chain_file(o.cert_file, ec);
    }
    if (ec) return fail("certificate");
    if (!o.key_pem.empty()) {
      tls.use_private_key(net::buffer(o.key_pem), ssl::context::pem, ec);
    } else {
      tls.use_private_key_file(o.key_file, ssl::context::pem, ec);
    }
    if (ec) return fail("private key");
  }
  if (o.select_certificate) {
    impl->select = o.select_certificate;
    SSL_CTX_set_cert_cb(tls.native_handle(), SelectCertificate, impl.get());
  }
  if (!o.client_ca_pem.empty() || !o.client_ca_file.empty()) {
    if (!o.client_ca_pem.empty()) {
      tls.add_certificate_authority(net::buffer(o.client_ca_pem), ec);
    } else {
      tls.load_verify_file(o.client_ca_file, ec);
    }
    if (ec) return fail("client CA");
    tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  }
  return impl;
}

}  // namespace

Result<std::shared_ptr<const ServerTls>> ServerTls::New(const TlsServerOptions& options) {
  auto impl = BuildServerTls(options);
  if (!impl) return Fail(impl.error());
  return std::make_shared<const ServerTls>(std::move(*impl));
}

ErrorAnswer DefaultErrorAnswer(std::string_view) {
  return {"application/json", R"({"errors":[{"code":"INTERNAL_ERROR","message":"Internal Server Error"}]})"};
}

// ---------------------------------------------------------------------------
// What the worker side needs from a connection. Blocking calls must only be
// made from worker threads.

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Reads body bytes; (error, count). Count 0 without error: the body ended.
  virtual std::pair<beast::error_code, std::size_t> ReadBody(std::span<char> out) = 0;
  // Writes `head`, then `body` and `tail`, which the caller keeps alive:
  // the call returns only once the write has ended.
  virtual beast::error_code WriteBlocking(std::string head, std::string_view body = {},
                                          std::string_view tail = {}) = 0;
  // Sends the last bytes of the answer, then serves the next request or
  // closes. Does not wait.
  virtual void Complete(std::string data, bool keep_alive) = 0;
  virtual Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // Runs `fn` on the I/O thread after `delay`, or as soon as the exchange
  // `gen`'s context ends or the connection closes.
  virtual void RunLater(std::uint64_t gen, std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // The exchange `gen` has ended: its client's leaving cancels nothing now.
  virtual void EndExchange(std::uint64_t gen) = 0;
  // On the I/O thread: starts watching for the client's leaving when the
  // exchange `gen` is still being served.
  virtual void WatchIfRunning(std::uint64_t gen) = 0;
  // The body gate let the request `gen` in with at most `limit` body bytes:
  // its body is read and its handler dispatched. Does not wait.
  virtual void PassGate(std::uint64_t gen, std::uint64_t limit) = 0;

  std::atomic<bool> body_done{false};
  std::atomic<std::uint64_t> body_read{0};
  bool expect_continue = false;
  std::atomic<bool> continue_sent{false};
};

// The exchanges of one loop whose clients are not watched yet. Arming the
// watch costs a system call per request, and most requests are answered
// before a client could be seen leaving; so an exchange is watched only once
// it has run past one tick, by a timer that runs while exchanges come in.
// Used on its loop's thread only.
class LeaveWatch {
 public:
  static constexpr std::chrono::milliseconds kTick{50};

  explicit LeaveWatch(net::io_context& loop) : timer_(loop) {}

  // The exchange `gen` of `session` has been dispatched.
  void Add(std::weak_ptr<SessionBase> session, std::uint64_t gen) {
    if (stopped_) return;
    fresh_.emplace_back(std::move(session), gen);
    if (!ticking_) Arm();
  }
  // Forgets all; the timer no longer holds its loop.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void Arm() {
    ticking_ = true;
    timer_.expires_after(kTick);
    timer_.async_wait([this](beast::error_code ec) { OnTick(ec); });
  }
  void OnTick(beast::error_code ec) {
    ticking_ = false;
    if (ec || stopped_) {
      older_.clear();
      fresh_.clear();
      return;
    }
    // Dispatched a tick or more ago.
    for (auto& [weak, gen] : older_) {
      if (auto session = weak.lock()) session->WatchIfRunning(gen);
    }
    older_.clear();
    older_.swap(fresh_);
    if (!older_.empty()) Arm();
  }

  net::steady_timer timer_;
  std::vector<std::pair<std::weak_ptr<SessionBase>, std::uint64_t>> fresh_;  // since the last tick
  std::vector<std::pair<std::weak_ptr<SessionBase>, std::uint64_t>> older_;  // before it
  bool ticking_ = false;
  bool stopped_ = false;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  // One loop per I/O thread: a connection lives on one loop, so its
  // handlers never need a strand and no loop wakes another.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::atomic<std::size_t> next_loop{0};
  std::vector<std::unique_ptr<LeaveWatch>> leave_watches;  // one per loop, made by Start
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::unique_ptr<server_internal::WorkerPool> pool;
  std::unique_ptr<server_internal::WorkerPool> priority_pool;  // for priority_paths
  std::vector<std::string> priority_paths;                      // sorted
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>();
  std::shared_ptr<ServerTls::Impl> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> addresses;
  zv::Context base_ctx = zv::Context::Background();
  zv::CancelFunc cancel_base;

  std::mutex mu;
  std::condition_variable sessions_cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};
  std::atomic<bool> hard_stopped{false};
  bool listening = false;
  bool started = false;
  bool stopped = false;

  void Log(std::string_view line) const {
    if (options.error_log) options.error_log(line);
  }
  // The leave watch of the loop `ctx` is.
  LeaveWatch* LeaveWatchOf(const net::execution_context& ctx) const {
    for (std::size_t i = 0; i < loops.size() && i < leave_watches.size(); ++i) {
      if (loops[i].get() == &ctx) return leave_watches[i].get();
    }
    return nullptr;
  }
  bool IsPriority(const std::string& path) const {
    return !priority_paths.empty() && std::binary_search(priority_paths.begin(), priority_paths.end(), path);
  }

  Status BuildTls();
  Status ListenOn(const std::string& address);
  void Accept(tcp::acceptor* acceptor);
  // How a connection handed over by ServeConnection differs from an accepted one.
  struct Handover {
    std::string remote;
    std::string local;
    std::function<void()> on_close;
    std::function<void(const Error&)> on_tls_error;
    std::string seed;  // bytes already received
  };
  void OnAccepted(tcp::socket socket, const std::shared_ptr<ServerTls::Impl>& with_tls, Handover handover);

  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (sessions.empty()) sessions_cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

namespace {

// ---------------------------------------------------------------------------
// Worker side of one exchange.

class BodyReaderImpl : public BodyReader {
 public:
  // A body the server has taken in; `tail` fails the read past its end (a
  // body cut off at the size limit).
  BodyReaderImpl(std::shared_ptr<TakenBody> taken, std::optional<Error> tail)
      : taken_(std::move(taken)), tail_(std::move(tail)) {}
  // A body the handler reads from the connection as it arrives.
  explicit BodyReaderImpl(std::shared_ptr<SessionBase> session) : session_(std::move(session)) {}

  // An empty body.
  BodyReaderImpl() = default;

  Result<std::size_t> Read(std::span<char> out) override {
    if (!session_) {
      auto n = taken_ ? taken_->Read(out) : Result<std::size_t>(std::size_t{0});
      if (n && *n == 0 && tail_ && !out.empty()) return Fail(*tail_);
      return n;
    }
    if (out.empty() || session_->body_done) return std::size_t{0};
    auto [ec, n] = session_->ReadBody(out);
    if (ec == bhttp::error::body_limit) return Fail(ErrBodyTooLarge());
    if (ec == beast::error::timeout) return Fail(Error("http: request body read timeout", ErrorKind::kDeadlineExceeded));
    if (ec) return Fail(Error("http: read request body: " + ec.message(), ErrorKind::kIo));
    return n;
  }
  bool Done() const override {
    if (session_) return session_->body_done.load();
    return (!taken_ || taken_->Done()) && !tail_;
  }
  bool Rewind() override {
    if (session_) return false;
    if (taken_) taken_->Rewind();
    return true;
  }

 private:
  std::shared_ptr<TakenBody> taken_;
  std::optional<Error> tail_;
  std::shared_ptr<SessionBase> session_;
};

class ResponseWriterImpl : public ResponseWriter {
 public:
  ResponseWriterImpl(std::shared_ptr<SessionBase> session, Server::Impl& server, const Request& request,
                     bool keep_alive)
      : session_(std::move(session)), server_(server), request_(request), keep_alive_(keep_alive) {
    head_request_ = request.Method() == "HEAD";
  }

  Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
    if (frozen_) return;
    status_ = status;
  }

  void WriteHeaderNow() override { Freeze(); }

  Status Write(std::string_view data) override {
    if (hijacked_) return Fail(Error("http: connection has been hijacked", ErrorKind::kClosed));
    if (failed_) return Fail(*failed_);
    Freeze();
    if (declared_ && written_ + data.size() > *declared_) {
      return Fail(Error("http: wrote more than the declared Content-Length", ErrorKind::kInvalidArgument));
    }
    written_ += data.size();
    if (head_request_ || NoBodyStatus(status_)) return Ok();
    if (data.size() >= kWriteBufferBytes) return Send(false, data);  // no copy through the buffer
    buffer_.append(data);
    if (buffer_.size() >= kWriteBufferBytes) return Send(false);
    return Ok();
  }

  Status Flush() override {
    if (hijacked_) return Fail(Error("http: connection has been hijacked", ErrorKind::kClosed));
    if (failed_) return Fail(*failed_);
    Freeze();
    return Send(false);
  }

  int StatusCode() const override { return status_; }
  bool Written() const override { return frozen_; }
  bool Committed() const override { return committed_; }
  std::uint64_t BytesWritten() const override { return written_; }

  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (hijacked_) return Fail(Error("http: connection already hijacked", ErrorKind::kClosed));
    if (committed_) return Fail(Error("http: hijack after the response was sent", ErrorKind::kInvalidArgument));
    auto conn = session_->Hijack();
    if (conn) hijacked_ = true;
    return conn;
  }

  // Before a handler runs again: nothing of the last run's answer stays.
  void Reset() {
    headers_.Clear();
    status_ = 200;
    frozen_ = false;
    declared_.reset();
    buffer_.clear();
    written_ = 0;
  }
  bool Hijacked() const { return hijacked_; }

  // After the handler: an exception replaces an uncommitted answer.
  void Recover(std::string_view what) {
    server_.Log(fmt::format("http: panic serving {}: {}", request_.RemoteAddr(), what));
    if (hijacked_) return;
    if (committed_) {
      failed_ = Error("http: handler failed after the response was sent", ErrorKind::kIo);
      return;
    }
    ErrorAnswer answer = server_.options.error_answer ? server_.options.error_answer(what) : DefaultErrorAnswer(what);
    headers_.Clear();
    headers_.Set("Content-Type", answer.content_type);
    status_ = 500;
    frozen_ = true;
    declared_.reset();
    buffer_ = std::move(answer.body);
    written_ = buffer_.size();
  }

  // After the handler: sends what is left and hands the connection back.
  void Finish() {
    if (hijacked_) return;
    if (failed_) {
      session_->Complete(std::string(), false);
      return;
    }
    Freeze();
    (void)Send(true);
  }

 private:
  void Freeze() {
    if (frozen_) return;
    frozen_ = true;
    declared_ = DeclaredLength();
  }

  std::optional<std::uint64_t> DeclaredLength() const {
    const std::string* v = headers_.Find("Content-Length");
    if (v == nullptr || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }

  // Whether the connection can carry another request after this one.
  bool CanKeepAlive() const {
    if (!keep_alive_ || server_.stopping) return false;
    if (const std::string* c = headers_.Find("Connection"); c != nullptr && strings::EqualFoldAscii(*c, "close")) return false;
    if (session_->body_done) return true;
    if (session_->expect_continue && !session_->continue_sent) return false;
    auto length = request_.ContentLength();
    if (!length) return false;  // chunked with an unknown rest
    return *length - session_->body_read <= kMaxDrainBytes;
  }

  std::string Head(bool final) {
    bool no_body = NoBodyStatus(status_);
    std::optional<std::uint64_t> length = declared_;
    if (const auto d = DeclaredLength()) length = d;
    if (!length && final && !no_body) length = head_request_ ? written_ : buffer_.size();
    if (head_request_ && !final && !length) length.reset();
    if (no_body && status_ != 304) length.reset();
    chunked_ = !length && !no_body && !head_request_ && request_.Version() >= 11;
    bool close_delimited = !length && !no_body && !head_request_ && !chunked_;
    keep_alive_ = CanKeepAlive() && !close_delimited;

    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    headers_.Del("Content-Length");
    headers_.Del("Transfer-Encoding");
    headers_.Del("Connection");
    if (!headers_.Has("Date")) headers_.Set("Date", DateHeader());
    AppendHeaderLines(head, headers_);
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) {
      head += "Connection: close\r\n";
    } else if (request_.Version() < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    declared_ = length;
    return head;
  }

  // Sends the head when due, what is buffered, then `direct` (not final
  // only) straight from the caller's memory.
  Status Send(bool final, std::string_view direct = {}) {
    std::string out;
    if (!committed_) {
      out = Head(final);
      committed_ = true;
    }
    if (!buffer_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", buffer_.size());
        out += buffer_;
        out += "\r\n";
      } else {
        out += buffer_;
      }
      sent_ += buffer_.size();
      buffer_.clear();
    }
    std::string_view tail;
    if (!direct.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", direct.size());
        tail = "\r\n";
      }
      sent_ += direct.size();
    }
    if (final) {
      if (chunked_) out += "0\r\n\r\n";
      bool complete = !declared_ || head_request_ || NoBodyStatus(status_) || sent_ == *declared_;
      session_->Complete(std::move(out), keep_alive_ && complete);
      return Ok();
    }
    if (out.empty() && direct.empty()) return Ok();
    if (auto ec = session_->WriteBlocking(std::move(out), direct, tail)) {
      failed_ = Error("http: write response: " + ec.message(), ErrorKind::kIo);
      return Fail(*failed_);
    }
    return Ok();
  }

  std::shared_ptr<SessionBase> session_;
  Server::Impl& server_;
  const Request& request_;
  Header headers_;
  int status_ = 200;
  bool frozen_ = false;
  bool committed_ = false;
  bool hijacked_ = false;
  bool head_request_ = false;
  bool chunked_ = false;
  bool keep_alive_;
  std::optional<std::uint64_t> declared_;
  std::optional<Error> failed_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t sent_ = 0;
};

// One request on its way through the worker pool. It owns itself from
// Submit on: Run() deletes it (the session keeps the server alive), unless
// the handler asked to run again, in which case a timer submits it anew.
struct Exchange final : server_internal::PoolJob {
  Exchange(std::shared_ptr<SessionBase> session, Server::Impl& server, Request::Line line, Header headers,
           BodyReaderImpl body_reader, bool keep_alive, std::uint64_t gen, zv::Context context)
      : body(std::move(body_reader)),
        // The body lives in this object and only the request hands it out.
        request(std::move(line), std::move(headers), std::shared_ptr<BodyReader>(std::shared_ptr<void>(), &body)),
        writer(session, server, request, keep_alive),
        session(std::move(session)),
        server(server),
        gen(gen),
        ctx(std::move(context)) {
    request.SetContext(ctx);
  }
  ~Exchange() override { session->EndExchange(gen); }

  BodyReaderImpl body;
  Request request;
  ResponseWriterImpl writer;
  std::shared_ptr<SessionBase> session;
  Server::Impl& server;
  std::uint64_t gen;
  server_internal::WorkerPool* pool = nullptr;  // where it runs
  zv::Context ctx;  // ends when the client leaves or the server gives up
  bool gate = false;  // runs the body gate on the head, not the handler

  void Run() override {
    std::unique_ptr<Exchange> owner(this);
    if (server.hard_stopped) {
      session->Complete(std::string(), false);
      return;
    }
    if (gate) return RunGate();
    request.AllowRunAgain(!server.stopping);
    bool threw = false;
    try {
      server.handler(writer, request);
    } catch (const std::exception& e) {
      threw = true;
      writer.Recover(e.what());
    } catch (...) {
      threw = true;
      writer.Recover("unknown exception");
    }
    if (const auto& again = request.RunAgainAsked(); again && !threw && !writer.Committed() && !writer.Hijacked()) {
      const auto delay = *again;
      writer.Reset();
      request.StartNextRun();
      request.SetContext(ctx);
      session->RunLater(gen, delay, [ex = owner.release()] { ex->Resubmit(); });
      return;
    }
    writer.Finish();
  }

  // The body gate on the request's head: a pass reads the body, anything
  // else answers and leaves the body unread. Fails closed: a gate that
  // throws or refuses without an answer refuses with an error status.
  void RunGate() {
    request.AllowRunAgain(false);
    std::optional<std::uint64_t> limit;
    try {
      limit = server.options.body_gate(writer, request);
    } catch (const std::exception& e) {
      writer.Recover(e.what());
      return writer.Finish();
    } catch (...) {
      writer.Recover("unknown exception");
      return writer.Finish();
    }
    if (writer.Hijacked()) return;
    if (limit && !writer.Written() && writer.StatusCode() == 200) {
      return session->PassGate(gen, std::min(*limit, server.options.max_body_bytes));
    }
    if (writer.StatusCode() < 400) {
      writer.Reset();
      writer.WriteHeader(403);
    }
    writer.Finish();
  }

  // On the I/O thread, when the wait of a run again is over.
  void Resubmit() {
    if (pool->Submit(this)) return;
    std::unique_ptr<Exchange> owner(this);
    writer.WriteHeader(503);
    (void)writer.Write("503 Service Unavailable");
    writer.Finish();
  }
};

// ---------------------------------------------------------------------------
// I/O side of one connection; every member runs on the connection's strand.

// TCP keep-alive with `period` as both the idle time before the first probe
// and the time between probes; nothing for a period of zero.
void SetKeepAlive(tcp::socket& sock, std::chrono::seconds period) {
  if (period.count() <= 0) return;
  beast::error_code ec;
  sock.set_option(net::socket_base::keep_alive(true), ec);
  const int secs = static_cast<int>(period.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

template <class Stream>
class Session : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Session(std::shared_ptr<Server::Impl> server, Args&&... args)
      : server_(std::move(server)), stream_(std::forward<Args>(args)...) {}

  ~Session() override {
    server_->Unregister(this);
    if (handover_.on_close) handover_.on_close();
  }

  // Before Start: the TLS settings to keep alive and what a handed-over
  // connection brings along.
  void Adopt(std::shared_ptr<ServerTls::Impl> tls, Server::Impl::Handover handover) {
    tls_ = std::move(tls);
    handover_ = std::move(handover);
  }

  void Start() {
    beast::error_code ec;
    auto& sock = Lowest().socket();
    sock.set_option(tcp::no_delay(true), ec);
    SetKeepAlive(sock, server_->options.tcp_keepalive);
    auto remote = sock.remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(remote);
    auto local = sock.local_endpoint(ec);
    local_ = ec ? std::string() : EndpointText(local);
    if (!handover_.remote.empty()) remote_ = std::move(handover_.remote);
    if (!handover_.local.empty()) local_ = std::move(handover_.local);
    if (!handover_.seed.empty()) {
      auto room = buffer_.prepare(handover_.seed.size());
      std::memcpy(room.data(), handover_.seed.data(), handover_.seed.size());
      buffer_.commit(handover_.seed.size());
      handover_.seed.clear();
    }
    // The first head's time-out runs from the accept and covers the handshake.
    Lowest().expires_after(server_->options.read_header_timeout);
    if constexpr (kTls) {
      state_ = State::kHead;
      stream_.async_handshake(ssl::stream_base::server, [self = Self()](beast::error_code ec) {
        if (ec) {
          if (self->handover_.on_tls_error) {
            self->handover_.on_tls_error(Error("tls: " + ec.message(), ErrorKind::kInvalidArgument));
          } else {
            self->server_->Log(fmt::format("http: TLS handshake error from {}: {}", self->remote_, ec.message()));
          }
          return self->CloseNow();
        }
        self->NewRequest(true);
      });
    } else {
      NewRequest(true);
    }
  }

  // --- worker side -------------------------------------------------------

  std::pair<beast::error_code, std::size_t> ReadBody(std::span<char> out) override {
    Waiter<std::pair<beast::error_code, std::size_t>> waiter;
    net::post(stream_.get_executor(), [self = Self(), out, &waiter] {
      self->ContinueThenRead(out, [&waiter](beast::error_code ec, std::size_t n) { waiter.Set({ec, n}); });
    });
    return waiter.Wait();
  }

  beast::error_code WriteBlocking(std::string head, std::string_view body, std::string_view tail) override {
    Waiter<beast::error_code> waiter;
    auto buf = std::make_shared<std::string>(std::move(head));
    net::post(stream_.get_executor(), [self = Self(), buf, body, tail, &waiter] {
      if (self->state_ == State::kClosed) return waiter.Set(net::error::not_connected);
      std::function<void(beast::error_code)> done = [&waiter](beast::error_code ec) { waiter.Set(ec); };
      if constexpr (kTls) {
        if (body.size() >= kDirectTlsBytes && self->StartDirectTlsWrite(buf, body, tail, done)) return;
      }
      self->WriteThroughStream(buf, {*buf, body, tail}, std::move(done));
    });
    return waiter.Wait();
  }

  void Complete(std::string data, bool keep_alive) override {
    if constexpr (!kTls) {
      if (CompleteInline(data, keep_alive)) return;
    }
    auto buf = std::make_shared<std::string>(std::move(data));
    net::post(stream_.get_executor(), [self = Self(), buf, keep_alive] {
      if (self->state_ == State::kClosed) return;
      if (buf->empty()) return self->AfterAnswer(keep_alive);
      self->Lowest().expires_after(self->server_->options.write_timeout);
      net::async_write(self->stream_, net::buffer(*buf), [self, buf, keep_alive](beast::error_code ec, std::size_t) {
        if (ec) return self->CloseNow();
        self->AfterAnswer(keep_alive);
      });
    });
  }

  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if constexpr (kTls) {
      // The TLS session stays here; the caller gets a local socket whose
      // other end this session relays through it.
      Waiter<Result<std::unique_ptr<HijackedConn>>> waiter;
      net::post(stream_.get_executor(), [self = Self(), &waiter] {
        if (self->state_ == State::kClosed) {
          return waiter.Set(Fail(Error("http: connection closed", ErrorKind::kClosed)));
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
          return waiter.Set(Fail(SystemError("socketpair", "", errno)));
        }
        beast::error_code ec;
        self->relay_.emplace(self->stream_.get_executor());
        self->relay_->assign(net::local::stream_protocol(), pair[0], ec);
        if (ec) {
          ::close(pair[0]);
          ::close(pair[1]);
          self->relay_.reset();
          return waiter.Set(Fail(Error("http: hijack: " + ec.message(), ErrorKind::kIo)));
        }
        auto data = self->buffer_.data();
        std::string buffered(static_cast<const char*>(data.data()), data.size());
        self->buffer_.consume(data.size());
        self->state_ = State::kRelay;
        self->hijack_link_ = std::make_shared<HijackLink>();
        waiter.Set(std::unique_ptr<HijackedConn>(std::make_unique<RawConn>(pair[1], "", self->hijack_link_)));
        self->StartRelay(std::move(buffered));
      });
      return waiter.Wait();
    } else {
      Waiter<Result<std::unique_ptr<HijackedConn>>> waiter;
      net::post(stream_.get_executor(), [self = Self(), &waiter] {
        if (self->state_ == State::kClosed) {
          return waiter.Set(Fail(Error("http: connection closed", ErrorKind::kClosed)));
        }
        auto data = self->buffer_.data();
        std::string buffered(static_cast<const char*>(data.data()), data.size());
        self->buffer_.consume(data.size());
        self->Lowest().expires_never();
        tcp::socket sock = self->Lowest().release_socket();
        beast::error_code ec;
        int fd = sock.release(ec);
        self->state_ = State::kClosed;
        if (ec) return waiter.Set(Fail(Error("http: hijack: " + ec.message(), ErrorKind::kIo)));
        self->hijack_link_ = std::make_shared<HijackLink>();
        waiter.Set(std::unique_ptr<HijackedConn>(std::make_unique<RawConn>(fd, std::move(buffered), self->hijack_link_)));
      });
      return waiter.Wait();
    }
  }

  void CloseIfIdle() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->state_ == State::kIdle || (self->state_ == State::kHead && self->buffer_.size() == 0)) {
        self->CloseNow();
      }
    });
  }

  void ForceClose() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->hijack_link_) {
        // Wakes the handler that still works the tunnel; its owner closes it.
        std::lock_guard lock(self->hijack_link_->mu);
        if (self->hijack_link_->fd >= 0) ::shutdown(self->hijack_link_->fd, SHUT_RDWR);
      }
      self->CloseNow();
    });
  }

 private:
  enum class State { kHead, kIdle, kBody, kHandler, kRelay, kClosed };

  // Writes `parts` through the stream (TLS included) under the write
  // time-out; `keep` holds what the parts point into until the write ends.
  void WriteThroughStream(std::shared_ptr<std::string> keep, std::array<std::string_view, 3> parts,
                          std::function<void(beast::error_code)> done) {
    Lowest().expires_after(server_->options.write_timeout);
    const std::array<net::const_buffer, 3> buffers{net::buffer(parts[0]), net::buffer(parts[1]), net::buffer(parts[2])};
    net::async_write(stream_, buffers, [keep, done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }

  // A large body over TLS: OpenSSL's records go straight to the socket, as
  // they are sealed, instead of through asio's TLS stream, which copies each
  // record twice and runs one write operation per record. While the handler
  // writes no other operation is pending on the stream, so the session's
  // write BIO can be swapped for the time of the write; it is put back
  // before `done` runs. False when the direct path cannot start (the caller
  // then writes through the stream).
  struct DirectTlsWrite {
    std::shared_ptr<std::string> keep;
    std::array<std::string_view, 3> parts;
    std::size_t part = 0;
    std::size_t offset = 0;
    BIO* saved = nullptr;  // the stream's own write BIO, one reference ours
    std::optional<net::steady_timer> timer;
    bool timed_out = false;
    std::function<void(beast::error_code)> done;
  };

  bool StartDirectTlsWrite(std::shared_ptr<std::string> keep, std::string_view body, std::string_view tail,
                           std::function<void(beast::error_code)>& done) {
    SSL* tls = stream_.native_handle();
    const int fd = Lowest().socket().native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
    BIO* send_bio = server_internal::NewSendBio(fd);
    if (send_bio == nullptr) return false;
    auto w = std::make_shared<DirectTlsWrite>();
    w->keep = keep;
    w->parts = {*keep, body, tail};
    w->done = std::move(done);
    w->saved = SSL_get_wbio(tls);
    BIO_up_ref(w->saved);
    SSL_set0_wbio(tls, send_bio);
    const auto timeout = server_->options.write_timeout;
    if (timeout.count() > 0) {
      w->timer.emplace(stream_.get_executor());
      w->timer->expires_after(timeout);
      w->timer->async_wait([self = Self(), w](beast::error_code ec) {
        if (ec) return;
        w->timed_out = true;
        self->CloseNow();  // ends the wait below
      });
    }
    PumpDirectTls(w);
    return true;
  }

  void PumpDirectTls(const std::shared_ptr<DirectTlsWrite>& w) {
    if (state_ == State::kClosed) {
      return FinishDirectTls(w, w->timed_out ? beast::error_code(beast::error::timeout) : beast::error_code(net::error::not_connected));
    }
    SSL* tls = stream_.native_handle();
    while (w->part < w->parts.size()) {
      std::string_view part = w->parts[w->part];
      if (w->offset == part.size()) {
        ++w->part;
        w->offset = 0;
        continue;
      }
      const std::size_t left = std::min<std::size_t>(part.size() - w->offset, 1u << 30);
      ERR_clear_error();
      const int n = SSL_write(tls, part.data() + w->offset, static_cast<int>(left));
      if (n > 0) {
        w->offset += static_cast<std::size_t>(n);
        continue;
      }
      const int err = SSL_get_error(tls, n);
      if (err == SSL_ERROR_WANT_WRITE) {
        Lowest().socket().async_wait(tcp::socket::wait_write, [self = Self(), w](beast::error_code ec) {
          if (ec && self->state_ != State::kClosed) return self->FinishDirectTls(w, ec);
          self->PumpDirectTls(w);
        });
        return;
      }
      if (err == SSL_ERROR_WANT_READ) {
        // The session wants to read first (a renegotiation): the stream
        // knows how, so it writes the rest, after what the BIO holds.
        if (!FlushDirectTls(w)) return;
        RestoreTlsWriteBio(*w);
        auto done = std::move(w->done);
        std::array<std::string_view, 3> rest{part.substr(w->offset), {}, {}};
        for (std::size_t i = w->part + 1, k = 1; i < w->parts.size(); ++i, ++k) rest[k] = w->parts[i];
        return WriteThroughStream(w->keep, rest, std::move(done));
      }
      beast::error_code ec;
      const int bio_error = server_internal::SendBioError(SSL_get_wbio(tls));
      const int sys = bio_error != 0 ? bio_error : errno;
      if (err == SSL_ERROR_SYSCALL && sys != 0) {
        ec = beast::error_code(sys, boost::system::system_category());
      } else {
        ec = beast::error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
        if (!ec) ec = net::error::connection_reset;
      }
      return FinishDirectTls(w, ec);
    }
    if (!FlushDirectTls(w)) return;
    FinishDirectTls(w, {});
  }

  // Sends what the send BIO still holds. True once nothing is left; false
  // when a wait for room (which pumps again) is under way or the write
  // failed (and is finished).
  bool FlushDirectTls(const std::shared_ptr<DirectTlsWrite>& w) {
    BIO* send_bio = SSL_get_wbio(stream_.native_handle());
    if (BIO_flush(send_bio) > 0) return true;
    if (BIO_should_retry(send_bio)) {
      Lowest().socket().async_wait(tcp::socket::wait_write, [self = Self(), w](beast::error_code ec) {
        if (ec && self->state_ != State::kClosed) return self->FinishDirectTls(w, ec);
        self->PumpDirectTls(w);
      });
      return false;
    }
    const int sys = server_internal::SendBioError(send_bio);
    FinishDirectTls(w, sys != 0 ? beast::error_code(sys, boost::system::system_category())
                                : beast::error_code(net::error::connection_reset));
    return false;
  }

  void RestoreTlsWriteBio(DirectTlsWrite& w) {
    if (w.timer) w.timer->cancel();
    if (w.saved == nullptr) return;
    SSL_set0_wbio(stream_.native_handle(), w.saved);  // takes our reference, frees the send BIO
    w.saved = nullptr;
  }

  void FinishDirectTls(const std::shared_ptr<DirectTlsWrite>& w, beast::error_code ec) {
    RestoreTlsWriteBio(*w);
    auto done = std::move(w->done);
    done(ec);
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& Options() const { return server_->options; }

  void NewRequest(bool first) {
    if (server_->stopping && !first) return CloseNow();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(Options().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(Options().max_body_bytes);
    body_done = false;
    body_read = 0;
    framing_.reset();
    expect_continue = false;
    continue_sent = false;
    if (!first && buffer_.size() == 0) {
      // Kept alive: wait for the next request's first byte.
      state_ = State::kIdle;
      Lowest().expires_after(Options().idle_timeout);
      stream_.async_read_some(buffer_.prepare(4096), [self = Self()](beast::error_code ec, std::size_t n) {
        self->buffer_.commit(n);
        if (ec) return self->CloseNow();
        self->Lowest().expires_after(self->Options().read_header_timeout);
        self->ReadHead();
      });
      return;
    }
    if (!first) Lowest().expires_after(Options().read_header_timeout);
    ReadHead();
  }

  void ReadHead() {
    state_ = State::kHead;
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = Self()](beast::error_code ec, std::size_t) {
      self->OnHead(ec);
    });
  }

  void OnHead(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return AnswerAndClose(431, "431 Request Header Fields Too Large");
      if (ec == bhttp::error::body_limit) return AnswerAndClose(413, "http: request body too large");
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::eof || ec == net::error::connection_reset || buffer_.size() == 0) {
        return CloseNow();
      }
      return AnswerAndClose(400, "400 Bad Request");
    }
    auto& msg = parser_->get();
    // Only chunked bodies are understood; guessing at others invites smuggling.
    if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !msg.chunked()) {
      return AnswerAndClose(501, "unsupported transfer encoding");
    }
    if (auto expect = msg.find(bhttp::field::expect); expect != msg.end()) {
      if (!strings::EqualFoldAscii(expect->value(), "100-continue")) return AnswerAndClose(417, "417 Expectation Failed");
      expect_continue = true;
    }
    if (parser_->is_done()) {
      body_done = true;
      return Dispatch(BodyReaderImpl());
    }
    if (msg.chunked()) {
      framing_.emplace();
      if (!ScanFraming(buffer_.size())) return AnswerAndClose(400, "400 Bad Request: malformed body framing");
    }
    if (Options().body_gate) return Dispatch(BodyReaderImpl(), true);
    ReadBody();
  }

  void PassGate(std::uint64_t gen, std::uint64_t limit) override {
    net::post(stream_.get_executor(), [self = Self(), gen, limit] {
      bool left;
      {
        std::lock_guard lock(self->watch_mu_);
        if (self->state_ == State::kClosed || gen != self->exchange_gen_) return;
        left = self->client_left_;
      }
      if (left) return self->CloseNow();
      auto length = self->parser_->content_length();
      if (length && *length > limit) return self->AnswerAndClose(413, "http: request body too large");
      // A chunked body counts its chunks against what is left of the limit.
      if (!length) self->parser_->body_limit(limit);
      self->ReadBody();
    });
  }

  // Reads the body of the request whose head was read, then dispatches it.
  void ReadBody() {
    auto& msg = parser_->get();
    if (Options().stream_body) {
      Header headers;
      for (const auto& field : msg) headers.Add(field.name_string(), field.value());
      Request probe(RequestLine(), std::move(headers), nullptr);
      if (Options().stream_body(probe)) return Dispatch(BodyReaderImpl(Self()));
    }
    TakeBody();
  }

  Request::Line RequestLine() {
    auto& msg = parser_->get();
    return Request::Line{std::string(msg.method_string()), std::string(msg.target()), static_cast<int>(msg.version())};
  }

  // Reads the whole body before the handler runs: a client that is slow to
  // send it holds no worker.
  void TakeBody() {
    state_ = State::kBody;
    auto body = std::make_shared<TakenBody>(server_->budget, Options().spool_dir, Options().body_memory_bytes);
    auto length = parser_->content_length();
    if (length && *length <= kEagerBodyBytes && body->ReserveMemory(*length)) {
      // Known and small: straight into its final place.
      return ReadEager(std::move(body), std::make_shared<std::string>(static_cast<std::size_t>(*length), '\0'), 0);
    }
    // A body that will not fit in memory takes its room in the spool files
    // first, so that it is refused before any of it is read.
    if (length && *length > Options().body_memory_bytes && !body->ReserveSpool(*length)) return SpoolFull();
    if (!body_buf_.Reserve(kBodyReadBytes)) return AnswerAndClose(503, "503 Service Unavailable");
    TakeMore(std::move(body));
  }

  void SpoolFull() {
    body_buf_.Free();
    AnswerAndClose(503, "503 Service Unavailable: too many request bodies are held, try again later",
                   fmt::format("Retry-After: {}\r\n", kSpoolRetryAfterSecs));
  }

  void ReadEager(std::shared_ptr<TakenBody> body, std::shared_ptr<std::string> data, std::size_t got) {
    if (got == data->size() || parser_->is_done()) {
      data->resize(got);
      body_done = true;
      body->Adopt(std::move(*data));
      return Dispatch(BodyReaderImpl(std::move(body), std::nullopt));
    }
    ContinueThenRead(std::span<char>(data->data() + got, data->size() - got),
                     [self = Self(), body, data, got](beast::error_code ec, std::size_t n) mutable {
                       if (ec) return self->BodyFailed(ec, nullptr);
                       self->ReadEager(std::move(body), std::move(data), got + n);
                     });
  }

  void TakeMore(std::shared_ptr<TakenBody> body) {
    ContinueThenRead(std::span<char>(body_buf_.data(), kBodyReadBytes),
                     [self = Self(), body](beast::error_code ec, std::size_t n) mutable {
                       if (n > 0) {
                         if (auto st = body->Append(std::string_view(self->body_buf_.data(), n)); !st) {
                           if (st.error().Is(ErrSpoolFull())) return self->SpoolFull();
                           self->server_->Log(fmt::format("http: spooling the body from {}: {}", self->remote_,
                                                          st.error().Text()));
                           self->body_buf_.Free();
                           return self->AnswerAndClose(503, "503 Service Unavailable");
                         }
                       }
                       if (ec) return self->BodyFailed(ec, std::move(body));
                       if (!self->body_done) return self->TakeMore(std::move(body));
                       self->body_buf_.Free();
                       self->Dispatch(BodyReaderImpl(std::move(body), std::nullopt));
                     });
  }

  // A body that could not be taken in whole.
  void BodyFailed(beast::error_code ec, std::shared_ptr<TakenBody> body) {
    body_buf_.Free();
    if (ec == bhttp::error::body_limit && body) {
      // The handler sees what came and then the limit, and answers it.
      return Dispatch(BodyReaderImpl(std::move(body), ErrBodyTooLarge()));
    }
    if (ec == bhttp::error::body_limit) return AnswerAndClose(413, "http: request body too large");
    // Framing that cannot be trusted ends the connection with a 400 at once.
    if (IsFramingError(ec)) return AnswerAndClose(400, "400 Bad Request: malformed body framing");
    // A time-out has closed the socket already: nothing can be answered.
    CloseNow();
  }

  static bool IsFramingError(beast::error_code ec) {
    return ec.category() == beast::error_code(bhttp::error::bad_chunk).category() &&
           ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
  }

  // Follows the framing of a chunked body over `n` bytes just added at the
  // end of the read buffer; false once it is malformed. The parser would
  // wait on some faults (a bare LF, an endless size line) until the time-out.
  bool ScanFraming(std::size_t n) {
    if (!framing_ || framing_->done()) return true;
    const auto data = buffer_.data();
    const std::string_view all(static_cast<const char*>(data.data()), data.size());
    std::size_t used = 0;
    return framing_->Scan(all.substr(all.size() - n), used) != ChunkFraming::Verdict::kBad;
  }

  // Reads at least one body byte (or to the end of the body). Bytes come
  // from the socket into the read buffer, pass the framing check, and only
  // then reach the parser.
  template <class Done>
  void ReadSome(std::span<char> out, Done done) {
    if (parser_->is_done()) {
      body_done = true;
      return done(beast::error_code{}, 0);
    }
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    while (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      const std::size_t got = out.size() - body.size;
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return done(ec, got);
      body_read += got;
      if (parser_->is_done()) body_done = true;
      if (got > 0 || body_done) return done(ec, got);
      if (used == 0) break;
    }
    Lowest().expires_after(Options().read_timeout);
    // Into the room the buffer has, as the parser's own reads do: a buffer
    // grown for every stalled body would stay with its connection.
    const std::size_t room = beast::read_size(buffer_, kBodyReadBytes);
    stream_.async_read_some(buffer_.prepare(room), [self = Self(), out, done = std::move(done)](beast::error_code ec,
                                                                                                std::size_t n) mutable {
      self->buffer_.commit(n);
      if (n > 0 && !self->ScanFraming(n)) return done(bhttp::error::bad_chunk, 0);
      if (ec == net::error::eof) {
        // The client ended its side: the body is whole only when its length
        // was up to the end of the connection, which requests never are.
        return done(bhttp::error::partial_message, 0);
      }
      if (ec) return done(ec, 0);
      self->ReadSome(out, std::move(done));
    });
  }

  template <class Done>
  void ContinueThenRead(std::span<char> out, Done done) {
    if (state_ == State::kClosed) return done(net::error::not_connected, 0);
    if (expect_continue && !continue_sent) {
      continue_sent = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(Options().write_timeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = Self(), out, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                         if (ec) return done(ec, 0);
                         self->ReadSome(out, std::move(done));
                       });
      return;
    }
    ReadSome(out, std::move(done));
  }

  // Hands the request to a worker: its handler, or with `gate` the body
  // gate on its head.
  void Dispatch(BodyReaderImpl body, bool gate = false) {
    state_ = State::kHandler;
    auto& msg = parser_->get();
    Header headers;
    for (const auto& field : msg) headers.Add(field.name_string(), field.value());
    bool keep_alive = msg.keep_alive();
    auto length = parser_->content_length();
    bool chunked = msg.chunked();
    std::uint64_t gen = 0;
    zv::Context ctx = [&] {
      std::lock_guard lock(watch_mu_);
      gen = ++exchange_gen_;
      exchange_live_ = true;
      // One context serves the connection's requests in turn: it ends when
      // the client leaves, which ends the connection too.
      if (!conn_cancel_ || client_left_) {
        std::tie(conn_ctx_, conn_cancel_) = zv::WithCancel(zv::Context::Background());
        client_left_ = false;
      }
      return conn_ctx_;
    }();
    auto ex = std::make_unique<Exchange>(Self(), *server_, RequestLine(), std::move(headers), std::move(body),
                                         keep_alive, gen, std::move(ctx));
    ex->request.SetPeer(remote_, local_, kTls);
    ex->request.SetContentLength(chunked ? std::nullopt : std::optional<std::uint64_t>(length ? *length : 0));
    ex->gate = gate;
    ex->pool = server_->IsPriority(ex->request.RawPath()) ? server_->priority_pool.get() : server_->pool.get();
    if (!ex->pool->Submit(ex.get())) {
      ex.reset();
      return AnswerAndClose(503, "503 Service Unavailable");
    }
    ex.release();  // the pool runs it; Run() deletes it
    if (leave_watch_ == nullptr) {
      leave_watch_ = server_->LeaveWatchOf(net::query(stream_.get_executor(), net::execution::context));
    }
    if (leave_watch_ != nullptr) leave_watch_->Add(weak_from_this(), gen);
  }

  void WatchIfRunning(std::uint64_t gen) override {
    if (state_ != State::kHandler) return;  // answered, or the handler took the connection
    {
      std::lock_guard lock(watch_mu_);
      if (gen != exchange_gen_ || !exchange_live_ || client_left_) return;
    }
    WatchForLeaving();
  }

  // While a request is served, a client that closes its connection ends the
  // request's context. Only readiness is awaited: bytes the client sends
  // (a pipelined request) stay for the next read, and end the watch.
  void WatchForLeaving() {
    if (watch_armed_ || state_ == State::kClosed) return;
    watch_armed_ = true;
    Lowest().socket().async_wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) {
      self->watch_armed_ = false;
      if (ec || self->state_ == State::kClosed) return;
      std::unique_lock lock(self->watch_mu_);
      if (!self->exchange_live_ || self->client_left_) return;  // between requests: the next one is arriving
      char byte;
      const ssize_t n = ::recv(self->Lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return net::post(self->stream_.get_executor(), [self] { self->WatchForLeaving(); });
      }
      lock.unlock();
      self->ClientLeft();
    });
  }

  // Ends the current request's context and its wait to run again.
  void ClientLeft() {
    zv::CancelFunc cancel;
    {
      std::lock_guard lock(watch_mu_);
      if (!client_left_) cancel = conn_cancel_;
      client_left_ = true;
    }
    if (cancel) cancel();
    if (rerun_timer_) rerun_timer_->cancel();
  }

  void RunLater(std::uint64_t gen, std::chrono::nanoseconds delay, std::function<void()> fn) override {
    net::post(stream_.get_executor(), [self = Self(), gen, delay, fn = std::move(fn)]() mutable {
      bool live;
      {
        std::lock_guard lock(self->watch_mu_);
        live = self->state_ != State::kClosed && gen == self->exchange_gen_ && self->exchange_live_ &&
               !self->client_left_;
      }
      if (!live) return fn();
      self->rerun_timer_.emplace(self->stream_.get_executor());
      self->rerun_timer_->expires_after(delay);
      self->rerun_timer_->async_wait([self, fn = std::move(fn)](beast::error_code) { fn(); });
      self->WatchForLeaving();
    });
  }

  void EndExchange(std::uint64_t gen) override {
    std::lock_guard lock(watch_mu_);
    if (gen == exchange_gen_) exchange_live_ = false;
  }

  void AfterAnswer(bool keep_alive) {
    if (!keep_alive || server_->stopping) return Linger();
    if (!body_done) return Drain(0);
    NewRequest(false);
  }

  // Discards the rest of a small unread body so the connection can be kept.
  void Drain(std::uint64_t discarded) {
    if (discarded > kMaxDrainBytes) return Linger();
    if (!drain_buf_) drain_buf_ = std::make_unique<char[]>(16384);
    ReadSome(std::span<char>(drain_buf_.get(), 16384), [self = Self(), discarded](beast::error_code ec, std::size_t n) {
      if (ec) return self->CloseNow();
      if (self->body_done) return self->NewRequest(false);
      self->Drain(discarded + n);
    });
  }

  void AnswerAndClose(int code, std::string_view text, std::string_view extra = {}) {
    state_ = State::kBody;
    auto buf = std::make_shared<std::string>(PlainAnswer(code, text, extra));
    Lowest().expires_after(Options().write_timeout);
    net::async_write(stream_, net::buffer(*buf), [self = Self(), buf](beast::error_code, std::size_t) { self->Linger(); });
  }

  // Closes after the answer: half-close, then read what the client still
  // sends for a moment so that our answer is not lost to a reset.
  void Linger() {
    if (state_ == State::kClosed) return;
    if constexpr (kTls) {
      return CloseNow();
    } else {
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return CloseNow();
      state_ = State::kIdle;
      Lowest().expires_after(std::chrono::seconds(1));
      LingerRead(0);
    }
  }

  void LingerRead(std::size_t total) {
    if (!drain_buf_) drain_buf_ = std::make_unique<char[]>(16384);
    Lowest().async_read_some(net::buffer(drain_buf_.get(), 16384), [self = Self(), total](beast::error_code ec, std::size_t n) {
      if (ec || total + n > kMaxDrainBytes) return self->CloseNow();
      self->LingerRead(total + n);
    });
  }

  // The common ending of a plain exchange, done on the worker itself to
  // spare a hop to an I/O thread: the answer is sent without blocking and
  // the wait for the next request starts here. While the handler ran no
  // operation was pending on the stream, and io_mu_ keeps a concurrent
  // close out. Leaves `data` holding what is still unsent when it returns
  // false.
  bool CompleteInline(std::string& data, bool keep_alive) {
    std::lock_guard lock(io_mu_);
    // After a stop gave up, answers queue behind the pending close.
    if (state_ != State::kHandler || server_->hard_stopped) return false;
    int fd = Lowest().socket().native_handle();
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    data.erase(0, sent);
    if (!data.empty() || !keep_alive || server_->stopping || !body_done) return false;
    NewRequest(false);
    return true;
  }

  void CloseNow() {
    std::lock_guard lock(io_mu_);
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
    if (relay_) relay_->close(ec);
    ClientLeft();
  }

  // --- relay of a hijacked TLS connection ----------------------------------
  // Decrypted bytes go both ways between the TLS stream and the local
  // socket, one bounded buffer each way. Any traffic renews the idle
  // time-out; an end or error on either side closes both, except that the
  // client's end of sending only half-closes the local socket.

  static constexpr std::size_t kRelayBytes = 16 * 1024;

  void StartRelay(std::string buffered) {
    relay_up_ = std::make_unique<char[]>(kRelayBytes);
    relay_down_ = std::make_unique<char[]>(kRelayBytes);
    RenewRelay();
    if (buffered.empty()) {
      RelayUp();
    } else {
      auto buf = std::make_shared<std::string>(std::move(buffered));
      net::async_write(*relay_, net::buffer(*buf), [self = Self(), buf](beast::error_code ec, std::size_t) {
        if (ec) return self->CloseNow();
        self->RelayUp();
      });
    }
    RelayDown();
  }

  void RenewRelay() { Lowest().expires_after(Options().idle_timeout); }

  void RelayUp() {
    if (state_ != State::kRelay) return;
    stream_.async_read_some(net::buffer(relay_up_.get(), kRelayBytes), [self = Self()](beast::error_code ec,
                                                                                        std::size_t n) {
      if (self->state_ != State::kRelay) return;
      if (ec) {
        if (ec != net::error::eof && ec != ssl::error::stream_truncated) return self->CloseNow();
        beast::error_code ignored;
        self->relay_->shutdown(net::local::stream_protocol::socket::shutdown_send, ignored);
        return;
      }
      self->RenewRelay();
      net::async_write(*self->relay_, net::buffer(self->relay_up_.get(), n), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->CloseNow();
        self->RelayUp();
      });
    });
  }

  void RelayDown() {
    if (state_ != State::kRelay) return;
    relay_->async_read_some(net::buffer(relay_down_.get(), kRelayBytes), [self = Self()](beast::error_code ec,
                                                                                          std::size_t n) {
      if (self->state_ != State::kRelay) return;
      if (ec) return self->CloseNow();
      self->RenewRelay();
      net::async_write(self->stream_, net::buffer(self->relay_down_.get(), n), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->CloseNow();
        self->RenewRelay();
        self->RelayDown();
      });
    });
  }

  std::shared_ptr<Server::Impl> server_;
  std::shared_ptr<ServerTls::Impl> tls_;  // outlives stream_, which uses its context
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<ChunkFraming> framing_;  // of the current chunked body
  std::unique_ptr<char[]> drain_buf_;
  std::shared_ptr<HijackLink> hijack_link_;
  Server::Impl::Handover handover_;
  std::optional<net::local::stream_protocol::socket> relay_;
  std::unique_ptr<char[]> relay_up_;
  std::unique_ptr<char[]> relay_down_;
  std::recursive_mutex io_mu_;  // a worker finishing inline against a close
  PageBuffer body_buf_;               // while a body is taken in
  bool watch_armed_ = false;          // I/O thread only
  std::optional<net::steady_timer> rerun_timer_;  // I/O thread only
  std::mutex watch_mu_;
  std::uint64_t exchange_gen_ = 0;    // guarded by watch_mu_: the request served last
  bool exchange_live_ = false;        // guarded by watch_mu_: and it is being served
  zv::Context conn_ctx_ = zv::Context::Background();  // guarded by watch_mu_: the requests' context
  zv::CancelFunc conn_cancel_;        // guarded by watch_mu_: ends it
  bool client_left_ = false;          // guarded by watch_mu_: conn_ctx_ has ended
  LeaveWatch* leave_watch_ = nullptr; // I/O thread only: its loop's
  std::atomic<State> state_ = State::kHead;
  std::string remote_;
  std::string local_;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<ssl::stream<beast::tcp_stream>>;

// "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

Status Server::Impl::BuildTls() {
  auto built = BuildServerTls(*options.tls);
  if (!built) return Fail(built.error());
  tls = std::move(*built);
  return Ok();
}

Status Server::Impl::ListenOn(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Fail(Error("http: listen " + address + ": missing port", ErrorKind::kInvalidArgument));
  }
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(*loops[0]);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail(Error(fmt::format("http: listen {}: {}", address, ec.message()), ErrorKind::kInvalidArgument));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::optional<Error> last;
  std::size_t bound = 0;
  for (const auto& ep : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(*loops[0]);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && host.empty() && ep.address().is_v6()) acceptor->set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error(fmt::format("http: listen tcp {}: {}", EndpointText(ep), ec.message()), KindOfErrno(ec.value()));
      continue;
    }
    addresses.push_back(EndpointText(acceptor->local_endpoint()));
    acceptors.push_back(std::move(acceptor));
    ++bound;
    // One endpoint for an ephemeral port or a wildcard: others would differ.
    if (ep.port() == 0 || host.empty()) break;
  }
  if (bound == 0) return Fail(last.value_or(Error("http: listen " + address + ": no address")));
  return Ok();
}

void Server::Impl::Accept(tcp::acceptor* acceptor) {
  auto& loop = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(loop.get_executor(), [self = shared_from_this(), acceptor](beast::error_code ec,
                                                                                       tcp::socket socket) {
    if (self->stopping) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      self->Log(fmt::format("http: Accept error: {}; retrying in 50ms", ec.message()));
      auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([self, acceptor, timer](beast::error_code) {
        if (!self->stopping) self->Accept(acceptor);
      });
      return;
    }
    self->OnAccepted(std::move(socket), self->tls, {});
    self->Accept(acceptor);
  });
}

void Server::Impl::OnAccepted(tcp::socket socket, const std::shared_ptr<ServerTls::Impl>& with_tls,
                              Handover handover) {
  if (with_tls) {
    auto s = std::make_shared<TlsSession>(shared_from_this(), std::move(socket), with_tls->ctx);
    s->Adopt(with_tls, std::move(handover));
    Register(s);
    s->Start();
  } else {
    auto s = std::make_shared<PlainSession>(shared_from_this(), std::move(socket));
    s->Adopt(nullptr, std::move(handover));
    Register(s);
    s->Start();
  }
}

Status Server::ServeConnection(std::unique_ptr<HijackedConn> conn) {
  ServeOptions options;
  if (impl_->tls) options.tls = std::make_shared<const ServerTls>(impl_->tls);
  if (conn && !conn->TakeBuffered().empty()) {
    return Fail(Error("http: the handed-over connection has unread bytes", ErrorKind::kInvalidArgument));
  }
  return ServeConnection(std::move(conn), std::move(options));
}

Status Server::ServeConnection(std::unique_ptr<HijackedConn> conn, ServeOptions options) {
  // Whatever happens, the caller's on_close runs once.
  auto refuse = [&options](Error error) -> Status {
    if (options.on_close) std::exchange(options.on_close, nullptr)();
    return Fail(std::move(error));
  };
  if (!conn) return refuse(Error("http: no connection to serve", ErrorKind::kInvalidArgument));
  std::string seed = conn->TakeBuffered();
  if (!seed.empty() && options.tls) {
    return refuse(Error("http: the handed-over connection has unread bytes", ErrorKind::kInvalidArgument));
  }
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started || impl_->stopping) return refuse(Error("http: server not serving", ErrorKind::kClosed));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn->NativeHandle(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return refuse(SystemError("getsockname", "", errno));
  }
  const int fd = ::fcntl(conn->NativeHandle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return refuse(SystemError("dup", "", errno));
  conn.reset();  // the duplicate keeps the connection open
  Impl::Handover handover{.remote = std::move(options.remote_addr),
                          .local = std::move(options.local_addr),
                          .on_close = std::move(options.on_close),
                          .on_tls_error = std::move(options.on_handshake_error),
                          .seed = std::move(seed)};
  auto& loop = *impl_->loops[impl_->next_loop++ % impl_->loops.size()];
  // A local socket (a relayed TLS tunnel) is served like a TCP one.
  const auto family = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  std::shared_ptr<ServerTls::Impl> with_tls = options.tls ? options.tls->impl() : nullptr;
  net::post(loop, [self = impl_, &loop, fd, family, with_tls = std::move(with_tls),
                   handover = std::move(handover)]() mutable {
    tcp::socket socket(loop);
    beast::error_code ec;
    socket.assign(family, fd, ec);
    if (ec || self->stopping) {
      if (ec) ::close(fd);
      beast::error_code ignored;
      socket.close(ignored);
      if (handover.on_close) handover.on_close();
      return;
    }
    socket.non_blocking(true, ec);
    self->OnAccepted(std::move(socket), with_tls, std::move(handover));
  });
  return Ok();
}

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->listening && !impl_->stopped;
  }
  if (running) (void)Stop(std::chrono::milliseconds(0));
}

Status Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return Ok();
  if (!impl_->handler) return Fail(Error("http: server without a handler", ErrorKind::kInvalidArgument));
  std::size_t loops = std::max<std::size_t>(1, impl_->options.io_threads);
  while (impl_->loops.size() < loops) {
    auto loop = std::make_unique<net::io_context>(1);
    // A loop opens its event descriptors when its first socket is made; made
    // later, by an accept with descriptors exhausted, that throws out of the
    // loop. Made now, while descriptors are free.
    tcp::socket warm_up(*loop);
    impl_->loops.push_back(std::move(loop));
  }
  if (impl_->options.tls) {
    if (auto st = impl_->BuildTls(); !st) return st;
  }
  for (const auto& address : impl_->options.addresses) {
    if (auto st = impl_->ListenOn(address); !st) {
      impl_->acceptors.clear();
      impl_->addresses.clear();
      return st;
    }
  }
  impl_->listening = true;
  return Ok();
}

Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return Ok();
  if (impl_->stopped) return Fail(Error("http: server already stopped", ErrorKind::kClosed));
  impl_->started = true;
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  impl_->base_ctx = ctx;
  impl_->cancel_base = cancel;
  const auto& o = impl_->options;
  impl_->pool = std::make_unique<server_internal::WorkerPool>(server_internal::WorkerPool::Settings{
      std::max<std::size_t>(1, o.worker_threads), o.max_worker_threads, o.max_queued_requests, o.worker_idle_time});
  impl_->priority_paths = o.priority_paths;
  std::sort(impl_->priority_paths.begin(), impl_->priority_paths.end());
  if (!impl_->priority_paths.empty()) {
    // All of the lane's threads kept ready: the pool grows only when its
    // threads are held up, and a stream of quick health checks never holds
    // one, so a lane that starts with one thread would stay at one.
    const std::size_t lane = std::max<std::size_t>(1, o.priority_threads);
    impl_->priority_pool = std::make_unique<server_internal::WorkerPool>(lane, o.max_queued_requests);
  }
  impl_->budget->memory.limit = o.body_memory_budget;
  impl_->budget->spool.limit = o.max_spool_bytes == 0 ? UINT64_MAX : o.max_spool_bytes;
  for (auto& loop : impl_->loops) impl_->leave_watches.push_back(std::make_unique<LeaveWatch>(*loop));
  for (auto& loop : impl_->loops) impl_->work.emplace_back(loop->get_executor());
  for (auto& acceptor : impl_->acceptors) impl_->Accept(acceptor.get());
  std::size_t n = impl_->loops.size();
  for (std::size_t i = 0; i < n; ++i) {
    impl_->io_threads.emplace_back([impl = impl_.get(), loop = impl_->loops[i].get()] {
      // A fault thrown out of one connection's step ends that connection
      // (its state goes with the handler that threw), never the process.
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& e) {
          impl->Log(fmt::format("http: connection failed on an I/O thread: {}", e.what()));
        } catch (...) {
          impl->Log("http: connection failed on an I/O thread");
        }
      }
    });
  }
  return Ok();
}

std::vector<std::string> Server::Addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addresses;
}

ServerStats Server::Stats() const {
  ServerStats out;
  {
    std::lock_guard lock(impl_->mu);
    out.connections = impl_->sessions.size();
  }
  if (impl_->pool) out.worker_threads = impl_->pool->Threads();
  out.body_memory_bytes = impl_->budget->memory.used.load();
  out.spool_files = impl_->budget->files.load();
  out.spool_bytes = impl_->budget->spool.used.load();
  return out;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front()->local_endpoint().port();
}

Status Server::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return Ok();
    impl_->stopped = true;
  }
  impl_->stopping = true;
  if (!impl_->started) {
    impl_->acceptors.clear();
    return Ok();
  }
  for (auto& acceptor : impl_->acceptors) {
    net::post(acceptor->get_executor(), [a = acceptor.get()] {
      beast::error_code ec;
      a->close(ec);
    });
  }
  for (auto& s : impl_->LiveSessions()) s->CloseIfIdle();

  Status result = Ok();
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(impl_->mu);
  if (!impl_->sessions_cv.wait_until(lock, deadline, [&] { return impl_->sessions.empty(); })) {
    std::size_t open = impl_->sessions.size();
    lock.unlock();
    result = Fail(Error(fmt::format("http: server stop: grace time {}ms ran out with {} connection(s) open",
                                    grace.count(), open),
                        ErrorKind::kDeadlineExceeded));
    impl_->hard_stopped = true;
    // Close first: an answer a handler makes once its context ends must
    // queue behind the close on the connection's strand.
    for (auto& s : impl_->LiveSessions()) s->ForceClose();
    if (impl_->cancel_base) impl_->cancel_base();
    lock.lock();
    impl_->sessions_cv.wait(lock, [&] { return impl_->sessions.empty(); });
  }
  lock.unlock();
  impl_->pool->Shutdown();
  if (impl_->priority_pool) impl_->priority_pool->Shutdown();
  for (auto& watch : impl_->leave_watches) {
    net::post(*impl_->loops[&watch - impl_->leave_watches.data()], [w = watch.get()] { w->Stop(); });
  }
  impl_->work.clear();
  // Closing the acceptors on their strands finishes the accept loops.
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  impl_->acceptors.clear();
  if (impl_->cancel_base) impl_->cancel_base();
  return result;
}

BodyGate GateByMiddleware(Middleware check, std::uint64_t limit) {
  return [check = std::move(check), limit](ResponseWriter& w, Request& r) -> std::optional<std::uint64_t> {
    bool passed = false;
    auto pass = [](const void* state, ResponseWriter&, Request&) { *static_cast<bool*>(const_cast<void*>(state)) = true; };
    check(w, r, Next(pass, &passed));
    if (!passed) return std::nullopt;
    return limit;
  };
}

}  // namespace zv::platform::http
