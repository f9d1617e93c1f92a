// The business reads of user-table records: the record query (live table or archive twin, the caller's
// permissions, the data-source, grouped and plain roads, result shaping and per-asset settings), the raw reads
// for other services, and the single-record get with its decoration. Stateless; shared by every request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "sql/client.h"
#include "tabledata/data_source.h"
#include "tabledata/permission_source.h"
#include "tabledata/query_digest.h"
#include "tabledata/table_data_store.h"
#include "tabledata/table_record_store.h"
#include "tabledata/types.h"

namespace core::user {
class CallerView;
}
namespace core::schema {
class TableSchemaStore;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}

namespace core::tabledata {

// The users and departments that warnings name, as the entity caches answer them (API forms as documents).
class PeopleSource {
 public:
  virtual ~PeopleSource() = default;
  virtual Result<Json> User(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
  // In the order of the ids.
  virtual Result<Json> Departments(const Ctx& ctx, std::string_view project,
                                   const std::vector<std::string>& ids) const = 0;
};

struct TableDataDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const TableDataStore> records;
  std::shared_ptr<const TableRecordStore> table_records;
  // Null until the permission services are wired: a restricted caller is then refused, never let through.
  std::shared_ptr<const PermissionSource> permissions;
  std::shared_ptr<const DataInterfaceSource> data_interfaces;
  // Null: the users and departments inside warnings stay ids.
  std::shared_ptr<const PeopleSource> people;
  std::string root_user;  // Root.UserName
  // The latest data-point values of records, read by the data-point aggregates of grouped queries; null refuses
  // those aggregates with a clear error.
  std::shared_ptr<redis::Client> redis;
  // The administrator answers of the process; null asks the store on every read.
  std::shared_ptr<cache::Caches> caches;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
  // The present of the relative time words of the reads. Required.
  std::shared_ptr<Clock> clock;
};

class TableDataService {
 public:
  explicit TableDataService(TableDataDeps deps);

  struct Page {
    int64_t count = 0;
    std::vector<Json> records;
    // For a query asked for as text, the records written as one JSON array (and `records` empty); empty otherwise.
    std::string text;
  };

  // The records of `in.table_id` (or its archive twin) that the caller may see, under `in.query` (changed in
  // place; a null option counts as an empty one). A restricted caller whom nothing grants the table gets an empty
  // page, never an error.
  // With `as_text`, a page that needs no further work on its records comes back as `Page::text`.
  Result<Page> Query(const Ctx& ctx, InputParam& in, bool as_text = false) const;
  // Query after reading the definition by id (a blank id: 400 / 120010006).
  Result<Page> QueryByTableId(const Ctx& ctx, InputParam& in) const;
  // The raw rows of a table under the option as it is: no user, permission, expansion or shaping. Answered as the
  // JSON text of the list of the rows' documents, written from the flat page read (no document per row).
  Result<std::string> QueryByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                const sql::QueryOption& query) const;

