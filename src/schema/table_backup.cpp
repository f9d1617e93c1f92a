// The table definitions' module file of a backup, read one by one as the user may read them and written back
// through the table-definition service.
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/table.h"
#include "schema/module.h"
#include "schema/table_schema_service.h"

namespace core::schema {
namespace table_backup {

using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;

// Each function holds its own shared pointer to the service, so the service lives as long as any
// of them does.
backup::WriteFns TableWrites(const std::shared_ptr<const TableSchemaService>& s) {
  // Goes along as the request type. For Replace, Write uses that type to decide whether an id
  // without a stored row is accepted and whether a change log is written.
  constexpr const char* kService = backup::kServiceRequest;
  backup::WriteFns w;
  w.ids = backup::UserIds(s);
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    return backup::StatusOf(s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, item));
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    // Write puts this id into the document, so it decides the row whatever id the item carries.
    return s->Replace(ctx, m.project, m.remote_addr, kService, id, m.user_id, item);
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return s->Delete(ctx, m.project, m.remote_addr, kService, id, m.user_id);
  };
  return w;
}

}  // namespace table_backup

void Module::BackupSources(backup::SourceList& sources) {
  using backup::ModulePage;
  using backup::ModuleQuery;
  // Without a service no table source is registered.
  if (!service_) return;
  // A local copy for the lambdas to capture; capturing the member would tie them to the module's
  // lifetime instead.
  std::shared_ptr<const TableSchemaService> s = service_;
  sources.Add(backup::FileKey::kTable,
              std::make_shared<backup::FnSource>(
                  [s](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
                    auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::Table>()));
                    if (!got) return Fail(got.error());
                    // The count is read and the items are moved, which spares copying a page of
                    // definitions.
                    return ModulePage{got->count, std::move(got->items)};
                  },
                  [s](const Ctx& ctx, const ModuleQuery& q, const std::string& id) {
                    return s->Get(ctx, q.project, id, q.user_id);
                  },
                  backup::KeepingStamps(table_backup::TableWrites(s), backup::StampsOf<entity::Table>(sources.Db()))));
}

}  // namespace core::schema
