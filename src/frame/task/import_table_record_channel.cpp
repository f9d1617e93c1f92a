/*
 * Passes JSON items from senders to a receiver through a bounded first-in, first-out queue under
 * one mutex. Send waits on not_full_, which Receive signals after taking an item; Receive waits on
 * not_empty_, which Send signals after adding one. Close empties the queue and wakes both sides,
 * and nothing reopens it.
 */
#include "frame/task/import_table_record_channel.h"

#include <algorithm>

namespace core::task {

namespace {
// The cancel flag of a context has no notification of its own: a waiting sender looks at it this often.
constexpr std::chrono::milliseconds kCancelPoll{20};
}  // namespace

// A capacity of 0 is raised to 1, as otherwise no sender would ever find room.
ImportTableRecordChannel::ImportTableRecordChannel(size_t capacity, std::chrono::milliseconds longest_wait)
    : capacity_(std::max<size_t>(capacity, 1)), longest_wait_(longest_wait) {}

Status ImportTableRecordChannel::Send(const Ctx& ctx, Json item) {
  const auto now = std::chrono::steady_clock::now();
  auto until = now + longest_wait_;
  // A deadline can only shorten the wait: one 60 s away still ends at the default 30 s.
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  std::unique_lock lock(mu_);
  while (!closed_ && items_.size() >= capacity_) {
    if (ctx.Cancelled()) return Fail(KindError(ErrorKind::kCancelled, "设备类型配置队列已满,请求已取消"));
    const auto at = std::chrono::steady_clock::now();
    if (at >= until) return Fail(KindError(ErrorKind::kDeadline, "设备类型配置队列已满,等待超时"));
    not_full_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - at, kCancelPoll));
  }
  if (closed_) return Fail(KindError(ErrorKind::kUnavailable, "设备类型配置队列已关闭"));
  items_.push_back(std::move(item));
  lock.unlock();
  not_empty_.notify_one();
  return Ok();
}

std::optional<Json> ImportTableRecordChannel::Receive() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Close clears the items under this same lock, so none is left behind here.
  if (closed_) return std::nullopt;
  Json item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return item;
}

size_t ImportTableRecordChannel::Close() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    closed_ = true;
    dropped = items_.size();
    items_.clear();
  }
  not_full_.notify_all();
  not_empty_.notify_all();
  return dropped;
}

size_t ImportTableRecordChannel::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool ImportTableRecordChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace core::task
