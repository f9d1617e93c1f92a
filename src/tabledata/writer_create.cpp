#include "tabledata/table_data_writer.h"

#include "frame/http/caller_meta.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "cache/caches.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/log_service.h"
#include "schema/table_schema_store.h"
#include "schema/tag_check.h"
#include "sql/client.h"
#include "tabledata/attachments.h"
#include "tabledata/batch_steps.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/dept_upkeep.h"
#include "tabledata/permission_service.h"
#include "tabledata/record_lock.h"
#include "tabledata/serial_number.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_data_store.h"
#include "tabledata/value_treatment.h"
#include "tabledata/write_util.h"
#include "user/caller_admin.h"
#include "user/request_type.h"
#include "user/user_store.h"
#include "util/checks.h"
#include "util/filter_build.h"
#include "util/log_head.h"
#include "util/number_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

using detail::kConfigTable;
using DefinitionHold = schema::DefinitionCache::Definition;

// A function block of the definition document: JSON text of an object (or a list), or the value itself.
Json Block(const Json& dyn, const char* key) {
  auto it = dyn.find(key);
  if (it == dyn.end()) return Json::object();
  if (!it->is_string()) return *it;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return Json::object();
  try {
    return Json::parse(s);
  } catch (...) {
    return *it;
  }
}

}  // namespace

using detail::CleanKeys;
using detail::CompleteStamp;
using detail::HasFunction;
using detail::KindOf;
using detail::TableKind;

TableDataWriter::TableDataWriter(WriterDeps deps)
    : d_([](WriterDeps d) {
        d.clock = RequireClock(std::move(d.clock), "tabledata::TableDataWriter");
        d.callers = user::CallerViewOr(d.callers, d.db, d.caches, d.root_user);
        return d;
      }(std::move(deps))),
      dept_(std::make_unique<const DeptUpkeep>(d_.db, d_.tables, d_.records, d_.permissions, d_.users)),
      attachments_(std::make_unique<const AttachmentRemover>(d_.media_root)) {}

TableDataWriter::~TableDataWriter() = default;

bool TableDataWriter::IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id, Status* err) const {
  auto admin = user::RootOrAdminOf(d_.callers, ctx, project, user_id);
  if (!admin) {
    *err = Fail(admin.error());
    return false;
  }
  return *admin;
}

std::string TableDataWriter::EffectiveRequestType(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                  std::string requested) const {
  return user::TrustedRequestType(d_.callers.get(), ctx, project, user_id, std::move(requested), d_.root_user);
}

void TableDataWriter::Reach::Narrow(sql::QueryOption& q) const {
  if (all) return;
  if (!filter.empty()) {
    if (!q.filter.is_object() || q.filter.empty()) {
      q.filter = filter;
    } else {
      q.filter = Json{{"$and", Json::array({std::move(q.filter), filter})}};
    }
  }
  if (!ids) return;
  if (!q.id_in) {
    q.id_in = ids;
    return;
  }
  // Both bounds hold: the ids in both lists, in the order of the option's own.
  std::set<std::string> granted(ids->Texts().begin(), ids->Texts().end());
  std::vector<std::string> both;
  for (const auto& id : q.id_in->Texts()) {
    if (granted.contains(id)) both.push_back(id);
  }
  q.id_in = std::make_shared<const sql::TextList>(std::move(both));
}

