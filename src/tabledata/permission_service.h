// The login permission context of a user and every filter built from it: what a user may see of tables and
// records, the records his departments and his own settings grant, his warning filter and whether he may add
// records. The context is built at login (and after some of the user's record writes) and kept whole in the hash
// "<project>:loginInfo" under the user's id; readers take it from there and compute it on the spot for a user who
// has none. Roles, departments and users are read straight from their tables; the records of user tables through
// a reader that runs as the root user (no permission step applies to these internal reads).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "entity/user.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/permission_source.h"
#include "tabledata/types.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}
namespace core::user {
class UserStore;
}
namespace core::schema {
class TableSchemaStore;
}

namespace core::tabledata {

class TableDataStore;

// The records of one user table as the root user reads them: no permission step. The record query service
// implements it once it exists; until then StoreRecordReader reads through the record store.
class RootRecordReader {
 public:
  virtual ~RootRecordReader() = default;
  // `in` carries the project, the table id, the query text and the option; the user id is the root user.
  virtual Result<std::vector<Json>> Query(const Ctx& ctx, const InputParam& in) const = 0;
};

// Reads the definition of the table, then its records through the record store, nothing expanded.
class StoreRecordReader final : public RootRecordReader {
 public:
  StoreRecordReader(std::shared_ptr<const TableDataStore> store, std::shared_ptr<const schema::TableSchemaStore> tables);
  Result<std::vector<Json>> Query(const Ctx& ctx, const InputParam& in) const override;

 private:
  std::shared_ptr<const TableDataStore> store_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
};

// The ids of the dashboards matching a filter (null: every dashboard). The dashboard store implements it; a read
// failure is never reported by the context build, so a missing source simply answers no dashboard.
class DashboardIdSource {
 public:
  virtual ~DashboardIdSource() = default;
  virtual Result<std::vector<std::string>> QueryIds(const Ctx& ctx, std::string_view project,
                                                    const Json& filter) const = 0;
};

// A record filter together with the user's departments.
struct FilterWithDeptMap {
  std::map<std::string, std::vector<std::string>> departments;  // department-type table id -> department ids
  std::vector<FilterTableAndData> filter;
};
struct FilterWithDeptList {
  std::vector<std::string> departments;  // department ids with their descendants
  std::vector<FilterTableAndData> filter;
};

// A page of table definitions shaped for permission and data-point code.
struct TableSchemaPage {
  int64_t count = 0;
  std::vector<Json> tables;
};

struct PermissionDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const RootRecordReader> records;
  std::shared_ptr<const DashboardIdSource> dashboards;  // may be null
  std::shared_ptr<Clock> clock;                         // required: the login contexts' validity
  std::string root_user;                                 // `Root.UserName`
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

class PermissionService final : public PermissionSource {
 public:
  explicit PermissionService(PermissionDeps deps);

  const std::string& RootUser() const { return deps_.root_user; }

  // ---- the context ----
  // The stored context of the user, or the one computed without storing when none is stored.
  Result<Json> GetUserInfo(const Ctx& ctx, std::string_view project, const entity::User& user) const;
  // GetUserInfo with `isAdmin`, menus and home dashboard trimmed for users without the matching keys.
  Result<Json> GetCurrentUserInfo(const Ctx& ctx, std::string_view project, const std::string& user_id) const override;
  // Builds the context at login and stores it whole; on failure nothing is stored.
  Result<Json> GetUserInfoInit(const Ctx& ctx, std::string_view project, const entity::User& user) const;
  // The context computed from the stored settings, never stored.
  Result<Json> GetUserInfoOld(const Ctx& ctx, std::string_view project, const entity::User& user) const;

  // ---- record filters ----
  Result<Json> FilterPermissionDataSQLV2(const Ctx& ctx, std::string_view project, const std::string& query_text,
                                         const Json& user_info, const Json& permissions,
                                         std::string_view operation) const override;
  // As above on the caller's own permission list: normalised role lists are kept in it.
  Result<Json> FilterPermissionDataSQLV2Mut(const Ctx& ctx, std::string_view project, const std::string& query_text,
                                            const Json& user_info, Json& permissions,
                                            std::string_view operation) const;
  Result<std::vector<FilterTableAndData>> GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                       const std::string& user_id) const override;
  Result<FilterWithDeptMap> GetFilterIDsWithDeptV2(const Ctx& ctx, std::string_view project,
                                                   const std::string& user_id) const;
  Result<std::vector<FilterTableAndData>> GetFilterIDsOld(const Ctx& ctx, std::string_view project,
                                                          const std::string& user_id) const;
  Result<FilterWithDeptList> GetFilterIDsWithDept(const Ctx& ctx, std::string_view project,
                                                  const std::string& user_id) const;

  // ---- scopes of departments and users ----
  static void AnalyzeFilterDataSetting(const Json& table_setting, const Json& table_data_setting,
                                       std::vector<FilterTableAndData>& list);
  Status AnalyzeFilterDataSettingOld(const Ctx& ctx, std::string_view project, const Json& data_setting,
                                     std::vector<FilterTableAndData>& list) const;
  Result<std::vector<FilterTableAndData>> QueryTableDataDeptByDept(const Ctx& ctx, std::string_view project,
                                                                   const std::string& table_id,
                                                                   const Json& ids) const;
  Result<std::vector<FilterTableAndData>> QueryTableDataDeptByDeptOld(const Ctx& ctx, std::string_view project,
                                                                      const Json& ids) const;
  Result<std::vector<FilterTableAndData>> QueryTableDataUserByUser(const Ctx& ctx, std::string_view project,
                                                                   const std::vector<std::string>& ids) const;

