#include "testing/process/log_rotation.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace zv::testing::process {

std::string RotateUnderLoad(Process& program, const RenameRotation& rotation, const std::function<bool()>& request) {
  // Each client's calls come in rounds+1 equal shares; a client starts its
  // next share only once the rotation between them is done, so that every
  // file gets the lines of one share from every client, however fast they go.
  std::atomic<int> answered{0}, failed{0};
  std::mutex mu;
  std::condition_variable turned;
  int rotated = 0;          // rotations done, guarded by mu
  bool abandoned = false;   // a rotation failed: the clients go on unpaced
  const int shares = rotation.rounds + 1;
  std::vector<std::thread> clients;
  for (int t = 0; t < rotation.clients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < rotation.per_client; ++i) {
        const int share = i * shares / rotation.per_client;
        if (share > 0) {
          std::unique_lock lock(mu);
          turned.wait(lock, [&] { return rotated >= share || abandoned; });
        }
        if (!request()) failed++;
        answered++;
      }
    });
  }
  std::string problem;
  for (int round = 1; round <= rotation.rounds && problem.empty(); ++round) {
    // Every client's calls before this round's share.
    int due = 0;
    for (int i = 0; i < rotation.per_client; ++i) due += i * shares / rotation.per_client < round;
    due *= rotation.clients;
    if (!PollUntil([&] { return answered.load() >= due; })) {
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
    if (problem.empty()) {
      std::lock_guard lock(mu);
      rotated = round;
    }
    turned.notify_all();
  }
  {
    std::lock_guard lock(mu);
    abandoned = true;
  }
  turned.notify_all();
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
