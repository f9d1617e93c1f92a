// The silent batch deletion: the selected records of a table (or its archive twin) with their parent links, focus
// rows and configuration rows in one transaction; no change log, no broker message, no flow, no cache drop. The
// table definition service, the import, the restore and the clean-up runs call it in process; the archive runs
// delete with the same statements inside the transaction that writes the archive twin (MoveToArchive).
#include <optional>
#include <string>
#include <vector>

#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/batch_steps.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/query_digest.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {
namespace {

// The text ids of an option that selects records by a list of ids and nothing else, as the in-process callers
// (archive and clean-up runs, the restore) pass it; none for any other option.
std::optional<std::vector<std::string>> PlainIdList(const sql::QueryOption& q) {
  if (q.limit || q.skip || !q.sort.empty() || !q.sorts.empty() || q.id_in || q.Groups()) return std::nullopt;
  if (!q.filter.is_object() || q.filter.size() != 1) return std::nullopt;
  auto it = q.filter.find("id");
  if (it == q.filter.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

// Lists of up to kTypedIds ids go typed by the tables' row types (see sql::SimpleClient::DeleteFilter): a table
// filled moments ago, as an archive twin is, would otherwise be scanned whole for every batch. The server plans a
// typed list as if it held two hundred ids, whatever its length, and looks each one up in the index; a longer
// list (a clean-up's whole selection) keeps the plain form, which it hashes and matches in one walk of the table:
// a clean-up of 100,000 records took four times as long with one lookup per id.
constexpr size_t kTypedIds = 10000;

// The records of `ids` deleted in the transaction `tx` with their parent links (when the table has any), their
// focus rows (`device`) and their configuration rows (in `config`). Answers the records deleted.
Result<int64_t> DeleteRecordRows(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                                 const std::string& table_id, const entity::TableSchema& def, bool device,
                                 const std::string& config, const sql::TableModel* record_model,
                                 const std::vector<std::string>& ids) {
  const bool typed = ids.size() <= kTypedIds;
  auto model = [typed](const sql::TableModel* m) { return typed ? m : nullptr; };
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  auto n = tx.DeleteFilter(ctx, project, table_id, q, model(record_model));
  if (!n) return Fail(n.error());
  const int64_t deleted = *n;
  // A table none of whose records has a parent link (most tables) spares the server a long list to match.
  sql::QueryOption probe;
  probe.filter = Json{{"tableId", def.id}};
  probe.project = Json{{"id", 1}};
  probe.limit = 1;
  std::vector<sql::Row> linked;
  if (auto n = tx.FindMany(ctx, project, batch::kLinkTable, probe, sql::Dest(linked)); !n) return Fail(n.error());
  q.filter = Json{{"tableId", def.id}, {"tableDataId", ids}};
  if (!linked.empty()) {
    if (auto n =
            tx.DeleteFilter(ctx, project, batch::kLinkTable, q, model(&detail::ModelOf<entity::TableDataParent>()));
        !n) {
      return Fail(n.error());
    }
  }
  if (device) {
    if (auto n = tx.DeleteFilter(ctx, project, batch::kFocusTable, q,
                                 model(&detail::ModelOf<entity::TableDataStatusFocus>()));
        !n) {
      return Fail(n.error());
    }
  }
  q.filter = Json{{"tableInfo", def.id}, {"tableData", ids}};
  if (auto n = tx.DeleteFilter(ctx, project, config, q, model(&detail::ModelOf<entity::TableRecord>())); !n) {
    return Fail(n.error());
  }
  return deleted;
}

// The same in a transaction of its own.
Result<int64_t> DeleteRecordsWithLinks(const Ctx& ctx, sql::Client& db, std::string_view project,
                                       const std::string& table_id, const entity::TableSchema& def, bool device,
                                       const std::string& config, const sql::TableModel* record_model,
                                       const std::vector<std::string>& ids) {
  int64_t deleted = 0;
  auto st = db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    auto n = DeleteRecordRows(ctx, tx, project, table_id, def, device, config, record_model, ids);
    if (!n) return Fail(n.error());
    deleted = *n;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return deleted;
}

// What a batch deletion of a table (or its twin) works with: the base table checked, its columns and definition,
// and the row type that types the id lists.
struct DeleteTarget {
  bool archive = false;
  std::string base;
  ColumnMap cols;
  entity::TableSchema def;
  bool device = false;
  std::string config;
  std::optional<schema::Record> record_type;
  const sql::TableModel* record_model = nullptr;
};

Status PrepareDeleteTarget(const Ctx& ctx, const WriterDeps& d, std::string_view project, const std::string& table_id,
                           DeleteTarget& t) {
  // 1-2. The base table and its check.
  t.archive = batch::EndsWith(table_id, batch::kArchiveSuffix);
  t.base = table_id;
  if (t.archive) {
    for (size_t at = t.base.find(batch::kArchiveSuffix); at != std::string::npos;
         at = t.base.find(batch::kArchiveSuffix)) {
      t.base.erase(at, batch::kArchiveSuffix.size());
    }
  }
  if (auto st = d.records->CheckCollection(ctx, project, t.base); !st) return st;
  if (auto st = batch::CheckWriteName(table_id); !st) return st;

  // 3-4. Columns and definition.
  auto cols = GetTableSchemaColsNameMap(ctx, *d.tables, project, t.base);
  if (!cols) return Fail(cols.error());
  t.cols = std::move(*cols);
  auto def_read =
      batch::ReadDefinition(ctx, *d.tables, project, t.base, Json{{"schema", 1}, {"function", 1}, {"permission", 1}});
  if (!def_read) return Fail(def_read.error());
  if (*def_read) t.def = std::move(**def_read);
  t.device = batch::HasFunction(t.def, "device");
  t.config = t.archive ? batch::kConfigArchiveTable : batch::kConfigTable;
  if (auto r = d.tables->GetTableDataReadStruct(project, t.def)) {
    t.record_type = std::move(*r);
    t.record_model = &t.record_type->type->Model();
  }
  return Ok();
}

}  // namespace

Result<int64_t> TableDataWriter::DeleteMany(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                            sql::QueryOption& query, const BatchCaller* caller) const {
  DeleteTarget t;
  if (auto st = PrepareDeleteTarget(ctx, d_, project, table_id, t); !st) return Fail(st.error());
  const bool archive = t.archive;
  const entity::TableSchema& def = t.def;

  // The selection in the store's form.
  const bool whole_table = !query.filter.is_object() || query.filter.empty();
  const auto listed = caller == nullptr ? PlainIdList(query) : std::nullopt;
  if (auto st = batch::PrepareBatchQuery(query, t.cols); !st) return Fail(st.error());

  // An outside caller empties a whole table only as the root user, an administrator or a service; anybody else
  // needs a filter and the right to delete every record it selects.
  bool check_each = false;
  if (caller != nullptr) {
    auto privileged = Privileged(ctx, project, caller->user_id, caller->request_type);
    if (!privileged) return Fail(privileged.error());
    if (!*privileged) {
      if (whole_table) return Fail(NewResponse(401, kCodeNotEditable, Json(), "当前用户不能删除表的全部记录"));
      check_each = true;
    }
  }

  // One transaction over the ids: the records, their parent links, focus rows and configuration rows. Answers
  // the records deleted.
  auto run = [&](const std::vector<std::string>& ids) -> Result<int64_t> {
    return DeleteRecordsWithLinks(ctx, *d_.db, project, table_id, def, t.device, t.config, t.record_model, ids);
  };

  // A plain list of ids is deleted as it stands: reading the records first would only find the same ids again.
  // Any failure (a table or link table missing, the server gone) leaves nothing changed and takes the path below.
  if (listed) {
    if (auto n = run(*listed)) {
      log::WithContext(ctx).Debug("批量删除记录 tableInfo.ID:{} idList:{}", def.id, listed->size());
      return *n;
    }
  }

  // 6-7. The selected text ids.
  std::vector<Json> selected;
  if (auto n = d_.records->Query(ctx, project, table_id, query, RelateMapping(), def, selected); !n) {
    return Fail(n.error());
  }
  std::vector<std::string> ids;
  for (const auto& r : selected) {
    auto id = r.find("id");
    if (id != r.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  if (check_each) {
    if (auto st = CheckWriteRights(ctx, project, caller->user_id, caller->request_type, def, table_id, ids); !st) {
      return Fail(st.error());
    }
  }
  log::WithContext(ctx).Debug("批量删除记录 tableInfo.ID:{} idList:{}", def.id, ids.size());
  // Nothing selected deletes nothing: the link tables of a project that never had a record need not exist.
  if (ids.empty()) return int64_t{0};

  auto st = run(ids);
  if (!st && batch::IsMissingSchema(st.error())) {
    // Records written by the raw writes have no link tables beside them: those are made empty, then once more.
    if (auto r = batch::RepairLinkTables(ctx, *d_.db, *d_.tables, project, def, archive); !r) {
      return Fail(Wrap400ErrResponse(r.error(), kCodeTxFailed, Json(), ""));
    }
    st = run(ids);
  }
  if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTxFailed, Json(), ""));
  return static_cast<int64_t>(ids.size());
}

Result<int64_t> TableDataWriter::MoveToArchive(const Ctx& ctx, InputParam twin, const std::string& table_id,
                                               const std::vector<std::string>& ids, const TxStep& beside) const {
  const std::string project = twin.project_id;
  if (!twin.IsArchive() || batch::EndsWith(table_id, batch::kArchiveSuffix) ||
      twin.table_id != table_id + std::string(batch::kArchiveSuffix)) {
    return Fail(KindError(ErrorKind::kInvalidInput, "归档目标表无效"));
  }
  DeleteTarget t;
  if (auto st = PrepareDeleteTarget(ctx, d_, project, table_id, t); !st) return Fail(st.error());
  if (!twin.docs) twin.docs = std::make_shared<std::vector<Json>>();
  // The twin's rows, the caller's rows and the live deletion commit together; a missing link table met by the
  // deletion is made by the batch save's own repair, which then writes everything once more.
  int64_t deleted = 0;
  const TxStep tail = [&](sql::SimpleClient& tx) -> Status {
    if (beside) {
      if (auto st = beside(tx); !st) return st;
    }
    if (ids.empty()) return Ok();
    auto n = DeleteRecordRows(ctx, tx, project, table_id, t.def, t.device, t.config, t.record_model, ids);
    if (!n) return Fail(n.error());
    deleted = *n;
    return Ok();
  };
  std::string field;
  if (auto saved = SaveManySteps(ctx, twin, field, &tail); !saved) return Fail(saved.error());
  log::WithContext(ctx).Debug("归档记录 tableInfo.ID:{} idList:{}", t.def.id, ids.size());
  return deleted;
}

Status TableDataWriter::Drop(const Ctx& ctx, std::string_view project, const std::string& table_id) const {
  return d_.records->CheckCollection(ctx, project, table_id);
}

}  // namespace core::tabledata
