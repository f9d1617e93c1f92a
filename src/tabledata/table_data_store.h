// The record store of user tables: the one component through which services read and write the records of a
// project's user-defined tables (one SQL table per definition, with its "_@archive" twin), their parent links in
// "table_record_schema" and the users' focus flags in "table_data_focus". Reads expand creators, modifiers and the
// relation fields a caller names; writes run in one transaction with the record's links and focus row, repairing
// the schema and trying once more when a database, table or column is missing. Every table id, filter and
// projection key reaches SQL only through the SQL store, which quotes identifiers and binds values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "schema/row_type.h"
#include "sql/client.h"
#include "tabledata/types.h"
#include "tabledata/warning_source.h"

namespace core::schema {
class TableSchemaStore;
}
namespace core::settings {
class DependencySource;
}

namespace core::tabledata {

// Map of department-type table ids (values are not looked at).
using DeptTableSet = std::map<std::string, bool>;

class TableDataStore {
 public:
  TableDataStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
                 std::shared_ptr<const settings::DependencySource> dependencies,
                 std::shared_ptr<WarningSource> warnings);

  sql::Client& DB() const { return *db_; }

  // ---- run-time record types of reads (cached per project and definition id; the archive twin shares it) ----
  Result<schema::Record> GetTableEmptyStruct(std::string_view project, const entity::TableSchema& def) const;
  Result<schema::RecordList> GetTableEmptyStructList(std::string_view project, const entity::TableSchema& def) const;

