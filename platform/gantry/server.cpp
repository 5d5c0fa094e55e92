// The engine's start and stop: entry points bound, workers started, route
// files loaded; then a graceful stop.

#include "platform/gantry/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio.hpp>

#include "platform/cpus/cpus.h"
#include "platform/gantry/engine.h"
#include "platform/gantry/forwarding.h"
#include "platform/gantry/session.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct ListenAddress {
  std::string host;  // empty: every interface
  uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port"; the port is 1-65535, or 0 for one
// the system picks.
zv::Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return zv::Fail(zv::Error("bad address '" + addr + "'", zv::ErrorKind::kInvalidArgument));
  ListenAddress out;
  out.host = addr.substr(0, colon);
  if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  const std::string port = addr.substr(colon + 1);
  unsigned long n = 0;
  const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) n = std::stoul(port);
  if (!digits || n > 65535) {
    return zv::Fail(zv::Error("port '" + port + "' of address '" + addr + "' is not in 1-65535",
                              zv::ErrorKind::kInvalidArgument));
  }
  out.port = static_cast<uint16_t>(n);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

Engine::Engine(const GlobalConfig& g, Server::Options o) : global(g), options(o) {}

void Engine::Publish(std::shared_ptr<const Table> table, std::shared_ptr<const AccessLogFields> fields) {
  std::lock_guard lock(snapshot_mu_);
  auto next = std::make_shared<Snapshot>();
  next->table = table ? std::move(table) : (snapshot_ ? snapshot_->table : nullptr);
  next->fields = fields ? std::make_shared<const LogSelection>(*fields) : (snapshot_ ? snapshot_->fields : nullptr);
  snapshot_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Snapshot> Engine::Current(Worker& w) {
  uint64_t v = version_.load(std::memory_order_acquire);
  if (v != w.version) {
    std::lock_guard lock(snapshot_mu_);
    w.snapshot = snapshot_;
    w.version = version_.load(std::memory_order_relaxed);
  }
  return w.snapshot;
}

std::shared_ptr<const Snapshot> Engine::Latest() const {
  std::lock_guard lock(snapshot_mu_);
  return snapshot_;
}

EntryPointRt* Engine::FindEntryPoint(std::string_view name) {
  for (auto& ep : entry_points) {
    if (ep->name == name) return ep.get();
  }
  return nullptr;
}

void Engine::ReserveDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (1u << 30)) {
    // Room for listeners, upstream connections of the API and the engine's own files.
    const int reserve = 64 + 4 * static_cast<int>(workers.size() * entry_points.size());
    session_cap = std::max(16, static_cast<int>(lim.rlim_cur) - reserve);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Engine::ReleaseDescriptors() {
  std::lock_guard lock(spare_mu);
  if (spare_fd >= 0) ::close(spare_fd);
  spare_fd = -1;
}

void Engine::NoteShed(std::string_view why) {
  const uint64_t n = shed.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          SteadyClock::now().time_since_epoch()).count();
  int64_t last = shed_logged_ms.load(std::memory_order_relaxed);
  if (now - last < 1000 || !shed_logged_ms.compare_exchange_strong(last, now)) return;
  shed.fetch_sub(n, std::memory_order_relaxed);
  Log(LogLevel::kWarning, "closing new connections: " + std::string(why) + " (" + std::to_string(n) + " since the last note)");
}

void Engine::ShedOne(tcp::acceptor& acc) {
  std::lock_guard lock(spare_mu);
  if (spare_fd >= 0) ::close(spare_fd);
  const int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

awaitable<void> Engine::Accept(Worker& w, tcp::acceptor& acc, EntryPointRt& ep) {
  asio::steady_timer pause(w.ioc);
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors: the queue is kept short and the loop pauses
        // instead of spinning on the same error.
        ShedOne(acc);
        NoteShed("out of descriptors");
        pause.expires_after(std::chrono::milliseconds(50 + RandomId() % 51));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      Log(LogLevel::kError, "accept on " + ep.name + ": " + ec.message());
      continue;
    }
    if (!ep.reserved && sessions_open.load(std::memory_order_relaxed) >= session_cap) {
      boost::system::error_code ignored;
      sock.close(ignored);
      NoteShed("at the descriptor limit");
      continue;
    }
    auto session = std::make_shared<Session>(*this, w, ep, std::move(sock));
    w.sessions.push_back(session.get());
    session->listed = std::prev(w.sessions.end());
    sessions_open.fetch_add(1);
    Launch(std::move(session));
  }
}

