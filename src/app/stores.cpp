#include "app/stores.h"

#include "app/injector.h"
#include "frame/config/config.h"
#include "oplog/log_store.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "settings/setting_store.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_store.h"
#include "user/record_reader.h"
#include "user/user_store.h"

namespace core::app {
namespace {

// The user store reads the department records a user is linked to through the record store.
class UserRecords final : public user::RecordReader {
 public:
  explicit UserRecords(std::shared_ptr<const tabledata::TableDataStore> records) : records_(std::move(records)) {}

  Result<std::vector<Json>> Query(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                  const Json& relations, const entity::TableSchema& def,
                                  const sql::QueryOption& option) const override {
    tabledata::RelateMapping relate;
    if (relations.is_object()) {
      for (const auto& [field, target] : relations.items()) {
        if (target.is_string()) relate[field] = target.get<std::string>();
      }
    }
    std::vector<Json> out;
    if (auto n = records_->Query(ctx, project, table_id, option, relate, def, out); !n) return Fail(n.error());
    return out;
  }

 private:
  std::shared_ptr<const tabledata::TableDataStore> records_;
};

// The log reads attach the departments of a logged record through the record store.
class LogRecordDepartments final : public oplog::RecordDepartments {
 public:
  explicit LogRecordDepartments(std::shared_ptr<const tabledata::TableDataStore> records)
      : records_(std::move(records)) {}

  Result<std::vector<std::string>> QueryTableDataDept(const Ctx& ctx, std::string_view project,
                                                      const entity::TableSchema& def,
                                                      const std::string& record_id) const override {
    return records_->QueryTableDataDept(ctx, project, Json::array({record_id}), def);
  }

 private:
  std::shared_ptr<const tabledata::TableDataStore> records_;
};

}  // namespace

SharedStores BuildStores(const Injector& inj) {
  SharedStores s;
  s.row_types = std::make_shared<schema::RowTypeCaches>();
  s.tables = std::make_shared<schema::TableSchemaStore>(inj.db, schema::PlatformRules(inj.api), inj.setting,
                                                        s.row_types);
  s.records = std::make_shared<tabledata::TableDataStore>(inj.db, s.tables, inj.setting,
                                                          tabledata::PlatformWarnings(inj.api));
  s.users = std::make_shared<user::UserStore>(inj.db, s.tables, std::make_shared<UserRecords>(s.records));
  // The dashboards a context lists come with the dashboard subsystem's store; until then a context is built
  // without them.
  tabledata::PermissionDeps perm;
  perm.db = inj.db;
  perm.redis = inj.redis;
  perm.users = s.users;
  perm.tables = s.tables;
  perm.records = std::make_shared<tabledata::StoreRecordReader>(s.records, s.tables);
  perm.clock = inj.clock;
  perm.root_user = config::C().App.Root.UserName;
  s.permissions = std::make_shared<tabledata::PermissionService>(std::move(perm));
  return s;
}

std::shared_ptr<const oplog::RecordDepartments> RecordDepartmentsOf(const SharedStores& s) {
  return std::make_shared<LogRecordDepartments>(s.records);
}

}  // namespace core::app
