// The update of one record, and the steps it shares with the replace: the caller's right to edit, the data
// interface of tables stored elsewhere, the value treatment, the device-table checks, the modifier fields, the
// data-point message, the row with its empty values, links and focus flag in one transaction, the department
// grants, the change log, the flows on the task pool and the record-change notice. The steps are ordered and each
// write stands alone: a failure part-way keeps what was written before it. The batch replace runs the same steps
// over several records, sharing their reads and their transaction.
#include <cmath>

#include "cache/caches.h"
#include "cache/table_data.h"
#include "entity/base.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "schema/table_schema_store.h"
#include "tabledata/batch_steps.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/dept_upkeep.h"
#include "tabledata/query_digest.h"
#include "tabledata/record_lock.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/value_treatment.h"
#include "tabledata/write_util.h"
#include "util/log_head.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {

namespace detail {

RelateMapping RelateKinds(const entity::TableSchema& def, bool relate_ids) {
  RelateMapping out;
  if (!def.schema.is_object()) return out;
  auto props = def.schema.find("properties");
  if (props == def.schema.end() || !props->is_object()) return out;
  static const std::map<std::string, std::string> kKinds = {{"Node", "node"}, {"Model", "model"}, {"User", "user"},
                                                            {"Department", "dept"}, {"Role", "role"},
                                                            {"Warning", "warning"}};
  for (const auto& [key, p] : props->items()) {
    if (!p.is_object()) continue;
    const Json type = p.value("type", Json());
    if (type != "object" && type != "array") continue;
    auto to = p.find("relateTo");
    if (to != p.end() && to->is_string()) {
      const std::string t = to->get<std::string>();
      auto k = kKinds.find(t);
      out[key] = k == kKinds.end() ? t : k->second;
    } else if (relate_ids) {
      auto rel = p.find("relate");
      if (rel != p.end() && rel->is_object() && rel->contains("id") && (*rel)["id"].is_string()) {
        out[key] = (*rel)["id"].get<std::string>();
      }
    }
  }
  return out;
}

Result<Json> RoundTrip(const Json& v) {
  auto text = entity::EncodeJson(v);
  if (!text) return Fail(text.error());
  auto back = entity::ParseJsonText(*text);
  if (!back) return Fail(back.error());
  return std::move(*back);
}

}  // namespace detail

