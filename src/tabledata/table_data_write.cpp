// The transactional record writes: the record, its parent links and the writer's focus row in one transaction (the
// records of a batch replace in one transaction together), with one schema repair and one more attempt when the
// project database, a table or a column is missing.
#include "entity/table.h"
#include "frame/base/codes.h"
#include "schema/table_schema_store.h"
#include "tabledata/batch_steps.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {

using detail::IdText;
using detail::ModelOf;

namespace {

constexpr const char* kLinkTable = "table_record_schema";
constexpr const char* kTableDataWriteFocusTable = "table_data_focus";

Status TxFailure(const Error& e) { return Fail(Wrap400ErrResponse(e, kCodeTxFailed, Json(), "")); }
Status NoRow() { return Fail(New400ErrResponse(kCodeNoRow, Json::object(), "")); }

Status InsertLinks(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project,
                   const std::vector<entity::TableDataParent>& links) {
  if (links.empty()) return Ok();
  std::vector<sql::Row> rows;
  rows.reserve(links.size());
  for (const auto& l : links) rows.push_back(l.ToRow());
  if (auto n = tx.Create(ctx, project, kLinkTable, sql::Item(rows, &ModelOf<entity::TableDataParent>())); !n) {
    return Fail(n.error());
  }
  return Ok();
}

// The focus flag of the request document: its "focus" when that is a boolean.
std::optional<bool> FocusOf(const InputParam& in) {
  if (!in.doc || !in.doc->is_object()) return std::nullopt;
  auto it = in.doc->find("focus");
  if (it == in.doc->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The steps after the record's own write in an update or a replace: zero values, links, focus flag.
Status AfterRecordWrite(sql::SimpleClient& tx, const Ctx& ctx, const InputParam& in,
                        const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                        const Json& zero_values, bool is_device, bool has_change) {
  const std::string& project = in.project_id;
  if (zero_values.is_object() && !zero_values.empty()) {
    if (auto n = tx.Update(ctx, project, in.table_id, in.id, sql::Item(zero_values)); !n) return Fail(n.error());
  }
  if (has_change) {
    sql::QueryOption del;
    del.filter = Json{{"tableDataId", IdText(in.id)}, {"tableId", def.id}};
    if (auto n = tx.DeleteFilter(ctx, project, kLinkTable, del); !n) return Fail(n.error());
    if (auto st = InsertLinks(tx, ctx, project, links); !st) return st;
  }
  if (is_device) {
    if (auto focus = FocusOf(in)) {
      sql::QueryOption which;
      which.filter = Json{{"userId", in.user_id}, {"tableId", in.table_id}, {"tableDataId", IdText(in.id)}};
      const Json set{{"focus", *focus}};
      if (auto n = tx.UpdateMany(ctx, project, kTableDataWriteFocusTable, which, sql::Item(set)); !n)
        return Fail(n.error());
    }
  }
  return Ok();
}

}  // namespace

Status TableDataStore::CreateWrapTx(const Ctx& ctx, const std::string& id, const sql::Item* row, const InputParam& in,
                                    const std::vector<entity::TableDataParent>& links, bool is_device,
                                    const sql::Item* config_row, const WriteGuard* guard) const {
  if (row == nullptr) return NoRow();
  const std::string& project = in.project_id;
  if (links.empty() && !is_device && guard == nullptr) {
    // The row alone (with its configuration row) needs no transaction around it: one statement is a transaction
    // of its own, and the pair goes as one where the database can.
    if (config_row != nullptr) {
      if (auto n = db_->CreateWith(ctx, project, in.table_id, *row, batch::kConfigTable, *config_row); !n) {
        return TxFailure(n.error());
      }
      return Ok();
    }
    if (auto n = db_->Create(ctx, project, in.table_id, *row); !n) return TxFailure(n.error());
    return Ok();
  }
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (guard != nullptr) {
      if (auto g = (*guard)(tx, row); !g) return g;
    }
    if (auto n = tx.Create(ctx, project, in.table_id, *row); !n) return Fail(n.error());
    if (config_row != nullptr) {
      if (auto n = tx.Create(ctx, project, batch::kConfigTable, *config_row); !n) return Fail(n.error());
    }
    if (auto s = InsertLinks(tx, ctx, project, links); !s) return s;
    if (is_device) {
      entity::TableDataStatusFocus focus;
      focus.table_id = in.table_id;
      focus.table_data_id = id;
      focus.user_id = in.user_id;
      focus.focus = FocusOf(in).value_or(false);
      const sql::Row r = focus.ToRow();
      if (auto n = tx.Create(ctx, project, kTableDataWriteFocusTable,
                             sql::Item(r, &ModelOf<entity::TableDataStatusFocus>()));
          !n) {
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) return TxFailure(st.error());
  return Ok();
}

Status TableDataStore::UpdateWrapTx(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                                    const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                                    const Json& zero_values, bool is_device, bool has_change,
                                    const WriteGuard* guard) const {
  if (row == nullptr) return NoRow();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (guard != nullptr) {
      if (auto g = (*guard)(tx, row); !g) return g;
    }
    if (auto n = tx.Update(ctx, in.project_id, in.table_id, in.id, *row); !n) return Fail(n.error());
    return AfterRecordWrite(tx, ctx, in, links, def, zero_values, is_device, has_change);
  });
  if (!st) return TxFailure(st.error());
  return Ok();
}

Status TableDataStore::ReplaceWrapTx(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                                     const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                                     const Json& zero_values, bool is_device, bool has_change,
                                     const WriteGuard* guard) const {
  if (row == nullptr) return NoRow();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (guard != nullptr) {
      if (auto g = (*guard)(tx, row); !g) return g;
    }
    if (auto n = tx.Replace(ctx, in.project_id, in.table_id, in.id, *row); !n) return Fail(n.error());
    return AfterRecordWrite(tx, ctx, in, links, def, zero_values, is_device, has_change);
  });
  if (!st) return TxFailure(st.error());
  return Ok();
}

