// The administrator answers of the process: whether a user of a project is an administrator, kept for the house's
// item lifetime. The answer depends on the user row, its role links and the roles' names; a write of any of them
// in this process forgets every answer of the project, another process's write reaches this one at most one
// lifetime later (as with the other entity caches).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/expiring.h"
#include "frame/base/error.h"

namespace core::cache {

class AdminChecks final {
 public:
  explicit AdminChecks(std::shared_ptr<Clock> clock) : answers_(std::move(clock)) {}
  AdminChecks(const AdminChecks&) = delete;
  AdminChecks& operator=(const AdminChecks&) = delete;

  // The kept answer, or the loader's. A loaded answer is kept only when no write of the project was announced
  // while it was read, so a read racing a write never keeps the older state. Failures are not kept.
  Result<bool> Get(const std::string& project, const std::string& user_id, const std::function<Result<bool>()>& load);

  // A user, role or role link of the project was written: its kept answers are misses from now on.
  void Forget(std::string_view project);

  void Sweep() { answers_.Sweep(); }

 private:
  struct Answer {
    bool admin = false;
    uint64_t generation = 0;
  };
  uint64_t Generation(const std::string& project) const;

  ExpiringCache<Answer> answers_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, uint64_t> generations_;  // per project, raised by Forget
};

}  // namespace core::cache
