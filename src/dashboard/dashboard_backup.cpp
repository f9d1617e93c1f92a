// The dashboard module's files of a backup: the dashboards with every user's focus marks, the users' own
// components, and the catalogs (resource types, script settings, themes, sites, styles), each written back through
// its service.
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "dashboard/catalogs.h"
#include "dashboard/component_service.h"
#include "dashboard/dashboard_service.h"
#include "dashboard/module.h"
#include "dashboard/resource_type.h"
#include "dashboard/site_service.h"
#include "dashboard/style.h"
#include "dashboard/style_service.h"
#include "entity/dashboard.h"
#include "entity/site.h"
#include "entity/user.h"
#include "frame/log/log.h"

namespace core::dashboard {
namespace dashboard_backup {

using backup::Decoded;
using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;

Status StatusOf(const WriteResult& r) { return r.status; }

constexpr const char* kFocusMarks = "focusMarks";  // a dashboard's {"userId", "focus"} rows
const std::vector<backup::LinkColumn>& FocusColumns() {
  static const std::vector<backup::LinkColumn> c = {{"userId"}, {"focus", true}};
  return c;
}

// A catalog: its list under the row type's columns, and its writes in its API form.
template <class Service>
std::shared_ptr<backup::ModuleSource> CatalogSource(const Service& service, std::vector<std::string> columns,
                                                    backup::Stamps stamps) {
  using Form = typename Service::Form;
  backup::WriteFns w;
  w.ids = [&service](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = service.Query(ctx, m.project, backup::IdsOption());
    if (!got) return Fail(got.error());
    return backup::IdsOf(got->items);
  };
  w.create = [&service](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<Form>(item);
    if (!form) return Fail(form.error());
    return service.Create(ctx, m.project, *form);
  };
  w.replace = [&service](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<Form>(item);
    if (!form) return Fail(form.error());
    return service.Replace(ctx, m.project, id, std::move(*form));
  };
  w.remove = [&service](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return service.Delete(ctx, m.project, id);
  };
  return std::make_shared<backup::FnSource>(
      [&service, columns = std::move(columns)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
        auto got = service.Query(ctx, q.project, backup::Option(q, columns));
        if (!got) return Fail(got.error());
        return ModulePage{got->total, backup::Forms(got->items)};
      },
      backup::GetFn{}, backup::KeepingStamps(std::move(w), std::move(stamps)));
}

// The dashboards the user may view, read with the export's request token, and every user's focus mark on each.
backup::ListFn DashboardList(std::shared_ptr<const DashboardService> s, std::shared_ptr<sql::Client> db) {
  return [s = std::move(s), db = std::move(db)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    auto got = s->Query(ctx, q.project, q.user_id, q.token, backup::Option(q, backup::Columns<entity::Dashboard>()));
    if (!got) return Fail(got.error());
    ModulePage page{got->total, backup::Forms(got->items)};
    if (db) {
      if (auto st = backup::AddLinkRows(ctx, *db, q.project, page.items, entity::DashboardStatusFocus::TableName(),
                                        backup::LinkModel<entity::DashboardStatusFocus>(), "dashboardId", kFocusMarks,
                                        FocusColumns());
          !st)
        return Fail(st.error());
    }
    return page;
  };
}

backup::WriteFns DashboardWrites(const std::shared_ptr<const DashboardService>& s,
                                 const std::shared_ptr<sql::Client>& db) {
  constexpr const char* kService = backup::kServiceRequest;
  auto caller = [](const ModuleWrite& m) { return Caller{m.remote_addr, kService, m.user_id}; };
  backup::WriteFns w;
  // Every dashboard of the project, whatever the caller's view rights.
  w.ids = [s](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = s->Query(ctx, m.project, m.user_id, kRequestTokenNone, backup::IdsOption());
    if (!got) return Fail(got.error());
    return backup::IdsOf(got->items);
  };
  // Every user's focus mark as the backup holds it.
  auto marks = [db](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item,
                    Status written) -> Status {
    if (!written || !db || id.empty()) return written;
    return backup::WriteLinkRows(ctx, *db, m.project, entity::DashboardStatusFocus::TableName(),
                                 backup::LinkModel<entity::DashboardStatusFocus>(), "dashboardId", id, item,
                                 kFocusMarks, FocusColumns());
  };
  w.create = [s, caller, marks](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::DashboardSchema>(item);
    if (!form) return Fail(form.error());
    Status st = StatusOf(s->Create(ctx, m.project, caller(m), *form));
    return marks(ctx, m, form->id, item, std::move(st));
  };
  // The replacement takes a map: the item as the form reads it, encoded again.
  w.replace = [s, caller, marks](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                 const Json& item) -> Status {
    Json doc = item;
    if (auto form = Decoded<entity::DashboardSchema>(item); form) {
      doc = form->ToJson();
    } else {
      log::WithContext(ctx).Error("项目[{}]反序列化{}数据失败:{}", m.project, "画面", form.error().Text());
    }
    return marks(ctx, m, id, item, StatusOf(s->Replace(ctx, m.project, caller(m), id, doc)));
  };
  w.remove = [s, caller](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return s->Delete(ctx, m.project, caller(m), id);
  };
  return w;
}

// The user's own components, each with its owner's id and name (never the password digest).
backup::ListFn ComponentList(std::shared_ptr<const ComponentService> s) {
  return [s = std::move(s)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::Component>()));
    if (!got) return Fail(got.error());
    return ModulePage{got->total, backup::Forms(got->items)};
  };
}

