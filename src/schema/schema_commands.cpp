// The data points and commands a table definition offers: its device and computed blocks, its stored properties
// and, for a computing table, its child device tables. Read as the root user; nothing is written.
#include <fmt/format.h>

#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "schema/service_util.h"
#include "schema/table_schema_service.h"
#include "tabledata/table_data_store.h"
#include "tabledata/tag_service.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::schema {
namespace {

using detail::List;
using detail::Object;
using detail::Text;

// Appends a data point with a text id unless the list already holds that id (the first one stays).
void AddPoint(Json& list, const Json& point, const std::optional<int64_t>& timeout) {
  // Entries that are not objects, or whose id is absent or not text, are skipped silently: one
  // malformed tag must not fail the whole list.
  if (!point.is_object()) return;
  auto id = point.find("id");
  if (id == point.end() || !id->is_string()) return;
  // This linear search is what makes call order matter: whichever source adds an id first wins,
  // and later points with that id are dropped whole, not merged.
  for (const auto& p : list)
    if (p.value("id", Json()) == *id) return;
  Json copy = point;
  // A given timeout overwrites one the point already carries. Without one the point is copied
  // unchanged.
  if (timeout) copy["timeout"] = *timeout;
  list.push_back(std::move(copy));
}

// Copies each command and lays the keys of extra over it, so a command's own "tableId" gives way
// to the one in extra. A null list adds nothing. Entries that are not objects pass through
// unchanged and are dropped later, in the last loop of Commands.
void AppendCommands(Json& out, const Json* commands, const Json& extra) {
  if (commands == nullptr) return;
  for (const auto& c : *commands) {
    if (!c.is_object()) {
      out.push_back(c);
      continue;
    }
    Json copy = c;
    for (const auto& [k, v] : extra.items()) copy[k] = v;
    out.push_back(std::move(copy));
  }
}

}  // namespace

// Collects points in order of precedence: device tags, computed tags, stored properties, then
// child tables. Because AddPoint keeps the first holder of an id, a computed tag "temp" is ignored
// when the device block already has a "temp". Reordering the blocks would change which definition
// callers see.
Result<Json> TableSchemaService::FindTagByID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto def = Get(ctx, project, id, deps_.root_user);
  if (!def) return Fail(def.error());
  const Json* device = Object(*def, "device");
  const Json* computed = Object(*def, "computed");
  // Worked out once and stamped on the device tags only; computed and property points get no
  // timeout from here.
  const int64_t timeout =
      tabledata::TagService::DeviceTimeout(device ? *device : Json()).value_or(tabledata::kDefaultTagTimeout);
  Json points = Json::array();
  if (const Json* tags = List(device, "tags")) {
    for (const auto& t : *tags) AddPoint(points, t, timeout);
  }
  if (const Json* tags = List(computed, "tags")) {
    for (const auto& t : *tags) AddPoint(points, t, std::nullopt);
  }
  if (const Json* schema = Object(*def, "schema")) {
    if (const Json* props = Object(*schema, "properties")) {
      for (const auto& [key, prop] : props->items()) {
        // Only properties flagged metricStore become points. The property key serves as the id and
        // the title as the name, so key "p1" titled "Pressure" gives
        // {"id":"p1","name":"Pressure"}; without a title the name is null.
        if (!detail::True(prop, "metricStore")) continue;
        auto title = prop.find("title");
        AddPoint(points, Json{{"id", key}, {"name", title != prop.end() ? *title : Json()}}, std::nullopt);
      }
    }
  }
  if (computed != nullptr && detail::True(*computed, "auto")) {
    auto children = deps_.store->GetChildDataTable(ctx, project, id);
    if (!children) return Fail(Wrap400Err(children.error(), kCodeChildTables));
    tabledata::TagService::HandleChildTagMerge(*children, points, {});
  }
  Json out = Json::object();
  Json kept = Json::array();
  // Nulls and empty objects are filtered out before the result is built. "tags" and "types" are
  // set only when they hold something, so a table that offers nothing yields {} and callers must
  // expect either key to be absent.
  for (auto& p : points)
    if (!p.is_null() && !(p.is_object() && p.empty())) kept.push_back(std::move(p));
  if (!kept.empty()) out["tags"] = std::move(kept);
  if (auto types = def->find("type"); types != def->end() && types->is_array() && !types->empty()) {
    out["types"] = *types;
  }
  return out;
}

// Looks up a display name under the id plus "_Cache", so id "t1" reads "t1_Cache". A non-text id,
// no redis, a failed read and unparsable text all give an empty string, which the title builder in
// Commands skips.
std::string TableSchemaService::CachedName(const Ctx& ctx, const Json& id) const {
  if (!id.is_string() || !deps_.redis) return {};
  // Other services of the platform keep these names; one that cannot be read only leaves the title shorter.
  auto text = deps_.redis->Get(ctx, id.get<std::string>() + "_Cache");
  if (!text) return {};
  auto doc = util::ParseJson(*text);
  return doc ? Text(*doc, "name") : std::string();
}