  // One record ready for display; {} when it does not exist or the caller may not see it.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& archive, const Json& id,
                   const std::string& user_id, const std::string& collection) const;
  // One raw row by id: the zero values of the row type when no row has the id; 400 / 100030002 when the table or
  // the project's database does not exist.
  Result<Json> GetByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                       const std::string& id) const;

  // ---- the lossless raw read: what backups and archives carry ----
  // The stored rows of `table_id` (with `archive`, of its archive twin, read under the base table's definition)
  // under the option's filter, order and paging: every column of the definition, a stored zero value (0, false, "")
  // as it stands, a NULL column left out, list and object properties as the JSON their text holds. No expansion and no
  // shaping; the option's projection is not applied. With `user_id` the read keeps to what that user may see of the
  // table (an empty page when nothing); without, it reads every row. The count when the option asks for it. A
  // table whose records live in a data interface has none here.
  [[nodiscard]] Result<Page> RawQuery(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                      bool archive, sql::QueryOption query, const std::string& user_id = "") const;
  // One stored row as RawQuery reads it, without user; null when no row has the id.
  [[nodiscard]] Result<Json> RawGet(const Ctx& ctx, std::string_view project, const std::string& table_id, bool archive,
                                    const std::string& id) const;

  // ---- per-asset settings ----
  // Adds "_settings" to the records whose configuration the caller's projection asks for ("_settings",
  // "_settings.<function>" or "<function>").
  Status GetTableRecordField(const Ctx& ctx, std::string_view project, const std::string& archive,
                             const entity::TableSchema& def, const Json& query_project_origin,
                             const std::vector<Json>& ids, std::vector<Json>& records) const;
  // Adds "_settings" (every function; {} without a configuration row) to one record.
  Status GetTableRecordFieldSingle(const Ctx& ctx, std::string_view project, const std::string& archive,
                                   const entity::TableSchema& def, const Json& id, Json& record) const;

  // What the caller may see of a table (the permission step): unrestricted, an empty answer, or restricted with
  // the filter narrowed. `query` is the read's option: its filter narrowed in place and the granted ids attached
  // (null for a read that does not go to SQL: the grant then lists the ids); `query_text` the caller's text.
  struct Access {
    bool restricted = false;
    bool empty = false;
    Json user_info;
    RecordGrant grant;
  };
  Result<Access> PermissionStep(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                const entity::TableSchema& def, const std::string& query_text,
                                sql::QueryOption* query) const;

 private:
  // Whether the user is an administrator, through the process's kept answers when there are caches.
  Result<bool> IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  // Inputs of shaping, read once per query.
  struct ShapeInputs {
    std::string project;
    std::string user_id;
    std::string table_id;
    std::string collection;
    const entity::TableSchema* def = nullptr;
    const QueryDigest* digest = nullptr;
    const ColumnMap* cols = nullptr;
    const Json* query_project_origin = nullptr;
    bool restricted = false;
    bool has_focus = false;
    bool is_device = false;
    std::map<std::string, std::string> parents;            // field -> parent table
    std::map<std::string, std::string> dept_fields;        // field -> department-type table
    std::map<std::string, std::string> dept_table_fields;  // department-type table -> field
    bool has_department_table = false;                     // a department-type table has the id "department"
    std::vector<std::string> read_only;                    // read for shaping only: taken off each record after it
  };
  // Shapes the page's records into one of two forms, the page used up: with `text`, the shaped page written there
  // as a JSON array; with `docs`, the shaped records as documents (which that text encodes).
  Status ShapeRows(const Ctx& ctx, const ShapeInputs& in, schema::RowPage& page, std::string* text,
                   std::vector<Json>* docs) const;
  // Shaping's reads for the page: the focus marks written into it, the edit and delete flags of an unrestricted
  // caller; the answer is the ids a restricted caller may edit when the table's permission object decides them
  // (`edit_read`).
  Result<std::set<std::string>> ReadPageFlags(const Ctx& ctx, const ShapeInputs& in, schema::RowPage& page,
                                              bool edit_read) const;
  // The ids among `ids` the restricted caller may edit, under the table's permission object.
  [[nodiscard]] Result<std::set<std::string>> EditableIds(const Ctx& ctx, const ShapeInputs& in, const Json& ids) const;
  // The grouped road: SQL groups, or the data-point aggregates computed here; then the display form of the group
  // values. `q` is the normalised option.
  struct GroupInputs {
    std::string project;
    std::string collection;
    const entity::TableSchema* def = nullptr;
    const QueryDigest* digest = nullptr;
    const ColumnMap* cols = nullptr;
    const Json* query_project_origin = nullptr;
  };
  Result<Page> QueryGrouped(const Ctx& ctx, const GroupInputs& in, sql::QueryOption& q) const;
  Status DecorateRecord(const Ctx& ctx, std::string_view project, const std::string& user_id, const Json& id,
                        const entity::TableSchema& def, const QueryDigest& digest, Json& record) const;
  void ResolveWarning(const Ctx& ctx, std::string_view project, Json& warning, bool has_dept_field) const;
  Result<std::optional<entity::TableSchema>> ReadDefinition(const Ctx& ctx, std::string_view project,
                                                            const std::string& table_id) const;
  Result<DeptTableSet> DeptTables(const Ctx& ctx, std::string_view project, bool* has_department) const;

  TableDataDeps d_;
};

}  // namespace core::tabledata
