// The refresh queue: record fields waiting to be written into their records by the once-a-second refresh run.
// The message tasks append under the lock; the run takes the due entries in one pass and leaves the others in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::realtime {

struct BatchUpdateCache {
  std::string ProjectID;
  std::string TableID;
  std::string DataID;  // record id
  int64_t Time = 0;    // due time, Unix seconds
  std::string TagID;   // data-point id; empty for a record update
  Json Value;          // the data point's value; null for a record update
  Json Item = Json::object();  // field name -> value to write
};

class UpdateQueue {
 public:
  void Append(BatchUpdateCache entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
  }

  // The entries due at `now` (Unix seconds) in queue order; the others stay, in their order.
  std::vector<BatchUpdateCache> TakeDue(int64_t now) {
    std::vector<BatchUpdateCache> due;
    std::lock_guard lk(mu_);
    std::vector<BatchUpdateCache> rest;
    for (auto& e : entries_) (e.Time <= now ? due : rest).push_back(std::move(e));
    entries_ = std::move(rest);
    return due;
  }

  std::vector<BatchUpdateCache> Snapshot() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<BatchUpdateCache> entries_;
};

}  // namespace core::realtime
