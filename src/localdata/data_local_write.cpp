// The writes of the in-process data client: table definitions created and deleted in the project's own database,
// and the platform's reports, warnings, flow tasks and flow trigger records created through the platform client.
// No operation-log entry, broker message or rights check: the callers are the core's own helpers.
#include <fmt/format.h>

#include "auth/role_service.h"
#include "cache/table.h"
#include "entity/base.h"
#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "localdata/collaborators.h"
#include "localdata/data_local_acquire.h"
#include "platform/calls/flow.h"
#include "platform/calls/report.h"
#include "platform/calls/warning.h"
#include "platform/client.h"
#include "schema/cascade.h"
#include "schema/role_keys.h"
#include "schema/row_forms.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::localdata {
namespace {

Error Unavailable(std::string text) { return KindError(ErrorKind::kUnavailable, std::move(text)); }

template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

// The platform resources a Post forwards, each with the call that creates it and the text its failure carries
// ("" for the flow trigger records, whose failure is wrapped with the data client's code).
using CreateCall = Status (*)(platform::Client&, const Ctx&, const std::string&, const platform::Doc&,
                              platform::Target);
struct PlatformPost {
  const char* resource;
  CreateCall call;
  const char* failure;
};
constexpr PlatformPost kPlatformPosts[] = {
    {"report", &platform::CreateReport, "调用报表存储grpc错误,"},
    {"warning", &platform::CreateWarn, "调用报警存储grpc错误,"},
    {"flowTask", &platform::CreateFlowTask, "调用流程任务存储grpc错误,"},
    {"flowTriggerRecord", &platform::CreateFlowTriggerRecord, ""},
    {"flowBatch", &platform::BatchCreateFlow, "调用流程批量存储grpc错误,"},
    {"ruleBatch", &platform::BatchCreateRule, "调用报警规则批量grpc错误,"},
    {"reportBatch", &platform::BatchCreateReport, "调用报表批量存储grpc错误,"},
    {"warningBatch", &platform::BatchCreateWarn, "调用报警批量grpc错误,"},
    {"flowTaskBatch", &platform::BatchCreateFlowTask, "调用流程任务批量grpc错误,"},
    {"reportCopyBatch", &platform::BatchCreateReportCopy, "调用报表副本存储grpc错误,"},
};

// The id of the table a dashboard form names: its "table" member as a form with an id, or as a plain id.
std::string NamedTable(const Json& dashboard) {
  auto it = dashboard.find("table");
  if (it == dashboard.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto id = it->find("id");
    if (id != it->end() && id->is_string()) return id->get<std::string>();
  }
  return "";
}

// Whether the records of a definition have a "dashboard" column at all: a table whose schema yields none has no
// record that can point to a dashboard, and a statement on the missing column would fail the whole deletion.
bool HasDashboardColumn(const entity::Table& row) {
  entity::TableSchema def;
  if (!def.FromEntity(row)) return false;
  const Json* props = schema::Properties(def);
  if (props == nullptr) return false;
  auto it = props->find("dashboard");
  return it != props->end() && schema::PropertyColumn("dashboard", *it).has_value();
}

// Whether a dashboard setting (JSON text) points to the dashboard: its member "did" is exactly the id.
bool PointsTo(const Json& setting, const std::string& id) {
  if (!setting.is_string()) return false;
  auto doc = util::ParseJson(setting.get_ref<const std::string&>());
  if (!doc || !doc->is_object()) return false;
  auto did = doc->find("did");
  return did != doc->end() && did->is_string() && did->get_ref<const std::string&>() == id;
}

}  // namespace

Status DataLocalAcquire::Post(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                              const Json& data, Json* result) {
  if (resource == "table") return PostTable(ctx, project_id, data);
  bool served = false;
  auto st = PostPlatform(ctx, resource, project_id, data, result, served);
  if (!served) return Ok();
  return st;
}

Status DataLocalAcquire::PostPlatform(const Ctx& ctx, const std::string& resource, const std::string& project,
                                      const Json& data, Json* result, bool& served) const {
  for (const auto& p : kPlatformPosts) {
    if (resource != p.resource) continue;
    served = true;
    if (!d_.api) return Fail(Missing(resource));
    // A caller that does not want the answer still gets the creation's outcome, not a failure to decode it.
    Json unused;
    auto st =
        p.call(*d_.api, ctx, project, platform::Doc(data), platform::Target(result != nullptr ? result : &unused));
    if (st) return Ok();
    if (*p.failure == '\0') return Fail(Wrap400Err(st.error(), kDataClientCode));
    return Fail(Errorf(p.failure + st.error().Text()));
  }
  return Ok();
}

