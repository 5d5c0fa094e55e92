#include "commons/securitykeys/securitykeys.h"

#include <mutex>
#include <optional>

#include "commons/utils/jobutil/jobutil.h"
#include "platform/format/format.h"

namespace zv::commons::securitykeys {

ResolverOpt WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ResolverSettings& s) { s.timeout = timeout; };
}
ResolverOpt WithJoinKeyEncodingChecker(JoinKeyEncodingCheckFunc checker) {
  return [checker = std::move(checker)](ResolverSettings& s) { s.join_key_encoding_checker = checker; };
}
ResolverOpt WithLogger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](ResolverSettings& s) { s.logger = logger; };
}

namespace {

// What the attempts found so far; shared by the polling task and Resolve.
struct KeysState {
  std::mutex mu;
  bool master_settled = false;
  bool join_settled = false;
  std::optional<Error> master_err;
  std::optional<Error> join_err;
};

class KeysResolver final : public Resolver {
 public:
  explicit KeysResolver(ResolverSettings s) : s_(std::move(s)) {
    if (!s_.logger) s_.logger = log::NilLogger();
  }

  Status Resolve(const Context& ctx, std::shared_ptr<const sysconfig::Holder> holder) const override {
    auto [wait_ctx, cancel] = WithTimeout(ctx, s_.timeout);
    const std::string timeout_text = format::Duration(s_.timeout);
    s_.logger->Debugfc(ctx, "Resolving master key with %s timeout", timeout_text);
    s_.logger->Debugfc(ctx, "Cluster join: Resolving join key with %s timeout", timeout_text);

    auto state = std::make_shared<KeysState>();
    auto attempt = [state, holder, settings = s_, timeout_text,
                    start = std::chrono::steady_clock::now()](const Context& c) -> Status {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      const bool pending_due = elapsed != 0 && elapsed % 5 == 0;
      Attempt(c, *state, *holder, settings, elapsed, pending_due, timeout_text);
      std::lock_guard lock(state->mu);
      if (state->master_settled && state->join_settled) return Ok();
      return std::unexpected(Error("this error triggers a retry"));
    };
    auto retried = utils::jobutil::RetryWithContext(wait_ctx, s_.logger, "Resolve Security Keys",
                                                    std::chrono::seconds(1), std::move(attempt));
    cancel();

    std::lock_guard lock(state->mu);
    if (!state->master_settled && !state->master_err) {
      // The wait ended before any attempt could read the key.
      state->master_err = retried ? Error("master key not resolved") : retried.error();
    }
    if (state->master_err) return std::unexpected(Errorf("Failed resolving master key: %w", *state->master_err));
    if (!state->join_settled && !state->join_err) {
      state->join_err = retried ? Error("join key not resolved") : retried.error();
    }
    if (state->join_err) return std::unexpected(Errorf("Cluster join: Failed resolving join key: %w", *state->join_err));
    return Ok();
  }

 private:
  static void Attempt(const Context& c, KeysState& state, const sysconfig::Holder& holder,
                      const ResolverSettings& s, long long elapsed, bool pending_due,
                      const std::string& timeout_text) {
    bool master_settled, join_settled;
    {
      std::lock_guard lock(state.mu);
      master_settled = state.master_settled;
      join_settled = state.join_settled;
    }
    if (!master_settled) {
      auto key = holder.GetMasterKey();
      std::lock_guard lock(state.mu);
      if (!key && sysconfig::IsMasterKeyNotFoundError(key.error())) {
        state.master_err = key.error();
        if (pending_due) {
          s.logger->Infofc(c, "Master key is missing. Pending for %d seconds with %s timeout", elapsed, timeout_text);
        }
      } else if (key && (*key)->Value().empty()) {
        // An empty key file may still be being written: wait as for a missing one.
        state.master_err = Error("master key is empty");
        if (pending_due) {
          s.logger->Infofc(c, "Master key is missing. Pending for %d seconds with %s timeout", elapsed, timeout_text);
        }
      } else {
        state.master_settled = true;
        state.master_err.reset();
        if (!key) {
          state.master_err = key.error();
        } else if (std::size_t bits = (*key)->Value().size() * 8; bits != 128 && bits != 256) {
          state.master_err = Errorf("master key must be 128 or 256 bits long, got %d bits", bits);
        } else {
          s.logger->Debugfc(c, "Master key resolved successfully");
        }
      }
    }
    if (join_settled) return;
    {
      std::lock_guard lock(state.mu);
      if (state.master_err) {
        state.join_err = Error("master key required");
        // A master key that failed for good ends the wait: the join key
        // would never be read.
        if (state.master_settled) state.join_settled = true;
        return;
      }
    }
    auto join = holder.GetJoinKey();
    std::lock_guard lock(state.mu);
    if (!join && sysconfig::IsJoinKeyNotFoundError(join.error())) {
      state.join_err = join.error();
      if (pending_due) {
        s.logger->Infofc(c, "Cluster join: Join key is missing. Pending for %d seconds with %s timeout", elapsed,
                         timeout_text);
      }
      return;
    }
    if (join && join->empty()) {
      state.join_err = Error("join key is empty");
      if (pending_due) {
        s.logger->Infofc(c, "Cluster join: Join key is missing. Pending for %d seconds with %s timeout", elapsed,
                         timeout_text);
      }
      return;
    }
    state.join_settled = true;
    state.join_err.reset();
    if (!join) {
      state.join_err = join.error();
      return;
    }
    if (s.join_key_encoding_checker) {
      if (auto checked = s.join_key_encoding_checker(*join); !checked) {
        state.join_err = Errorf("Corrupted join key: %w", checked.error());
        return;
      }
    }
    s.logger->Debugfc(c, "Cluster join: Join key resolved successfully");
  }

  ResolverSettings s_;
};

}  // namespace

std::shared_ptr<Resolver> NewResolver(std::vector<ResolverOpt> opts) {
  ResolverSettings s;
  for (const ResolverOpt& opt : opts) {
    if (opt) opt(s);
  }
  return std::make_shared<KeysResolver>(std::move(s));
}

}  // namespace zv::commons::securitykeys