void Engine::Launch(std::shared_ptr<Session> session) {
  Session* s = session.get();
  asio::co_spawn(s->worker.ioc, s->Run(), [this, session = std::move(session)](std::exception_ptr) mutable {
    if (session->parked) {
      // Between requests the connection waits outside any coroutine: it
      // holds its socket, this wait (in the session's own room) and the
      // session, nothing else.
      session->parked = false;
      Session* s = session.get();
      s->client.socket().async_wait(
          tcp::socket::wait_read,
          asio::bind_allocator(ParkAllocator<void>(s), [session = std::move(session)](const boost::system::error_code& ec) mutable {
            session->resumed = true;
            session->wait_ec = ec;
            Engine& engine = session->srv;
            engine.Launch(std::move(session));
          }));
      return;
    }
    session->worker.sessions.erase(session->listed);
    sessions_open.fetch_sub(1);
  });
}

awaitable<void> Engine::Sweep(Worker& w) {
  asio::steady_timer timer(w.ioc);
  const bool first = &w == workers.front().get();
  uint64_t seen = 0, trimmed = 0;  // requests at the last sweep, at the last trim
  auto pools_trimmed = SteadyClock::now();
  while (true) {
    timer.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    const auto now = SteadyClock::now();
    if (now - pools_trimmed >= std::chrono::seconds(1)) {
      // Idle upstream connections beyond the cap go once a second, the
      // longest idle first: a burst keeps them while it lasts.
      pools_trimmed = now;
      for (auto& [key, idle] : w.pool) {
        if (idle.size() > idle_per_worker) idle.erase(idle.begin(), idle.end() - static_cast<ptrdiff_t>(idle_per_worker));
      }
      if (w.h2_pool) w.h2_pool->Trim();
    }
    if (first) {
      // Once the requests of a burst are over, the memory they freed goes
      // back to the system (off the I/O threads): idle connections then
      // cost what they hold, not what the burst left behind.
      uint64_t served = 0;
      for (const auto& wp : workers) served += wp->requests.load(std::memory_order_relaxed);
      if (served == seen && served != trimmed && requests_active.load(std::memory_order_relaxed) == 0) {
        trimmed = served;
        asio::post(*api_pool, [] { ::malloc_trim(0); });
      }
      seen = served;
    }
    for (Session* s : w.sessions) {
      s->client.CheckDeadline(now);
      if (s->waiting_since && !s->park_asked && now - *s->waiting_since >= kParkAfter) {
        // Gives back the coroutine of a connection that has gone idle.
        s->park_asked = true;
        boost::system::error_code ec;
        s->client.socket().cancel(ec);
      }
      if (s->up_active) s->up_active->CheckDeadline(now);
      // A client that has closed while its request is upstream: the
      // exchange ends, and with it the upstream connection.
      if (s->upstream_since && s->up_active && now - *s->upstream_since > std::chrono::milliseconds(500)) {
        if (s->client.Peek() == Conn::Pending::kEnded) {
          s->up_active->Close();
          s->client.Close();
        }
      }
    }
  }
}


Server::Server(GlobalConfig config) : Server(std::move(config), Options{}) {}

Server::Server(GlobalConfig config, Options options)
    : global_(std::move(config)), impl_(std::make_unique<Engine>(global_, options)) {
  for (const auto& [name, ep] : global_.entryPoints) {
    auto rt = std::make_unique<EntryPointRt>();
    rt->name = name;
    rt->config = ep;
    rt->router = std::make_unique<InternalRouter>();
    rt->reserved = (global_.api && global_.api->entryPoint == name) || (global_.ping && global_.ping->entryPoint == name);
    impl_->entry_points.push_back(std::move(rt));
  }
  impl_->api_pool = std::make_unique<asio::thread_pool>(std::max(1, options.api_threads));
  impl_->slow_pool = std::make_unique<SlowExecutor>(options.slow_api_threads, options.slow_api_queue);
  impl_->AddEngineRoutes();
  AccessLogFields fields = global_.accessLog ? global_.accessLog->fields : AccessLogFields{};
  impl_->Publish(nullptr, global_.accessLog ? std::make_shared<const AccessLogFields>(fields) : nullptr);
}

Server::~Server() {
  if (impl_->started && !impl_->closed) Stop();
  if (impl_->api_pool) impl_->api_pool->join();
  if (impl_->slow_pool) impl_->slow_pool->Join();
}

void Server::SetLogHook(LogHook hook) { impl_->log = std::move(hook); }
void Server::SetAccessLogHook(AccessLogHook hook) { impl_->access_log = std::move(hook); }
void Server::SetRequestObserver(RequestObserver observer) { impl_->observer = std::move(observer); }
void Server::AddConfigListener(ConfigListener listener) { impl_->listeners.push_back(std::move(listener)); }

