// The row-type operations of the definition store: building, caching and handing out the run-time row types of a
// table's records, its "table_record" rows and its "table" row, and migrating the SQL tables to them.
#include <fmt/format.h>

#include "entity/base.h"
#include "frame/log/log.h"
#include "schema/row_forms.h"
#include "schema/table_schema_store.h"

namespace core::schema {
namespace {

// Joins a build result to EmptyRecord or EmptyList: a built type moves into `make`, a build fault
// is answered as a row-type fault. Nothing is cached, so it suits the operations that build a type
// on each call.
template <class T>
Result<T> Built(Result<RowTypePtr> r, T (*make)(RowTypePtr)) {
  if (!r) return Fail(RowTypeFault(r.error()));
  return make(std::move(*r));
}

// Migrations run to their end whatever the request's deadline: a table left half migrated helps nobody.
Ctx MigrationCtx(const Ctx& ctx, std::string_view project) {
  Ctx c = NewTaskCtx(ctx);
  // A project id already in the context is kept, even when it differs from `project`; the argument
  // fills only an empty one.
  if (c.project_id.empty()) c.project_id = std::string(project);
  return c;
}

// Normalises a function value of a map for its text column: null becomes "", other non-text values their JSON.
Status FunctionText(Json& v) {
  // Text passes through untouched, so it gains no extra quotes; a value such as {"a":1} becomes
  // the text of that JSON. The value is changed in place, in the caller's map.
  if (v.is_null()) {
    v = "";
  } else if (!v.is_string()) {
    auto text = entity::EncodeJson(v);
    if (!text) return Fail(text.error());
    v = std::move(*text);
  }
  return Ok();
}

// Starts from an empty row, so a column with no matching key, or with a null one, stays missing
// from it. FromJson's error is passed on unwrapped, which keeps a NumberOutOfRange error
// recognisable to the caller.
Result<Record> Fill(RowTypePtr type, const Json& map) {
  Record rec = EmptyRecord(std::move(type));
  if (auto st = rec.FromJson(map); !st) return Fail(st.error());
  return rec;
}

}  // namespace

// ---- table data ----

Status TableSchemaStore::ChangeTableStruct(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                           const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Status {
    // One definition gives two types here: the migration form supplies the model for the SQL
    // table, the read form goes to the cache that record reads use.
    auto type = TableDataMigrationForm(def);
    if (!type) return Fail(RowTypeFault(type.error()));
    for (const auto& c : (*type)->Columns()) {
      log::Debug("field: {}, val: {}", c.field, static_cast<int>(c.kind));
    }
    // The reads' cached type is the read form: the migration form leaves zero numbers and false out, and the
    // answers would then change with whether the table was migrated since the process started.
    auto read_type = TableDataReadForm(def);
    // Checked before the cache and the SQL table are touched, so a definition whose read form
    // cannot be built changes neither.
    if (!read_type) return Fail(RowTypeFault(read_type.error()));
    caches_->table_data.Get(std::string(project))->Set(def.id, *read_type);
    // The level is tested first because the arguments of Debug, DebugText among them, are
    // evaluated before the call.
    if (log::Logger::Enabled(log::Level::kDebug))
      log::Debug("struct table 结构: {}", (*type)->DebugText(sql::Row::object()));
    // The model is passed as a pointer into `type`, so `type` has to stay alive until UpdateTable
    // returns.
    return db_->UpdateTable(MigrationCtx(ctx, project), project, table_name, &(*type)->Model());
  });
}

Result<Record> TableSchemaStore::GetTableDataReadStruct(std::string_view project,
                                                        const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Result<Record> {
    auto slot = caches_->table_data.Get(std::string(project));
    // The definition id alone is the key: a hit is returned without comparing `def` with the
    // definition the type was built from. A changed definition therefore shows here only once the
    // entry is replaced, as ChangeTableStruct does, or deleted.
    if (auto hit = slot->Get(def.id)) return EmptyRecord(*hit);
    auto type = TableDataReadForm(def);
    if (!type) return Fail(RowTypeFault(type.error()));
    // No lock is held between the lookup and this store. Two callers that both miss each build a
    // type, the later store stays in the cache, and each caller's row keeps its own type alive
    // through the shared pointer.
    slot->Set(def.id, *type);
    return EmptyRecord(*type);
  });
}

Result<RecordList> TableSchemaStore::GetTableDataReadStructList(std::string_view project,
                                                                const entity::TableSchema& def) const {
  auto rec = GetTableDataReadStruct(project, def);
  if (!rec) return Fail(rec.error());
  // Only the type is taken from the empty record, so single reads and list reads share one cache
  // entry.
  return EmptyList(rec->type);
}

