#include "app/backup_sources.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "access/oauth_app_service.h"
#include "auth/dept_service.h"
#include "auth/role_service.h"
#include "dashboard/catalogs.h"
#include "dashboard/dashboard_service.h"
#include "dashboard/module.h"
#include "dashboard/resource_type.h"
#include "dashboard/site_service.h"
#include "dashboard/style.h"
#include "dashboard/style_service.h"
#include "entity/access.h"
#include "entity/cycle.h"
#include "entity/dashboard.h"
#include "entity/data_record.h"
#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/report.h"
#include "entity/role.h"
#include "entity/rule.h"
#include "entity/safe_zone.h"
#include "entity/setting.h"
#include "entity/site.h"
#include "entity/system_variable.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "oplog/cycle_service.h"
#include "platform/calls/data_service.h"
#include "platform/calls/flow.h"
#include "platform/calls/report.h"
#include "platform/calls/warning.h"
#include "platform/client.h"
#include "record/catalog_service.h"
#include "record/data_record_service.h"
#include "record/record_query.h"
#include "schema/table_schema_service.h"
#include "settings/setting_service.h"
#include "settings/system_variable_service.h"
#include "sql/client.h"
#include "tabledata/table_data_service.h"
#include "user/user_service.h"

namespace core::app {
namespace {

using backup::ModulePage;
using backup::ModuleQuery;

using ListFn = std::function<Result<ModulePage>(const Ctx&, const ModuleQuery&)>;
using GetFn = std::function<Result<Json>(const Ctx&, const ModuleQuery&, const std::string&)>;

class FnSource final : public backup::ModuleSource {
 public:
  FnSource(ListFn list, GetFn get = {}) : list_(std::move(list)), get_(std::move(get)) {}
  Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const override { return list_(ctx, q); }
  Result<Json> Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const override {
    if (!get_) return ModuleSource::Get(ctx, q, id);
    return get_(ctx, q, id);
  }

 private:
  ListFn list_;
  GetFn get_;
};

// The page of the query under the projection of a row type's columns (and the extra columns asked for).
sql::QueryOption Option(const ModuleQuery& q, const std::vector<std::string>& columns) {
  sql::QueryOption o;
  o.limit = q.limit;
  if (q.skip > 0) o.skip = q.skip;
  o.with_count = q.with_count;
  o.project = Json::object();
  for (const auto& c : columns) o.project[c] = 1;
  for (const auto& c : q.columns) o.project[c] = 1;
  return o;
}

template <class Row>
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> c = sql::GetColumns(Row::Model());
  return c;
}

template <class Form>
std::vector<Json> Forms(const std::vector<Form>& items) {
  std::vector<Json> out;
  out.reserve(items.size());
  for (const auto& f : items) out.push_back(f.ToJson());
  return out;
}

// The records' creation time: the first term of the order the record files are written in.
constexpr const char* kRecordTime = "createTime_default";

// Where the record page after `record` starts: its id and creation time (null when it has none), or null when
// its id is no text.
Json RecordMark(const Json& record) {
  if (!record.is_object()) return nullptr;
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return nullptr;
  Json time = record.value(kRecordTime, Json());
  if (!time.is_null() && !time.is_string()) return nullptr;
  return Json{{"id", *id}, {"time", std::move(time)}};
}

// The records from the marked one on under the export's order (the newest creation time first, then the id):
// those of its creation time from its id on, and the older ones. Records without a creation time are all taken
// beside these, wherever the store orders them; the page's check catches an order that puts them first.
Json FromLastRecord(const Json& mark) {
  const Json& id = mark["id"];
  const Json& time = mark["time"];
  if (time.is_null()) {
    return Json{{"$or", Json::array({Json{{kRecordTime, nullptr}, {"id", {{"$gte", id}}}},
                                     Json{{kRecordTime, {{"$ne", nullptr}}}}})}};
  }
  return Json{{"$or", Json::array({Json{{kRecordTime, {{"$lt", time}}}},
                                   Json{{kRecordTime, time}, {"id", {{"$gte", id}}}}, Json{{kRecordTime, nullptr}}})}};
}

// A catalog of the dashboard module: its list under the row type's columns.
template <class Service>
std::shared_ptr<backup::ModuleSource> CatalogSource(const Service& service, std::vector<std::string> columns) {
  return std::make_shared<FnSource>([&service, columns = std::move(columns)](
                                        const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    auto got = service.Query(ctx, q.project, Option(q, columns));
    if (!got) return Fail(got.error());
    return ModulePage{got->total, Forms(got->items)};
  });
}

using PlatformQuery = platform::CountResult (*)(platform::Client&, const Ctx&, const std::string&,
                                                const platform::Doc&, platform::Target);

// A module of one of the platform's services: the option goes as JSON, the items come back as maps.
std::shared_ptr<backup::ModuleSource> PlatformSource(std::shared_ptr<platform::Client> api, PlatformQuery call,
                                                     std::vector<std::string> columns) {
  return std::make_shared<FnSource>([api = std::move(api), call, columns = std::move(columns)](
                                        const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    sql::QueryOption o = Option(q, columns);
    if (columns.empty()) o.project = Json();
    Json items;
    auto r = call(*api, ctx, q.project, platform::Doc(o.ToJson()), &items);
    if (!r) return Fail(r.error());
    ModulePage page;
    page.total = r.count;
    if (items.is_array()) page.items = items.get<std::vector<Json>>();
    return page;
  });
}

}  // namespace