Result<TableDataWriter::Reach> TableDataWriter::ReachableFilter(const Ctx& ctx, std::string_view project,
                                                                const std::string& user_id,
                                                                const std::string& request_type,
                                                                const entity::TableSchema& def) const {
  Reach reach;
  auto privileged = Privileged(ctx, project, user_id, request_type);
  if (!privileged) return Fail(privileged.error());
  if (*privileged) {
    reach.all = true;
    return reach;
  }
  if (!d_.reader || !d_.contexts) {
    reach.none = true;
    return reach;
  }
  // The records the caller could read: the read's own step, so a record he cannot list is one he cannot touch.
  // Its option carries both halves: the view conditions in the filter and the granted (or department) ids
  // beside it. A view open to everyone adds no condition, but the grants and the edit entry still hold.
  sql::QueryOption view;
  auto access = d_.reader->PermissionStep(ctx, project, user_id, def, "", &view);
  if (!access) return Fail(access.error());
  if (access->empty) {
    reach.none = true;
    return reach;
  }
  Json all = Json::array();
  if (view.filter.is_object() && !view.filter.empty()) {
    // The step leaves an empty "$and" where it made room for the ids; it is no condition.
    if (auto it = view.filter.find("$and"); it != view.filter.end() && it->is_array() && it->empty()) {
      view.filter.erase(it);
    }
    if (!view.filter.empty()) all.push_back(std::move(view.filter));
  }
  reach.ids = std::move(view.id_in);
  // Changing and deleting both go by the permission object's "edit" entry.
  if (def.permission.is_object() && !def.permission.empty()) {
    auto q = d_.contexts->FilterPermissionDataSQLV2(ctx, project, "", access->user_info, Json::array({def.permission}),
                                                    "edit");
    if (!q) return Fail(q.error());
    if (q->is_object() && q->contains("filter") && (*q)["filter"].is_object() && !(*q)["filter"].empty()) {
      all.push_back((*q)["filter"]);
    }
  }
  if (all.size() == 1) {
    reach.filter = std::move(all[0]);
  } else if (all.size() > 1) {
    reach.filter = Json{{"$and", std::move(all)}};
  }
  return reach;
}

Status TableDataWriter::CheckWriteRights(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                         const std::string& request_type, const entity::TableSchema& def,
                                         const std::string& collection, const std::vector<std::string>& ids) const {
  if (ids.empty()) return Ok();
  auto reach = ReachableFilter(ctx, project, user_id, request_type, def);
  if (!reach) return Fail(reach.error());
  if (reach->all) return Ok();
  // Every refusal, single or batch, is answered 401 like every other refused right.
  const Error denied = NewResponse(401, kCodeNotEditable, Json(), "当前用户不能修改或删除该记录");
  if (reach->none) return Fail(denied);
  sql::QueryOption count;
  count.filter = Json{{"id", ids}};
  reach->Narrow(count);
  auto n = d_.records->Count(ctx, project, collection, count);
  if (!n) return Fail(n.error());
  // Every selected record must be reachable, or nothing is written.
  if (*n < static_cast<int64_t>(ids.size())) return Fail(denied);
  return Ok();
}

Result<bool> TableDataWriter::MayAdd(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     const entity::TableSchema& def) const {
  if (!d_.root_user.empty() && user_id == d_.root_user) return true;
  // A table whose creator no longer exists takes records from nobody but the root user and administrators.
  const bool restricted =
      !def.permission.is_null() && !def.permission.empty() && def.creator && !def.creator->id.empty();
  if (restricted && d_.users) {
    Status err = Ok();
    const bool admin = IsAdmin(ctx, project, user_id, &err);
    if (!err) return Fail(err.error());
    if (!admin) {
      auto creator = d_.users->Get(ctx, project, def.creator->id);
      if (!creator) return Fail(creator.error());
      if (creator->id.empty()) return false;
    }
  }
  if (d_.permissions) {
    if (auto st = d_.permissions->CheckAddPermission(ctx, project, user_id, def); !st) return Fail(st.error());
    return true;
  }
  // Tables without permission settings or without a creator let every caller add.
  if (def.permission.is_null() || def.permission.empty() || !def.creator || def.creator->id.empty()) return true;
  Status err = Ok();
  if (IsAdmin(ctx, project, user_id, &err)) return true;
  if (!err) return Fail(err.error());
  return Fail(New400Response(kCodeAddDenied, "当前用户不能进行添加操作"));
}

Result<Json> TableDataWriter::Create(const Ctx& ctx, InputParam in, std::string* field) const {
  std::string f;
  auto out = CreateSteps(ctx, in, f);
  if (field != nullptr) *field = f;
  return out;
}

