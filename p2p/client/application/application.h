// The peer program: start-up under the start-up time-out, the TLS gRPC
// server, the HTTP front end, the watch folder, and the shutdown that the
// first SIGINT or SIGTERM starts. SIGQUIT prints the stacks of all threads
// and the peer goes on.
#pragma once

#include <string>
#include <vector>

namespace zv::p2p::client::application {

// Runs the peer until SIGINT or SIGTERM; the program's exit status. Must be
// called from the main thread before any other thread starts.
int Main();

// The stack-dump frame printed on SIGQUIT.
inline constexpr const char* kDumpHead = "=== received SIGQUIT ===";
inline constexpr const char* kDumpTail = "*** end";
inline constexpr std::size_t kDumpBytes = 2 * 1024 * 1024;

// "0.0.0.0:<port>" (every address of both families, as gRPC binds it) for
// an own address "host:port" or "[v6]:port"; anything else unchanged.
std::string GrpcListenAddress(const std::string& self_address);

}  // namespace zv::p2p::client::application
