// The batch creation: every record of the request completed, checked for the right to add once, and written with
// its focus row, parent links and configuration row in one transaction; the data-point messages follow the commit
// (a reader that gets one finds the row), then the change logs and the flows, record by record. Beside it the batch
// form of the single creation (CreateMany), which keeps every check and effect of Create per record and shares only
// the reads and the transaction.
#include <algorithm>
#include <functional>
#include <set>

#include "entity/base.h"
#include "entity/permission.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/outage_wait.h"
#include "tabledata/batch_steps.h"
#include "tabledata/permission_service.h"
#include "tabledata/record_lock.h"
#include "tabledata/serial_number.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/value_treatment.h"
#include "user/user_store.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

Error AddDenied() { return New400Response(kCodeAddDenied, "当前用户不能进行添加操作"); }
Error NoDocument() { return New400Response(kCodeProxyEmpty, "记录数据为空"); }

// What one record writes inside the batch's transaction.
struct PreparedRow {
  std::string id;
  schema::Record row;
  std::optional<sql::Row> focus;
  std::vector<entity::TableDataParent> links;
  std::optional<schema::Record> config;
};

// Rows of one table and row type written by one statement. A statement binds each value once, and the servers take
// at most 65535 placeholders (SQLite 32766): a run holds at most kRunValues values.
struct InsertRun {
  std::string table;
  const sql::TableModel* model = nullptr;
  std::vector<sql::Row> rows;
};
constexpr size_t kRunValues = 30000;

// Whether rows of `b` may be written under `a`: the same columns of the same types and the same filled-in times (row
// types built per record from the same definition are equal without being one object).
bool SameWrite(const sql::TableModel* a, const sql::TableModel* b) {
  if (a == b) return true;
  if (a->columns.size() != b->columns.size() || a->create_time_column != b->create_time_column ||
      a->update_time_column != b->update_time_column) {
    return false;
  }
  for (size_t i = 0; i < a->columns.size(); ++i) {
    const sql::Column& x = a->columns[i];
    const sql::Column& y = b->columns[i];
    if (x.name != y.name || x.type != y.type || x.primary != y.primary) return false;
  }
  return true;
}

// Where AddToRuns put a row: its run and its place there.
struct RunPlace {
  size_t run = 0;
  size_t row = 0;
};

RunPlace AddToRuns(std::vector<InsertRun>& runs, std::string_view table, const sql::TableModel* model, sql::Row row) {
  const size_t per_run = std::max<size_t>(1, kRunValues / std::max<size_t>(1, model->columns.size()));
  if (runs.empty() || !SameWrite(runs.back().model, model) || runs.back().table != table ||
      runs.back().rows.size() >= per_run) {
    runs.push_back(InsertRun{std::string(table), model, {}});
  }
  runs.back().rows.push_back(std::move(row));
  return RunPlace{runs.size() - 1, runs.back().rows.size() - 1};
}

// What runs first in the transaction of a batch's rows: it may lock, check against what is stored and change the
// rows of the runs before they go in; its failure writes nothing.
using RunsGuard = std::function<Status(sql::SimpleClient& tx, std::vector<InsertRun>& runs)>;

// The runs in one transaction, then `tail` (what a caller writes together with them). A project that never had a
// record written lacks the link and configuration tables (and a table its columns): made once, then the runs go
// once more. Any other failure (a duplicate id) rolls all of them back and is answered as it came.
Status WriteInsertRuns(const Ctx& ctx, sql::Client& db, const schema::TableSchemaStore& tables,
                       std::string_view project, const std::string& target, const entity::TableSchema& def,
                       std::vector<InsertRun>& runs, const RunsGuard* guard = nullptr,
                       const TableDataWriter::TxStep* tail = nullptr) {
  auto write = [&]() -> Status {
    return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      if (guard != nullptr) {
        if (auto g = (*guard)(tx, runs); !g) return g;
      }
      for (const auto& r : runs) {
        if (auto n = tx.Create(ctx, project, r.table, sql::Item(r.rows, r.model)); !n) return Fail(n.error());
      }
      if (tail != nullptr && *tail) return (*tail)(tx);
      return Ok();
    });
  };
  auto st = write();
  if (st || !batch::IsMissingSchema(st.error())) return st;
  if (auto r = batch::RepairLinkTables(ctx, db, tables, project, def, false); !r) return r;
  if (!def.id.empty()) {
    if (auto r = tables.ChangeTableStruct(ctx, project, target, def); !r) return r;
  }
  return write();
}