Status TableDataWriter::DeviceChecks(const Ctx& ctx, InputParam& in, const std::string& id, std::string& field) const {
  Json& doc = *in.doc;
  const std::string& project = in.project_id;
  if (!in.IsArchive()) {
    auto name = doc.find("name");
    if (name == doc.end() || !name->is_string()) {
      field = "name";
      return Fail(New400ErrResponse(kCodeNameEmpty, Json(), ""));
    }
    if (auto st = d_.records->CheckName(ctx, project, in.table_id, id, name->get<std::string>()); !st) {
      field = "name";
      return st;
    }
  }
  if (util::HasSpecialCharacterUid(id)) {
    return Fail(New400Response(kCodeDeviceId, "设备编号必须为汉字、字母、数字、特殊字符!@$-_():"));
  }
  field = in.table_id;
  // The device and computed blocks of the definition must be sound before records of it are written.
  sql::QueryOption q;
  q.filter = Json{{"id", in.table_id}};
  entity::TableSchema probe;
  probe.id = in.table_id;
  {
    std::vector<entity::Table> rows;
    q.project = Json{{"function", 1}};
    if (auto n = d_.tables->Query(ctx, project, q, rows); !n) return Fail(n.error());
    if (!rows.empty()) {
      if (auto st = probe.FromEntity(rows.front()); !st) return Fail(st.error());
    }
  }
  auto dyn = d_.tables->GetDynamic(ctx, project, in.table_id, probe);
  if (!dyn) return Fail(dyn.error());
  Json device = Block(*dyn, "device");
  Json computed = Block(*dyn, "computed");
  schema::TagSets sets;
  if (auto r = schema::CheckTags(&device, &computed, sets); !r) return Fail(r.error());
  auto timed = detail::CheckTagTimes(doc);
  if (!timed) return Fail(timed.error());
  if (*timed && d_.mq) (void)d_.mq->Publish(ctx, {"cronTask", project, "all"}, "");
  field.clear();
  return Ok();
}

Status TableDataWriter::CreateId(InputParam& in, std::string& field) {
  if (!in.doc || !in.doc->is_object()) return Fail(New400Response(kCodeProxyEmpty, "记录数据为空"));
  Json& doc = *in.doc;
  CleanKeys(doc);
  std::string id;
  if (auto it = doc.find("id"); it != doc.end()) {
    if (it->is_string()) {
      id = it->get<std::string>();
    } else if (it->is_number()) {
      auto n = util::GetFloatNumber(*it);
      if (!n) {
        field = "id";
        return Fail(n.error());
      }
      const double t = std::trunc(*n);
      if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) {
        field = "id";
        return Fail(New400ErrResponse(kCodeIdEmpty, Json(), ""));
      }
      id = std::to_string(static_cast<int64_t>(t));
      *it = id;
    }
  }
  in.id = id;
  return Ok();
}

Result<Json> TableDataWriter::CreateSteps(const Ctx& ctx, InputParam& in, std::string& field) const {
  const std::string& project = in.project_id;
  auto lg = log::WithContext(ctx);

  // 1-2. Keys and the record id.
  if (auto st = CreateId(in, field); !st) return Fail(st.error());
  Json& doc = *in.doc;
  const std::string id = in.id.get<std::string>();

  // 3-4. The table and its definition.
  // The definition the process holds stands for the table check too: the table exists when its definition does.
  field = in.table_id;
  if (in.table_id.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Fail(New400Response(kCodeTableIdEmpty, "表id为空"));
  }
  auto def_read = d_.tables->CachedDefinition(ctx, project, in.table_id);
  if (!def_read) return Fail(def_read.error());
  if (!*def_read) {
    return Fail(New400ErrResponse(kCodeTableMissing, Json{{"id", in.table_id}},
                                  fmt::format("表ID {} 不存在", in.table_id)));
  }
  field.clear();
  const DefinitionHold hold = std::move(*def_read);
  const entity::TableSchema& def = *hold;

  // Records of a table stored behind a data interface go there and nowhere else.
  if (HasFunction(def, "dataSource") && def.data_source && !def.data_source->create.empty()) {
    if (!d_.data_interfaces) return Fail(New400Response(kCodeProxyFailed, "数据接口未配置"));
    auto body = d_.data_interfaces->Proxy(ctx, project, def.data_source->create, &doc);
    if (!body) {
      lg.Error("DataInterfaceProxy api调用返回结果失败 {}", body.error().Text());
      // The caller must learn that nothing was stored.
      return Fail(Wrap400ErrResponse(body.error(), kCodeProxyFailed, Json(), ""));
    }
    try {
      return Json::parse(*body);
    } catch (const std::exception& e) {
      lg.Error("DataInterfaceProxy api调用返回结果解序列化失败 {}", e.what());
      return Json::array();
    }
  }

  // 6-8. The id is free; device tables check the name, the id's characters and their tag blocks.
  if (id.empty() || id != in.fresh_id) {
    if (auto st = d_.records->CheckID(ctx, project, in.table_id, id, ""); !st) {
      field = "id";
      return Fail(st.error());
    }
  }
  if (KindOf(def) == TableKind::kDevice) {
    if (auto st = DeviceChecks(ctx, in, id, field); !st) return Fail(st.error());
  }

  // 9-17. Completion, value treatment, the right to add, the row value and the data-point message.
  CreateWork work;
  if (auto st = PrepareCreate(ctx, in, def, nullptr, work, field); !st) return Fail(st.error());
  if (work.denied) return Json{{"addPermission", false}};

  // The row with its links, its focus row and its configuration row.
  if (auto st = WriteCreated(ctx, in, def, work); !st) return Fail(st.error());

  // 19-22. What follows the write.
  return FinishCreate(ctx, in, def, work, nullptr);
}