namespace {

using detail::HasFunction;
using detail::IdText;
using detail::KindOf;
using detail::TableKind;

constexpr std::string_view kDeviceSettings = "device.settings.";

bool IsZero(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

// A time text of the request in the server's zone, as the row types read it back.
Result<std::string> ParseTime(const std::string& text) {
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
  if (!t) return Fail(t.error());
  return t->Rfc3339();
}

// A relation value compared by the ids it names; shapes that cannot be compared count as unchanged.
bool RelationChanged(const Json& stored, const Json& now) {
  auto id_of = [](const Json& o) { return o.is_object() ? o.value("id", Json()) : Json(); };
  if (stored.is_string()) {
    if (now.is_string()) return now != stored;
    if (now.is_object()) return id_of(now) != stored;
    return false;
  }
  if (stored.is_object()) {
    const Json sid = id_of(stored);
    if (now.is_string()) return now != sid;
    if (now.is_object()) return id_of(now) != sid;
    return false;
  }
  if (stored.is_array() && now.is_array()) {
    auto ids = [&](const Json& list) {
      Json out = Json::array();
      for (const auto& x : list) {
        if (x.is_object()) out.push_back(Json{{"id", id_of(x)}});
      }
      return out;
    };
    return ids(stored) != ids(now);
  }
  return false;
}

// The record-change notice: a data message whose every key is written, in the order the readers expect.
constexpr std::string_view kChangeNotice =
    R"({"tableId":"","tableDataId":null,"fields":{},"time":0,"inputMap":null,"custom":{"isCustom":true},)"
    R"("mapping":null,"source":"","onlineType":"","fieldTypes":null})";

}  // namespace

Status TableDataWriter::Update(const Ctx& ctx, InputParam in) const {
  if (!in.doc || !in.doc->is_object()) return Fail(New400Response(kCodeProxyEmpty, "记录数据为空"));
  return ChangeSteps(ctx, in, ChangeMode::kUpdate);
}

void TableDataWriter::DropCached(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                 const Json& id) const {
  if (!d_.caches || !d_.redis) return;
  // A stale cache entry expires on its own; the write has happened either way.
  (void)cache::table_data::TriggerDelete(ctx, *d_.caches, *d_.redis, project, table_id, id);
}

// One record's change between its checks and its write, and what its later steps need of it.
struct TableDataWriter::ChangeWork {
  Json zero = Json::object();  // the empty values the row value skips
  Json request_copy;           // the document as sent
  Json stored;                 // the record before the change
  std::optional<schema::Record> row;
  TableDataStore::ParentLinks links;
};

Status TableDataWriter::DocumentFields(InputParam& in, ChangeMode mode, Json& zero, bool& device_settings) const {
  Json& doc = *in.doc;
  const bool replace = mode == ChangeMode::kReplace;
  // The empty values the row value skips, and the device-setting documents of an update.
  device_settings = false;
  for (const auto& [k, v] : doc.items()) {
    if (replace ? v.is_null() : IsZero(v)) zero[k] = v;
    if (!replace && k.size() >= kDeviceSettings.size() && k.compare(0, kDeviceSettings.size(), kDeviceSettings) == 0) {
      device_settings = true;
    }
  }

  // The document's own fields.
  if (!device_settings) {
    if (auto t = doc.find("createTime"); t != doc.end() && t->is_string()) {
      auto parsed = ParseTime(t->get<std::string>());
      if (!parsed) return Fail(parsed.error());
      *t = std::move(*parsed);
    }
    if (replace) doc.erase("modifyTime");
    if (auto c = doc.find("creator"); c == doc.end()) {
      if (replace) doc["creator"] = in.user_id;
    } else if (c->is_object() && c->contains("id")) {
      Json cid = (*c)["id"];
      *c = std::move(cid);
    }
    doc["id"] = in.id;
  }
  return Ok();
}

Status TableDataWriter::ChangeSteps(const Ctx& ctx, InputParam& in, ChangeMode mode) const {
  Json& doc = *in.doc;
  const std::string& project = in.project_id;
  const bool replace = mode == ChangeMode::kReplace;

  // 1-2. The document's empty values and own fields.
  ChangeWork work;
  bool device_settings = false;
  if (auto st = DocumentFields(in, mode, work.zero, device_settings); !st) return st;

  // The table, its definition and the caller's right to edit the record.
  if (auto st = d_.records->CheckCollection(ctx, project, in.table_id); !st) return Fail(st.error());
  auto def_read = detail::ReadDefinition(ctx, *d_.tables, project, in.table_id);
  if (!def_read) return Fail(def_read.error());
  entity::TableSchema def;
  if (*def_read) def = std::move(**def_read);
  if (def.id.empty()) def.id = in.table_id;
  if (auto st = CheckWriteRights(ctx, project, in.user_id, in.request_type, def, in.table_id, {IdText(in.id)}); !st) {
    return Fail(st.error());
  }

  // Device settings are stored by the table-record service, from its queue; nothing else of the update happens.
  if (device_settings) {
    if (!d_.config_queue) return Fail(New400Response(kCodeConfigQueue, "设备类型配置队列未就绪"));
    doc["tableInfo"] = in.table_id;
    doc["tableData"] = in.id;
    Json element{{"tableDataID", in.id}, {"tableId", in.table_id}, {"projectID", project}, {"data", doc}};
    if (auto st = d_.config_queue->Push(ctx, std::move(element)); !st) {
      return Fail(Wrap400ErrResponse(st.error(), kCodeConfigQueue, Json(), ""));
    }
    return Ok();
  }

  // Records of a table stored behind a data interface go there and nowhere else.
  if (HasFunction(def, "dataSource") && def.data_source) {
    const std::string& key = replace ? def.data_source->replace : def.data_source->update;
    if (!key.empty()) {
      if (!d_.data_interfaces) return Fail(New400Response(kCodeProxyFailed, "数据接口未配置"));
      auto body = d_.data_interfaces->Proxy(ctx, project, key, &doc);
      if (!body) return Fail(Wrap400ErrResponse(body.error(), kCodeProxyFailed, Json(), ""));
      return Ok();
    }
  }

  // 5-8. The value treatment, the stored record, the row value and the row.
  DropCached(ctx, project, in.table_id, in.id);
  if (auto st = PrepareChange(ctx, in, mode, def, nullptr, work); !st) return st;
  const sql::Item item = work.row->Item();
  const bool is_device = KindOf(def) == TableKind::kDevice;
  // Unique values are checked again under the table's writer lock, in the transaction that writes them.
  std::optional<Error> refused;
  const auto guard = UniqueValuesGuard(ctx, *d_.records, project, def, doc, in.id, refused);
  const TableDataStore::WriteGuard* guarded = guard ? &*guard : nullptr;
  const Status written = replace ? d_.records->ReplaceWrap(ctx, &item, in, work.links.links, def, work.zero, is_device,
                                                           work.links.has_change, guarded)
                                 : d_.records->UpdateWrap(ctx, &item, in, work.links.links, def, work.zero, is_device,
                                                          work.links.has_change, guarded);
  if (!written) return Fail(refused ? *refused : written.error());
  DropCached(ctx, project, in.table_id, in.id);

  // 9-12. What follows the write.
  auto cols = GetTableSchemaColsNameMap(ctx, *d_.tables, project, in.table_id);
  return FinishChange(ctx, in, mode, def, work, cols, nullptr);
}

Status TableDataWriter::PrepareChange(const Ctx& ctx, InputParam& in, ChangeMode mode, const entity::TableSchema& def,
                                      const Json* stored_read, ChangeWork& work) const {
  Json& doc = *in.doc;
  const std::string& project = in.project_id;
  const bool replace = mode == ChangeMode::kReplace;
  const RelateMapping relate = detail::RelateKinds(def, false);

  // The request copy keeps the values as sent; the document gets the value treatment.
  work.request_copy = util::DeepCopy(doc);
  if (auto st = CheckTablePropertyDefault(ctx, *d_.records, project, def, doc, in.id); !st) return Fail(st.error());
  const TableKind kind = KindOf(def);
  const bool is_device = kind == TableKind::kDevice;

  // Device tables: a name of its own, tag times as numbers.
  if (is_device && !in.IsArchive()) {
    auto name = doc.find("name");
    if (replace && (name == doc.end() || !name->is_string())) {
      return Fail(NewResponseWithField(400, "name", kCodeNameEmpty, Json(), ""));
    }
    if (name != doc.end() && name->is_string()) {
      if (auto st = d_.records->CheckName(ctx, project, in.table_id, IdText(in.id), name->get<std::string>()); !st) {
        return Fail(st.error());
      }
    }
    auto timed = detail::CheckTagTimes(doc);
    if (!timed) return Fail(timed.error());
    if (*timed && d_.mq) (void)d_.mq->Publish(ctx, {"cronTask", project, "all"}, "");
  }

  // The stored record (read here unless the caller read it), and who changed it when.
  Json read_here;
  if (stored_read == nullptr) {
    auto got = d_.records->Get(ctx, project, in.table_id, in.id, def, relate);
    if (!got) return Fail(got.error());
    read_here = std::move(*got);
    stored_read = &read_here;
  }
  // The read answers the row type's zero values for an id that no row has: such a record does not exist.
  if (const Json sid = stored_read->is_object() ? stored_read->value("id", Json()) : Json();
      sid.is_null() || sid == Json("")) {
    return Fail(errs::NotFound());
  }
  auto stored = detail::RoundTrip(*stored_read);
  if (!stored) return Fail(stored.error());
  work.stored = std::move(*stored);
  detail::CompleteStamp(doc, "modifyUser", "modifyTime", in.user_id, *d_.clock);

  // Row value, parent links, data-point message (before the write, as drivers publish).
  auto row = GetExtStruct(ctx, project, in.table_id, doc);
  if (!row) return Fail(detail::RowFailure(row.error(), kCodeWriteRow));
  work.row = std::move(*row);
  work.links = TableDataStore::GetParentRecord(in.id, doc, def);
  if (auto st = SendTableFieldData(ctx, project, in.id, def, doc); !st) {
    return Fail(Wrap400ErrResponse(st.error(), kCodeDataMessage, Json(), ""));
  }
  if (replace && def.schema.is_object()) {
    // The document is the whole record: what it does not name is cleared.
    if (auto props = def.schema.find("properties"); props != def.schema.end() && props->is_object()) {
      for (const auto& [key, p] : props->items()) {
        if (!p.is_null() && !doc.contains(key)) work.zero[key] = nullptr;
      }
    }
  }
  return Ok();
}

Status TableDataWriter::FinishChange(const Ctx& ctx, InputParam& in, ChangeMode mode, const entity::TableSchema& def,
                                     const ChangeWork& work, const Result<ColumnMap>& cols, ChangeLogLane* lane) const {
  const Json& doc = *in.doc;
  const std::string& project = in.project_id;
  const bool replace = mode == ChangeMode::kReplace;
  const TableKind kind = KindOf(def);
  const Json& stored = work.stored;

  // 9-10. Department grants on both sides.
  if (!in.IsArchive()) {
    DeptUpkeep::Change change;
    change.op = DeptUpkeep::Op::kChange;
    change.project = project;
    change.user_id = in.user_id;
    change.def = &def;
    change.record_id = in.id;
    change.request = &work.request_copy;
    change.stored = &stored;
    change.name = stored.value("name", Json());
    if (auto st = dept_->Run(ctx, change, kind == TableKind::kDept); !st) return Fail(st.error());
  }

  // Change log and flows: services write neither on an update; a replace starts its flows for them too.
  if (in.request_type != kTriggerService) {
    if (lane != nullptr) {
      lane->Add(ctx, in.id, work.request_copy, stored);
    } else {
      WriteExtLog(ctx, project, in.remote_addr, in.user_id, "表记录修改", "表记录修改", in.id, work.request_copy,
                  stored, in.table_id);
    }
  }
  if (replace || in.request_type != kTriggerService) StartChangeFlows(in, def, work.request_copy, stored, mode);

  // The record-change notice, when a schema property changed.
  if (!cols) return Fail(cols.error());
  if (!def.schema.is_object()) return Ok();
  auto props = def.schema.find("properties");
  if (props == def.schema.end() || !props->is_object()) return Ok();
  bool changed = false;
  for (const auto& [key, p] : props->items()) {
    auto now = doc.find(key);
    if (now == doc.end()) continue;
    const Json before = stored.value(key, Json());
    auto col = cols->find(key);
    const bool relation = col != cols->end() && (!col->second.relate_to.empty() || !col->second.relate_field.empty());
    changed = relation ? RelationChanged(before, *now) : *now != before;
    if (changed) break;
  }
  if (changed && d_.mq) {
    (void)d_.mq->Publish(ctx, {"data", project, in.table_id, util::InterfaceTypeToString(in.id)}, kChangeNotice);
  }
  return Ok();
}

namespace {

// Whether the records of a table are plain rows that a batch replace may write together: not stored behind a data
// interface, no device or department table (their checks and grants read what the records before wrote), no
// property whose uniqueness is checked against the stored records.
bool BatchReplaceable(const entity::TableSchema& def) {
  if (HasFunction(def, "dataSource") && def.data_source && !def.data_source->replace.empty()) return false;
  const TableKind kind = KindOf(def);
  if (kind == TableKind::kDevice || kind == TableKind::kDept) return false;
  return !detail::HasUniqueProperty(def);
}

// The ids of a batch's documents (those that are objects); nothing when one of them has none.
std::optional<std::vector<std::string>> BatchRecordIds(const std::vector<Json>& docs,
                                                       const std::vector<InputParam>& ins) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].is_object()) continue;
    const std::string id = IdText(ins[i].id);
    if (id.empty()) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::vector<Status> TableDataWriter::ReplaceMany(const Ctx& ctx, const InputParam& in, ChangeLogLane* lane) const {
  std::vector<Status> out;
  if (!in.docs) return out;
  std::vector<Json>& docs = *in.docs;
  const size_t n = docs.size();
  out.assign(n, Ok());
  const std::string& project = in.project_id;
  std::vector<InputParam> ins = batch::PerRecordInputs(in, true);
  auto each_alone = [&]() {
    for (size_t i = 0; i < n; ++i) out[i] = Replace(ctx, ins[i]);
    return out;
  };

  // The table, its definition and the caller's right to edit every record: once for the batch. Anything these
  // refuse, and a table whose records are more than rows, is left to each record's own replace.
  if (auto st = d_.records->CheckCollection(ctx, project, in.table_id); !st) return each_alone();
  auto def_read = detail::ReadDefinition(ctx, *d_.tables, project, in.table_id);
  if (!def_read) return each_alone();
  entity::TableSchema def;
  if (*def_read) def = std::move(**def_read);
  if (def.id.empty()) def.id = in.table_id;
  if (in.IsArchive() || !BatchReplaceable(def)) return each_alone();
  const auto ids = BatchRecordIds(docs, ins);
  if (!ids) return each_alone();
  if (auto st = CheckWriteRights(ctx, project, in.user_id, in.request_type, def, in.table_id, *ids); !st) {
    return each_alone();
  }

  // The records go in runs of kReplaceRun: the change-log entries of one run are written while the next run is
  // read and written.
  constexpr size_t kReplaceRun = 100;
  std::vector<ChangeWork> works(n);
  std::vector<bool> live(n, false);
  const auto cols = GetTableSchemaColsNameMap(ctx, *d_.tables, project, in.table_id);
  auto run = [&](size_t from, size_t to) {
    // 1-2. Each document's empty values and own fields.
    for (size_t i = from; i < to; ++i) {
      if (!docs[i].is_object()) {
        out[i] = Fail(New400Response(kCodeProxyEmpty, "记录数据为空"));
        continue;
      }
      bool device_settings = false;
      out[i] = DocumentFields(ins[i], ChangeMode::kReplace, works[i].zero, device_settings);
      live[i] = out[i].has_value();
    }
    auto live_ids = [&]() {
      std::vector<Json> v;
      for (size_t i = from; i < to; ++i) {
        if (live[i]) v.push_back(ins[i].id);
      }
      return v;
    };
    auto drop_cached = [&]() {
      if (!d_.caches || !d_.redis) return;
      // A stale cache entry expires on its own; the writes happen either way.
      (void)cache::table_data::TriggerDeleteMany(ctx, *d_.caches, *d_.redis, project, in.table_id, live_ids());
    };

    // 5-8. The stored records in one read (each record reads its own when that read fails), then each record's row.
    drop_cached();
    std::vector<std::string> read_ids;
    std::vector<size_t> read_at;
    for (size_t i = from; i < to; ++i) {
      if (!live[i]) continue;
      read_ids.push_back(IdText(ins[i].id));
      read_at.push_back(i);
    }
    auto stored = d_.records->GetMany(ctx, project, in.table_id, read_ids, def, detail::RelateKinds(def, false));
    std::vector<const Json*> stored_of(n, nullptr);
    if (stored) {
      for (size_t k = 0; k < read_at.size(); ++k) stored_of[read_at[k]] = &(*stored)[k];
    }
    for (size_t i = from; i < to; ++i) {
      if (!live[i]) continue;
      out[i] = PrepareChange(ctx, ins[i], ChangeMode::kReplace, def, stored_of[i], works[i]);
      live[i] = out[i].has_value();
    }

    // The rows in one transaction; when it fails, each row is written alone and fails alone.
    const bool is_device = KindOf(def) == TableKind::kDevice;
    std::vector<sql::Item> items;
    std::vector<TableDataStore::ReplaceRow> rows;
    std::vector<size_t> row_at;
    items.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      if (!live[i]) continue;
      items.push_back(works[i].row->Item());
      row_at.push_back(i);
    }
    for (size_t k = 0; k < row_at.size(); ++k) {
      const size_t i = row_at[k];
      rows.push_back(TableDataStore::ReplaceRow{&items[k], &ins[i], &works[i].links.links, &works[i].zero,
                                                works[i].links.has_change});
    }
    if (auto st = d_.records->ReplaceManyWrap(ctx, project, rows, def, is_device); !st) {
      for (const auto& r : rows) {
        const size_t i = row_at[&r - rows.data()];
        out[i] = d_.records->ReplaceWrap(ctx, r.row, *r.in, *r.links, def, *r.zero_values, is_device, r.has_change);
        live[i] = out[i].has_value();
      }
    }
    drop_cached();

    // 9-12. What follows each write, in the records' order.
    for (size_t i = from; i < to; ++i) {
      if (live[i]) out[i] = FinishChange(ctx, ins[i], ChangeMode::kReplace, def, works[i], cols, lane);
      works[i] = ChangeWork();
    }
  };
  for (size_t from = 0; from < n; from += kReplaceRun) run(from, std::min(n, from + kReplaceRun));
  return out;
}