  // ---- tables visible to a user ----
  // True when nothing is visible; otherwise the option's filter is restricted to the visible tables.
  Result<bool> FilterPermission(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                sql::QueryOption& option) const;
  Result<TableSchemaPage> QueryTableSchema(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                           sql::QueryOption option) const;
  // An empty document when the user may not see the table.
  Result<Json> GetTableSchema(const Ctx& ctx, std::string_view project, const std::string& table_id,
                              const std::string& user_id) const;

  // ---- the warning filter ----
  Result<std::vector<FilterTableAndData>> GetWarningFilterIDs(const Ctx& ctx, std::string_view project,
                                                              const std::string& user_id) const;
  Result<std::vector<FilterTableAndData>> GetWarningFilterIDsOld(const Ctx& ctx, std::string_view project,
                                                                 const std::string& user_id) const;
  static std::vector<FilterTableAndData> MergeWarningAndTableDataFilter(const std::vector<FilterTableAndData>& records,
                                                                        const std::vector<FilterTableAndData>& warnings);

  // ---- the add permission ----
  // A query document on "user" that finds the acting user exactly when the table's add entry lets him add.
  Result<Json> FilterPermissionDataSQLAddV2(const Ctx& ctx, std::string_view project, const std::string& query_text,
                                            const entity::UserSchema& creator, Json& permissions,
                                            std::string_view operation) const;
  Result<Json> FilterPermissionDataSQLAddAppV2(const Ctx& ctx, std::string_view project,
                                               const std::string& query_text, const entity::UserSchema& creator,
                                               Json& permissions, std::string_view operation) const;
  // The whole check of the record writers: Ok when `user_id` may add records to `def`, 120210003 when not.
  // The root user, administrators and tables without permission object or creator pass.
  Status CheckAddPermission(const Ctx& ctx, std::string_view project, const std::string& user_id,
                            const entity::TableSchema& def) const;

 private:
  // The record filter from the stored settings before the tables of the project complete it: the user's own
  // entries, with the department entries merged in unless he is limited to own assets.
  struct OldParts {
    std::vector<FilterTableAndData> list;
    bool only_node = false;
    bool has_links = false;
    Json user_doc;                        // the user's API form; null without a user row
    std::vector<std::string> departments;  // linked departments with their descendants
  };
  Result<OldParts> OldMerged(const Ctx& ctx, std::string_view project, const std::string& user_id,
                             bool stop_without_links) const;

  Result<Json> ReadLogin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Result<entity::User> ReadUser(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Status CheckShareTimeout(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Result<std::vector<std::string>> UserIdsOfRoles(const Ctx& ctx, std::string_view project,
                                                  const std::vector<std::string>& role_ids, bool app_only) const;
  Result<std::vector<std::string>> UserIds(const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids,
                                           bool app_only) const;
  Result<std::vector<std::string>> DeptUsers(const Ctx& ctx, std::string_view project, const Json& dept_map) const;
  Result<Json> AddFilter(const Ctx& ctx, std::string_view project, const std::string& query_text,
                         const entity::UserSchema& creator, Json& permissions, std::string_view operation,
                         bool app_only) const;
  Result<std::vector<FilterTableAndData>> RecordsWithoutDept(const Ctx& ctx, std::string_view project,
                                                              const std::string& table_id,
                                                              const std::vector<std::string>& fields) const;
  Status AddTablesWithoutDept(const Ctx& ctx, std::string_view project, std::vector<FilterTableAndData>& list,
                              bool all_dept_fields, const std::vector<entity::TableSchema>& dept_tables) const;
  Result<std::vector<entity::TableSchema>> TablesOfRoot(const Ctx& ctx, std::string_view project) const;
  Result<Json> WarningGroups(const Ctx& ctx, std::string_view project) const;
  Result<std::vector<std::string>> DashboardIds(const Ctx& ctx, std::string_view project, const Json& filter) const;
  Result<Json> Assemble(const Ctx& ctx, std::string_view project, const entity::User& user, bool stored_form) const;
  // The steps of Assemble, over the context as it is put together.
  struct Assembly;
  Status AssembleGrants(const Ctx& ctx, std::string_view project, const entity::User& user, bool stored_form,
                        Assembly& a) const;
  Status GroupDeptLinks(const Ctx& ctx, std::string_view project, const entity::User& user, bool stored_form,
                        Assembly& a) const;
  Status WalkDepartments(const Ctx& ctx, std::string_view project, bool stored_form, Assembly& a) const;
  Status StoredNodeDepartments(const Ctx& ctx, std::string_view project, Assembly& a) const;
  Status ComputedNodeDepartments(const Ctx& ctx, std::string_view project, Assembly& a) const;
  [[nodiscard]] Result<std::map<std::string, entity::TableSchema>> NodeDefinitions(
      const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const;
  Result<Json> AssembledDoc(const Ctx& ctx, std::string_view project, const entity::User& user, bool stored_form,
                            const Assembly& a) const;
  Result<std::vector<Json>> RootQuery(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                      sql::QueryOption option, bool with_text) const;

  PermissionDeps deps_;
};

// Decodes a JSON list of entries ({"tableId", "data", "all"}); null gives an empty list.
Result<std::vector<FilterTableAndData>> FilterEntriesFromJson(const Json& list);
Json FilterEntriesToJson(const std::vector<FilterTableAndData>& list);

}  // namespace core::tabledata
