// The record module's files of a backup: the configuration records of a table, the saved queries and the catalog
// tree, each written back through its service.
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/catalog.h"
#include "entity/data_record.h"
#include "entity/table.h"
#include "record/catalog_service.h"
#include "record/data_record_service.h"
#include "record/module.h"
#include "record/record_query.h"
#include "record/table_record_service.h"

namespace core::record {
namespace record_backup {

using backup::Decoded;
using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;
using backup::StatusOf;

// The configuration records of the query's table.
backup::ListFn TableRecordList(std::shared_ptr<const RecordQuery> s) {
  // The lambda owns its share of the query object, so the list works for as long as the backup
  // source holds the function.
  return [s = std::move(s)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    // Built anew for each call, because the query rewrites its filter and projection in place and
    // may move the whole option into the store read.
    sql::QueryOption o = backup::Option(q, {"id", "tableInfo", "tableData"});
    // Replaces the whole filter: for table "t1" it is {"tableInfo": "t1"}, and the permission
    // narrowing adds its conditions to that.
    o.filter = Json{{"tableInfo", q.table_id}};
    // Reads as the requesting user. Someone who is neither root nor admin gets only granted
    // records, and with no grants an empty page with count 0, not an error. The online states are
    // added here too, so a page whose records name a table fails without a Redis client.
    auto got = s->Query(ctx, q.project, "", q.user_id, o);
    if (!got) return Fail(got.error());
    return ModulePage{got->count, std::move(got->records)};
  };
}

// Ids come from the record query, changes go through the service. Each lambda copies the pointer
// it needs, since the reference parameters end with this call.
backup::WriteFns TableRecordWrites(const std::shared_ptr<const RecordQuery>& reads,
                                   const std::shared_ptr<const TableRecordService>& s) {
  backup::WriteFns w;
  // Sets no table condition, unlike the list above, but the permission narrowing still applies:
  // ids the user may not see are missing from the result.
  w.ids = [reads](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    sql::QueryOption o = backup::IdsOption();
    auto got = reads->Query(ctx, m.project, "", m.user_id, o);
    if (!got) return Fail(got.error());
    return backup::IdsOf(got->records);
  };
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    // `item` is const, so the service gets a copy of its own to work on.
    Json doc = item;
    return StatusOf(s->Create(ctx, m.project, m.user_id, doc));
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    Json doc = item;
    return s->Replace(ctx, m.project, id, m.user_id, doc);
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    // The id comes before the user id here, while the saved-query service takes them the other way
    // round. Both are texts, so a swap is easy to miss.
    return s->Delete(ctx, m.project, id, m.user_id);
  };
  return w;
}

// Saved queries are handled per user: the id list, the page and every write carry the user id.
std::shared_ptr<backup::ModuleSource> DataRecordSource(const std::shared_ptr<const DataRecordService>& s,
                                                       const std::shared_ptr<sql::Client>& db) {
  backup::WriteFns w;
  w.ids = backup::UserIds(s);
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    // An item that does not decode fails here, before the service is called, so nothing is written
    // for it.
    auto form = Decoded<entity::DataRecordSchema>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, m.user_id, *form);
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::DataRecordSchema>(item);
    if (!form) return Fail(form.error());
    return s->Replace(ctx, m.project, m.user_id, id, *form);
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    // User id first, then the id of the saved query.
    return s->Delete(ctx, m.project, m.user_id, id);
  };
  // Takes `w` by move, so every write function has to be set before this point.
  return std::make_shared<backup::FnSource>(
      [s](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
        auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::DataRecord>()));
        if (!got) return Fail(got.error());
        return ModulePage{got->count, backup::Forms(got->items)};
      },
      backup::GetFn{}, backup::KeepingStamps(std::move(w), backup::StampsOf<entity::DataRecord>(db)));
}

// Catalogs belong to the project: ids and pages are read without a user id, and only creating and
// deleting pass one.
std::shared_ptr<backup::ModuleSource> CatalogSource(const std::shared_ptr<const CatalogService>& s,
                                                    const std::shared_ptr<sql::Client>& db) {
  backup::WriteFns w;
  w.ids = backup::ProjectIds(s);
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::CatalogSchema>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, m.user_id, *form);
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::CatalogSchema>(item);
    if (!form) return Fail(form.error());
    return s->Replace(ctx, m.project, id, *form);
  };
  // With the sub-catalogs and the tables filed under them.
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    // One call can remove several catalogs, including ones whose ids `w.ids` listed on their own.
    return StatusOf(s->Delete(ctx, m.project, id, "true", m.user_id));
  };
  return std::make_shared<backup::FnSource>(
      [s](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
        auto got = s->Query(ctx, q.project, backup::Option(q, backup::Columns<entity::Catalog>()));
        if (!got) return Fail(got.error());
        return ModulePage{got->count, backup::Forms(got->items)};
      },
      backup::GetFn{}, backup::KeepingStamps(std::move(w), backup::StampsOf<entity::Catalog>(db)));
}

}  // namespace record_backup

// Adds a source only for what the module was built with; a null query or service leaves its file
// key out.
void Module::BackupSources(backup::SourceList& sources) {
  using namespace record_backup;
  const auto& db = sources.Db();
  if (record_query_) {
    // The configuration records keep the times their restored writes give them: no stamps are written back.
    backup::WriteFns w;
    // Without the service `w` stays empty: the records can still be listed, but the source has no
    // write functions.
    if (table_record_service_) w = TableRecordWrites(record_query_, table_record_service_);
    sources.Add(backup::FileKey::kTableRecord,
                std::make_shared<backup::FnSource>(TableRecordList(record_query_), backup::GetFn{}, std::move(w)));
  }
  if (data_record_service_) sources.Add(backup::FileKey::kDataRecord, DataRecordSource(data_record_service_, db));
  if (catalog_service_) sources.Add(backup::FileKey::kCatalog, CatalogSource(catalog_service_, db));
}

}  // namespace core::record
