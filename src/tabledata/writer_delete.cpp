// The deletion of one record, from its table or from the table's archive twin: the record read as the root user
// and checked against the caller's delete filter, the first flow phase while the record still exists, the row
// with its links, configuration row and the caller's focus row in one transaction, the cache drop, the
// "searchRelate/deleteRecord" message, the department grants, the attached media files, the change log and the
// second flow phase on the task pool. Everything after the reads runs under a working context of its own
// (Flow.WriteTimeout), so a client that goes away does not cut the deletion short.
#include "entity/base.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "schema/table_schema_store.h"
#include "tabledata/attachments.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/dept_upkeep.h"
#include "tabledata/query_digest.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_data_store.h"
#include "tabledata/write_util.h"
#include "util/log_head.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

using detail::HasFunction;
using detail::IdText;
using detail::KindOf;
using detail::TableKind;

constexpr const char* kLinkTable = "table_record_schema";
using detail::kConfigTable;
constexpr const char* kConfigArchiveTable = "table_record_archive";
constexpr const char* kFocusTable = "table_data_focus";

// One delete of the transaction: the table and the rows it loses.
struct SideDelete {
  const char* table;
  Json filter;
};

// The deletes beside the row (its parent links, its configuration row, the caller's focus row of a `device` table;
// for an archived row its configuration only) whose tables exist: a side table the project never had holds nothing
// to delete (and would abort the transaction on PostgreSQL), it is left out.
Result<std::vector<SideDelete>> PresentSideDeletes(const Ctx& work, sql::Client& db, std::string_view project,
                                                   const InputParam& in, bool archive, const std::string& def_id,
                                                   bool device) {
  std::vector<SideDelete> sides;
  const std::string id_text = IdText(in.id);
  if (archive) {
    sides.push_back({kConfigArchiveTable, Json{{"tableData", id_text}, {"tableInfo", def_id}}});
  } else {
    sides.push_back({kLinkTable, Json{{"tableDataId", id_text}, {"tableId", def_id}}});
    sides.push_back({kConfigTable, Json{{"tableData", id_text}, {"tableInfo", def_id}}});
    if (device) {
      sides.push_back({kFocusTable, Json{{"userId", in.user_id}, {"tableId", in.table_id}, {"tableDataId", id_text}}});
    }
  }
  std::vector<SideDelete> present;
  for (auto& s : sides) {
    sql::QueryOption probe;
    probe.filter = s.filter;
    auto n = db.FindCount(work, project, s.table, probe);
    if (!n && Is(n.error(), ErrorKind::kMissingTable)) continue;
    if (!n) return Fail(Wrap400ErrResponse(n.error(), kCodeTxFailed, Json(), ""));
    present.push_back(std::move(s));
  }
  return present;
}

// The record as stored, in its JSON form.
Result<Json> StoredCopy(const Ctx& ctx, const TableDataStore& records, std::string_view project, const InputParam& in,
                        const entity::TableSchema& def, const RelateMapping& relate) {
  auto got = records.Get(ctx, project, in.table_id, in.id, def, relate);
  if (!got) return Fail(got.error());
  auto copy = detail::RoundTrip(*got);
  if (!copy) return Fail(copy.error());
  return std::move(*copy);
}

// The record as the delete flows get it: its id, the flow type, the delete-trigger mark, the table's title and id.
void MarkDeleteFlowData(Json& data, const InputParam& in, const entity::TableSchema& def) {
  data["id"] = in.id;
  data["extFlowType"] = "工作表记录删除";
  data["_deleteTrigger"] = true;
  data["_title"] = def.title;
  data["_table"] = def.id;
}

}  // namespace

