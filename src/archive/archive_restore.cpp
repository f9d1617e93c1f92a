#include "archive/archive_restore.h"

#include <fmt/format.h>

#include "entity/table.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_record_store.h"

namespace core::archive {

ArchiveRestore::ArchiveRestore(std::shared_ptr<const RunDeps> deps) : d_(std::move(deps)) {}

Status ArchiveRestore::ArchiveTableDataRestore(const Ctx& ctx, std::string_view project, const std::string& caller,
                                               const Json& record_id, const std::string& table_id) const {
  if (table_id.empty()) return Fail(New400Response(kCodeRestoreNoTable, "传入参数表ID为空"));
  if (record_id.is_null()) return Fail(New400Response(kCodeRestoreNoRecord, "传入参数记录ID为空"));
  if (!d_->tables || !d_->reads || !d_->writer || !d_->table_records || !d_->db) {
    return Fail(KindError(ErrorKind::kUnavailable, "记录服务未配置"));
  }
  const std::string twin = table_id + std::string(kArchiveSuffix);
  const std::string id_text = record_id.is_string() ? record_id.get<std::string>() : record_id.dump();

  auto row = d_->tables->Get(ctx, project, table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  Json config_projection = ConfigProjection(def);

  // The record leaves the archive only for someone who could see and change it there.
  if (auto st = d_->writer->CheckWriteRights(ctx, project, caller, tabledata::kTriggerUser, def, twin, {id_text});
      !st) {
    return st;
  }

  // The stored row of the twin under the table's definition, every value as it is held (zero values too), not
  // the record as it is displayed: related users and records stay ids, as the creation takes them. An id the twin
  // lacks gives a row without id, which the creation refuses.
  auto record = d_->reads->RawGet(ctx, project, table_id, true, id_text);
  if (!record) return Fail(record.error());
  if (record->is_null()) *record = Json::object();
  tabledata::InputParam create;
  create.project_id = std::string(project);
  create.user_id = d_->root_user;
  create.table_id = table_id;
  create.request_type = tabledata::kTriggerService;
  create.archive = "true";
  create.doc = std::make_shared<Json>(std::move(*record));
  if (auto made = d_->writer->Create(ctx, std::move(create)); !made) {
    return Fail(Errorf(fmt::format("存储表记录失败: {}", made.error().Text())));
  }

  config_projection["tableInfo"] = 1;
  config_projection["tableData"] = 1;
  sql::QueryOption cq;
  cq.filter = Json{{"tableInfo", table_id}, {"tableData", record_id}};
  cq.project = std::move(config_projection);
  std::vector<Json> configs;
  if (auto n = d_->table_records->Query(ctx, project, "true", def, cq, configs); !n) return Fail(n.error());
  for (auto& cfg : configs) {
    if (auto st = AddFormatedList(cfg); !st) return st;
    auto value = d_->tables->GetExtStruct(ctx, project, table_id, cfg);
    if (!value) return Fail(value.error());
    if (auto n = d_->db->Create(ctx, project, kConfigTable, value->Item()); !n) return Fail(n.error());
  }
  if (auto st = d_->db->DeleteByID(ctx, project, twin, record_id); !st) return st;
  for (const auto& cfg : configs) {
    auto it = cfg.find("id");
    if (it == cfg.end() || !it->is_string()) continue;
    if (auto st = d_->db->DeleteByID(ctx, project, kConfigArchiveTable, *it); !st) return st;
  }
  return Ok();
}

}  // namespace core::archive