// Whether a batch creation may write the table's records together: plain rows, whose checks read nothing that the
// records before them in the batch write (no data interface, device or department table, unique property or
// linear serial number).
bool BatchCreatable(const entity::TableSchema& def) {
  if (batch::HasFunction(def, "dataSource") && def.data_source && !def.data_source->create.empty()) return false;
  if (detail::KindOf(def) != detail::TableKind::kPlain) return false;
  return !detail::HasUniqueProperty(def) && LinearSerialProperties(def).empty();
}

// Which of the `asked` ids the table holds already, in one read.
Result<std::set<std::string>> TakenIds(const Ctx& ctx, sql::Client& db, std::string_view project,
                                       const std::string& table_id, std::vector<std::string> asked) {
  sql::QueryOption q;
  q.project = Json{{"id", 1}};
  q.id_in = std::make_shared<const sql::TextList>(std::move(asked));
  std::vector<sql::Row> found;
  if (auto got = db.FindFilter(ctx, project, table_id, q, sql::Dest(found)); !got) return Fail(got.error());
  std::set<std::string> taken;
  for (const auto& r : found) {
    if (auto id = r.find("id"); id != r.end() && id->is_string()) taken.insert(id->get<std::string>());
  }
  return taken;
}

// The end of the run of records from `from`: at most kCreateRun of them, and a second live document of one id
// starts the next run.
size_t CreateRunEnd(const std::vector<InputParam>& ins, const std::vector<bool>& live, size_t from) {
  const size_t n = ins.size();
  auto id_of = [&](size_t i) -> const std::string& { return ins[i].id.get_ref<const std::string&>(); };
  std::set<std::string> ids;
  size_t to = from;
  for (; to < n && to - from < TableDataWriter::kCreateRun; ++to) {
    if (live[to] && !id_of(to).empty() && !ids.insert(id_of(to)).second) break;
  }
  return to;
}

}  // namespace

Result<std::optional<Json>> TableDataWriter::PrepareAddCheck(const Ctx& ctx, std::string_view project,
                                                             const std::string& user_id, const entity::TableSchema& def,
                                                             bool* denied) const {
  *denied = false;
  if (!d_.root_user.empty() && user_id == d_.root_user) return std::optional<Json>();
  Status err = Ok();
  if (IsAdmin(ctx, project, user_id, &err)) return std::optional<Json>();
  if (!err) return Fail(err.error());
  if (def.permission.is_null() || def.permission.empty()) return std::optional<Json>();
  // Without the permission service nobody but the root user and administrators adds to a restricted table.
  if (!d_.permissions || !d_.users) return Fail(AddDenied());
  bool is_app = false;
  entity::UserSchema creator;
  if (def.creator && !def.creator->id.empty()) {
    auto info = d_.permissions->GetCurrentUserInfo(ctx, project, user_id);
    if (!info) return Fail(info.error());
    is_app = info->is_object() && info->value("isApp", Json()) == Json(true);
    auto row = d_.users->Get(ctx, project, def.creator->id);
    if (!row) return Fail(row.error());
    if (auto st = creator.FromEntity(*row); !st) return Fail(st.error());
    if (creator.id.empty()) {
      *denied = true;
      return std::optional<Json>();
    }
  }
  Json permissions = Json::array({def.permission});
  const std::string query_text = Json{{"filter", {{"id", user_id}}}}.dump();
  auto doc =
      is_app ? d_.permissions->FilterPermissionDataSQLAddAppV2(ctx, project, query_text, creator, permissions, "add")
             : d_.permissions->FilterPermissionDataSQLAddV2(ctx, project, query_text, creator, permissions, "add");
  if (!doc) return Fail(doc.error());
  Json filter = doc->is_object() ? doc->value("filter", Json::object()) : Json::object();
  if (!filter.is_object()) filter = Json::object();
  if (is_app) filter["type"] = "app";
  return std::optional<Json>(std::move(filter));
}

Result<Json> TableDataWriter::SaveMany(const Ctx& ctx, InputParam in, std::string* field) const {
  std::string f;
  auto out = SaveManySteps(ctx, in, f, nullptr);
  if (field != nullptr) *field = f;
  return out;
}

