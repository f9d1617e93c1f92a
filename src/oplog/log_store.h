// The operation-log store: the rows of "log", stored under the project's log-save rule and read back with the
// objects they refer to (users, the table definition, the record with its departments, the warning, the flow, the
// dashboard and the report). It announces nothing: the writers that announce an entry do so after reading it back.
// Built once by the module and shared by every request; the only thing it keeps is the users its announcement
// read-backs attached, for a minute.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/log.h"
#include "cache/expiring.h"
#include "entity/setting.h"
#include "entity/user.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::settings {
class SettingStore;
class DependencySource;
}  // namespace core::settings
namespace core::user {
class UserStore;
}
namespace core::platform {
class Client;
}
namespace core::entity {
struct TableSchema;
}

namespace core::oplog {

inline constexpr int64_t kCodeLogEmpty = 120050015;
inline constexpr int64_t kCodeRecordDept = 120060005;
inline constexpr int64_t kCodeWarningRead = 120050018;
inline constexpr int64_t kCodeFlowRead = 120050019;

// The department ids of one record under its table definition. The record reads belong to the table-data
// subsystem; the store takes them through this seam so it never depends on that subsystem, and tests hand in a
// fixed answer.
class RecordDepartments {
 public:
  virtual ~RecordDepartments() = default;
  virtual Result<std::vector<std::string>> QueryTableDataDept(const Ctx& ctx, std::string_view project,
                                                              const entity::TableSchema& def,
                                                              const std::string& record_id) const = 0;
};

struct LogStoreDeps {
  std::shared_ptr<sql::Client> db;
  // The log-save rule is read through it.
  std::shared_ptr<const settings::SettingStore> settings;
  // Whether the warning and flow services are deployed; null means neither is.
  std::shared_ptr<const settings::DependencySource> dependencies;
  std::shared_ptr<const user::UserStore> users;
  // The warning and flow reads; needed only while those services are deployed.
  std::shared_ptr<platform::Client> api;
  // Null: an entry naming a record of a table fails its read with 120060005 (never answered as if the record had
  // no departments).
  std::shared_ptr<const RecordDepartments> departments;
};

class LogStore {
 public:
  explicit LogStore(LogStoreDeps deps);

  sql::Client& DB() const { return *deps_.db; }

  // Stores the entry unless the project's log-save rule maps its type to false (both answer success). An empty id
  // is filled in place with a new object id.
  Status Create(const Ctx& ctx, std::string_view project, entity::Log* entry) const;
  // The same under the project's settings row already read (null: the project has none). `stored`, when given,
  // tells whether the entry was written.
  Status Create(const Ctx& ctx, std::string_view project, entity::Log* entry, const entity::Setting* settings,
                bool* stored = nullptr) const;
  // The project's settings row the rules read (kept in process by the settings store); null when it has none.
  Result<std::shared_ptr<const entity::Setting>> Settings(const Ctx& ctx, std::string_view project) const;
  bool HasSettings() const { return deps_.settings != nullptr; }
  // One entry with its related objects attached; 120050015 "数据为空" when there is none.
  Result<entity::Log> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The API form of the entry as a document; an id without an entry answers an empty object.
  Result<Json> GetV2(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Get for the writers that announce what they stored: the acting and confirming users come from the users this
  // store attached within the last minute (the house's item lifetime), read and kept on a miss.
  Result<entity::Log> GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // GetStored of an entry this process has just stored, from the row it wrote (its time set to the second) rather
  // than a read: the columns decoded from the row's stored form, the related objects attached as GetStored does.
  Result<entity::Log> AsStored(const Ctx& ctx, std::string_view project, const entity::Log& written) const;

 private:
  // The attachments shared by both reads; `full` adds the definition conversion and the record's departments.
  Status Attach(const Ctx& ctx, std::string_view project, entity::Log& entry, bool full,
                bool kept_users = false) const;
  Result<entity::Log> Read(const Ctx& ctx, std::string_view project, const std::string& id, bool kept_users) const;
  bool Deployed(std::string_view service) const;

  LogStoreDeps deps_;
  mutable cache::ExpiringCache<entity::User> users_{SystemClock()};
};

}  // namespace core::oplog
