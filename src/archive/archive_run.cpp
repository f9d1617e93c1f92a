#include "archive/archive_run.h"

#include <chrono>
#include <set>
#include <vector>

#include "entity/table.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "schema/row_type.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_record_store.h"
#include "util/value_util.h"

namespace core::archive {
namespace {

constexpr std::chrono::hours kRunLimit{1};

std::vector<std::string> TextIds(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) {
    auto it = r.find("id");
    if (it == r.end() || it->is_null()) continue;
    ids.push_back(it->is_string() ? it->get<std::string>() : it->dump());
  }
  return ids;
}

// The row type of the configuration rows' fixed columns.
const sql::TableModel& ConfigModel() {
  static const sql::TableModel m = entity::TableRecord::Model();
  return m;
}

// The ids of `ids` that a table of row type `model` already holds (a table that does not exist holds none). The
// model types the id list: the twin fills during the run faster than the server gathers statistics of it, and an
// untyped list was planned as a scan of the whole twin, round after round.
Result<std::set<std::string>> Held(const Ctx& ctx, sql::Client& db, std::string_view project, std::string_view table,
                                   const std::vector<std::string>& ids, const sql::TableModel* model) {
  std::set<std::string> out;
  if (ids.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Json{{"id", 1}};
  std::vector<sql::Row> rows;
  if (auto n = db.FindFilter(ctx, project, table, q, sql::Dest(rows, model)); !n) return Fail(n.error());
  for (const auto& id : TextIds(rows)) out.insert(id);
  return out;
}

}  // namespace

Status AddFormatedList(Json& row) {
  if (auto it = row.find("tableInfo"); it != row.end() && it->is_object()) {
    auto id = it->find("id");
    *it = id != it->end() && id->is_string() ? *id : Json("");
  }
  return util::FormatObjectToIDListMap(row, "tableData", "id");
}

Json RecordProjection(const entity::TableSchema& def) {
  Json out = Json::object();
  if (!def.schema.is_object()) return out;
  auto props = def.schema.find("properties");
  if (props == def.schema.end() || !props->is_object()) return out;
  for (const auto& [key, _] : props->items()) out[key] = 1;
  return out;
}

Json ConfigProjection(const entity::TableSchema& def) {
  Json out = Json::object();
  if (def.function) {
    for (const auto& f : *def.function) out[f] = 1;
  }
  return out;
}

ArchiveRun::ArchiveRun(std::shared_ptr<const RunDeps> deps) : d_(std::move(deps)) {}

Status ArchiveRun::InstantTableDataArchive(const Ctx& ctx, const std::string& /*token*/, const std::string& project,
                                           const std::string& user_id, sql::QueryOption q) const {
  if (!d_->pool) return Fail(KindError(ErrorKind::kUnavailable, "任务池未配置"));
  auto option = std::make_shared<sql::QueryOption>(std::move(q));
  return d_->pool->Submit(
      ctx,
      [self = *this, project, user_id, option](const Ctx& run_ctx) {
        self.Run(run_ctx, project, user_id, std::move(*option));
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit));
}

void ArchiveRun::Run(const Ctx& ctx, const std::string& project, const std::string& user_id, sql::QueryOption q) const {
  auto log = log::WithContext(ctx);
  // The filter walk: a text "table" names the table; the entry goes whatever its value.
  std::vector<std::string> tables;
  if (!q.filter.is_object()) q.filter = Json::object();
  if (auto it = q.filter.find("table"); it != q.filter.end()) {
    if (it->is_string()) tables.push_back(it->get<std::string>());
    q.filter.erase(it);
  }
  q.project = Json{{"id", 1}};
  if (tables.empty()) return;
  if (!d_->tables || !d_->reads || !d_->writer || !d_->table_records || !d_->db) {
    log.Error("查询表列表失败:{}", "记录服务未配置");
    return;
  }

  sql::QueryOption which;
  which.filter = Json{{"id", tables}};
  // The permission object too: a run started by an ordinary user is narrowed by its "edit" entry.
  which.project = Json{{"function", 1}, {"schema", 1}, {"permission", 1}};
  std::vector<entity::Table> rows;
  if (auto n = d_->tables->Query(ctx, project, which, rows); !n) {
    log.Error("查询表列表失败:{}", n.error().Text());
    return;
  }
  std::vector<entity::TableSchema> defs;
  for (const auto& row : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(row); !st) {
      log.Error("表转实体失败:{}", st.error().Text());
      return;
    }
    defs.push_back(std::move(def));
  }
  for (const auto& def : defs) {
    if (!ArchiveTable(ctx, project, user_id, def, q)) return;
  }
}