Result<Json> TableDataWriter::SaveManySteps(const Ctx& ctx, InputParam& in, std::string& field,
                                            const TxStep* tail) const {
  if (!in.docs) return Fail(NoDocument());
  std::vector<Json>& docs = *in.docs;
  const std::string& project = in.project_id;
  const std::string target = in.table_id;
  auto lg = log::WithContext(ctx);

  // Ids and keys; names that reach SQL are checked before anything is read.
  if (auto st = batch::CheckWriteName(target); !st) {
    field = target;
    return Fail(st.error());
  }
  for (auto& doc : docs) {
    if (!doc.is_object()) return Fail(NoDocument());
    if (!doc.contains("id")) doc["id"] = entity::NewObjectId();
    batch::CleanKeys(doc);
    if (auto st = batch::CheckWriteNames(target, doc); !st) return Fail(st.error());
  }

  // The table and its definition (an empty one when the row is missing).
  const bool archive_target = batch::EndsWith(target, batch::kArchiveSuffix);
  std::string base = target;
  if (in.IsArchive() && archive_target) base = target.substr(0, target.size() - batch::kArchiveSuffix.size());
  field = base;
  if (auto st = d_.records->CheckCollection(ctx, project, base); !st) return Fail(st.error());
  field.clear();
  auto def_read = batch::ReadDefinition(ctx, *d_.tables, project, base,
                                        Json{{"schema", 1}, {"function", 1}, {"permission", 1}, {"creator", 1}});
  if (!def_read) return Fail(def_read.error());
  const entity::TableSchema def = *def_read ? std::move(**def_read) : entity::TableSchema();
  const bool device = batch::HasFunction(def, "device");
  // Into an archive twin the records move as they were stored: they keep their serial numbers, and their values
  // were unique among the live records they leave.
  const bool archive_write = in.IsArchive() && archive_target;
  const std::vector<std::string> linear = archive_write ? std::vector<std::string>() : LinearSerialProperties(def);

  // The right to add, prepared once for the batch.
  bool creator_gone = false;
  auto add_filter = PrepareAddCheck(ctx, project, in.user_id, def, &creator_gone);
  if (!add_filter) return Fail(add_filter.error());
  if (creator_gone) return Json{{"addPermission", false}};

  // The count the serial numbers start from: only a linear number part reads it (any other part gives the same
  // text whatever the count), and counting a large table is a scan of it on every batch.
  Result<int64_t> before = int64_t{0};
  if (!linear.empty()) {
    field = target;
    before = d_.records->Count(ctx, project, target, sql::QueryOption());
    if (!before) return Fail(before.error());
    field.clear();
  }

  // Completion, value treatment and the right to add.
  Json ids = Json::array();
  std::vector<std::string> id_texts;
  // The documents as the request gave them, which the flows receive: copied only when there are flows to start.
  const bool flows = d_.flows != nullptr && d_.pool != nullptr;
  std::vector<Json> snapshots;
  if (flows) snapshots.reserve(docs.size());
  ids.get_ref<Json::array_t&>().reserve(docs.size());
  id_texts.reserve(docs.size());
  bool add_checked = false;
  for (size_t i = 0; i < docs.size(); ++i) {
    Json& doc = docs[i];
    auto id = batch::CompleteIdText(doc);
    if (!id) {
      field = "id";
      return Fail(id.error());
    }
    ids.push_back(*id);
    id_texts.push_back(*id);
    if (!archive_write) {
      const util::Time now = util::Now(*d_.clock);
      if (auto st = CheckTablePropertyManyDefaultSerialNumber(doc, *before + static_cast<int64_t>(i), def, now); !st) {
        return Fail(st.error());
      }
    }
    if (flows) snapshots.push_back(util::DeepCopy(doc));
    // Unique values are asked under the table's writer lock, of the stored records and of the batch's own.
    if (auto st = archive_write ? CheckTablePropertyDefault(ctx, *d_.records, project, def, doc, Json(*id))
                                : CheckTablePropertyDefaultWithoutUnique(def, doc);
        !st) {
      return Fail(st.error());
    }
    // The outcome is the same for every record of the batch: the user query runs once.
    if (*add_filter && !add_checked) {
      sql::QueryOption q;
      q.filter = **add_filter;
      auto found = d_.users->Query(ctx, project, q);
      if (!found) return Fail(found.error());
      if (found->rows.empty()) return Fail(AddDenied());
      add_checked = true;
    }
  }

  // Row values first (the row types read through the store's own connections), then one transaction.
  std::vector<PreparedRow> rows;
  rows.reserve(docs.size());
  const auto tx_failure = [](const Error& e) { return Fail(detail::RowFailure(e, kCodeTxFailed)); };
  for (size_t i = 0; i < docs.size(); ++i) {
    Json& doc = docs[i];
    detail::CompleteStamp(doc, "creator", "createTime", in.user_id, *d_.clock);
    auto row = GetExtStruct(ctx, project, base, doc);
    if (!row) return tx_failure(detail::RowFailure(row.error(), kCodeWriteRow));
    PreparedRow p{id_texts[i], std::move(*row), std::nullopt, {}, std::nullopt};
    auto c = doc.find("creator");
    const std::string creator = c != doc.end() && c->is_string() ? c->get<std::string>() : d_.root_user;
    if (device && !in.IsArchive()) {
      entity::TableDataStatusFocus focus;
      focus.table_id = target;
      focus.table_data_id = p.id;
      focus.user_id = creator;
      auto fv = doc.find("focus");
      focus.focus = fv != doc.end() && fv->is_boolean() ? fv->get<bool>() : false;
      p.focus = focus.ToRow();
    }
    if (!archive_target) {
      p.links = TableDataStore::GetParentRecord(Json(p.id), doc, def).links;
      Json map = Json::object();
      if (auto s = doc.find("_settings"); s != doc.end() && s->is_object()) map = *s;
      const Json fixed{{"id", entity::NewObjectId()}, {"creator", creator}, {"tableInfo", target}, {"tableData", p.id}};
      for (const auto& [k, v] : fixed.items()) {
        if (!map.contains(k)) map[k] = v;
      }
      auto config = d_.tables->GetExtStruct(ctx, project, target, map);
      if (!config) return tx_failure(detail::RowFailure(config.error(), kCodeWriteRow));
      p.config = std::move(*config);
    }
    rows.push_back(std::move(p));
  }
  // The rows go in as a few multi-row statements per table, not one statement per row: a batch of thousands
  // would otherwise spend its time in round trips.
  std::vector<InsertRun> runs;
  std::vector<RunPlace> row_at;
  row_at.reserve(rows.size());
  {
    std::vector<InsertRun> focus_runs, link_runs, config_runs;
    for (auto& p : rows) {
      row_at.push_back(AddToRuns(runs, target, &p.row.type->Model(), std::move(p.row.values)));
      if (p.focus) {
        AddToRuns(focus_runs, batch::kFocusTable, &detail::ModelOf<entity::TableDataStatusFocus>(),
                  std::move(*p.focus));
      }
      if (archive_target) continue;
      for (const auto& l : p.links) {
        AddToRuns(link_runs, batch::kLinkTable, &detail::ModelOf<entity::TableDataParent>(), l.ToRow());
      }
      AddToRuns(config_runs, batch::kConfigTable, &p.config->type->Model(), std::move(p.config->values));
    }
    for (auto* more : {&focus_runs, &link_runs, &config_runs}) {
      for (auto& r : *more) runs.push_back(std::move(r));
    }
  }
  // Serial numbers and unique values depend on the table's other records: under the table's writer lock, in the
  // transaction that writes the batch, the records are counted again (and numbered again when others came in since
  // the count above) and their unique values checked against the stored records and against each other, so that
  // concurrent creations, batch or single, neither share a number nor both store a unique value.
  std::optional<Error> refused;
  int64_t numbered_from = *before;
  const RunsGuard guard = [&](sql::SimpleClient& tx, std::vector<InsertRun>& in_runs) -> Status {
    refused.reset();
    if (auto st = LockTableWriters(ctx, tx, project, def.id); !st) return st;
    if (!linear.empty()) {
      auto counted = tx.FindCount(ctx, project, target, sql::QueryOption());
      if (!counted) return Fail(counted.error());
      if (*counted != numbered_from) {
        for (size_t i = 0; i < docs.size(); ++i) {
          Json& doc = docs[i];
          const Json was = doc;
          if (auto st = CheckTablePropertyManyDefaultSerialNumber(doc, *counted + static_cast<int64_t>(i), def,
                                                                  util::Now(*d_.clock));
              !st) {
            refused = st.error();
            return st;
          }
          if (doc == was) continue;
          if (flows) {
            for (const auto& [k, v] : doc.items()) {
              if (auto w = was.find(k); w == was.end() || *w != v) snapshots[i][k] = v;
            }
          }
          auto again = GetExtStruct(ctx, project, base, doc);
          if (!again) {
            refused = detail::RowFailure(again.error(), kCodeWriteRow);
            return Fail(*refused);
          }
          in_runs[row_at[i].run].rows[row_at[i].row] = std::move(again->values);
        }
        numbered_from = *counted;
      }
    }
    std::vector<TableDataStore::UniqueCandidate> written;
    written.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) written.push_back({i, Json(id_texts[i]), &docs[i]});
    if (auto st = d_.records->CheckUniqueValues(ctx, tx, project, def, written); !st) {
      refused = st.error();
      return st;
    }
    return Ok();
  };
  const bool guarded = !archive_write && (!linear.empty() || detail::HasUniqueProperty(def));
  field = target;
  if (auto st = WriteInsertRuns(ctx, *d_.db, *d_.tables, project, target, def, runs, guarded ? &guard : nullptr, tail);
      !st) {
    if (refused) return Fail(*refused);
    return tx_failure(st.error());
  }
  field.clear();

  // Data-point messages, now that the rows can be read.
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto st = SendTableFieldData(ctx, project, Json(id_texts[i]), def, docs[i]); !st) {
      return Fail(Wrap400ErrResponse(st.error(), kCodeDataMessage, Json(), ""));
    }
  }

  // 8-9. Change logs (not for services) and the flows of each record.
  InputParam flow_in = in;
  flow_in.table_id = target;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (in.request_type != kTriggerService) {
      WriteExtLog(ctx, project, in.remote_addr, in.user_id, "表记录增加", "表记录增加", Json(id_texts[i]), docs[i],
                  Json::object(), base);
    }
    static const Json kNoFlows;
    StartFlows(ctx, flow_in, def, id_texts[i], flows ? snapshots[i] : kNoFlows);
  }
  lg.Debug("批量新增记录 表 {} 共 {} 条", target, docs.size());
  return Json{{"InsertedIDs", ids}};
}