backup::WriteFns ComponentWrites(const std::shared_ptr<const ComponentService>& s) {
  backup::WriteFns w;
  // The caller's own components: those of other owners are neither matched nor deleted.
  w.ids = backup::UserIds(s);
  // A created component is the caller's, whoever the backup names.
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::ComponentSchema>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, m.user_id, *form);
  };
  // The replacement writes the owner the backup names; a component the backup names none for stays the caller's
  // (an owner left empty would take it out of every list).
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::ComponentSchema>(item);
    if (!form) return Fail(form.error());
    if (!form->user || form->user->id.empty()) {
      form->user = std::make_shared<entity::UserSchema>();
      form->user->id = m.user_id;
    }
    return s->Replace(ctx, m.project, id, std::move(*form));
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return s->Delete(ctx, m.project, id);
  };
  return w;
}

}  // namespace dashboard_backup

void Module::BackupSources(backup::SourceList& sources) {
  using namespace dashboard_backup;
  using backup::Columns;
  using backup::StampsOf;
  const auto& db = sources.Db();
  if (Dashboard()) {
    sources.Add(backup::FileKey::kDashboard,
                std::make_shared<backup::FnSource>(
                    DashboardList(Dashboard(), db), backup::GetFn{},
                    backup::KeepingStamps(DashboardWrites(Dashboard(), db), StampsOf<entity::Dashboard>(db))));
  }
  if (Component()) {
    sources.Add(backup::FileKey::kComponent,
                std::make_shared<backup::FnSource>(
                    ComponentList(Component()), backup::GetFn{},
                    backup::KeepingStamps(ComponentWrites(Component()), StampsOf<entity::Component>(db))));
  }
  sources.Add(backup::FileKey::kResourceType,
              CatalogSource(ResourceType(), Columns<dashboard::ResourceType>(), StampsOf<dashboard::ResourceType>(db)));
  sources.Add(backup::FileKey::kScriptSetting,
              CatalogSource(ScriptSetting(), Columns<entity::ScriptSetting>(), StampsOf<entity::ScriptSetting>(db)));
  sources.Add(backup::FileKey::kTheme, CatalogSource(Theme(), Columns<entity::Theme>(), StampsOf<entity::Theme>(db)));
  sources.Add(backup::FileKey::kSite, CatalogSource(Site(), Columns<entity::Site>(), StampsOf<entity::Site>(db)));
  sources.Add(backup::FileKey::kStyle,
              CatalogSource(Style(), Columns<dashboard::Style>(), StampsOf<dashboard::Style>(db)));
}

}  // namespace core::dashboard
