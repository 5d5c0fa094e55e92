#include "p2p/client/peer/download/proxy/proxy.h"

#include <chrono>
#include <set>

namespace zv::p2p::client::peer::download::proxy {

namespace {

using Clock = std::chrono::steady_clock;

class Proxy final : public DownloadResultsProxy {
 public:
  Proxy(std::shared_ptr<commons::log::Logger> logger, std::size_t capacity, std::int64_t factor)
      : logger_(std::move(logger)), capacity_(capacity == 0 ? 1 : capacity), factor_(factor <= 0 ? 1 : factor) {}

  std::shared_ptr<EventQueue> DownloadRequestWithRefreshPeers(const zv::Context& ctx, zv::TaskOwner& tasks,
                                                              std::vector<PeerInfo> peers,
                                                              std::int64_t needToDownloadCount,
                                                              RefreshPeers refreshPeers, TriggerDownloadFromPeer trigger,
                                                              std::function<void()> downloadCancel,
                                                              std::shared_ptr<EventQueue> results) override {
    auto proxied = std::make_shared<EventQueue>(capacity_);
    tasks.Go([this, ctx, proxied, peers = std::move(peers), needToDownloadCount, refreshPeers = std::move(refreshPeers),
              trigger = std::move(trigger), downloadCancel = std::move(downloadCancel), results]() mutable {
      Forward(ctx, *proxied, proxied, std::move(peers), needToDownloadCount, refreshPeers, trigger, downloadCancel,
              *results);
    });
    return proxied;
  }

 private:
  void Forward(const zv::Context& ctx, EventQueue& proxied, const std::shared_ptr<EventQueue>& proxiedRef,
               std::vector<PeerInfo> allPeers, std::int64_t need, const RefreshPeers& refreshPeers,
               const TriggerDownloadFromPeer& trigger, const std::function<void()>& downloadCancel,
               EventQueue& results) {
    const auto start = Clock::now();
    auto expectedToFinish = static_cast<std::int64_t>(allPeers.size());
    std::int64_t finishedPieces = 0;
    bool finishingCurrentBatch = false;
    auto premature = [&] {
      logger_->Debugfc(ctx, "Context is canceled. Finishing batch prematurely");
      results.TryPut(FinishBatchEvent{});
    };
    while (expectedToFinish > 0) {
      auto ev = proxied.Take(ctx);
      if (!ev) return premature();
      if (std::holds_alternative<PieceEvent>(*ev)) {
        ++finishedPieces;
        if (!finishingCurrentBatch) {
          RefreshCheck(ctx, proxied, proxiedRef, allPeers, finishedPieces, expectedToFinish, refreshPeers, trigger, start);
        }
      } else if (!std::holds_alternative<MetaPropertiesEvent>(*ev)) {
        --expectedToFinish;
      }
      if (!finishingCurrentBatch) {
        const auto all = static_cast<std::int64_t>(allPeers.size());
        const auto current = expectedToFinish;
        if (current <= all / 2 && current <= finishedPieces / factor_ && current <= (need - finishedPieces) / factor_) {
          finishingCurrentBatch = true;
          logger_->Debugfc(ctx, "Finishing batch - recalculating downloads. Downloaded %d events from %d/%d peers. Left to download %d",
                           finishedPieces, all - current, all, need - finishedPieces);
          downloadCancel();
        }
      }
      if (!results.Put(ctx, std::move(*ev))) return premature();
    }
    logger_->Debugfc(ctx, "Finished download batch. Downloaded %d events from %d peers", finishedPieces, allPeers.size());
    results.Put(ctx, FinishBatchEvent{});
    proxied.Close();
  }

  void RefreshCheck(const zv::Context& ctx, EventQueue& proxied, const std::shared_ptr<EventQueue>& proxiedRef,
                    std::vector<PeerInfo>& allPeers, std::int64_t finished, std::int64_t& current,
                    const RefreshPeers& refreshPeers, const TriggerDownloadFromPeer& trigger, Clock::time_point start) {
    const auto all = static_cast<std::int64_t>(allPeers.size());
    if (finished % 10 == 0) {
      logger_->Debugfc(ctx, "Aggregated %d pieces from %d/%d peers. Pieces in queue %d/%d. Time processing batch %v",
                       finished, all - current, all, proxied.Size(), proxied.Capacity(),
                       std::chrono::nanoseconds(Clock::now() - start));
    }
    if (current <= 0 || finished % (current * factor_) != 0) return;
    logger_->Debugfc(ctx, "Refreshing peers from tracker. In current batch - finished downloading %d events. peers left %d/%d. Pieces in queue %d/%d",
                     finished, current, all, proxied.Size(), proxied.Capacity());
    const auto t0 = Clock::now();
    std::vector<PeerInfo> fresh;
    if (auto got = refreshPeers(ctx)) {
      fresh = std::move(*got);
    } else {
      logger_->Infofc(ctx, "Received an error when refreshing peers from tracker. Skipping current refresh (error: %s)",
                      got.error().Text());
    }
    std::set<std::string> known;
    for (const auto& p : allPeers) known.insert(p.client_url());
    std::vector<PeerInfo> added;
    for (const auto& p : fresh) {
      if (!known.insert(p.client_url()).second) continue;
      trigger(p, {}, proxiedRef);
      added.push_back(p);
    }
    logger_->Debugfc(ctx, "Refreshed peers from tracker in %v and found %d new peers to download from. Pieces in queue %d/%d",
                     std::chrono::nanoseconds(Clock::now() - t0), added.size(), proxied.Size(), proxied.Capacity());
    allPeers.insert(allPeers.end(), added.begin(), added.end());
    current += static_cast<std::int64_t>(added.size());
  }

  const std::shared_ptr<commons::log::Logger> logger_;
  const std::size_t capacity_;
  const std::int64_t factor_;
};

}  // namespace

std::shared_ptr<DownloadResultsProxy> NewDownloadResultsProxy(std::shared_ptr<commons::log::Logger> logger,
                                                              std::size_t capacity, std::int64_t factor) {
  return std::make_shared<Proxy>(std::move(logger), capacity, factor);
}

}  // namespace zv::p2p::client::peer::download::proxy