Result<Record> TableSchemaStore::GetTableDataEmptyStruct(std::string_view project,
                                                         const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Result<Record> {
    // Follows the same steps as GetTableDataReadStruct, but on the `record_data` cache and with
    // the configuration form; mixing up the two caches would hand out rows with the wrong columns.
    auto slot = caches_->record_data.Get(std::string(project));
    if (auto hit = slot->Get(def.id)) {
      if (log::Logger::Enabled(log::Level::kDebug))
        log::Debug("struct TableRecord GetTableDataEmptyStruct cache: {}", (*hit)->DebugText(sql::Row::object()));
      return EmptyRecord(*hit);
    }
    auto type = TableDataConfigForm(def);
    if (!type) return Fail(RowTypeFault(type.error()));
    slot->Set(def.id, *type);
    if (log::Logger::Enabled(log::Level::kDebug)) log::Debug("struct 1: {}", (*type)->DebugText(sql::Row::object()));
    return EmptyRecord(*type);
  });
}

Result<RecordList> TableSchemaStore::GetTableDataEmptyStructList(std::string_view project,
                                                                 const entity::TableSchema& def) const {
  auto rec = GetTableDataEmptyStruct(project, def);
  if (!rec) return Fail(rec.error());
  // The list shares the cached configuration type with the single-row call; the empty row made on
  // the way is dropped.
  return EmptyList(rec->type);
}

// ---- table_record ----

Status TableSchemaStore::ChangeTableRecordStruct(const Ctx& ctx, std::string_view project,
                                                 const std::string& table_name, const entity::TableSchema& def,
                                                 bool audited) const {
  return RecoverRowType([&]() -> Status {
    auto type = TableRecordForm(def, RecordForm::kMigration);
    if (!type) return Fail(RowTypeFault(type.error()));
    // The readers keep the plain form: the audit columns are the migration's alone.
    caches_->table_record.Get(std::string(project))->Set(def.id, *type);
    if (audited) {
      // Only the local pointer is replaced. The cache holds its own reference to the plain type
      // stored above, so the audit columns reach the SQL model below and not the readers.
      type = TableRecordForm(def, RecordForm::kAuditedMigration);
      if (!type) return Fail(RowTypeFault(type.error()));
    }
    if (log::Logger::Enabled(log::Level::kDebug)) log::Debug("struct 3: {}", (*type)->DebugText(sql::Row::object()));
    return db_->UpdateTable(MigrationCtx(ctx, project), project, table_name, &(*type)->Model());
  });
}

Result<Record> TableSchemaStore::GetTableRecordEmptyStruct(std::string_view project,
                                                           const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Result<Record> {
    auto slot = caches_->table_record.Get(std::string(project));
    // The entry may come from an earlier call here or from ChangeTableRecordStruct, which stores
    // under the same definition id.
    if (auto hit = slot->Get(def.id)) return EmptyRecord(*hit);
    auto type = TableRecordForm(def, RecordForm::kRead);
    if (!type) return Fail(RowTypeFault(type.error()));
    slot->Set(def.id, *type);
    return EmptyRecord(*type);
  });
}

Result<RecordList> TableSchemaStore::GetTableRecordEmptyStructList(std::string_view,
                                                                   const entity::TableSchema& def) const {
  // Builds the read form on each call and neither consults nor fills the cache, which is why the
  // project goes unused.
  return RecoverRowType(
      [&]() -> Result<RecordList> { return Built(TableRecordForm(def, RecordForm::kRead), EmptyList); });
}

Result<Record> TableSchemaStore::GetExtStruct(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                              Json& record_map) const {
  return RecoverRowType([&]() -> Result<Record> {
    // Only the function list of the definition shapes the row.
    auto cached = CachedDefinition(ctx, project, table_id);
    if (!cached) return Fail(cached.error());
    entity::TableSchema def;
    def.id = table_id;
    // A lookup that succeeds without finding a definition is no failure: `def` then carries just
    // its id, with title and functions left empty.
    if (*cached) {
      def.title = (*cached)->title;
      def.function = (*cached)->function;
    }
    // Anything but an object is refused before the loop and the form builder look for members in
    // it.
    if (!record_map.is_object()) return Fail(Errorf("json: cannot unmarshal the record into the row"));
    for (const auto& f : Functions(def)) {
      auto it = record_map.find(f);
      // A function the record does not mention stays absent, so its column is left unfilled rather
      // than set to "".
      if (it == record_map.end()) continue;
      if (auto st = FunctionText(*it); !st) return Fail(st.error());
    }
    auto hit = caches_->table_record.Get(std::string(project))->Get(table_id);
    RowTypePtr type;
    if (hit) {
      type = *hit;
    } else {
      // The record itself takes part in building this type, so the type is used for this one row
      // and not stored, where other records of the table would pick it up.
      auto built = TableRecordForm(def, RecordForm::kWrite, &record_map);
      if (!built) return Fail(RowTypeFault(built.error()));
      type = *built;
    }
    // Runs after the function values were turned into text, since FromJson fails on a value of the
    // wrong kind.
    return Fill(type, record_map);
  });
}

