// The settings store: the project's settings rows (table "setting", at most one per project) and, for the whole
// process, the platform's dependency list as the operations service last listed it. The list is fetched once when
// the store is built and then by a job of the shared scheduler; readers take it through DependencyList without
// waiting for the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entity/setting.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "settings/dependencies.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql
namespace core::redis {
class Client;
}
namespace core::cron {
class Scheduler;
}
namespace core::config {
struct Config;
}

namespace core::settings {

// Where the dependency list comes from and how often.
struct OperationOptions {
  // The operations service's base address (scheme, host and port); empty: kDefaultOperationAddress.
  std::string address;
  // The time limit of one poll; zero or less: kDefaultPollTimeout.
  std::chrono::milliseconds timeout{0};
  // The poll job's schedule.
  std::string schedule = "@every 60s";
  // A reply body larger than this fails the poll (the list is a few kilobytes; a runaway peer must not fill memory).
  size_t max_body = 16u << 20;
  // The nesting a reply may have.
  int max_json_depth = 0;

  // `Operation.Address` and `Operation.Timeout` (seconds) of the configuration, and its JSON depth limit.
  static OperationOptions FromConfig(const config::Config& c);
};

// The address used when none is configured: the operations service's own port on this host.
inline constexpr std::string_view kDefaultOperationAddress = "http://127.0.0.1:8090";
// A configuration without `Operation.Timeout` would otherwise make every poll fail before it starts.
inline constexpr std::chrono::milliseconds kDefaultPollTimeout{10000};

class SettingStore final : public DependencySource, public std::enable_shared_from_this<SettingStore> {
 public:
  // Builds the store, polls once (a failure leaves the list absent and is not logged) and registers the poll job.
  // A schedule the scheduler refuses fails. `redis` is not used by the store itself: the settings service drops the
  // project's cached settings through it.
  static Result<std::shared_ptr<SettingStore>> New(std::shared_ptr<cron::Scheduler> scheduler,
                                                   std::shared_ptr<sql::Client> db,
                                                   std::shared_ptr<redis::Client> redis, OperationOptions options);
  ~SettingStore() override;
  SettingStore(const SettingStore&) = delete;
  SettingStore& operator=(const SettingStore&) = delete;

  // One poll under the context's deadline: the list (null when the reply carries none) or 120260001. The store is
  // neither read nor changed.
  Result<std::shared_ptr<const Json>> QueryDependency(const Ctx& ctx) const;
  std::shared_ptr<const Json> DependencyList() const override;

  struct Page {
    int64_t count = 0;
    std::vector<entity::Setting> rows;
  };
  // The rows the option selects and the count the SQL store reports; a project without the table reads empty.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The project's settings row as Query with an empty option reads it (the first row; null when there is none),
  // kept in process for the house's item lifetime of a minute: another process's change reaches this one at most
  // that late. The store's own writes and Forget drop it; a read that started before such a drop keeps nothing.
  Result<std::shared_ptr<const entity::Setting>> First(const Ctx& ctx, std::string_view project) const;
  // Drops the project's kept row; the writers of settings rows call it once their write is done.
  void Forget(std::string_view project) const;
  // Makes `row` the project's only settings row inside the caller's transaction: every row is deleted, then the row
  // is inserted (it gets a fresh id when it has none). The caller commits or rolls back.
  Status CreateByTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, entity::Setting* row) const;
  // Writes the row's set fields into the row with that id; an id without a row changes nothing.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, entity::Setting& row) const;

  // The SQL store and the Redis client the settings service writes through; an error when the store was built
  // without them.
  Result<sql::Client*> Db() const;
  Result<redis::Client*> Redis() const;

 private:
  SettingStore(std::shared_ptr<cron::Scheduler> scheduler, std::shared_ptr<sql::Client> db,
               std::shared_ptr<redis::Client> redis, OperationOptions options);
  // One run of the poll job.
  void Poll();
  void Swap(std::shared_ptr<const Json> list);
  std::chrono::milliseconds Timeout() const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  OperationOptions options_;
  int64_t job_ = 0;  // the scheduler entry of the poll job; 0 before it is registered
  // What the last poll found, so that a peer that stays away is logged once and not on every run.
  enum class PollState { kNeverReached, kOk, kFailing };
  // Runs never overlap (the scheduler skips a run while the last one goes), but may run on different threads.
  std::atomic<PollState> poll_state_{PollState::kNeverReached};

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Json> dependency_;  // guarded by mu_; a stored list is never changed
  struct Kept {
    std::shared_ptr<const entity::Setting> row;
    std::chrono::steady_clock::time_point expires;
  };
  mutable std::mutex kept_mu_;
  mutable uint64_t kept_generation_ = 0;                // guarded by kept_mu_; moved on by every drop
  mutable std::map<std::string, Kept, std::less<>> kept_;  // guarded by kept_mu_
};

}  // namespace core::settings