InternalRouter* Server::InternalRouterOf(std::string_view entry_point) {
  EntryPointRt* ep = impl_->FindEntryPoint(entry_point);
  return ep ? ep->router.get() : nullptr;
}

void Server::SetAccessLogFields(AccessLogFields fields) {
  impl_->Publish(nullptr, std::make_shared<const AccessLogFields>(std::move(fields)));
}

void Server::ApplyConfiguration(Configuration config) {
  std::lock_guard lock(impl_->apply_mu);
  auto table = BuildTable(std::move(config), global_.defaultEntryPoints,
                          [this](std::string_view m) { impl_->Log(LogLevel::kError, m); });
  auto applied = table->config;
  impl_->Publish(std::move(table), nullptr);
  for (const auto& l : impl_->listeners) {
    try {
      l(*applied);
    } catch (const std::exception& e) {
      impl_->Log(LogLevel::kError, std::string("configuration listener failed: ") + e.what());
    }
  }
}

std::shared_ptr<const Configuration> Server::CurrentConfiguration() const {
  auto snap = impl_->Latest();
  if (!snap || !snap->table) return nullptr;
  return snap->table->config;
}

uint16_t Server::Port(std::string_view entry_point) const {
  EntryPointRt* ep = impl_->FindEntryPoint(entry_point);
  return ep ? ep->port : 0;
}

zv::Status Server::Start() {
  Engine& im = *impl_;
  const int threads = im.options.threads > 0 ? im.options.threads : cpus::Usable();
  for (int i = 0; i < threads; ++i) im.workers.push_back(std::make_unique<Worker>());
  // Rounded up, so that a small cap still lets each worker keep one.
  const size_t cap = static_cast<size_t>(std::max(0, global_.maxIdleConnsPerHost));
  im.idle_per_worker = (cap + static_cast<size_t>(threads) - 1) / static_cast<size_t>(threads);

  {
    auto ctx = ClientTlsContext(global_.rootCAs, global_.insecureSkipVerify);
    if (!ctx) return zv::Fail(ctx.error());
    im.upstream_tls = std::move(*ctx);
    auto ctx_h2 = ClientTlsContext(global_.rootCAs, global_.insecureSkipVerify, true);
    if (!ctx_h2) return zv::Fail(ctx_h2.error());
    im.upstream_tls_h2 = std::move(*ctx_h2);
  }
  for (auto& w : im.workers) {
    w->h2_pool = NewH2Pool(im.idle_per_worker);
    H2Env& env = w->h2_env;
    env.pool = w->h2_pool;
    env.upstream_tls = im.upstream_tls_h2;
    env.insecure_skip_verify = global_.insecureSkipVerify;
    env.dial_timeout = global_.forwardingTimeouts.dialTimeout;
    env.idle_timeout = global_.respondingTimeouts.idleTimeout;
    env.response_header_timeout = global_.forwardingTimeouts.responseHeaderTimeout;
    env.relay_timeout = im.options.relay_timeout;
    env.log = [&im](std::string_view m) { im.Log(LogLevel::kDebug, m); };
    w->h2_shared = std::make_shared<const H2Env>(env);
  }
  std::vector<ListenAddress> addresses;
  for (const auto& ep : im.entry_points) {
    auto la = ParseListenAddress(ep->config.address);
    if (!la) return zv::Fail(zv::Error("entry point " + ep->name + ": " + la.error().Text(), la.error().Kind()));
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (la->port != 0 && addresses[i].port == la->port) {
        return zv::Fail(zv::Error("entry points " + im.entry_points[i]->name + " and " + ep->name + " both use port " +
                                      std::to_string(la->port),
                                  zv::ErrorKind::kInvalidArgument));
      }
    }
    addresses.push_back(*la);
  }
  for (size_t e = 0; e < im.entry_points.size(); ++e) {
    EntryPointRt& ep = *im.entry_points[e];
    if (ep.config.tls) {
      auto ctx = ServerTlsContext(*ep.config.tls);
      if (!ctx) return zv::Fail(zv::Error("entry point " + ep.name + ": " + ctx.error().Text(), ctx.error().Kind()));
      ep.tls = std::move(*ctx);
    }
    const std::string& addr = ep.config.address;
    const ListenAddress& la = addresses[e];
    const std::string& host = la.host;
    const std::string port = std::to_string(la.port);
    tcp::endpoint endpoint;
    boost::system::error_code ec;
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v4(), 0);
    } else {
      tcp::resolver resolver(im.workers[0]->ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) {
        return zv::Fail(zv::Error("cannot resolve " + addr + " of entry point " + ep.name + ": " + ec.message()));
      }
      endpoint = results.begin()->endpoint();
    }
    endpoint.port(la.port);
    // The acceptors share the port among themselves (SO_REUSEPORT), which
    // would let them share it with another process too: a plain bind first
    // tells whether someone else holds it.
    if (la.port != 0) {
      tcp::acceptor probe(im.workers[0]->ioc);
      probe.open(endpoint.protocol(), ec);
      if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) probe.bind(endpoint, ec);
      if (ec) {
        return zv::Fail(zv::Error("listen tcp " + addr + " (entry point " + ep.name + "): " +
                                      (ec == asio::error::address_in_use ? "the port is already in use" : ec.message()),
                                  zv::ErrorKind::kUnavailable));
      }
    }
    for (auto& w : im.workers) {
      auto acc = std::make_unique<tcp::acceptor>(w->ioc);
      acc->open(endpoint.protocol(), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) {
        int one = 1;
        if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
          ec.assign(errno, boost::system::system_category());
        }
      }
      if (!ec) acc->bind(endpoint, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        for (auto& w2 : im.workers) w2->acceptors.clear();
        return zv::Fail(zv::Error("listen tcp " + addr + " (entry point " + ep.name + "): " + ec.message(),
                                  zv::ErrorKind::kUnavailable));
      }
      // The first acceptor fixes the port the others share (port 0 included).
      endpoint.port(acc->local_endpoint().port());
      ep.port = endpoint.port();
      w->acceptors.push_back(std::move(acc));
    }
  }
  im.ReserveDescriptors();
  for (auto& w : im.workers) {
    asio::co_spawn(w->ioc, im.Sweep(*w), asio::detached);
    for (size_t e = 0; e < im.entry_points.size(); ++e) {
      asio::co_spawn(w->ioc, im.Accept(*w, *w->acceptors[e], *im.entry_points[e]), asio::detached);
    }
  }
  for (auto& w : im.workers) {
    Worker* wp = w.get();
    w->thread = std::thread([wp] {
      auto guard = asio::make_work_guard(wp->ioc);
      wp->ioc.run();
    });
  }
  im.started = true;
  im.started_at = std::chrono::system_clock::now();
  if (global_.file && !global_.file->directory.empty()) {
    im.files.Start(
        global_.file->directory, global_.file->watch, global_.providersThrottleDuration,
        [this](Configuration c) { ApplyConfiguration(std::move(c)); }, [&im](LogLevel l, std::string_view m) { im.Log(l, m); });
  }
  return zv::Ok();
}

