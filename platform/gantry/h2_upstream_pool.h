#pragma once

// Private to the engine's HTTP/2 files: the upstream connections of one
// worker.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/gantry/h2_internal.h"

namespace zv::platform::gantry::h2 {

// The backend connections of one worker, by server: those that take another
// exchange are found at once, and those without an exchange beyond
// `max_idle` per server are closed by the next Trim (not as they go idle,
// which under a load of more exchanges at once than that would close and
// open connections all the time). The connections tell it of their changes
// (UpstreamSession::Changed) and leave it as they die.
class UpstreamPool final : public H2Pool, public std::enable_shared_from_this<UpstreamPool> {
 public:
  // A connection to `target` that takes another exchange: a listed one, or
  // a new one that starts dialing on `ex` (its exchanges wait meanwhile).
  std::shared_ptr<UpstreamSession> Get(const std::shared_ptr<const H2Env>& env, const H2Target& target,
                                       asio::any_io_executor ex);

  // Lists `c` as it now is: free or not, idle or not.
  void Update(UpstreamSession& c);
  // Unlists `c` (it died); what it would have carried is no longer offered.
  void Remove(UpstreamSession& c);

  // H2Pool
  void Trim() override;
  void CloseAll() override;

  // Within CloseAll: a dying connection hands its queue on to nobody.
  bool closing() const { return closing_; }
  void SetMaxIdle(size_t n) { max_idle_ = n; }

  // Whether a server chose HTTP/1.1 by ALPN, so that its next connections
  // take one exchange each.
  void MarkH1(const std::string& key, bool h1);

 private:
  struct Slot {
    std::vector<std::shared_ptr<UpstreamSession>> all;
    std::vector<UpstreamSession*> free;
    size_t idle = 0;  // of `all`, those without an exchange
  };

  static void Unfree(Slot& slot, UpstreamSession& c);

  std::unordered_map<std::string, Slot> slots_;
  std::unordered_set<std::string> h1_keys_;
  size_t max_idle_ = 200;
  bool closing_ = false;
};

}  // namespace zv::platform::gantry::h2
