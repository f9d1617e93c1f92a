// The entity caches of the process as one object: every kind's in-process level, the clock their item lifetimes are
// measured with, and the sweeper thread that drops expired items. The app builds it once and hands it to the
// components that read or change cached entities; destroying it stops and joins the sweeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/role.h"
#include "entity/setting.h"
#include "entity/system_variable.h"
#include "entity/user.h"
#include "frame/base/clock.h"
#include "cache/admin_check.h"
#include "cache/cache.h"
#include "cache/expiring.h"
#include "cache/read_path.h"

namespace core::cache {

class Caches {
 public:
  // Every item lifetime and the sweep's interval run on `clock`.
  explicit Caches(std::shared_ptr<Clock> clock, std::chrono::milliseconds sweep = kSweepInterval);
  ~Caches();
  Caches(const Caches&) = delete;
  Caches& operator=(const Caches&) = delete;

  Clock& clock() { return *clock_; }

  // One in-process level per kind (two for users). Used by the kinds' functions.
  ExpiringCache<TargetItem> tables;
  ExpiringCache<TargetItem> table_data;
  ExpiringCache<Json> tags;
  ExpiringCache<std::vector<entity::FlowSchema>> flow_types;
  ExpiringCache<entity::UserSchema> users;
  ExpiringCache<std::vector<entity::UserSchema>> dept_users;
  detail::ByIdKind<entity::DeptSchema> depts;
  detail::ByIdKind<entity::RoleSchema> roles;
  ExpiringCache<entity::SystemVariableSchema> system_variables;
  ExpiringCache<entity::SettingSchema> settings;
  AdminChecks admin_checks;

  // Drops the expired items of every kind now (the sweeper does it every sweep interval).
  void Sweep();

 private:
  void RunSweeper();

  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds sweep_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread sweeper_;  // last: started once every level exists
};

}  // namespace core::cache