Status TableDataWriter::PrepareCreate(const Ctx& ctx, InputParam& in, const entity::TableSchema& def,
                                      const Result<bool>* may_add, CreateWork& work, std::string& field) const {
  Json& doc = *in.doc;
  const std::string& project = in.project_id;
  work.id = in.id.is_string() ? in.id.get<std::string>() : std::string();
  const std::string& id = work.id;

  // 9-10. Creator and creation time.
  CompleteStamp(doc, "creator", "createTime", in.user_id, *d_.clock);

  // Serial numbers from the record count and the newest record, read only when a linear number needs them.
  int64_t count = 0;
  std::vector<Json> latest;
  if (const auto linear = LinearSerialProperties(def); !linear.empty()) {
    field = in.table_id;
    auto counted = d_.records->Count(ctx, project, in.table_id, sql::QueryOption());
    if (!counted) return Fail(counted.error());
    count = *counted;
    sql::QueryOption newest;
    newest.limit = 1;
    newest.sort = Json{{"createTime", -1}};
    // The stored numbers the walk moves past: a read without projection would bring the id alone.
    newest.project = Json::object();
    for (const auto& key : linear) newest.project[key] = 1;
    if (auto n = d_.records->Query(ctx, project, in.table_id, newest, RelateMapping(), def, latest); !n) {
      return Fail(n.error());
    }
    field.clear();
  } else if (auto type = d_.records->GetTableEmptyStructList(project, def); !type) {
    // The newest-record read would have built the table's read type first: a schema no type can be built from
    // fails here as it did there.
    field = in.table_id;
    return Fail(type.error());
  }
  if (auto st = CheckTablePropertyDefaultSerialNumber(def, doc, count, latest.empty() ? Json::object() : latest[0],
                                                      util::Now(*d_.clock), in.keep_serials);
      !st) {
    return Fail(st.error());
  }

  // 12-13. The request copy keeps the values as sent; the document gets the value treatment.
  work.request_copy = util::DeepCopy(doc);
  if (auto st = CheckTablePropertyDefault(ctx, *d_.records, project, def, doc, Json(id)); !st) return Fail(st.error());

  // The right to add (asked once for a whole batch, whose answer is the same for each of its records).
  auto asked = may_add == nullptr ? MayAdd(ctx, project, in.user_id, def) : *may_add;
  if (!asked) return Fail(asked.error());
  if (!*asked) {
    work.denied = true;
    return Ok();
  }

  // 15-17. Row value, parent links, data-point message (before the write, as drivers publish).
  auto row = GetExtStruct(ctx, project, in.table_id, doc);
  if (!row) return Fail(detail::RowFailure(row.error(), kCodeWriteRow));
  work.row = std::move(*row);
  work.links = TableDataStore::GetParentRecord(Json(id), doc, def).links;
  if (auto st = SendTableFieldData(ctx, project, Json(id), def, doc); !st) {
    return Fail(Wrap400ErrResponse(st.error(), kCodeDataMessage, Json(), ""));
  }

  // The configuration row (unless restored from the archive), written with the record.
  if (!in.IsArchive()) {
    auto c = ConfigRow(ctx, in, id);
    if (!c) return Fail(c.error());
    work.config = std::move(*c);
  }
  return Ok();
}