void TableDataWriter::StartChangeFlows(const InputParam& in, const entity::TableSchema& def, const Json& request_copy,
                                       const Json& stored, ChangeMode mode) const {
  const std::string id = IdText(in.id);
  Ctx from;
  from.project_id = in.project_id;
  auto lg = log::WithContext(from);
  if (!d_.flows) {
    lg.Debug("未配置流程触发,表 {} 记录 {} 不触发流程", in.table_id, id);
    return;
  }
  if (!d_.pool) {
    lg.Error("任务池未配置,表 {} 记录 {} 不触发流程", in.table_id, id);
    return;
  }
  const char* verb = mode == ChangeMode::kReplace ? "流程触发失败" : "触发流程失败";
  struct Event {
    const char* type;
    const char* module;
    const char* failure;
  };
  for (const Event& e : {Event{"工作表记录修改", "流程触发更新记录", "表记录修改"},
                         Event{"新增或更新记录时", "流程触发新增或更新记录", "新增或更新记录时"}}) {
    // The request's values, completed with what only the stored record holds.
    Json data = request_copy;
    if (stored.is_object()) {
      for (const auto& [k, v] : stored.items()) {
        if (!data.contains(k)) data[k] = v;
      }
    }
    data["id"] = in.id;
    data["_title"] = def.title;
    data["_table"] = def.id;
    data["extFlowType"] = e.type;
    Ctx task = NewTaskCtx(from);
    task.module = e.module;
    auto st = d_.pool->Submit(task, [flows = d_.flows, project = in.project_id, table = in.table_id,
                                     trigger = in.request_type, user = in.user_id, data = std::move(data),
                                     before = stored, failure = std::string(e.failure) + " ",
                                     verb = std::string(verb)](const Ctx& task_ctx) {
      if (auto r = flows->TriggerExtModifyFlow(task_ctx, project, table, trigger, data, before, "", user); !r) {
        log::WithContext(task_ctx).Error("{}{} {},{}", failure, util::LogHead(data), verb,
                                         util::LogHead(r.error().Text(), util::kLogQuoteBytes / 2));
      }
    });
    if (!st) lg.Error("表 {} 记录 {} 的流程触发未能提交,{}", in.table_id, id, st.error().Text());
  }
}

}  // namespace core::tabledata