Status DataLocalAcquire::PostTable(const Ctx& ctx, const std::string& project, const Json& data) const {
  if (!d_.tables) return Fail(Missing("table"));
  const schema::TableSchemaStore& store = *d_.tables;
  // The document and the typed definition both come from the data's JSON text. The text is read back under the
  // nesting limit of documents from outside: no definition comes near it, and a deeper one is refused here
  // instead of being walked by every step below.
  auto text = entity::EncodeJson(data);
  if (!text) return Fail(text.error());
  auto parsed = util::ParseJson(*text);
  if (!parsed) return Fail(parsed.error());
  Json doc = std::move(*parsed);
  if (!doc.is_object()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into the table definition", doc.type_name())));
  }
  entity::TableSchema def;
  if (auto st = def.FromJson(doc); !st) return Fail(st.error());
  if (def.id.empty()) {
    def.id = entity::NewObjectId();
    doc["id"] = def.id;
  }
  doc["creator"] = d_.root_user;
  if (auto st = util::FormatObjectToIDListMap(doc, "creator", "id"); !st) return Fail(st.error());
  if (auto st = util::FormatObjectToIDListMap(doc, "catalog", "id"); !st) return Fail(st.error());

  // The SQL tables first; they stay migrated when a later step fails.
  if (auto st = store.ChangeTableStruct(ctx, project, def.id, def); !st) {
    return Fail(Wrap400Err(st.error(), kCodeDataTable));
  }
  if (def.function) {
    if (auto st = store.ChangeTableRecordStruct(ctx, project, "table_record", def, true); !st) {
      return Fail(Wrap400Err(st.error(), kCodeRecordTable));
    }
  }
  if (auto st = store.ChangeTableStructStruct(ctx, project, def); !st) {
    return Fail(Wrap400Err(st.error(), kCodeDefinitionTable));
  }
  auto row = store.GetTableStruct(project, doc, def);
  if (!row) return Fail(Wrap400Err(row.error(), kCodeWriteRow));
  const auto relations = schema::TableSchemaStore::GetTableRelations(def);

  // A carried dashboard list (an empty one too) replaces the table's links; no list leaves them alone.
  const schema::PageIds pages = schema::DashboardIdsOf(doc);
  if (pages) {
    for (const auto& d : *pages) {
      if (d.empty()) return Fail(Wrap400Err(New400Response(kCodeDeptIdEmpty, "画面id为空"), kCodeTxFailed));
    }
  }
  auto item = row->Item();
  // One transaction for the row, the links and the relations (120020016 on failure); a project that lacks the
  // link tables gets them and the transaction runs once more.
  return store.CreateWrap(ctx, project, &item, def, pages, relations);
}

Status DataLocalAcquire::Delete(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                const std::string& id, Json*) {
  if (resource != "table") return Ok();
  return DeleteTable(ctx, project_id, id);
}

Status DataLocalAcquire::UnlinkRecords(sql::SimpleClient& tx, const Ctx& ctx, const std::string& project,
                                       const std::string& table_id, const std::string& dashboard_id) const {
  // The setting is stored as JSON text: the pattern is the member as the encoder writes it, and each row found is
  // checked exactly (the pattern's wildcards may find more).
  sql::QueryOption q;
  q.filter = Json{{"dashboard", Json{{"$regex", "\"did\":" + util::JsonEncode(Json(dashboard_id))}}}};
  q.project = Json{{"id", 1}, {"dashboard", 1}};
  std::vector<sql::Row> rows;
  if (auto n = tx.FindMany(ctx, project, table_id, q, sql::Dest(rows)); !n) return Fail(n.error());
  const sql::Row reset{{"dashboard", util::JsonEncode(Json{{"did", ""}})}};
  for (const auto& r : rows) {
    auto rid = r.find("id");
    auto setting = r.find("dashboard");
    if (rid == r.end() || rid->is_null() || setting == r.end() || !PointsTo(*setting, dashboard_id)) continue;
    if (auto n = tx.Update(ctx, project, table_id, *rid, sql::Item(reset)); !n) return Fail(n.error());
  }
  return Ok();
}