Status TableDataWriter::WriteCreated(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def,
                                     CreateWork& work) const {
  // The row with its links, its focus row and its configuration row: all or nothing, so that no record is stored
  // without its configuration row.
  const bool device = KindOf(def) == TableKind::kDevice;
  // Without a row value the store answers that there is none.
  const std::optional<sql::Item> item =
      work.row ? std::optional<sql::Item>(work.row->Item()) : std::optional<sql::Item>();
  const sql::Item* row = item ? &*item : nullptr;
  const std::optional<sql::Item> config_item =
      work.config ? std::optional<sql::Item>(work.config->Item()) : std::optional<sql::Item>();
  work.config_written = config_item.has_value();
  // Serial numbers and unique values depend on the table's other records: counted, numbered and checked again
  // under the table's writer lock, in the transaction that writes the row, so that concurrent creations neither
  // share a number nor both store a unique value.
  const std::vector<std::string> linear = LinearSerialProperties(def);
  std::optional<Error> refused;
  std::optional<schema::Record> renumbered;
  std::optional<sql::Item> renumbered_item;
  const TableDataStore::WriteGuard guard = [&](sql::SimpleClient& tx, const sql::Item*& written) -> Status {
    const std::string& project = in.project_id;
    if (auto st = LockTableWriters(ctx, tx, project, def.id); !st) return st;
    Json& doc = *in.doc;
    if (!linear.empty()) {
      auto counted = tx.FindCount(ctx, project, in.table_id, sql::QueryOption());
      if (!counted) return Fail(counted.error());
      sql::QueryOption newest;
      newest.limit = 1;
      newest.sort = Json{{"createTime", -1}};
      newest.project = Json::object();
      for (const auto& key : linear) newest.project[key] = 1;
      auto latest = ReadInTransaction(ctx, tx, *d_.records, project, in.table_id, def, newest, false);
      if (!latest) return Fail(latest.error());
      const Json before = doc;
      if (auto st = CheckTablePropertyDefaultSerialNumber(def, doc, *counted,
                                                          latest->empty() ? Json::object() : latest->front(),
                                                          util::Now(*d_.clock), in.keep_serials);
          !st) {
        refused = st.error();
        return st;
      }
      if (doc != before) {
        for (const auto& [k, v] : doc.items()) {
          auto was = before.find(k);
          if (was == before.end() || *was != v) work.request_copy[k] = v;
        }
        auto again = GetExtStruct(ctx, project, in.table_id, doc);
        if (!again) {
          refused = detail::RowFailure(again.error(), kCodeWriteRow);
          return Fail(*refused);
        }
        renumbered = std::move(*again);
        renumbered_item.emplace(renumbered->Item());
        written = &*renumbered_item;
      }
    }
    if (auto st = d_.records->CheckUniqueValues(ctx, tx, project, def, {{std::nullopt, Json(work.id), &doc}}); !st) {
      refused = st.error();
      return st;
    }
    return Ok();
  };
  const TableDataStore::WriteGuard* guarded = !linear.empty() || detail::HasUniqueProperty(def) ? &guard : nullptr;
  auto write = [&](const sql::Item* config) {
    refused.reset();
    auto st = d_.records->CreateWrap(ctx, work.id, row, in, work.links, device, config, guarded);
    if (!st && refused) return Status(Fail(*refused));
    return st;
  };
  if (auto st = write(config_item ? &*config_item : nullptr); !st) {
    const Error& e = st.error();
    if (refused) return Fail(e);
    if (e.Text().find("does not exist") == std::string::npos && !batch::IsMissingSchema(e)) return Fail(e);
    // A part of the schema is missing (the record table's columns, or the configuration table of a project that
    // has none yet): the record table is brought up to its definition and the record written alone; its
    // configuration row follows as a save of its own, which creates what it lacks.
    if (auto m = d_.tables->ChangeTableStruct(ctx, in.project_id, in.table_id, def); !m) {
      return Fail(Wrap400ErrResponse(m.error(), kCodeDataTable, Json(), ""));
    }
    if (auto again = write(nullptr); !again) return Fail(again.error());
    work.config_written = false;
  }
  return Ok();
}

