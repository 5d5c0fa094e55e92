#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::testing {

void RecordingDatabaseBearer::SetStatementHook(StatementHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordingDatabaseBearer::Call> RecordingDatabaseBearer::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::size_t RecordingDatabaseBearer::Statements() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statements_;
}

std::size_t RecordingDatabaseBearer::Queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size() - statements_;
}

std::size_t RecordingDatabaseBearer::Arguments() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.args.size();
  return n;
}

void RecordingDatabaseBearer::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  statements_ = 0;
}

Result<base::db::Rows> RecordingDatabaseBearer::ExecuteQuery(const zv::Context& ctx,
                                                                         std::string_view text,
                                                                         std::span<const Value> args) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({false, std::string(text), {args.begin(), args.end()}});
  }
  return inner_->ExecuteQuery(ctx, text, args);
}

Status RecordingDatabaseBearer::ExecuteQueryInto(const zv::Context& ctx, std::string_view text,
                                                 std::span<const Value> args, platform::sql::RowSink& sink) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({false, std::string(text), {args.begin(), args.end()}});
  }
  return inner_->ExecuteQueryInto(ctx, text, args, sink);
}

Result<std::int64_t> RecordingDatabaseBearer::ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                                               std::span<const Value> args) {
  Call call{true, std::string(text), {args.begin(), args.end()}};
  StatementHook hook;
  std::size_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    number = ++statements_;
    hook = hook_;
  }
  if (hook) {
    if (auto answer = hook(call, number)) return *answer;
  }
  return inner_->ExecuteStatement(ctx, text, args);
}

}  // namespace zv::metadata::testing
