// The upstream connections of one worker.

#include "platform/gantry/h2_upstream_pool.h"

#include "platform/gantry/h2_upstream_session.h"

namespace zv::platform::gantry::h2 {

std::shared_ptr<UpstreamSession> UpstreamPool::Get(const std::shared_ptr<const H2Env>& env, const H2Target& target,
                                                  asio::any_io_executor ex) {
  Slot& slot = slots_[target.key];
  if (!slot.free.empty()) return slot.all[slot.free.back()->all_at];
  auto c = std::make_shared<UpstreamSession>(env, weak_from_this(), target, tcp::socket(ex), h1_keys_.contains(target.key));
  c->all_at = slot.all.size();
  slot.all.push_back(c);
  Update(*c);
  asio::co_spawn(ex, c->Start(), asio::detached);
  return c;
}

void UpstreamPool::Update(UpstreamSession& c) {
  auto found = slots_.find(c.key());
  if (found == slots_.end() || c.all_at == UpstreamSession::kUnlisted) return;
  Slot& slot = found->second;
  const bool idle = c.Idle();
  if (idle != c.counted_idle) {
    c.counted_idle = idle;
    if (idle) ++slot.idle;
    else --slot.idle;
  }
  if (c.Usable()) {
    if (c.free_at == UpstreamSession::kUnlisted) {
      c.free_at = slot.free.size();
      slot.free.push_back(&c);
    }
  } else {
    Unfree(slot, c);
  }
}

void UpstreamPool::Remove(UpstreamSession& c) {
  auto found = slots_.find(c.key());
  if (found == slots_.end() || c.all_at == UpstreamSession::kUnlisted) return;
  Slot& slot = found->second;
  Unfree(slot, c);
  if (c.counted_idle) --slot.idle;
  c.counted_idle = false;
  const size_t at = std::exchange(c.all_at, UpstreamSession::kUnlisted);
  if (at + 1 != slot.all.size()) {
    slot.all[at] = std::move(slot.all.back());
    slot.all[at]->all_at = at;
  }
  slot.all.pop_back();
  if (slot.all.empty()) slots_.erase(found);
}

void UpstreamPool::Trim() {
  std::vector<std::shared_ptr<UpstreamSession>> excess;
  for (auto& [key, slot] : slots_) {
    size_t over = slot.idle > max_idle_ ? slot.idle - max_idle_ : 0;
    for (size_t i = 0; i < slot.all.size() && over > 0; ++i) {
      if (slot.all[i]->Idle()) {
        excess.push_back(slot.all[i]);
        --over;
      }
    }
  }
  for (auto& c : excess) c->Kill();  // each leaves its slot as it dies
}

void UpstreamPool::CloseAll() {
  auto all = std::move(slots_);
  slots_.clear();
  closing_ = true;
  for (auto& [key, slot] : all) {
    for (auto& c : slot.all) {
      c->all_at = UpstreamSession::kUnlisted;
      c->Kill();
    }
  }
  closing_ = false;
}

void UpstreamPool::MarkH1(const std::string& key, bool h1) {
  if (h1) h1_keys_.insert(key);
  else h1_keys_.erase(key);
}

void UpstreamPool::Unfree(Slot& slot, UpstreamSession& c) {
  const size_t at = std::exchange(c.free_at, UpstreamSession::kUnlisted);
  if (at == UpstreamSession::kUnlisted) return;
  if (at + 1 != slot.free.size()) {
    slot.free[at] = slot.free.back();
    slot.free[at]->free_at = at;
  }
  slot.free.pop_back();
}

}  // namespace zv::platform::gantry::h2

namespace zv::platform::gantry {

std::shared_ptr<H2Pool> NewH2Pool(size_t max_idle) {
  auto pool = std::make_shared<h2::UpstreamPool>();
  pool->SetMaxIdle(max_idle);
  return pool;
}

}  // namespace zv::platform::gantry