bool ArchiveRun::ArchiveTable(const Ctx& ctx, const std::string& project, const std::string& user_id,
                              const entity::TableSchema& def, sql::QueryOption& q) const {
  auto log = log::WithContext(ctx);
  const std::string twin = def.id + std::string(kArchiveSuffix);
  if (auto st = d_->tables->ChangeTableStruct(ctx, project, twin, def); !st) {
    log.Error("修改归档表结构错误:{}", st.error().Text());
    return false;
  }
  if (auto st = d_->tables->ChangeTableRecordStruct(ctx, project, std::string(kConfigArchiveTable), def); !st) {
    log.Error("修改资产配置表结构错误:{}", st.error().Text());
    return false;
  }
  // The record's own stamps go with it: an archived record keeps its creator (whose rights reach it in the twin and
  // after a restore) and its creation time (which the clean-up's retention reads).
  q.project = RecordProjection(def);
  q.project["creator"] = 1;
  q.project["createTime_default"] = 1;
  // The configuration rows' table and record ids are read as stored (see Round).
  Json config_projection = ConfigProjection(def);

  // A caller who is neither root nor an administrator moves only what he could also change: the run removes the
  // records from the live table.
  auto reach = d_->writer->ReachableFilter(ctx, project, user_id, tabledata::kTriggerUser, def);
  if (!reach) {
    log.Error("查询表记录信息失败:{}", reach.error().Text());
    return false;
  }
  if (reach->none) return true;
  reach->Narrow(q);

  // The caller's limit bounds the whole run; every round reads at most a page.
  const int64_t limit = q.limit && *q.limit > 0 ? *q.limit : -1;
  int64_t moved = 0;
  while (limit < 0 || moved < limit) {
    q.limit = limit < 0 ? kArchivePage : std::min(kArchivePage, limit - moved);
    const int64_t asked = *q.limit;
    Moved n = Round(ctx, project, user_id, def, q, config_projection);
    if (n.read < 0) return false;
    moved += n.deleted;
    // A short round was the last one; a round that moved nothing would read the same records again.
    if (n.read < asked || n.deleted == 0) break;
  }
  return true;
}

ArchiveRun::Moved ArchiveRun::Round(const Ctx& ctx, const std::string& project, const std::string& user_id,
                                    const entity::TableSchema& def, sql::QueryOption& q,
                                    const Json& config_projection) const {
  auto log = log::WithContext(ctx);
  std::string text;
  try {
    text = q.ToJson().dump();
  } catch (const std::exception& e) {
    log.Error("序列化查询参数失败:{}", e.what());
    return {-1, 0};
  }
  tabledata::InputParam in;
  in.project_id = project;
  in.user_id = user_id;
  in.table_id = def.id;
  in.query_string = std::move(text);
  in.query = std::make_shared<sql::QueryOption>(q);
  // The run's progress lines go through the process log (standard output unless configured otherwise): written
  // beside it, they interleaved with its lines and ignored its level and destination.
  log.Info("inputParam:{}", in.ToJson().dump());
  auto page = d_->reads->Query(ctx, in);
  if (!page) {
    log.Error("查询表记录信息失败:{}", page.error().Text());
    return {-1, 0};
  }
  log.Info("result:{}", page->records.size());
  const std::vector<std::string> ids = TextIds(page->records);
  log.Debug("需删除的表记录长度:{}", ids.size());
  const int64_t read = static_cast<int64_t>(page->records.size());
  if (ids.empty()) return {read, 0};

  tabledata::InputParam save;
  if (!TwinSave(ctx, project, def, ids, page->records, save)) return {-1, 0};
  schema::RecordList configs;
  std::vector<std::string> config_ids;
  if (!ArchivedConfigs(ctx, project, def, ids, config_projection, configs, config_ids)) return {-1, 0};

  // The twin's rows, the archived configuration rows and the deletion of the live ones commit together: a run cut
  // short anywhere leaves the round's records in the live table only, and no reader sees one in both tables.
  const tabledata::TableDataWriter::TxStep beside = [&](sql::SimpleClient& tx) -> Status {
    if (!configs.rows.empty()) {
      if (auto n = tx.Create(ctx, project, kConfigArchiveTable, configs.Item()); !n) return Fail(n.error());
    }
    // The batch deletion takes the records' configuration rows with it; any others among them (rows naming other
    // records too) go by their ids in one statement.
    if (!config_ids.empty()) {
      sql::QueryOption cq_ids;
      cq_ids.filter = Json{{"id", config_ids}};
      if (auto n = tx.DeleteFilter(ctx, project, kConfigTable, cq_ids, &ConfigModel()); !n) return Fail(n.error());
    }
    if (d_->round_cut) return d_->round_cut();
    return Ok();
  };
  log.Info("DeleteMany:");
  auto deleted = d_->writer->MoveToArchive(ctx, std::move(save), def.id, ids, beside);
  if (!deleted) {
    log.Error("存储归档表记录失败: {}", deleted.error().Text());
    return {-1, 0};
  }
  return {read, *deleted};
}

