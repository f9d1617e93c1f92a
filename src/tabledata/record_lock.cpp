#include "tabledata/record_lock.h"

#include "schema/row_type.h"
#include "sql/client.h"
#include "tabledata/table_data_store.h"
#include "tabledata/write_util.h"

namespace core::tabledata {
namespace {

constexpr const char* kDefinitionTable = "table";

}  // namespace

Result<std::vector<Json>> ReadInTransaction(const Ctx& ctx, sql::SimpleClient& tx, const TableDataStore& records,
                                            std::string_view project, const std::string& table,
                                            const entity::TableSchema& def, sql::QueryOption query, bool lock) {
  auto list = records.GetTableEmptyStructList(project, def);
  if (!list) return Fail(list.error());
  if (!query.project.is_object()) query.project = Json::object();
  if (!query.project.empty()) query.project["id"] = 1;
  query.lock_rows = lock;
  sql::RowGrid grid;
  if (auto n = tx.FindMany(ctx, project, table, query, sql::Dest(grid, &list->type->Model())); !n) {
    return Fail(n.error());
  }
  auto page = list->type->TakePage(std::move(grid), true);
  if (!page) return Fail(page.error());
  return page->TakeDocuments();
}

Status LockTableWriters(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string& table) {
  sql::QueryOption q;
  q.filter = Json{{"id", table}};
  q.project = Json{{"id", 1}};
  q.lock_rows = true;
  std::vector<sql::Row> rows;
  if (auto n = tx.FindMany(ctx, project, kDefinitionTable, q, sql::Dest(rows)); !n) return Fail(n.error());
  return Ok();
}

std::optional<TableDataStore::WriteGuard> UniqueValuesGuard(const Ctx& ctx, const TableDataStore& records,
                                                            const std::string& project, const entity::TableSchema& def,
                                                            const Json& doc, const Json& record_id,
                                                            std::optional<Error>& refused,
                                                            std::optional<size_t> index) {
  if (!detail::HasUniqueProperty(def)) return std::nullopt;
  return TableDataStore::WriteGuard([&ctx, &records, project, &def, &doc, record_id, &refused, index](
                                        sql::SimpleClient& tx, const sql::Item*&) -> Status {
    refused.reset();
    if (auto st = LockTableWriters(ctx, tx, project, def.id); !st) return st;
    if (auto st = records.CheckUniqueValues(ctx, tx, project, def, {{index, record_id, &doc}}); !st) {
      refused = st.error();
      return st;
    }
    return Ok();
  });
}

}  // namespace core::tabledata