// ---- table ----

Status TableSchemaStore::ChangeTableStructStruct(const Ctx& ctx, std::string_view project,
                                                 const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Status {
    auto type = TableDefForm(def, DefForm::kMigration);
    if (!type) return Fail(RowTypeFault(type.error()));
    // Replaces the entry that GetTableEmptyStruct and GetTableStructForRecord look up, so both use
    // the migration form from here on.
    caches_->table.Get(std::string(project))->Set(def.id, *type);
    if (log::Logger::Enabled(log::Level::kDebug)) log::Debug("struct 3: {}", (*type)->DebugText(sql::Row::object()));
    return db_->UpdateTable(MigrationCtx(ctx, project), project, "table", &(*type)->Model());
  });
}

Result<Record> TableSchemaStore::GetTableEmptyStruct(std::string_view project, const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Result<Record> {
    auto slot = caches_->table.Get(std::string(project));
    // On a hit the stored type is used as it is; the single-read form is built and stored only
    // when the id has no entry.
    if (auto hit = slot->Get(def.id)) return EmptyRecord(*hit);
    auto type = TableDefForm(def, DefForm::kSingleRead);
    if (!type) return Fail(RowTypeFault(type.error()));
    slot->Set(def.id, *type);
    return EmptyRecord(*type);
  });
}

Result<RecordList> TableSchemaStore::GetTableEmptyStructList(std::string_view, const entity::TableSchema& def) const {
  // The list form differs from the single-read form, so it is built on each call and kept out of
  // the `table` cache, whose entries serve single rows.
  return RecoverRowType(
      [&]() -> Result<RecordList> { return Built(TableDefForm(def, DefForm::kListRead), EmptyList); });
}

namespace {

// The steps the two write forms share before the row is built: function values to text, a catalog that is no id
// removed, null documents made empty, a null order made 0.
Status PrepareDefinitionMap(Json& m, const entity::TableSchema& def, bool with_i18n) {
  if (!m.is_object()) return Fail(Errorf("json: cannot unmarshal the definition into the row"));
  for (const auto& f : Functions(def)) {
    auto it = m.find(f);
    if (it == m.end()) continue;
    if (auto st = FunctionText(*it); !st) return Fail(st.error());
  }
  // A catalog of another kind, such as the number 7, is erased so that it cannot fail the whole
  // row in FromJson. A null one may stay, as FromJson skips nulls.
  if (auto it = m.find("catalog"); it != m.end() && !it->is_null() && !it->is_string()) m.erase(it);
  std::vector<const char*> docs{"schema", "draft", "permission", "defaultProperties"};
  if (with_i18n) docs.insert(docs.begin() + 2, {"i18nProp", "languageType"});
  for (const char* k : docs) {
    // FromJson leaves a column as it was on null, so a null document would never reach the row; {}
    // does. A key that is absent is not added.
    if (auto it = m.find(k); it != m.end() && it->is_null()) *it = Json::object();
  }
  // Zero is written for the same reason: left null, the order would be skipped when the row is
  // filled.
  if (auto it = m.find("order"); it != m.end() && it->is_null()) *it = 0.0;
  return Ok();
}

}  // namespace

Result<Record> TableSchemaStore::GetTableStruct(std::string_view, Json& def_map, const entity::TableSchema& def) const {
  return RecoverRowType([&]() -> Result<Record> {
    // Comes before the type is built because the form builder reads the map too. The caller's map
    // is changed in place and keeps the changes even if a later step fails.
    if (auto st = PrepareDefinitionMap(def_map, def, true); !st) return Fail(st.error());
    // The type is shaped by this map, so the cache is neither read nor filled.
    auto type = TableDefForm(def, DefForm::kWrite, &def_map);
    if (!type) return Fail(RowTypeFault(type.error()));
    log::Debug("string b: {}", def_map.dump());
    return Fill(*type, def_map);
  });
}

Result<Record> TableSchemaStore::GetTableStructForRecord(std::string_view project, Json& def_map,
                                                         const entity::TableSchema& def) const {
  // The row is written next: the cached definitions of the project are stale from here on.
  ForgetDefinitions(project);
  return RecoverRowType([&]() -> Result<Record> {
    auto hit = caches_->table.Get(std::string(project))->Get(def.id);
    // Needed on both paths below, since each fills the row from the map. With `false`, a null
    // "i18nProp" or "languageType" stays null and its column is left unfilled, whereas
    // GetTableStruct turns it into {}.
    if (auto st = PrepareDefinitionMap(def_map, def, false); !st) return Fail(st.error());
    if (hit) return Fill(*hit, def_map);
    // Reached only without a cached type; the one built from this map serves this call alone and
    // is not stored.
    auto type = TableDefForm(def, DefForm::kRecordWrite, &def_map);
    if (!type) return Fail(RowTypeFault(type.error()));
    return Fill(*type, def_map);
  });
}

}  // namespace core::schema