Status DataLocalAcquire::DeleteTable(const Ctx& ctx, const std::string& project, const std::string& id) const {
  if (!d_.tables) return Fail(Missing("table"));
  const schema::TableSchemaStore& store = *d_.tables;
  auto stored = store.Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());

  // Everything the deletion needs is checked before the first change.
  if (!stored->dashboard_ids.empty() && (!d_.dashboards || !d_.dashboard_eraser)) {
    return Fail(Unavailable(fmt::format("画面删除服务不可用,表 {} 关联画面,未删除", id)));
  }
  auto roles = schema::RolesHolding(d_.roles.get(), ctx, project, d_.root_user, id);
  if (!roles) return Fail(Wrap400Err(roles.error(), kCodeTxFailed));
  if (auto st = schema::CheckRolesChangeable(*roles); !st) return st;

  auto run = [&] {
    return store.DB().Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      auto del = [&](std::string_view table, const char* column, const std::string& value) -> Status {
        sql::QueryOption q;
        q.filter = Json{{column, value}};
        if (auto n = tx.DeleteFilter(ctx, project, table, q); !n) return Fail(n.error());
        return Ok();
      };
      if (auto st = del(entity::Table::TableName(), "id", id); !st) return st;
      if (auto st = del(entity::TableDashboard::TableName(), "tableId", id); !st) return st;
      if (auto st = del(entity::TableRelations::TableName(), "tableId", id); !st) return st;
      if (auto st = del(entity::TableRecord::TableName(), "tableInfo", id); !st) return st;
      for (const auto& dashboard_id : stored->dashboard_ids) {
        // Read again: a dashboard that went away meanwhile fails the deletion instead of being passed over.
        auto dashboard = d_.dashboards->Get(ctx, project, dashboard_id);
        if (!dashboard) return Fail(dashboard.error());
        if (!dashboard->is_object() || dashboard->value("id", std::string()).empty()) return Fail(errs::NotFound());
        std::optional<entity::Table> named;
        if (const std::string named_id = NamedTable(*dashboard); !named_id.empty()) {
          auto t = store.Get(ctx, project, named_id);
          if (!t) {
            log::WithContext(ctx).Error("获取表({})详情失败:{}", named_id, t.error().Text());
          } else if (!t->id.empty()) {
            named = std::move(*t);
          }
        }
        // The dashboard row, the settings of roles and users that point to it, its links and focus rows.
        if (auto st = d_.dashboard_eraser->DeleteDashboard(ctx, tx, project, d_.root_user, dashboard_id); !st) {
          return st;
        }
        if (named && HasDashboardColumn(*named)) {
          if (auto st = UnlinkRecords(tx, ctx, project, named->id, dashboard_id); !st) return st;
        }
      }
      return Ok();
    });
  };
  auto st = run();
  if (!st && Is(st.error(), ErrorKind::kMissingTable)) {
    // A project that never stored links, relations or configuration rows has no such tables yet: they are made
    // outside the transaction and the deletion runs once more.
    auto& db = store.DB();
    for (auto [name, model] : {std::pair{entity::TableDashboard::TableName(), &ModelOf<entity::TableDashboard>()},
                               std::pair{entity::TableRelations::TableName(), &ModelOf<entity::TableRelations>()},
                               std::pair{entity::TableRecord::TableName(), &ModelOf<entity::TableRecord>()}}) {
      if (auto m = db.UpdateTable(ctx, project, name, model); !m) return Fail(Wrap400Err(m.error(), kCodeTxFailed));
    }
    if (!stored->dashboard_ids.empty()) {
      if (auto m = d_.dashboard_eraser->PrepareTables(ctx, project); !m) {
        return Fail(Wrap400Err(m.error(), kCodeTxFailed));
      }
    }
    st = run();
  }
  store.ForgetDefinitions(project);
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));

  // The table's cached definition goes whatever follows; the result is not looked at.
  if (d_.caches && d_.redis) (void)cache::table::TriggerDelete(ctx, *d_.caches, *d_.redis, project, id);
  // The role service writes the roles in transactions of its own: it runs once the deletion has let go of the
  // role rows it changed, never while they are held.
  if (!roles->empty()) {
    if (auto r = schema::RewriteRoleKeys(*d_.roles, ctx, project, d_.root_user, *roles, id, nullptr); !r) {
      return Fail(Wrap400Err(r.error(), kCodeTxFailed));
    }
  }
  return Ok();
}

}  // namespace core::localdata