Status TableDataWriter::Delete(const Ctx& ctx, InputParam in) const {
  const std::string& project = in.project_id;
  const bool archive = in.IsArchive();
  const std::string target = archive ? ArchiveTable(in.table_id) : in.table_id;
  auto lg = log::WithContext(ctx);

  // 2-3. The table and its definition.
  if (auto st = d_.records->CheckCollection(ctx, project, in.table_id); !st) return Fail(st.error());
  auto def_read = detail::ReadDefinition(ctx, *d_.tables, project, in.table_id);
  if (!def_read) return Fail(def_read.error());
  entity::TableSchema def;
  if (*def_read) def = std::move(**def_read);
  const std::string def_id = def.id;
  if (def.id.empty()) def.id = in.table_id;
  const RelateMapping relate = detail::RelateKinds(def, true);

  // Records of a table stored behind a data interface are deleted there and nowhere else.
  if (HasFunction(def, "dataSource") && def.data_source && !def.data_source->delete_.empty()) {
    if (!d_.data_interfaces) return Fail(New400Response(kCodeProxyFailed, "数据接口未配置"));
    const Json body{{"id", in.id}};
    auto r = d_.data_interfaces->Proxy(ctx, project, def.data_source->delete_, &body);
    if (!r) return Fail(Wrap400ErrResponse(r.error(), kCodeProxyFailed, Json(), ""));
    return Ok();
  }
  const TableKind kind = KindOf(def);

  // The record as the root user reads it, then the caller's right to delete it.
  Result<Json> read = d_.reader ? d_.reader->Get(ctx, project, in.archive, in.id, d_.root_user, in.table_id)
                                : d_.records->Get(ctx, project, target, in.id, def, relate);
  if (!read) return Fail(read.error());
  if (!read->is_object() || read->empty() || !read->contains("id")) return Fail(errs::NotFound());
  if (auto st = CheckWriteRights(ctx, project, in.user_id, in.request_type, def, target, {IdText(in.id)}); !st) {
    return Fail(st.error());
  }
  auto encoded = entity::EncodeJson(*read);
  if (!encoded) return Fail(encoded.error());
  auto flow_data = entity::ParseJsonText(*encoded);
  if (!flow_data) return Fail(flow_data.error());

  // The stored copy, which only the department upkeep reads (an archived record keeps no grants).
  Json stored = Json::object();
  if (!archive) {
    auto copy = StoredCopy(ctx, *d_.records, project, in, def, relate);
    if (!copy) return Fail(copy.error());
    stored = std::move(*copy);
  }

  // From here on the request's own context no longer matters.
  const int64_t seconds = d_.write_timeout_seconds > 0 ? d_.write_timeout_seconds : kDefaultWriteTimeoutSeconds;
  const Ctx work = NewTaskCtx(ctx, std::chrono::seconds(seconds));

  // First flow phase: the flows whose record filter the record still meets are marked, none started.
  Json& data = *flow_data;
  MarkDeleteFlowData(data, in, def);
  Ctx flow_ctx = NewTaskCtx(ctx);
  flow_ctx.project_id = project;
  flow_ctx.module = "流程触发删除记录";
  if (d_.flows) {
    if (auto st = d_.flows->TriggerDeleteCheck(flow_ctx, project, in.table_id, in.request_type, data, in.user_id);
        !st) {
      log::WithContext(flow_ctx).Error("触发表 {} 记录流程失败:{}", in.table_id, util::LogHead(st.error().Text()));
    }
  }

  // The row and what belongs to it, in one transaction.
  auto present = PresentSideDeletes(work, *d_.db, project, in, archive, def_id, kind == TableKind::kDevice);
  if (!present) return Fail(present.error());
  auto tx = d_.db->Transaction(work, [&](sql::SimpleClient& t) -> Status {
    if (auto st = t.DeleteByID(work, project, target, in.id); !st) return st;
    for (const auto& s : *present) {
      sql::QueryOption del;
      del.filter = s.filter;
      if (auto n = t.DeleteFilter(work, project, s.table, del); !n) return Fail(n.error());
    }
    return Ok();
  });
  if (!tx) return Fail(Wrap400ErrResponse(tx.error(), kCodeTxFailed, Json(), ""));

  // 11-12. Cache drop and the deletion message; neither fails the deletion.
  DropCached(work, project, in.table_id, in.id);
  if (d_.mq) (void)d_.mq->Publish(work, {"searchRelate", "deleteRecord", project, in.table_id}, *encoded);

  // Department grants.
  if (!archive) {
    DeptUpkeep::Change change;
    change.op = DeptUpkeep::Op::kDelete;
    change.project = project;
    change.user_id = in.user_id;
    change.def = &def;
    change.record_id = in.id;
    change.stored = &stored;
    if (auto st = dept_->Run(work, change, kind == TableKind::kDept); !st) return Fail(st.error());
  }

  // Attached media files, on request.
  auto cols = GetTableSchemaColsNameMap(work, *d_.tables, project, in.table_id);
  if (!cols) return Fail(cols.error());
  if (in.attachment == "true") {
    auto wlg = log::WithContext(work);
    for (const auto& path : AttachmentMediaPaths(*read, *cols)) {
      wlg.Debug("要删除项目 {} 路径 {} 的媒体库文件", project, path);
      if (auto st = attachments_->Remove(work, project, path); !st) {
        wlg.Error("删除项目 {} 路径 {} 的媒体库文件失败 {}", project, path, st.error().Text());
      }
    }
  }

  // Change log, unless a service deletes.
  if (in.request_type != kTriggerService) {
    WriteExtDeleteLog(work, project, in.remote_addr, in.user_id, "表记录删除", "表记录删除", in.id, *read,
                      in.table_id);
  }

  // Second flow phase, detached: the flows marked by the first phase run although the record is gone.
  data.erase("_deleteTrigger");
  StartDeleteFlows(flow_ctx, in, std::move(data));
  return Ok();
}

void TableDataWriter::StartDeleteFlows(const Ctx& flow_ctx, const InputParam& in, Json data) const {
  auto lg = log::WithContext(flow_ctx);
  if (!d_.flows) {
    lg.Debug("未配置流程触发,表 {} 记录 {} 不触发流程", in.table_id, IdText(in.id));
    return;
  }
  if (!d_.pool) {
    lg.Error("任务池未配置,表 {} 记录 {} 不触发流程", in.table_id, IdText(in.id));
    return;
  }
  auto st = d_.pool->Submit(flow_ctx, [flows = d_.flows, project = in.project_id, table = in.table_id,
                                       trigger = in.request_type, user = in.user_id,
                                       data = std::move(data)](const Ctx& task_ctx) {
    if (auto r = flows->TriggerExtModifyFlow(task_ctx, project, table, trigger, data, data, "", user); !r) {
      log::WithContext(task_ctx).Error("表记录删除 {} 触发流程错误,{}", util::LogHead(data),
                                       util::LogHead(r.error().Text(), util::kLogQuoteBytes / 2));
    }
  });
  if (!st) lg.Error("表 {} 记录 {} 的流程触发未能提交,{}", in.table_id, IdText(in.id), st.error().Text());
}

}  // namespace core::tabledata
