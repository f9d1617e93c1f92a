// The record-configuration queue: record writes and record imports hand the per-asset configuration documents of
// assets to the one consumer of the table-record service through it. Each item is a map with "tableDataID",
// "tableId", "projectID" (texts) and "data" (the record document). The app owns one and hands it to both sides.
//
// A sender waits while the queue is full, never for ever: at most until its context is cancelled or its deadline
// passes, or, for a context without a deadline, for the queue's longest wait. Closing the queue wakes everybody:
// senders fail, the consumer's next receive answers nothing, and the items still queued are dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::task {

class ImportTableRecordChannel {
 public:
  static constexpr size_t kCapacity = 100;
  static constexpr std::chrono::milliseconds kLongestWait{30000};

  explicit ImportTableRecordChannel(size_t capacity = kCapacity, std::chrono::milliseconds longest_wait = kLongestWait);
  ImportTableRecordChannel(const ImportTableRecordChannel&) = delete;
  ImportTableRecordChannel& operator=(const ImportTableRecordChannel&) = delete;

  // Queues the item, waiting while the queue is full. Fails with kind kDeadline when the wait ends without room,
  // kCancelled when the context is cancelled, kUnavailable once the queue is closed; the item is then not queued.
  Status Send(const Ctx& ctx, Json item);
  // The oldest item, waiting for one; nothing once the queue is closed.
  std::optional<Json> Receive();
  // Takes no more items and wakes every waiter. Answers the number of items dropped (0 on later calls).
  size_t Close();

  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  bool Closed() const;

 private:
  const size_t capacity_;
  const std::chrono::milliseconds longest_wait_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Json> items_;
  bool closed_ = false;
};

}  // namespace core::task