void Server::Stop() {
  Engine& im = *impl_;
  if (!im.started || im.closed) return;
  im.closed = true;
  im.stopping.store(true);
  im.files.Stop();
  // Stop accepting and close idle connections; busy ones close after their
  // current response.
  auto close_idle = [&im](bool all) {
    for (auto& w : im.workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp, all] {
        for (auto& a : wp->acceptors) {
          boost::system::error_code ec;
          a->close(ec);
        }
        for (Session* s : wp->sessions) {
          if (auto h2 = s->h2.lock(); h2 && !all) {
            h2->Shutdown();  // GOAWAY; the streams open may finish
            continue;
          }
          if (all || s->idle) {
            boost::system::error_code ec;
            s->client.socket().shutdown(tcp::socket::shutdown_both, ec);
            s->client.socket().close(ec);
            if (s->up_active) s->up_active->Close();
          }
        }
        if (all) {
          wp->pool.clear();
          if (wp->h2_pool) wp->h2_pool->CloseAll();
        }
      });
    }
  };
  close_idle(false);
  auto deadline = SteadyClock::now() + global_.lifeCycle.graceTimeOut;
  while (im.sessions_open.load() > 0 && SteadyClock::now() < deadline) {
    // Sessions that turned idle since the last pass are closed too.
    close_idle(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (im.sessions_open.load() > 0) {
    im.Log(LogLevel::kWarning, "Grace time elapsed, closing " + std::to_string(im.sessions_open.load()) +
                                   " open connections");
  }
  close_idle(true);
  // Everything is closed (peers see it) before the loops stop.
  std::vector<std::future<void>> closed;
  for (auto& w : im.workers) {
    Worker* wp = w.get();
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(wp->ioc, [wp, done] {
      wp->pool.clear();
      if (wp->h2_pool) wp->h2_pool->CloseAll();
      done->set_value();
    });
  }
  for (auto& f : closed) f.wait_for(std::chrono::seconds(5));
  for (auto& w : im.workers) w->ioc.stop();
  for (auto& w : im.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Sessions still suspended are destroyed with the io_contexts.
  for (auto& w : im.workers) w->acceptors.clear();
  im.ReleaseDescriptors();
}

}  // namespace zv::platform::gantry
