// Bytes from a client that speaks HTTP/2 with prior knowledge, fed to a
// server connection of the engine over loopback. Every request is answered
// by the engine itself, so no backend is involved.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "platform/gantry/conn.h"
#include "platform/gantry/h2.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zv::platform::gantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  asio::io_context ioc;
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(ioc);
  // The fuzzer's own timers may interrupt these calls: try again, as any
  // caller of a blocking socket call must.
  boost::system::error_code ec;
  do {
    peer.close(ec);
    peer.connect(acc.local_endpoint(), ec);
  } while (ec == boost::asio::error::interrupted);
  if (ec) return 0;
  tcp::socket accepted(ioc);
  do acc.accept(accepted, ec);
  while (ec == boost::asio::error::interrupted);
  if (ec) return 0;
  auto conn = std::make_shared<Conn>(std::move(accepted));
  auto env = std::make_shared<H2Env>();
  env->idle_timeout = std::chrono::seconds(1);
  env->route = [](const H2Request& req, H2Decision& out) {
    out.status = req.path.size() % 2 ? 404 : 200;
    out.body = req.method;
  };
  env->pool = NewH2Pool(8);
  // The preface comes first so that the input reaches the frame layer.
  std::string input(kH2Preface);
  input.append(reinterpret_cast<const char*>(data), size);
  auto session = NewH2Session(*conn, conn, env);
  asio::co_spawn(ioc, session->Run(std::string()), asio::detached);
  asio::async_write(peer, asio::buffer(input), [&peer](boost::system::error_code, size_t) {
    boost::system::error_code ignored;
    peer.shutdown(tcp::socket::shutdown_send, ignored);
  });
  // Drains what the engine answers until it closes.
  auto sink = std::make_shared<std::array<char, 16384>>();
  std::function<void(boost::system::error_code, size_t)> read = [&](boost::system::error_code ec, size_t) {
    if (!ec) peer.async_read_some(asio::buffer(*sink), read);
  };
  peer.async_read_some(asio::buffer(*sink), read);
  ioc.run_for(std::chrono::seconds(2));
  env->pool->CloseAll();
  return 0;
}