// Works in two passes: the first gathers commands from the device block, the mapped assets and the
// child tables into one list, the second gives each command its id and title. The second depends
// on the tableId, tableDataId and type that the first stamped on.
Result<Json> TableSchemaService::Commands(const Ctx& ctx, std::string_view project, const Json& def) const {
  Json list = Json::array();
  const Json* device = Object(def, "device");
  const Json* computed = Object(def, "computed");
  AppendCommands(list, List(device, "commands"), Json::object());
  if (const Json* tags = List(computed, "tags")) {
    for (const auto& t : *tags) {
      if (Text(t, "type") != "mapping") continue;
      const Json* mapping = Object(t, "mapping");
      const Json* asset = mapping ? Object(*mapping, "tableData") : nullptr;
      const Json* table = asset ? Object(*asset, "table") : nullptr;
      // A mapping tag without a table object is passed over, but once that object exists, a
      // missing or non-text table or asset id fails the whole call.
      if (table == nullptr) continue;
      auto table_id = table->find("id");
      if (table_id == table->end() || !table_id->is_string()) {
        return Fail(New400Response(kCodeMappedTableId, "映射节点的表对象中不存在表id字段或类型错误"));
      }
      auto asset_id = asset->find("id");
      if (asset_id == asset->end() || !asset_id->is_string()) {
        return Fail(New400Response(kCodeMappedAssetId, "映射节点的资产对象中不存在资产ID字段或类型错误"));
      }
      const std::string tid = table_id->get<std::string>();
      const std::string aid = asset_id->get<std::string>();
      auto mapped = Get(ctx, project, tid, deps_.root_user);
      if (!mapped) return Fail(Wrap400ErrResponse(mapped.error(), kCodeMappedTableRead, Json{{"id", aid}}, ""));
      entity::TableSchema mapped_def;
      if (auto st = mapped_def.FromJson(*mapped); !st) return Fail(st.error());
      mapped_def.id = tid;
      // Checked only when a mapping tag is reached, so tables without mappings can list their
      // commands with no record reader configured.
      if (!deps_.records) return Fail(KindError(ErrorKind::kUnavailable, "表数据读取不可用,无法读取映射资产的指令"));
      auto record = deps_.records->Get(ctx, project, tid, Json(aid), mapped_def, {});
      if (!record) return Fail(Wrap400ErrResponse(record.error(), kCodeMappedRecordRead, Json{{"id", aid}}, ""));
      // Both ids go on every command taken from a mapped asset; they later tell apart commands of
      // the same name that belong to different assets.
      const Json extra{{"tableDataId", aid}, {"tableId", tid}};
      const Json* settings = Object(*record, "_settings");
      AppendCommands(list, List(settings ? Object(*settings, "device") : nullptr, "commands"), extra);
      // The record's own commands were added just above. Those of its table follow unless the
      // asset lives in this very table, whose device commands already opened the list.
      if (tid != Text(def, "id")) AppendCommands(list, List(Object(*mapped, "device"), "commands"), extra);
    }
  }
  if (computed != nullptr && detail::True(*computed, "auto")) {
    auto children = deps_.store->GetChildDataTable(ctx, project, Text(def, "id"));
    if (!children) return Fail(Wrap400Err(children.error(), kCodeChildTables));
    for (const auto& child : *children) {
      const Json* commands = List(Object(child, "device"), "commands");
      if (commands == nullptr) continue;
      const std::string child_id = Text(child, "id");
      const Json* types = List(&child, "type");
      for (const auto& c : *commands) {
        if (!c.is_object()) {
          list.push_back(c);
          continue;
        }
        // A child table without types contributes each command once. With types, each command is
        // repeated per type, so 2 commands and 3 types give 6 entries, and the type written here
        // replaces one the command had.
        if (types == nullptr || types->empty()) {
          Json copy = c;
          copy["tableId"] = child_id;
          list.push_back(std::move(copy));
          continue;
        }
        for (const auto& type : *types) {
          Json copy = c;
          copy["type"] = type;
          copy["tableId"] = child_id;
          list.push_back(std::move(copy));
        }
      }
    }
  }
  Json out = Json::array();
  for (auto& c : list) {
    if (!c.is_object()) continue;
    std::string id = Text(c, "name");
    // Title order is table name, asset name, type, command name, with empty parts left out:
    // "Pumps", no asset, "x" and "start" give "Pumps-x-start".
    std::vector<std::string> title_parts{CachedName(ctx, c.value("tableId", Json())),
                                         CachedName(ctx, c.value("tableDataId", Json())), Text(c, "type"),
                                         Text(c, "name")};
    // The id follows another order than the title: name, then tableId, tableDataId and type where
    // they are text. Command "start" of table "t1", asset "a1" and type "x" becomes
    // "start-t1-a1-x". Changing this order changes every id handed out.
    for (const char* key : {"tableId", "tableDataId", "type"}) {
      if (auto it = c.find(key); it != c.end() && it->is_string()) id += "-" + it->get<std::string>();
    }
    std::string title;
    for (const auto& part : title_parts) {
      if (part.empty()) continue;
      if (!title.empty()) title += "-";
      title += part;
    }
    c["id"] = id;
    c["title"] = title;
    out.push_back(std::move(c));
  }
  return out;
}

Result<Json> TableSchemaService::FindCommandsByID(const Ctx& ctx, std::string_view project,
                                                  const std::string& id) const {
  auto def = Get(ctx, project, id, deps_.root_user);
  if (!def) return Fail(def.error());
  return Commands(ctx, project, *def);
}

Result<Json> TableSchemaService::FindCommandsByIDs(const Ctx& ctx, std::string_view project,
                                                   const std::vector<std::string>& ids) const {
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  // Commands works on these rows directly instead of reading the definition again, so a field it
  // starts to use must be added to this projection too.
  q.project = Json{{"id", 1}, {"title", 1}, {"computed", 1}, {"device", 1}};
  auto defs = Query(ctx, project, deps_.root_user, std::move(q));
  if (!defs) return Fail(defs.error());
  Json out = Json::object();
  for (const auto& def : defs->items) {
    auto commands = Commands(ctx, project, def);
    // One table whose commands cannot be built fails the whole batch; no partial map is returned.
    // An id that matches no definition simply has no key in the result.
    if (!commands) return Fail(commands.error());
    out[Text(def, "id")] = std::move(*commands);
  }
  return out;
}

}  // namespace core::schema