backup::ModuleSources BackupSources(const BackupSourceDeps& d) {
  backup::ModuleSources out;
  if (d.oauth_apps) {
    out["oauth_app.json"] = std::make_shared<FnSource>([s = d.oauth_apps](const Ctx& ctx, const ModuleQuery& q)
                                                           -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::OauthApp>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.table_records) {
    out["table_record.json"] = std::make_shared<FnSource>([s = d.table_records](const Ctx& ctx,
                                                                                const ModuleQuery& q)
                                                              -> Result<ModulePage> {
      sql::QueryOption o = Option(q, {"id", "tableInfo", "tableData"});
      o.filter = Json{{"tableInfo", q.table_id}};
      auto got = s->Query(ctx, q.project, "", q.user_id, o);
      if (!got) return Fail(got.error());
      return ModulePage{got->count, std::move(got->records)};
    });
  }
  if (d.data_records) {
    out["data_record.json"] = std::make_shared<FnSource>([s = d.data_records](const Ctx& ctx, const ModuleQuery& q)
                                                             -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::DataRecord>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.record_catalogs) {
    out["catalog.json"] = std::make_shared<FnSource>([s = d.record_catalogs](const Ctx& ctx, const ModuleQuery& q)
                                                         -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, Option(q, Columns<entity::Catalog>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.catalogs != nullptr && d.catalogs->Dashboard()) {
    // The dashboards the user may view, read with the export's request token.
    out["dashboard.json"] = std::make_shared<FnSource>([s = d.catalogs->Dashboard()](const Ctx& ctx,
                                                                                     const ModuleQuery& q)
                                                           -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, q.token, Option(q, Columns<entity::Dashboard>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->total, Forms(got->items)};
    });
  }
  if (d.log_plans) {
    out["cron.json"] = std::make_shared<FnSource>([s = d.log_plans](const Ctx& ctx, const ModuleQuery& q)
                                                      -> Result<ModulePage> {
      const sql::QueryOption o = Option(q, Columns<entity::CycleConfig>());
      auto got = s->Query(ctx, q.project, &o);
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->plans)};
    });
  }
  if (d.catalogs != nullptr) {
    out["resource_type.json"] = CatalogSource(d.catalogs->ResourceType(), Columns<dashboard::ResourceType>());
    out["script_setting.json"] = CatalogSource(d.catalogs->ScriptSetting(), Columns<entity::ScriptSetting>());
    out["theme.json"] = CatalogSource(d.catalogs->Theme(), Columns<entity::Theme>());
    out["site.json"] = CatalogSource(d.catalogs->Site(), Columns<entity::Site>());
    out["style.json"] = CatalogSource(d.catalogs->Style(), Columns<dashboard::Style>());
  }
  if (d.api) {
    out["data_group.json"] = PlatformSource(d.api, &platform::QueryDataGroup, {});
    out["data_interface.json"] = PlatformSource(d.api, &platform::QueryDataInterface, {});
    out["rule.json"] = PlatformSource(d.api, &platform::QueryRule, Columns<entity::RuleTable>());
    out["report.json"] = PlatformSource(d.api, &platform::QueryReport, Columns<entity::Report>());
    out["report_copy.json"] = PlatformSource(d.api, &platform::QueryReportCopy, Columns<entity::ReportCopy>());
    out["flow.json"] = PlatformSource(d.api, &platform::QueryFlow, Columns<entity::Flow>());
    out["flow_task.json"] = PlatformSource(d.api, &platform::QueryFlowTask, Columns<entity::FlowTask>());
  }
  if (d.depts) {
    out["dept.json"] = std::make_shared<FnSource>([s = d.depts](const Ctx& ctx, const ModuleQuery& q)
                                                      -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Dept>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.roles) {
    out["role.json"] = std::make_shared<FnSource>([s = d.roles, root = d.root_user](const Ctx& ctx,
                                                                                    const ModuleQuery& q)
                                                      -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, root, Option(q, Columns<entity::Role>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.settings) {
    out["setting.json"] = std::make_shared<FnSource>([s = d.settings](const Ctx& ctx, const ModuleQuery& q)
                                                         -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Setting>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, {got->document}};
    });
  }
  if (d.variables) {
    out["system_variable.json"] = std::make_shared<FnSource>([s = d.variables](const Ctx& ctx, const ModuleQuery& q)
                                                                 -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, Option(q, Columns<entity::SystemVariable>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.users) {
    out["user.json"] = std::make_shared<FnSource>([s = d.users](const Ctx& ctx, const ModuleQuery& q)
                                                      -> Result<ModulePage> {
      sql::QueryOption o = Option(q, Columns<entity::User>());
      auto got = s->Query(ctx, q.project, q.user_id, o);
      if (!got) return Fail(got.error());
      return ModulePage{got->total, Forms(got->users)};
    });
  }
  if (d.tables) {
    out["table.json"] = std::make_shared<FnSource>(
        [s = d.tables](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Table>()));
          if (!got) return Fail(got.error());
          return ModulePage{got->count, std::move(got->items)};
        },
        [s = d.tables](const Ctx& ctx, const ModuleQuery& q, const std::string& id) {
          return s->Get(ctx, q.project, id, q.user_id);
        });
  }
  if (d.records) {
    out[backup::kRecordFiles] =
        std::make_shared<FnSource>([s = d.records](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          // The creation time is read for the page's mark; it stays in the records only when asked for.
          const bool time_asked = std::find(q.columns.begin(), q.columns.end(), kRecordTime) != q.columns.end();
          auto read = [&](const Json* after) {
            tabledata::InputParam in;
            in.project_id = q.project;
            in.user_id = q.user_id;
            in.table_id = q.table_id;
            in.query = std::make_shared<sql::QueryOption>(Option(q, {kRecordTime}));
            // The id breaks ties: records sharing a creation time (every record of one import) keep one order.
            in.query->sort = sql::SortMap{{kRecordTime, -1}, {"id", 1}};
            if (after != nullptr) {
              // From the last record read on, which comes first again as the check.
              in.query->filter = Json{{"$and", Json::array({FromLastRecord(*after)})}};
              in.query->skip.reset();
              in.query->limit = q.limit + 1;
            }
            return s->Query(ctx, in);
          };
          std::optional<tabledata::TableDataService::Page> got;
          if (q.after.is_object()) {
            auto page = read(&q.after);
            if (!page) return Fail(page.error());
            if (!page->records.empty() && page->records.front().is_object() &&
                page->records.front().value("id", Json()) == q.after["id"]) {
              page->records.erase(page->records.begin());
              got = std::move(*page);
            } else {
              // The bound did not select what the order does (records added or removed meanwhile, a creation time
              // stored finer than a second, an order of the store's own for empty times): by position.
              log::WithContext(ctx).Debug("备份表[{}]记录续读的首条不是上页末条，改为按位置分页", q.table_id);
            }
          }
          if (!got) {
            auto page = read(nullptr);
            if (!page) return Fail(page.error());
            got = std::move(*page);
          }
          ModulePage out{got->count, std::move(got->records)};
          if (!out.items.empty()) out.last = RecordMark(out.items.back());
          if (!time_asked) {
            for (auto& r : out.items)
              if (r.is_object()) r.erase(kRecordTime);
          }
          return out;
        });
  }
  return out;
}

}  // namespace core::app
