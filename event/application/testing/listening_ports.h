// The ports zv-event prints once it listens: "HTTP server listening on
// 127.0.0.1:<rest>. GRPC server listening on 127.0.0.1:<grpc>".
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace zv::event::application::testing {

inline std::optional<std::pair<int, int>> ListeningPorts(std::string_view log) {
  constexpr std::string_view kRest = "HTTP server listening on 127.0.0.1:";
  constexpr std::string_view kGrpc = ". GRPC server listening on 127.0.0.1:";
  // Reads a port at `at`; moves `at` past it.
  auto port_at = [&log](std::size_t& at) -> std::optional<int> {
    int port = 0;
    auto [end, ec] = std::from_chars(log.data() + at, log.data() + log.size(), port);
    if (ec != std::errc() || end == log.data() + at) return std::nullopt;
    at = static_cast<std::size_t>(end - log.data());
    return port;
  };
  std::size_t at = log.find(kRest);
  if (at == std::string_view::npos) return std::nullopt;
  at += kRest.size();
  auto rest = port_at(at);
  if (!rest || log.substr(at, kGrpc.size()) != kGrpc) return std::nullopt;
  at += kGrpc.size();
  auto grpc = port_at(at);
  if (!grpc) return std::nullopt;
  return std::pair{*rest, *grpc};
}

}  // namespace zv::event::application::testing
