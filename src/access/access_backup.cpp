// The OAuth applications' module file of a backup, written back through the application service.
#include "access/module.h"
#include "access/oauth_app_service.h"
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/access.h"

namespace core::access {
namespace access_backup {

using backup::Decoded;
using backup::ModulePage;
using backup::ModuleWrite;

backup::WriteFns OauthAppWrites(const std::shared_ptr<const OauthAppService>& s) {
  backup::WriteFns w;
  w.ids = backup::ProjectIds(s);
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::OauthAppSchema>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, *form);
  };
  // An existing application keeps the backup's client id and secret: the outside applications that hold them
  // still sign in after the restore.
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::OauthAppSchema>(item);
    if (!form) return Fail(form.error());
    return s->Update(ctx, m.project, id, *form);
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return s->Delete(ctx, m.project, id);
  };
  return w;
}

}  // namespace access_backup

void Module::BackupSources(backup::SourceList& sources) {
  if (!oauth_app_service_) return;
  std::shared_ptr<const OauthAppService> s = oauth_app_service_;
  sources.Add(
      backup::FileKey::kOauthApp,
      std::make_shared<backup::FnSource>(
          [s](const Ctx& ctx, const backup::ModuleQuery& q) -> Result<backup::ModulePage> {
            auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::OauthApp>()));
            if (!got) return Fail(got.error());
            return backup::ModulePage{got->count, backup::Forms(got->items)};
          },
          backup::GetFn{},
          backup::KeepingStamps(access_backup::OauthAppWrites(s), backup::StampsOf<entity::OauthApp>(sources.Db()))));
}

}  // namespace core::access
