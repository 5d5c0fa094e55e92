#include "commons/metrics/collector.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "commons/metrics/text_format.h"

namespace zv::commons::metrics {

namespace {

using providers::MetricProvider;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::string_view kSelfMetricsName = "app_self_metrics";

// One provider's result. Never changed once stored: adding a metric stores
// a new snapshot.
struct snapshot {
  SysTime updated;
  std::vector<model::Metric> metrics;
};
using SnapshotPtr = std::shared_ptr<const snapshot>;
using metricsMap = std::map<std::string, SnapshotPtr>;

// A map shared by several threads.
class ConcurrentMap {
 public:
  SnapshotPtr Get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
  }
  void Put(const std::string& name, SnapshotPtr snap) {
    std::lock_guard<std::mutex> lock(mu_);
    map_[name] = std::move(snap);
  }
  // Appends metrics to the name's snapshot, starting one at `at` if needed;
  // returns the snapshot now stored.
  SnapshotPtr Append(const std::string& name, std::vector<model::Metric> metrics, SysTime at) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = map_[name];
    auto next = std::make_shared<snapshot>(slot ? *slot : snapshot{at, {}});
    for (auto& m : metrics) next->metrics.push_back(std::move(m));
    slot = std::move(next);
    return slot;
  }
  metricsMap Copy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return map_;
  }

 private:
  mutable std::mutex mu_;
  metricsMap map_;
};

// Joins every thread it holds when it goes.
struct JoinAll {
  std::vector<std::thread> threads;
  ~JoinAll() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// The outcome of one collection: its start time N and its snapshots.
struct Round {
  SysTime now;
  metricsMap metrics;
  bool done = false;
};

class collector final : public Collector, public std::enable_shared_from_this<collector> {
 public:
  collector(std::vector<std::shared_ptr<MetricProvider>> provs, Clock clock)
      : providers_(std::move(provs)), clock_(std::move(clock)) {}

  std::string OpenMetricsCollect(const zv::Context& ctx) override { return openMetricsFormat(Collect(ctx), true); }

  void LogWorker(const zv::Context& ctx, std::shared_ptr<log::InfoLogger> logger,
                 std::chrono::nanoseconds interval) override {
    if (providers_.empty() || interval <= std::chrono::nanoseconds::zero() || !logger) return;
    auto emit = [&] {
      const std::string text = openMetricsFormat(Collect(ctx), false);
      // The text is a finished message, never a format.
      logger->Infofc(ctx, "%s", text);
    };
    emit();
    // Ticks fall on start + k * interval; one that passed during a cycle is
    // taken at once, any others are dropped.
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    const auto period = std::chrono::duration_cast<Steady::duration>(interval);
    std::int64_t k = 1;
    for (;;) {
      if (ctx.WaitUntil(start + k * period)) return;
      emit();
      const std::int64_t passed = (Steady::now() - start) / period;
      k = std::max(k + 1, passed);
    }
  }

 private:
  // Marks the running round over on every way out, also when it throws, so
  // that one failed collection never blocks every later one.
  class RunningRound {
   public:
    RunningRound(collector& c, std::shared_ptr<Round> shared) : c_(c), shared_(std::move(shared)) {}
    ~RunningRound() {
      std::lock_guard<std::mutex> lock(c_.mu_);
      if (shared_) shared_->done = true;  // an empty round when it threw
      c_.running_ = false;
      c_.cv_.notify_all();
    }
    RunningRound(const RunningRound&) = delete;
    RunningRound& operator=(const RunningRound&) = delete;
    void Finished(const Round& r) {
      if (!shared_) return;
      std::lock_guard<std::mutex> lock(c_.mu_);
      shared_->now = r.now;
      shared_->metrics = r.metrics;
    }

   private:
    collector& c_;
    std::shared_ptr<Round> shared_;
  };

  // A collection shared with every request that arrived before it started.
  Round Collect(const zv::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<Round> round;
    if (running_ || pending_) {
      const bool leader = !pending_;
      if (leader) pending_ = std::make_shared<Round>();
      round = pending_;
      if (!leader) {
        cv_.wait(lock, [&] { return round->done; });
        return *round;
      }
      cv_.wait(lock, [&] { return !running_; });
      pending_.reset();
    }
    running_ = true;
    lock.unlock();
    RunningRound running(*this, round);
    Round r = RunRound(ctx);
    running.Finished(r);
    return r;
  }

  Round RunRound(const zv::Context& ctx) {
    Round r;
    r.now = clock_();
    r.metrics = collect(ctx);
    return r;
  }