std::vector<Result<Json>> TableDataWriter::CreateMany(const Ctx& ctx, const InputParam& in, ChangeLogLane* lane) const {
  std::vector<Result<Json>> out;
  if (!in.docs) return out;
  std::vector<Json>& docs = *in.docs;
  const size_t n = docs.size();
  out.resize(n);
  const std::string& project = in.project_id;
  std::vector<InputParam> ins = batch::PerRecordInputs(in, false);
  std::vector<bool> live(n, false);
  auto alone = [&](size_t i) {
    out[i] = Create(ctx, ins[i]);
    live[i] = false;
  };
  auto all_alone = [&]() {
    for (size_t i = 0; i < n; ++i) alone(i);
    return out;
  };

  // The table, its definition and the caller's right to add: once for the batch. Anything these refuse, and a
  // table whose records are more than rows, is left to each record's own creation.
  if (in.table_id.find_first_not_of(" \t\r\n\v\f") == std::string::npos || in.IsArchive()) return all_alone();
  auto def_read = d_.tables->CachedDefinition(ctx, project, in.table_id);
  if (!def_read || !*def_read) return all_alone();
  const auto hold = std::move(*def_read);
  const entity::TableSchema& def = *hold;
  if (!BatchCreatable(def) || !d_.records->GetTableEmptyStructList(project, def)) return all_alone();
  const Result<bool> may_add = MayAdd(ctx, project, in.user_id, def);

  // 1-2. Each document's keys and id.
  for (size_t i = 0; i < n; ++i) {
    std::string field;
    if (auto st = CreateId(ins[i], field); !st) {
      out[i] = Fail(st.error());
    } else {
      live[i] = true;
    }
  }
  auto id_of = [&](size_t i) -> const std::string& { return ins[i].id.get_ref<const std::string&>(); };

  std::vector<CreateWork> works(n);
  std::vector<RunPlace> row_at(n), config_at(n);
  auto run = [&](size_t from, size_t to) {
    // The ids are free: those of the run asked in one read; one that is taken, or missing, gets the answer of
    // its own check.
    std::vector<std::string> asked;
    for (size_t i = from; i < to; ++i) {
      if (live[i] && !id_of(i).empty() && id_of(i) != ins[i].fresh_id) asked.push_back(id_of(i));
    }
    std::set<std::string> taken;
    if (!asked.empty()) {
      auto found = TakenIds(ctx, *d_.db, project, in.table_id, std::move(asked));
      if (!found) {
        for (size_t i = from; i < to; ++i) {
          if (live[i]) alone(i);
        }
        return;
      }
      taken = std::move(*found);
    }
    for (size_t i = from; i < to; ++i) {
      if (!live[i] || !(id_of(i).empty() || taken.contains(id_of(i)))) continue;
      if (auto st = d_.records->CheckID(ctx, project, in.table_id, id_of(i), ""); !st) {
        out[i] = Fail(st.error());
        live[i] = false;
      }
    }

    // 9-17. Each record completed, treated and turned into its rows.
    for (size_t i = from; i < to; ++i) {
      if (!live[i]) continue;
      std::string field;
      if (auto st = PrepareCreate(ctx, ins[i], def, &may_add, works[i], field); !st) {
        out[i] = Fail(st.error());
        live[i] = false;
      } else if (works[i].denied) {
        out[i] = Json{{"addPermission", false}};
        live[i] = false;
      }
    }

    // The rows, their links and their configuration rows in one transaction, as a few multi-row statements;
    // when it fails, each record is written alone and fails alone.
    std::vector<InsertRun> runs, link_runs, config_runs;
    std::vector<size_t> written;
    for (size_t i = from; i < to; ++i) {
      if (!live[i]) continue;
      CreateWork& w = works[i];
      row_at[i] = AddToRuns(runs, in.table_id, &w.row->type->Model(), std::move(w.row->values));
      for (const auto& l : w.links) {
        AddToRuns(link_runs, batch::kLinkTable, &detail::ModelOf<entity::TableDataParent>(), l.ToRow());
      }
      config_at[i] = AddToRuns(config_runs, batch::kConfigTable, &w.config->type->Model(), std::move(w.config->values));
      written.push_back(i);
    }
    const size_t config_from = runs.size() + link_runs.size();
    for (auto* more : {&link_runs, &config_runs}) {
      for (auto& r : *more) runs.push_back(std::move(r));
    }
    if (!written.empty()) {
      if (auto st = WriteInsertRuns(ctx, *d_.db, *d_.tables, project, in.table_id, def, runs); st) {
        for (size_t i : written) works[i].config_written = true;
      } else if (sql::StoreAway(st.error())) {
        // The database went away under the transaction, perhaps after its commit (the answer lost): whether the
        // records are stored is not known, and a record written alone could meet itself. Each answers the
        // failure, for the caller to wait for the database and ask.
        for (size_t i : written) {
          out[i] = Fail(st.error());
          live[i] = false;
        }
      } else {
        log::WithContext(ctx).Warn("表 {} 批量新增 {} 条记录失败,逐条写入: {}", in.table_id, written.size(),
                                   st.error().Text());
        for (size_t i : written) {
          CreateWork& w = works[i];
          w.row->values = std::move(runs[row_at[i].run].rows[row_at[i].row]);
          w.config->values = std::move(runs[config_from + config_at[i].run].rows[config_at[i].row]);
          if (auto one = WriteCreated(ctx, ins[i], def, w); !one) {
            out[i] = Fail(one.error());
            live[i] = false;
          }
        }
      }
    }

    // 19-22. What follows each write, in the records' order.
    for (size_t i = from; i < to; ++i) {
      if (live[i]) out[i] = FinishCreate(ctx, ins[i], def, works[i], lane);
      works[i] = CreateWork();
    }
  };
  // Runs of kCreateRun records; a second document of one id starts the next run, so that its check meets the first.
  for (size_t from = 0; from < n;) {
    const size_t to = CreateRunEnd(ins, live, from);
    run(from, to);
    from = to;
  }
  return out;
}

}  // namespace core::tabledata
