// The business side of the operation log: completing an entry (id, search names, acting user, message, address,
// level), the project's quota, and the writes. Every writer of log entries in the system takes the `Log` interface
// as a shared pointer; `LogService` is the one implementation.
#pragma once

#include <mutex>
#include <set>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entity/log.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::oplog {

class LogStore;

class Log {
 public:
  virtual ~Log() = default;

  // Completes the entry in place and stores it. At the project's maximum, or with the type switched off by the
  // log-save rule, nothing is stored and the call still succeeds: the entry keeps its new id. `remote_addr` and
  // `user_id` fill an entry that names neither (writers outside a request pass "" and the root user).
  virtual Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                        const std::string& user_id, entity::LogSchema& entry) const = 0;
  // Writes the entry's non-empty columns onto the entry with that id; an unknown id changes nothing.
  virtual Status Update(const Ctx& ctx, std::string_view project, const std::string& id,
                        const entity::LogSchema& entry) const = 0;
  // Writes the whole entry over the stored one, keeping its time; 120050015 "数据为空" for an unknown id.
  virtual Status Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                         const entity::LogSchema& entry) const = 0;
  // 120050015 "数据为空" for an unknown id.
  virtual Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
  // One stored entry with its related objects: the read-back of writers that announce what they stored.
  virtual Result<entity::Log> Get(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
  // Get as the writers that announce an entry read it back right after storing it: the users attached may be as
  // the process saw them within the last minute.
  virtual Result<entity::Log> GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const {
    return Get(ctx, project, id);
  }
  // Create for the writers that announce what they stored: the entry as GetStored reads it back right after, or
  // nothing when it was not stored (maximum reached, type switched off) or cannot be read back. Fails only when
  // the write fails.
  virtual Result<std::optional<entity::Log>> CreateStored(const Ctx& ctx, std::string_view project,
                                                          const std::string& remote_addr, const std::string& user_id,
                                                          entity::LogSchema& entry) const;
};

class LogService final : public Log {
 public:
  explicit LogService(std::shared_ptr<const LogStore> store);

  Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
                entity::LogSchema& entry) const override;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id,
                const entity::LogSchema& entry) const override;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                 const entity::LogSchema& entry) const override;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const override;
  Result<entity::Log> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override;
  Result<entity::Log> GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const override;
  // Builds the read-back from the row it has just written instead of reading it again.
  Result<std::optional<entity::Log>> CreateStored(const Ctx& ctx, std::string_view project,
                                                  const std::string& remote_addr, const std::string& user_id,
                                                  entity::LogSchema& entry) const override;

  // The completion steps before the rules: id, search names, acting user, message, address and the renamed
  // dictionary type. Pure; exposed for the writers that store through the store directly.
  static void Complete(const std::string& remote_addr, const std::string& user_id, entity::LogSchema& entry);

 private:
  // Create's steps; `written` receives the row as it was sent to the store, `stored` whether it was stored.
  Status Write(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
               entity::LogSchema& entry, entity::Log* written, bool* stored) const;

  // Widens the project's log tables to the model once per process (tables made when the id columns were narrower
  // refuse longer ids); whether this call ran the migration.
  bool WidenOnce(const Ctx& ctx, std::string_view project) const;

  std::shared_ptr<const LogStore> store_;
  mutable std::mutex widen_mu_;
  mutable std::set<std::string, std::less<>> widened_;
};

}  // namespace core::oplog
