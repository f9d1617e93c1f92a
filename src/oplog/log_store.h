// The operation-log store: the rows of "log", stored under the project's log-save rule and read back with the
// objects they refer to (users, the table definition, the record with its departments, the warning, the flow, the
// dashboard and the report). It announces nothing: the writers that announce an entry do so after reading it back.
// Built once by the module and shared by every request; the only thing it keeps is the users its announcement
// read-backs attached, for a minute.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/expiring.h"
#include "entity/log.h"
#include "entity/setting.h"
#include "entity/user.h"
#include "frame/base/codes.h"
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
namespace core::schema {
class TableSchemaStore;
}
namespace core::sql {
struct QueryOption;
}

namespace core::oplog {

// What sets the live log apart from its archive twin under the one list engine: the table read, the codes of the
// failed joins, whether the warning and flow services are asked only while deployed, whether a failed report read
// fails the list.
struct ListPolicy {
  std::string table = "log";
  int64_t user_code = kCodeOwnerJoin;
  int64_t confirm_user_code = kCodeConfirmUserRead;
  int64_t warning_code = kCodeWarningRead;
  int64_t flow_code = kCodeFlowRead;
  int64_t dashboard_code = kCodeDashboardRead;
  int64_t table_code = kCodeTableRead;
  int64_t dept_code = kCodeTableRead;
  bool only_deployed = true;
  bool report_fails = false;
  int64_t report_code = 0;

  static const ListPolicy& Live();
};

struct LogPage {
  int64_t count = 0;
  std::vector<entity::Log> entries;
  // The fields each relation's objects were read with (its sub-projection), by relation name.
  std::map<std::string, Json, std::less<>> joined;
};
struct LogRowPage {
  int64_t count = 0;
  std::vector<Json> rows;
};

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
  // The table definitions the list reads attach (and the department-type tables of the document form).
  std::shared_ptr<const schema::TableSchemaStore> tables;
  // The warning and flow reads; needed only while those services are deployed.
  std::shared_ptr<platform::Client> api;
  // Null: an entry naming a record of a table fails its read with 120060005 (never answered as if the record had
  // no departments).
  std::shared_ptr<const RecordDepartments> departments;
};

class LogStore {
 public:
  // `clock` ages the users kept for the announcing reads and tells whether an attached flow has ended.
  LogStore(LogStoreDeps deps, std::shared_ptr<Clock> clock);

  sql::Client& DB() const { return *deps_.db; }
  const LogStoreDeps& Deps() const { return deps_; }

  // Stores the entry unless the project's log-save rule maps its type to false (both answer success). An empty id
  // is filled in place with a new object id.
  Status Create(const Ctx& ctx, std::string_view project, entity::Log* entry) const;
  // Whether the archive holds an entry of that id (a project without an archive holds none).
  Result<bool> Archived(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The check of every face that writes an entry under a caller's id: an id the archive holds is refused (400), as a
  // second entry of it would make every later archive page holding it fail to move. An empty id passes.
  Status RefuseArchivedId(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The same under the project's settings row already read (null: the project has none). `stored`, when given,
  // tells whether the entry was written.
  Status Create(const Ctx& ctx, std::string_view project, entity::Log* entry, const entity::Setting* settings,
                bool* stored = nullptr) const;
  // Whether the project's log-save rule stores entries of the type: every type it does not map to false.
  static bool SaveRuleStores(const entity::Setting* settings, const std::string& type);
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

  // ---- lists ----
  // The entries the option selects, with the related objects its projection names attached: a key equal to a
  // relation ("user", "table", "tableData", "department", ...) or starting with it and a dot asks for that
  // relation, read once for the whole page. The projection is rewritten in place; filter, sort and page pass
  // unchanged. The count is the SQL store's (with withCount or withoutBody).
  Result<LogPage> Query(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const;
  // Query over any table of log rows under its policy (the archive reads its twin through it).
  Result<LogPage> List(const Ctx& ctx, std::string_view project, sql::QueryOption& option,
                       const ListPolicy& policy) const;
  // The grouped read: the option as given, no joins.
  Result<LogRowPage> QueryGroup(const Ctx& ctx, std::string_view project, const sql::QueryOption& option,
                                std::string_view table = "log") const;
  // Query in the API form: users in their document form with their departments of every department-type table.
  Result<LogRowPage> QueryV2(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const;
  // The asset-to-entry links of these assets, or of these entries.
  Result<std::vector<entity::NodeLog>> QueryNodeLog(const Ctx& ctx, std::string_view project,
                                                    const std::vector<std::string>& node_ids) const;
  Result<std::vector<entity::NodeLog>> QueryNodeLogByLog(const Ctx& ctx, std::string_view project,
                                                         const std::vector<std::string>& log_ids) const;

 private:
  // The attachments shared by both reads; `full` adds the definition conversion and the record's departments.
  Status Attach(const Ctx& ctx, std::string_view project, entity::Log& entry, bool full,
                bool kept_users = false) const;
  // The entry's warning (flow), read from its service while that is deployed; otherwise (or when it is gone) by its
  // id alone.
  Status AttachWarning(const Ctx& ctx, std::string_view project, entity::Log& entry) const;
  Status AttachFlow(const Ctx& ctx, std::string_view project, entity::Log& entry) const;
  Result<entity::Log> Read(const Ctx& ctx, std::string_view project, const std::string& id, bool kept_users) const;
  bool Deployed(std::string_view service) const;
  // The list engine; `v2` reads users in their document form into `user_docs` and skips the departments.
  class ListRun;
  Result<LogPage> ListImpl(const Ctx& ctx, std::string_view project, sql::QueryOption& option,
                           const ListPolicy& policy, bool v2, std::map<std::string, Json>* user_docs) const;
  Result<std::vector<entity::NodeLog>> ReadNodeLogs(const Ctx& ctx, std::string_view project, std::string_view column,
                                                    const std::vector<std::string>& ids) const;

  LogStoreDeps deps_;
  // The present of the kept users' age and of the attached flows' validity.
  std::shared_ptr<Clock> clock_;
  mutable cache::ExpiringCache<entity::User> users_;
};

}  // namespace core::oplog