  // ---- reads ----
  // The records of `table_name` (the table id or its archive twin) as documents, with the creator, the modifier
  // and the relation fields that the projection names expanded in one read each. "dept", "role", "user" and
  // "warning" read those resources instead. The count when the option asks for it, else 0. Without `zero_times`
  // the time columns a record has no value for are left out of its document (for readers that drop zero times).
  Result<int64_t> Query(const Ctx& ctx, std::string_view project, const std::string& table_name, sql::QueryOption query,
                        const RelateMapping& relate, const entity::TableSchema& def, std::vector<Json>& out,
                        bool zero_times = true) const;
  // The same records kept as one flat page, for readers that shape the whole page at once.
  Result<int64_t> QueryPage(const Ctx& ctx, std::string_view project, const std::string& table_name,
                            sql::QueryOption query, const RelateMapping& relate, const entity::TableSchema& def,
                            schema::RowPage& out, bool zero_times = true) const;
  // The grouped read: plain documents, the option unchanged, nothing expanded.
  Result<int64_t> QueryGroup(const Ctx& ctx, std::string_view project, const std::string& table_name,
                             const entity::TableSchema& def, const sql::QueryOption& query,
                             std::vector<Json>& out) const;
  // One record by id with every relation of `relate` expanded; what cannot be found becomes an empty object.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& table_name, const Json& id,
                   const entity::TableSchema& def, const RelateMapping& relate) const;
  // The records `ids` as Get reads each, after one read of their rows: one document per id, in the order of `ids`,
  // null for an id that no row has.
  Result<std::vector<Json>> GetMany(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                    const std::vector<std::string>& ids, const entity::TableSchema& def,
                                    const RelateMapping& relate) const;

  // ---- checks ----
  Status CheckCollection(const Ctx& ctx, std::string_view project, const std::string& table_id) const;
  Status CheckID(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id,
                 const std::string& old_id) const;
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id,
                   const std::string& name) const;
  // `tx`, when given: counted inside that transaction (which holds the table's write lock).
  Status CheckUniqueField(const Ctx& ctx, std::string_view project, const std::string& table_name, const Json& id,
                          const std::string& field, const Json& value, const Json& title,
                          sql::SimpleClient* tx = nullptr) const;
  // One record a write is about to store: its place in the request (none for a write of one record), its id and
  // its document as it will be stored.
  struct UniqueCandidate {
    std::optional<size_t> index;
    Json id;
    const Json* doc = nullptr;
  };
  // The uniqueness of every unique property of `def` over the records a write stores together: no two of them
  // hold one value, and no stored record other than them holds one of theirs. `tx` holds the table's writer lock
  // (LockTableWriters), so that what it reads stays as read until the write commits. A refusal is 400 / 120010008;
  // a record of a batch is named by its index beside the title, the property key and the value.
  Status CheckUniqueValues(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                           const entity::TableSchema& def, const std::vector<UniqueCandidate>& records) const;
  // The first pair of `records` that hold one value of a unique property, the later one refused as above; reads
  // nothing.
  static Status CheckUniqueWithin(const entity::TableSchema& def, const std::vector<UniqueCandidate>& records);
  Result<int64_t> Count(const Ctx& ctx, std::string_view project, const std::string& table_name,
                        const sql::QueryOption& query) const;

  // ---- department and user relation fields ----
  static std::string GetTableDeptField(const entity::TableSchema& def);
  static std::string GetTableUserField(const entity::TableSchema& def);
  static std::map<std::string, std::string> GetNewTableDeptFieldMap(const entity::TableSchema& def,
                                                                    const DeptTableSet& dept_tables);
  static std::map<std::string, std::string> GetNewDeptIDTableDeptFieldMap(const entity::TableSchema& def,
                                                                          const DeptTableSet& dept_tables);
  static bool IsTableDeptField(const entity::TableSchema& def, const std::string& field,
                               const DeptTableSet& dept_tables);
  static std::string GetNewTableDeptField(const entity::TableSchema& def, const std::string& dept_table_id);
  // The department (user) ids held by the records `ids` under the table's built-in department (user) property,
  // each once, in order of first appearance; empty without reading when the table has no such property.
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx& ctx, std::string_view project, const Json& ids,
                                                      const entity::TableSchema& def) const;
  Result<std::vector<std::string>> QueryTableDataUser(const Ctx& ctx, std::string_view project, const Json& ids,
                                                      const entity::TableSchema& def) const;

  // ---- parent and child links ----
  // Key of each parent-link property ("object"/"array" with a non-empty text relate.id) -> the parent table id.
  static std::map<std::string, std::string> GetParentRecordFieldMap(const entity::TableSchema& def);
  struct ParentLinks {
    std::vector<entity::TableDataParent> links;
    bool has_change = false;  // a parent property held text: the record's links are to be rewritten
  };
  static ParentLinks GetParentRecord(const Json& data_id, const Json& data, const entity::TableSchema& def);
  // The links whose parent is one of `ids` of `table_id`.
  Result<std::vector<entity::TableDataParent>> QueryChildTableData(const Ctx& ctx, std::string_view project,
                                                                   const std::string& table_id, const Json& ids) const;
  // The links of the child records `ids` of `table_id`.
  Result<std::vector<entity::TableDataParent>> QueryParentTableData(const Ctx& ctx, std::string_view project,
                                                                    const std::string& table_id, const Json& ids) const;
  // The children of the parents `ids` of `table_id`, grouped by the child's table.
  Result<std::vector<FilterTableAndData>> QueryChildTableDataByParent(const Ctx& ctx, std::string_view project,
                                                                      const std::string& table_id,
                                                                      const Json& ids) const;
  Result<std::vector<FilterTableAndData>> QueryParentTableDataByParent(const Ctx& ctx, std::string_view project,
                                                                       const std::string& table_id,
                                                                       const Json& ids) const;

  // ---- transactional writes ----
  // `row`: the record as a row value of the table's row type (null fails with 120050015 and writes nothing).
  // Each runs the record, its links and (for device tables) the focus row in one transaction; a missing database,
  // table or column is repaired once and the transaction runs once more. Failures are 400 / 120020016.
  // `config_row`, when given, is the record's configuration row (table_record), written with the record: both or
  // neither (one statement on PostgreSQL when the record has no links and no focus row).
  // `guard`, when given, runs first inside the transaction (the row and its links always get one then): it may
  // lock, check against what is stored and point `row` at another row value; its failure writes nothing and is
  // answered as the transaction's.
  using WriteGuard = std::function<Status(sql::SimpleClient& tx, const sql::Item*& row)>;
  Status CreateWrap(const Ctx& ctx, const std::string& id, const sql::Item* row, const InputParam& in,
                    const std::vector<entity::TableDataParent>& links, bool is_device,
                    const sql::Item* config_row = nullptr, const WriteGuard* guard = nullptr) const;
  // `zero_values`: the request's members holding null, false or 0, written after the row value (which skips them).
  Status UpdateWrap(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                    const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                    const Json& zero_values, bool is_device, bool has_change, const WriteGuard* guard = nullptr) const;
  Status ReplaceWrap(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                     const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                     const Json& zero_values, bool is_device, bool has_change, const WriteGuard* guard = nullptr) const;
  // One record of a batch replace: what ReplaceWrap takes for it.
  struct ReplaceRow {
    const sql::Item* row = nullptr;
    const InputParam* in = nullptr;
    const std::vector<entity::TableDataParent>* links = nullptr;
    const Json* zero_values = nullptr;
    bool has_change = false;
  };
  // The records of one table replaced as ReplaceWrap replaces each, all in one transaction (with the same repair
  // and one more attempt): all or none are written.
  Status ReplaceManyWrap(const Ctx& ctx, std::string_view project, const std::vector<ReplaceRow>& rows,
                         const entity::TableSchema& def, bool is_device) const;
  Status CreateWrapTx(const Ctx& ctx, const std::string& id, const sql::Item* row, const InputParam& in,
                      const std::vector<entity::TableDataParent>& links, bool is_device,
                      const sql::Item* config_row = nullptr, const WriteGuard* guard = nullptr) const;
  Status UpdateWrapTx(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                      const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                      const Json& zero_values, bool is_device, bool has_change,
                      const WriteGuard* guard = nullptr) const;
  Status ReplaceWrapTx(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                       const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                       const Json& zero_values, bool is_device, bool has_change,
                       const WriteGuard* guard = nullptr) const;

 private:
  bool WarningDeployed() const;
  Result<std::vector<FilterTableAndData>> GroupLinks(const Ctx& ctx, std::string_view project,
                                                     const Json& filter) const;
  Result<std::vector<entity::TableDataParent>> ReadLinks(const Ctx& ctx, std::string_view project,
                                                         const Json& filter) const;
  Result<std::vector<std::string>> RelatedIds(const Ctx& ctx, std::string_view project, const Json& ids,
                                              const entity::TableSchema& def, const std::string& field) const;
  Result<Json> GetSystem(const Ctx& ctx, std::string_view project, const std::string& table_name,
                         const std::string& id) const;
  // Get's expansion of a read record: creator, modifier and the relations of `relate`; `users`, when given, keeps
  // the users read for the next records of the same read.
  Status Expand(const Ctx& ctx, std::string_view project, const Json& id, const RelateMapping& relate, Json& record,
                std::map<std::string, Json>* users) const;
  Result<Json> ExpandOne(const Ctx& ctx, std::string_view project, const std::string& target, const Json& value,
                         const std::string& record_id) const;
  template <class TxFn>
  Status RepairAndRetry(const Ctx& ctx, std::string_view project, const entity::TableSchema* def, TxFn&& tx) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<const settings::DependencySource> dependencies_;
  std::shared_ptr<WarningSource> warnings_;
};

}  // namespace core::tabledata