Result<Json> TableDataWriter::FinishCreate(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def,
                                           const CreateWork& work, ChangeLogLane* lane) const {
  const std::string& project = in.project_id;
  const std::string& id = work.id;
  // Department grants on both sides, unless restored from the archive.
  if (!in.IsArchive()) {
    DeptUpkeep::Change change;
    change.op = DeptUpkeep::Op::kCreate;
    change.project = project;
    change.user_id = in.user_id;
    change.def = &def;
    change.record_id = id;
    change.request = &work.request_copy;
    change.name = work.request_copy.value("name", Json());
    if (auto st = dept_->Run(ctx, change, KindOf(def) == TableKind::kDept); !st) return Fail(st.error());
  }

  // Change log, unless a service writes.
  if (in.request_type != kTriggerService) {
    if (lane != nullptr) {
      lane->Add(ctx, Json(id), work.request_copy, Json::object());
    } else {
      WriteExtLog(ctx, project, in.remote_addr, in.user_id, "表记录增加", "表记录增加", Json(id), work.request_copy,
                  Json::object(), in.table_id);
    }
  }

  // The per-asset configuration row, unless it went with the record.
  if (!in.IsArchive() && !work.config_written) {
    if (auto st = WriteConfigRow(ctx, in, id); !st) return Fail(st.error());
  }

  // Flows, detached.
  StartFlows(ctx, in, def, id, work.request_copy);
  return Json{{"InsertedID", id}};
}

Result<schema::Record> TableDataWriter::ConfigRow(const Ctx& ctx, const InputParam& in, const std::string& id) const {
  const Json& doc = *in.doc;
  Json map = Json::object();
  if (auto s = doc.find("_settings"); s != doc.end() && s->is_object()) map = *s;
  map["id"] = entity::NewObjectId();
  if (auto c = doc.find("creator"); c != doc.end()) map["creator"] = *c;
  map["tableInfo"] = in.table_id;
  map["tableData"] = id;
  auto rec = d_.tables->GetExtStruct(ctx, in.project_id, in.table_id, map);
  if (!rec) return Fail(detail::RowFailure(rec.error(), kCodeWriteRow));
  return rec;
}

Status TableDataWriter::WriteConfigRow(const Ctx& ctx, const InputParam& in, const std::string& id) const {
  auto rec = ConfigRow(ctx, in, id);
  if (!rec) return Fail(rec.error());
  // Save creates the table or its missing columns on a project that has none yet.
  auto n = d_.db->Save(ctx, in.project_id, kConfigTable, rec->Item());
  if (!n) return Fail(n.error());
  return Ok();
}

void TableDataWriter::StartFlows(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def,
                                 const std::string& id, const Json& request_copy) const {
  auto lg = log::WithContext(ctx);
  if (!d_.flows) {
    lg.Debug("未配置流程触发,表 {} 记录 {} 不触发流程", in.table_id, id);
    return;
  }
  if (!d_.pool) {
    lg.Error("任务池未配置,表 {} 记录 {} 不触发流程", in.table_id, id);
    return;
  }
  struct Event {
    const char* type;
    const char* module;
    const char* failure;
  };
  for (const Event& e : {Event{"工作表记录增加", "流程触发新增记录", "表记录增加"},
                         Event{"新增或更新记录时", "流程触发新增或更新记录", "新增或更新记录时"}}) {
    Json data = request_copy;
    data["id"] = id;
    data["_title"] = def.title;
    data["_table"] = def.id;
    data["extFlowType"] = e.type;
    Ctx from = NewTaskCtx(ctx);
    from.project_id = in.project_id;
    from.module = e.module;
    auto st = d_.pool->Submit(from, [flows = d_.flows, project = in.project_id, table = in.table_id,
                                     trigger = in.request_type, user = in.user_id, data = std::move(data),
                                     failure = std::string(e.failure)](const Ctx& task_ctx) {
      if (auto r = flows->TriggerExtModifyFlow(task_ctx, project, table, trigger, data, Json::object(), "add", user);
          !r) {
        log::WithContext(task_ctx).Error("{} {} 流程触发失败,{}", failure, util::LogHead(data),
                                         util::LogHead(r.error().Text(), util::kLogQuoteBytes / 2));
      }
    });
    if (!st) lg.Error("表 {} 记录 {} 的流程触发未能提交,{}", in.table_id, id, st.error().Text());
  }
}

}  // namespace core::tabledata
