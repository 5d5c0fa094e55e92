// A gRPC unary load client: <threads> threads, each on its own channel,
// call Ping back to back for <seconds>. Prints "<calls/s> <p99 ms> <errors>
// <calls made>".
// The method's path may be given, e.g. with a prefix that a proxy strips.
// Usage: gantry_bench_grpc_client <host:port> <threads> <seconds> [method-path]
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/router/system/health.h"

namespace sys = ::com::zorvik::router::v1::system;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gantry_bench_grpc_client <host:port> <threads> <seconds>\n");
    return 2;
  }
  const std::string target = argv[1];
  const int threads = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  const std::string path = argc > 4 ? argv[4] : "/com.zorvik.router.v1.system.HealthResource/Ping";
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<long> errors{0};
  std::vector<std::thread> ts;
  const auto end = Clock::now() + duration;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", t);  // one connection per thread
      auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
      const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel);
      auto& lat = latencies[t];
      lat.reserve(1 << 20);
      while (Clock::now() < end) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        sys::PingResponse res;
        auto start = Clock::now();
        auto status = grpc::internal::BlockingUnaryCall(channel.get(), method, &ctx, sys::PingRequest{}, &res);
        if (!status.ok()) {
          errors.fetch_add(1);
          continue;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& th : ts) th.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  double p99 = all.empty() ? 0 : all[static_cast<size_t>(static_cast<double>(all.size() - 1) * 0.99)];
  std::printf("%.1f %.3f %ld %ld\n", static_cast<double>(all.size()) / static_cast<double>(duration.count()), p99,
              errors.load(), static_cast<long>(all.size()) + errors.load());
}