  metricsMap collect(const zv::Context& ctx) {
    const auto started = std::chrono::steady_clock::now();
    ConcurrentMap result;
    std::shared_ptr<MetricProvider> self_metrics;
    {
      JoinAll tasks;
      for (const auto& p : providers_) {
        if (p->Name() == kSelfMetricsName) {
          self_metrics = p;
          continue;
        }
        try {
          tasks.threads.emplace_back([this, &ctx, &result, p] { collectFromProviderSync(ctx, *p, result); });
        } catch (const std::system_error&) {
          collectFromProviderSync(ctx, *p, result);  // no thread to spare: ask it here
        }
      }
    }  // every provider thread is joined here, however the loop ended

    if (self_metrics) executeMetaMetrics(ctx, started, *self_metrics, result);
    return result.Copy();
  }

  // The self metrics: how long the others took and how many values they gave.
  void executeMetaMetrics(const zv::Context& ctx, std::chrono::steady_clock::time_point started,
                          MetricProvider& self_metrics, ConcurrentMap& result) {
    std::int64_t count = 0;
    for (const auto& [name, snap] : result.Copy()) count += static_cast<std::int64_t>(snap->metrics.size());
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    const zv::Context meta =
        ctx.WithValue(providers::kSelfMetricsCalc, elapsed).WithValue(providers::kSelfMetricsCount, count);
    collectFromProviderSync(meta, self_metrics, result);
  }

  void collectFromProviderSync(const zv::Context& ctx, MetricProvider& p, ConcurrentMap& result) {
    const std::string name = p.Name();
    const auto refresh = p.RefreshRateInterval();
    if (auto last = lastUpdated_.Get(name); last && clock_() - last->updated < refresh) {
      result.Put(name, last);
      return;
    }
    std::vector<model::Metric> metrics;
    const zv::Status st = ProvideCaught(ctx, p, metrics);
    if (!st) {
      model::Metric err;
      err.Labels["error"] = st.error().Text();
      result.Append(name, {std::move(err)}, clock_());
    }
    const SysTime t = clock_();
    SnapshotPtr stored = metrics.empty() ? result.Get(name) : result.Append(name, std::move(metrics), t);
    lastUpdated_.Put(name, stored ? stored : std::make_shared<const snapshot>(snapshot{t, {}}));
  }

  // A provider that throws is that provider's error, never the process's end.
  static zv::Status ProvideCaught(const zv::Context& ctx, MetricProvider& p, std::vector<model::Metric>& metrics) {
    try {
      return p.Provide(ctx, metrics);
    } catch (const std::exception& e) {
      metrics.clear();
      return zv::Fail(zv::Error(std::string("provider failed: ") + e.what()));
    } catch (...) {
      metrics.clear();
      return zv::Fail(zv::Error("provider failed: unknown exception"));
    }
  }

  std::string openMetricsFormat(const Round& r, bool full) const {
    const std::int64_t ts =
        std::chrono::duration_cast<std::chrono::nanoseconds>(r.now.time_since_epoch()).count() / 1000000;
    const std::string ts_text = std::to_string(ts);
    std::string out;
    for (const auto& [name, snap] : r.metrics) {  // std::map: ascending byte order
      for (const auto& m : snap->metrics) {
        std::string full_name = name;
        if (!m.Name.empty()) full_name += "_" + m.Name;
        const TypeText type = parseType(m.Type);
        full_name += type.suffix;
        if (full && !m.Description.empty()) {
          std::string help = m.Description;
          if (help[0] >= 'a' && help[0] <= 'z') help[0] = static_cast<char>(help[0] - 'a' + 'A');
          out += "# HELP " + full_name + " " + help + "\n";
        }
        if (snap->updated < r.now) {
          const auto upd = std::chrono::duration_cast<std::chrono::nanoseconds>(snap->updated.time_since_epoch()).count();
          out += "# UPDATED " + full_name + " " + std::to_string(upd / 1000000) + "\n";
        }
        if (full && !type.word.empty()) out += "# TYPE " + full_name + " " + std::string(type.word) + "\n";
        out += full_name + labelsToString(m.Labels) + " " + FormatValue(m.Value) + " " + ts_text + "\n";
      }
    }
    return out;
  }

  const std::vector<std::shared_ptr<MetricProvider>> providers_;
  const Clock clock_;
  ConcurrentMap lastUpdated_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;           // guarded by mu_
  std::shared_ptr<Round> pending_;  // guarded by mu_: the next round, not started yet
};

bool sliceContains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::shared_ptr<MetricProvider>> filterProviders(std::vector<std::shared_ptr<MetricProvider>> all,
                                                             const std::vector<std::string>& disabled) {
  std::vector<std::shared_ptr<MetricProvider>> out;
  for (auto& p : all) {
    if (p && !sliceContains(disabled, p->Name())) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::shared_ptr<Collector> NewCollector(std::vector<std::shared_ptr<providers::MetricProvider>> providers,
                                        const std::vector<std::string>& disabled, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::make_shared<collector>(filterProviders(std::move(providers), disabled), std::move(clock));
}

}  // namespace zv::commons::metrics
