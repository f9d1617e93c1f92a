/*
 * Collects the commands of one record into a flat list, then labels them. The caller's view of the
 * record comes first, because a record he can't see ends the call with an empty list. Child links
 * from the store are grouped by table, and each child is read through the record service as the
 * same user. Labelling runs last, since it reads the tableDataId that collecting puts on the
 * commands.
 */
#include "tabledata/command_service.h"

#include <array>
#include <map>

#include "frame/redis/redis.h"
#include "util/json_text.h"

namespace core::tabledata {
namespace {

// The device.commands list of a definition or of a record's per-asset configuration ("_settings").
const Json* Commands(const Json& doc, bool settings) {
  // The result points into doc, so it is valid while doc lives and stays unchanged. A missing or
  // wrongly typed level gives null, which AppendCommands takes as nothing to add. Each key is
  // checked before it is read, because indexing a const document needs an existing key.
  const Json* base = &doc;
  if (settings) {
    if (!doc.is_object() || !doc.contains("_settings")) return nullptr;
    base = &doc["_settings"];
  }
  if (!base->is_object() || !base->contains("device")) return nullptr;
  const Json& device = (*base)["device"];
  if (!device.is_object() || !device.contains("commands") || !device["commands"].is_array()) return nullptr;
  return &device["commands"];
}

// Appends copies of the commands (objects only), with tableDataId set when one is given.
void AppendCommands(Json& out, const Json* commands, const Json* record_id) {
  if (!commands) return;
  for (const auto& c : *commands) {
    if (!c.is_object()) continue;
    Json copy = c;
    // Replaces a tableDataId the configured command already carries, so the command names the
    // record it was collected for.
    if (record_id) copy["tableDataId"] = *record_id;
    out.push_back(std::move(copy));
  }
}

// The status is 400 like a bad request's; the kUnavailable kind is what tells the two apart.
Error NoPermissionService() {
  return WithKind(NewResponse(400, 400, Json(), "权限服务未就绪,无法读取表定义"), ErrorKind::kUnavailable);
}

}  // namespace

CommandService::CommandService(std::shared_ptr<const TableDataService> records,
                               std::shared_ptr<const TableDataStore> store,
                               std::shared_ptr<const PermissionService> permissions,
                               std::shared_ptr<redis::Client> names, std::string root_user)
    : records_(std::move(records)),
      store_(std::move(store)),
      permissions_(std::move(permissions)),
      names_(std::move(names)),
      root_user_(std::move(root_user)) {}

// Names serve the titles alone, so a failed read, unparsable text or a missing name gives an empty
// string instead of failing the whole command list. The id "t1" is looked up under "t1_Cache".
std::string CommandService::CachedName(const Ctx& ctx, const std::string& id) const {
  if (!names_) return "";
  auto text = names_->Get(ctx, id + "_Cache");
  if (!text) return "";
  auto doc = util::ParseJson(*text);
  if (!doc || !doc->is_object() || !doc->contains("name") || !(*doc)["name"].is_string()) return "";
  return (*doc)["name"].get<std::string>();
}

Result<std::vector<Json>> CommandService::Records(const Ctx& ctx, std::string_view project,
                                                  const std::string& table_id, const std::string& user_id,
                                                  Json filter, Json projection) const {
  InputParam in;
  in.project_id = std::string(project);
  in.user_id = user_id;
  in.table_id = table_id;
  in.query = std::make_shared<sql::QueryOption>();
  in.query->filter = std::move(filter);
  in.query->project = std::move(projection);
  // Encoded after the filter and projection are set, so that the text and the structured query say
  // the same.
  in.query_string = util::JsonEncode(in.query->ToJson());
  auto page = records_->Query(ctx, in);
  if (!page) return Fail(page.error());
  return std::move(page->records);
}

Result<Json> CommandService::FindQueryCommandsByID(const Ctx& ctx, std::string_view project,
                                                   const std::string& table_id, const std::string& user_id,
                                                   const Json& record_id) const {
  if (!permissions_) return Fail(NoPermissionService());
  Json list = Json::array();
  auto records = Records(ctx, project, table_id, user_id, Json{{"id", record_id}},
                         Json{{"id", 1}, {"device", 1}, {"computed", 1}});
  if (!records) return Fail(records.error());
  if (records->empty()) return list;
  const Json& record = records->front();

  // The record's own commands.
  AppendCommands(list, Commands(record, true), &record_id);

  // The table's commands, as configured.
  sql::QueryOption tq;
  // Read as the root user, so the record's own table is looked up independently of the caller's
  // rights; the child tables below are read as the caller.
  tq.filter = Json{{"id", table_id}};
  tq.project = Json{{"id", 1}, {"device", 1}};
  auto tables = permissions_->QueryTableSchema(ctx, project, root_user_, std::move(tq));
  if (!tables) return Fail(tables.error());
  if (!tables->tables.empty()) AppendCommands(list, Commands(tables->tables.front(), false), nullptr);

  // The child records' commands and their tables', one child record per child table.
  auto links = store_->QueryChildTableData(ctx, project, table_id, Json::array({record_id}));
  if (!links) return Fail(links.error());
  std::map<std::string, Json> by_table;
  for (const auto& l : *links) {
    Json& ids = by_table[l.table_id];
    // A table met for the first time has a null value here, which becomes an array before ids are
    // added. Links (A,1), (A,2), (B,3) give A:[1,2] and B:[3], hence two record queries, in the
    // order of the table ids.
    if (ids.is_null()) ids = Json::array();
    ids.push_back(l.table_data_id);
  }
  for (const auto& [child_table, ids] : by_table) {
    auto children = Records(ctx, project, child_table, user_id, Json{{"id", ids}}, Json{{"id", 1}, {"device", 1}});
    if (!children) return Fail(children.error());
    // When the caller sees none of the linked records, the table's own commands are left out too.
    if (children->empty()) continue;
    const Json& child = children->front();
    const Json child_id = child.is_object() && child.contains("id") ? child["id"] : Json();
    // The id becomes tableDataId and part of the command id, so a child without a usable one fails
    // the call.
    if (!child_id.is_string() || child_id.get_ref<const std::string&>().empty()) {
      return Fail(New400Response(kCodeChildRecordId, "子设备id不存在或类型错误"));
    }
    AppendCommands(list, Commands(child, true), &child_id);
    auto def = permissions_->GetTableSchema(ctx, project, child_table, user_id);
    if (!def) return Fail(def.error());
    // Unlike the parent table's commands, these are tied to the child record.
    AppendCommands(list, Commands(*def, false), &child_id);
  }

  // Ids and titles.
  for (auto& c : list) {
    // The id joins name, tableId, tableDataId and type, skipping absent ones. Name "start", table
    // "t1", record "r1" and type "w" give "start-t1-r1-w"; with the cached names "Pumps" and "P1"
    // the title is "Pumps-P1-w-start".
    std::string id = c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>() : "";
    std::string table_name, record_name, type;
    if (c.contains("tableId") && c["tableId"].is_string()) {
      const auto& t = c["tableId"].get_ref<const std::string&>();
      id += "-" + t;
      table_name = CachedName(ctx, t);
    }
    if (c.contains("tableDataId") && c["tableDataId"].is_string()) {
      const auto& r = c["tableDataId"].get_ref<const std::string&>();
      id += "-" + r;
      record_name = CachedName(ctx, r);
    }
    if (c.contains("type") && c["type"].is_string()) {
      type = c["type"].get<std::string>();
      id += "-" + type;
    }
    const std::string name = c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>() : "";
    std::string title;
    for (const std::string& part : std::array<std::string, 4>{table_name, record_name, type, name}) {
      // Empty parts are skipped together with their dash, so a missing cached name leaves no
      // leading or doubled separator.
      if (part.empty()) continue;
      if (!title.empty()) title += "-";
      title += part;
    }
    c["id"] = std::move(id);
    c["title"] = std::move(title);
  }
  return list;
}

}  // namespace core::tabledata
