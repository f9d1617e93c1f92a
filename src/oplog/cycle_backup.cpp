// The log clean-up and archive plans' module file of a backup, written back through the plan service (which
// reschedules the plans).
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/cycle.h"
#include "oplog/cycle_service.h"
#include "oplog/module.h"

namespace core::oplog {
namespace cycle_backup {

using backup::Decoded;
using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;

backup::ListFn PlanList(std::shared_ptr<const CycleService> s) {
  return [s = std::move(s)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    const sql::QueryOption o = backup::Option(q, backup::Columns<entity::CycleConfig>());
    auto got = s->Query(ctx, q.project, &o);
    if (!got) return Fail(got.error());
    return ModulePage{got->count, backup::Forms(got->plans)};
  };
}

backup::WriteFns PlanWrites(const std::shared_ptr<CycleService>& s) {
  constexpr const char* kService = backup::kServiceRequest;
  backup::WriteFns w;
  w.ids = [s](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    const sql::QueryOption o = backup::IdsOption();
    auto got = s->Query(ctx, m.project, &o);
    if (!got) return Fail(got.error());
    return backup::IdsOf(got->plans);
  };
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::CycleConfigSchema>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, *form);
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::CycleConfigSchema>(item);
    if (!form) return Fail(form.error());
    form->id = id;
    return backup::StatusOf(s->UpdateCron(ctx, m.project, m.remote_addr, kService, m.user_id, std::move(*form)));
  };
  // The plans named by their ids, in one call.
  w.remove_all = [s](const Ctx& ctx, const ModuleWrite& m, const std::vector<std::string>& ids) -> Status {
    sql::QueryOption o;
    o.filter = Json{{"id", {{"$in", ids}}}};
    return s->DeleteMany(ctx, m.project, m.remote_addr, kService, m.user_id, o);
  };
  return w;
}

}  // namespace cycle_backup

void Module::BackupSources(backup::SourceList& sources) {
  if (!cycle_service_) return;
  sources.Add(backup::FileKey::kCron, std::make_shared<backup::FnSource>(
                                          cycle_backup::PlanList(cycle_service_), backup::GetFn{},
                                          backup::KeepingStamps(cycle_backup::PlanWrites(cycle_service_),
                                                                backup::StampsOf<entity::CycleConfig>(sources.Db()))));
}

}  // namespace core::oplog
