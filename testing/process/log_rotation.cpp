#include "testing/process/log_rotation.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

namespace zv::testing::process {

std::string RotateUnderLoad(Process& program, const RenameRotation& rotation, const std::function<bool()>& request) {
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < rotation.clients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < rotation.per_client; ++i) {
        if (!request()) failed++;
        answered++;
      }
    });
  }
  std::string problem;
  const int total = rotation.clients * rotation.per_client;
  for (int round = 1; round <= rotation.rounds && problem.empty(); ++round) {
    if (!PollUntil([&] { return answered.load() >= round * total / (rotation.rounds + 1); })) {
      problem = "the requests stalled before round " + std::to_string(round);
      break;
    }
    for (const auto& log : rotation.logs) {
      std::error_code ec;
      std::filesystem::rename(log, log + "." + std::to_string(round), ec);
      if (ec) problem = "rename " + log + ": " + ec.message();
    }
    if (!problem.empty()) break;
    if (!program.Signal(SIGHUP)) {
      problem = "SIGHUP could not be sent";
    } else if (!PollUntil([&] { return ReadFile(rotation.report_log).find(kLogsReopened) != std::string::npos; })) {
      problem = "no reopening reported in " + rotation.report_log + " in round " + std::to_string(round);
    }
  }
  for (auto& c : clients) c.join();
  if (problem.empty() && failed.load() != 0) problem = std::to_string(failed.load()) + " requests failed";
  return problem;
}

int CountLines(const std::vector<std::string>& files, std::string_view part) {
  int n = 0;
  for (const auto& file : files) {
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  }
  return n;
}

}  // namespace zv::testing::process