bool ArchiveRun::TwinSave(const Ctx& ctx, const std::string& project, const entity::TableSchema& def,
                          const std::vector<std::string>& ids, std::vector<Json>& records,
                          tabledata::InputParam& save) const {
  auto log = log::WithContext(ctx);
  const std::string twin = def.id + std::string(kArchiveSuffix);
  // Records the twin holds already (a restore cut short) are not saved twice: deleting them from the live table
  // completes their move.
  // (The record read above went through the same row type; without one the list goes untyped.)
  auto record_type = d_->tables->GetTableDataReadStruct(project, def);
  auto in_twin = Held(ctx, *d_->db, project, twin, ids, record_type ? &record_type->type->Model() : nullptr);
  if (!in_twin) {
    log.Error("存储归档表记录失败: {}", in_twin.error().Text());
    return false;
  }
  // The twin takes the rows as they are stored, not as the query displays them (which leaves zero values out).
  sql::QueryOption stored_q;
  stored_q.filter = Json{{"id", {{"$in", ids}}}};
  auto stored = d_->reads->RawQuery(ctx, project, def.id, false, std::move(stored_q));
  if (!stored) {
    log.Error("查询表记录信息失败:{}", stored.error().Text());
    return false;
  }
  records = std::move(stored->records);
  auto docs = std::make_shared<std::vector<Json>>();
  docs->reserve(records.size());
  for (auto& r : records) {
    auto it = r.find("id");
    if (it == r.end() || it->is_null()) continue;
    if (in_twin->contains(it->is_string() ? it->get<std::string>() : it->dump())) continue;
    docs->push_back(std::move(r));
  }
  records.clear();
  save.project_id = project;
  save.user_id = d_->root_user;
  save.table_id = twin;
  save.request_type = tabledata::kTriggerService;
  save.archive = "true";
  save.docs = std::move(docs);
  return true;
}

bool ArchiveRun::ArchivedConfigs(const Ctx& ctx, const std::string& project, const entity::TableSchema& def,
                                 const std::vector<std::string>& ids, const Json& config_projection,
                                 schema::RecordList& values, std::vector<std::string>& config_ids) const {
  auto log = log::WithContext(ctx);
  // The configuration rows of the moved records, read as they are (the root user sees them all). Their table and
  // record ids stay ids: the archive row takes the ids, and attaching the definition and the record only for
  // AddFormatedList to take their ids again read the live table by the round's ids once more.
  sql::QueryOption cq;
  cq.filter = Json{{"tableInfo", def.id}, {"tableData", ids}};
  cq.project = config_projection;
  std::vector<Json> configs;
  if (auto n = d_->table_records->Query(ctx, project, "", def, cq, configs, {.table = true, .asset = true}); !n) {
    log.Error("{}", n.error().Text());
    return false;
  }
  log.Info("tableRecordInfoList:{}", configs.size());
  for (auto& row : configs) {
    if (auto st = AddFormatedList(row); !st) {
      log.Error("格式化关联字段失败: {}", st.error().Text());
      return false;
    }
    if (auto it = row.find("id"); it != row.end() && it->is_string()) config_ids.push_back(it->get<std::string>());
  }
  auto archived = Held(ctx, *d_->db, project, kConfigArchiveTable, config_ids, &ConfigModel());
  if (!archived) {
    log.Error("创建资产配置失败: {}", archived.error().Text());
    return false;
  }
  // The round's configuration rows go in with one statement, of the table's configuration row type.
  values.rows.reserve(configs.size());
  for (auto& row : configs) {
    auto it = row.find("id");
    if (it != row.end() && it->is_string() && archived->contains(it->get<std::string>())) continue;
    auto value = d_->tables->GetExtStruct(ctx, project, def.id, row);
    if (!value) {
      log.Error("转换为结构体实体失败: {}", value.error().Text());
      return false;
    }
    if (!values.type) values.type = value->type;
    values.rows.push_back(std::move(value->values));
  }
  return true;
}

}  // namespace core::archive