// Runs the transaction; when it failed on a missing database, table or column, repairs the schema (the record
// table too when `def` is given) and runs it once more. Other failures are returned as they came.
template <class TxFn>
Status TableDataStore::RepairAndRetry(const Ctx& ctx, std::string_view project, const entity::TableSchema* def,
                                      TxFn&& tx) const {
  Status first = tx();
  if (first) return first;
  const Error err = first.error();
  if (!Is(err, ErrorKind::kMissingDatabase) && !Is(err, ErrorKind::kMissingTable) &&
      !Is(err, ErrorKind::kMissingColumn)) {
    // A stale statement plan is reported as the store classifies it; anything else as the transaction's error.
    const Error classified = db_->CheckErr(project, err);
    if (sql::IsErr(classified, sql::ErrCachePlan())) return Fail(classified);
    return first;
  }
  // PostgreSQL and MySQL report a statement on a missing schema or database as a missing table, and SQLite's
  // project file may be missing too: the database is created whenever the repair runs (creating an existing one
  // costs nothing).
  if (auto st = db_->CreateDB(ctx, project); !st) return st;
  if (def != nullptr) {
    if (auto st = tables_->ChangeTableStruct(ctx, project, def->id, *def); !st) return st;
  }
  if (auto st = db_->UpdateTable(ctx, project, kLinkTable, &ModelOf<entity::TableDataParent>()); !st) return st;
  if (auto st = db_->UpdateTable(ctx, project, kTableDataWriteFocusTable, &ModelOf<entity::TableDataStatusFocus>());
      !st)
    return st;
  return tx();
}

Status TableDataStore::CreateWrap(const Ctx& ctx, const std::string& id, const sql::Item* row, const InputParam& in,
                                  const std::vector<entity::TableDataParent>& links, bool is_device,
                                  const sql::Item* config_row, const WriteGuard* guard) const {
  if (row == nullptr) return NoRow();
  return RepairAndRetry(ctx, in.project_id, nullptr,
                        [&] { return CreateWrapTx(ctx, id, row, in, links, is_device, config_row, guard); });
}

Status TableDataStore::UpdateWrap(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                                  const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                                  const Json& zero_values, bool is_device, bool has_change,
                                  const WriteGuard* guard) const {
  if (row == nullptr) return NoRow();
  return RepairAndRetry(ctx, in.project_id, &def, [&] {
    return UpdateWrapTx(ctx, row, in, links, def, zero_values, is_device, has_change, guard);
  });
}

Status TableDataStore::ReplaceWrap(const Ctx& ctx, const sql::Item* row, const InputParam& in,
                                   const std::vector<entity::TableDataParent>& links, const entity::TableSchema& def,
                                   const Json& zero_values, bool is_device, bool has_change,
                                   const WriteGuard* guard) const {
  if (row == nullptr) return NoRow();
  return RepairAndRetry(ctx, in.project_id, &def, [&] {
    return ReplaceWrapTx(ctx, row, in, links, def, zero_values, is_device, has_change, guard);
  });
}

Status TableDataStore::ReplaceManyWrap(const Ctx& ctx, std::string_view project, const std::vector<ReplaceRow>& rows,
                                       const entity::TableSchema& def, bool is_device) const {
  for (const auto& r : rows) {
    if (r.row == nullptr || r.in == nullptr) return NoRow();
  }
  if (rows.empty()) return Ok();
  static const std::vector<entity::TableDataParent> kNoLinks;
  static const Json kNoZero = Json::object();
  return RepairAndRetry(ctx, project, &def, [&]() -> Status {
    auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      for (const auto& r : rows) {
        const InputParam& in = *r.in;
        if (auto n = tx.Replace(ctx, in.project_id, in.table_id, in.id, *r.row); !n) return Fail(n.error());
        if (auto s = AfterRecordWrite(tx, ctx, in, r.links != nullptr ? *r.links : kNoLinks, def,
                                      r.zero_values != nullptr ? *r.zero_values : kNoZero, is_device, r.has_change);
            !s) {
          return s;
        }
      }
      return Ok();
    });
    if (!st) return TxFailure(st.error());
    return Ok();
  });
}

}  // namespace core::tabledata
