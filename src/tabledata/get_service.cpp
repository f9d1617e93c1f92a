// One record by id for a user: permissions first (an unseen or missing record is {}), then the read with its
// relations, the decoration and the per-asset settings. Also the raw read by id for services.
#include "schema/table_schema_store.h"
#include "tabledata/table_data_service.h"
#include "util/json_text.h"

namespace core::tabledata {

Result<Json> TableDataService::Get(const Ctx& ctx, std::string_view project, const std::string& archive,
                                   const Json& id, const std::string& user_id, const std::string& collection) const {
  const std::string table_name = archive == "true" ? ArchiveTable(collection) : collection;
  if (auto st = d_.records->CheckCollection(ctx, project, collection); !st) return Fail(st.error());
  auto def_read = ReadDefinition(ctx, project, collection);
  if (!def_read) return Fail(def_read.error());
  entity::TableSchema def;
  QueryDigest digest;
  if (*def_read) {
    def = std::move(**def_read);
    Json no_filter = Json::object();
    digest = DigestDefinition(def, no_filter);
  }
  def.id = collection;

  // The id as the permission filter reads it: a query text whose filter names exactly this id.
  const std::string id_text = util::JsonEncode(Json{{"filter", {{"id", id}}}});

  if (ServedByDataSource(def, "get")) {
    entity::TableSchema without_view = def;
    without_view.permission = Json();
    auto access = PermissionStep(ctx, project, user_id, without_view, id_text, nullptr);
    if (!access) return Fail(access.error());
    if (access->empty) return Json::object();
    // The view entry's creator conditions hold here as on the list: the interface knows nothing of them.
    if (access->restricted && !def.permission.is_null()) {
      auto with_view = PermissionStep(ctx, project, user_id, def, std::string(), nullptr);
      if (!with_view) return Fail(with_view.error());
      access->grant.creator_conditions = with_view->grant.creator_conditions;
    }
    return GetDataSource(ctx, d_.data_interfaces.get(), std::string(project), def, id, access->grant);
  }

  sql::QueryOption exist;
  exist.filter = Json{{"id", id}};
  auto access = PermissionStep(ctx, project, user_id, def, id_text, &exist);
  if (!access) return Fail(access.error());
  if (access->empty) return Json::object();

  auto n = d_.records->Count(ctx, project, table_name, exist);
  if (!n) return Fail(n.error());
  if (*n == 0) return Json::object();

  auto record = d_.records->Get(ctx, project, table_name, id, def, digest.relate_mapping);
  if (!record) return Fail(record.error());
  if (auto st = DecorateRecord(ctx, project, user_id, id, def, digest, *record); !st) return Fail(st.error());
  if (auto st = GetTableRecordFieldSingle(ctx, project, archive, def, id, *record); !st) return Fail(st.error());
  return std::move(*record);
}

Result<Json> TableDataService::GetByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                       const std::string& id) const {
  auto row = d_.tables->Get(ctx, project, table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  auto record = d_.records->GetTableEmptyStruct(project, def);
  if (!record) return Fail(record.error());
  if (auto st = d_.db->FindByID(ctx, project, table_id, id, record->Dest()); !st) return Fail(st.error());
  return record->ToJson();
}

}  // namespace core::tabledata
