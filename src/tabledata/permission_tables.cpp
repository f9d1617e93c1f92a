// The table definitions a user may see, shaped for the code that works with a table's data points, commands and
// permissions: identifying members, schema, permission object, dashboards and the decoded function columns.
#include <set>

#include "entity/permission.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "tabledata/permission_util.h"
#include "user/caller_admin.h"
#include "util/filter_build.h"
#include "util/json_text.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {

namespace {

const std::set<std::string> kFixedMembers = {"id", "title", "schema", "dashboard", "permission", "dashboardIds"};

// Every text operand of a time condition read as a local time.
Status RewriteTimes(Json& filter) {
  for (const char* key : {"createTime", "modifyTime", "createTime_default"}) {
    auto it = filter.find(key);
    if (it == filter.end() || !it->is_object()) continue;
    for (auto& [op, v] : it->items()) {
      if (!v.is_string()) continue;
      const std::string text = v.get<std::string>();
      auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
      if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
      v = t->Rfc3339();
    }
  }
  return Ok();
}

// `creatorId` conditions become `creator` conditions; the projection then shows the creator's id and name.
void RewriteCreator(Json& doc, Json& projection) {
  if (!doc.is_object()) return;
  auto it = doc.find("creatorId");
  if (it == doc.end()) return;
  projection["creator.id"] = 1;
  projection["creator.name"] = 1;
  bool moves = it->is_string();
  if (it->is_object()) {
    for (const auto& [k, v] : it->items()) moves = moves || k.find('$') != std::string::npos;
  }
  if (!moves) return;
  Json v = *it;
  doc.erase(it);
  doc["creator"] = std::move(v);
}

void RewriteCreators(Json& filter, Json& projection) {
  RewriteCreator(filter, projection);
  if (auto a = filter.find("$and"); a != filter.end() && a->is_array()) {
    for (auto& item : *a) {
      if (!item.is_object()) continue;
      RewriteCreator(item, projection);
      for (auto& [k, v] : item.items()) {
        if (k.find("$or") == std::string::npos || !v.is_array()) continue;
        for (auto& alt : v) RewriteCreator(alt, projection);
      }
    }
  }
  if (auto o = filter.find("$or"); o != filter.end() && o->is_array()) {
    for (auto& alt : *o) RewriteCreator(alt, projection);
  }
}

// A function column's JSON text: an object, else a list, else the text itself; empty text is an empty object.
Json DecodeColumn(const Json& v) {
  if (v.is_object() || v.is_array()) return v;
  if (!v.is_string()) return Json::object();
  const std::string text = v.get<std::string>();
  if (text.empty()) return Json::object();
  auto doc = util::ParseJson(text);
  if (doc && (doc->is_object() || doc->is_array())) return std::move(*doc);
  return v;
}

Status Shape(Json& m, const std::set<std::string>* kept) {
  std::set<std::string> functions;
  if (auto f = m.find("function"); f != m.end()) {
    if (f->is_null()) {
      m.erase(f);
    } else if (f->is_string()) {
      const std::string text = f->get<std::string>();
      if (text.empty()) {
        *f = Json::array();
      } else {
        auto doc = util::ParseJson(text);
        if (!doc) return Fail(doc.error());
        if (!doc->is_array()) return Fail(Errorf("json: cannot unmarshal " + std::string(doc->type_name()) +
                                                 " into Go value of type []string"));
        *f = *doc;
      }
    }
    if (auto g = m.find("function"); g != m.end()) {
      for (const auto& s : util::InterfaceListToStringList(*g)) functions.insert(s);
    }
  }
  auto is_kept = [&](const std::string& k) { return kept == nullptr || kept->count(k) > 0; };
  Json out = Json::object();
  for (auto& [k, v] : m.items()) {
    if (!is_kept(k)) continue;
    if (v.is_string() && v.get<std::string>().size() >= 10 && v.get<std::string>().starts_with("0001-01-01")) continue;
    if (kFixedMembers.count(k) > 0) {
      if (!v.is_null()) out[k] = v;
    } else if (k == "function") {
      out[k] = v;
    } else if (functions.count(k) > 0) {
      out[k] = DecodeColumn(v);
    }
  }
  for (const auto& f : functions) {
    if (is_kept(f) && !out.contains(f)) out[f] = Json::object();
  }
  m = std::move(out);
  return Ok();
}

}  // namespace

Result<bool> PermissionService::FilterPermission(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                 sql::QueryOption& option) const {
  // The root user reads every table, as the single-table read lets him: the internal reads pass him.
  if (user_id == deps_.root_user) return false;
  auto admin = user::RootOrAdminOf(deps_.callers, ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return false;
  auto info = GetCurrentUserInfo(ctx, project, user_id);
  if (!info) return Fail(Wrap400Err(info.error(), kCodeLoginInfoRead));
  auto ids = deps_.tables->GetFilterIDs(ctx, project, user_id, *info);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return true;
  if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", *ids); !st) return Fail(st.error());
  return false;
}

Result<TableSchemaPage> PermissionService::QueryTableSchema(const Ctx& ctx, std::string_view project,
                                                            const std::string& user_id,
                                                            sql::QueryOption option) const {
  if (auto st = option.CheckDepth(); !st) return Fail(st.error());
  if (!option.project.is_object()) option.project = Json::object();
  auto none = FilterPermission(ctx, project, user_id, option);
  if (!none) return Fail(none.error());
  TableSchemaPage page;
  if (*none) return page;
  if (!option.filter.is_object()) option.filter = Json::object();
  if (!option.filter.empty()) {
    if (auto st = RewriteTimes(option.filter); !st) return Fail(st.error());
    RewriteCreators(option.filter, option.project);
  }
  Json kept_doc = option.project;
  kept_doc["id"] = 1;
  kept_doc["title"] = 1;
  std::set<std::string> kept;
  for (const auto& [k, v] : kept_doc.items()) kept.insert(k);

  option.project["function"] = 1;
  std::vector<entity::Table> rows;
  auto n = deps_.tables->Query(ctx, project, option, rows);
  if (!n) return Fail(n.error());
  std::vector<std::string> functions;
  for (const auto& r : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(r); !st) return Fail(st.error());
    for (const auto& f : def.function.value_or(std::vector<std::string>{})) perm::AddText(functions, f);
  }

  entity::TableSchema merged;
  merged.function = functions;
  option.project = kept_doc;
  option.project["function"] = 1;
  auto count = deps_.tables->QueryDynamic(ctx, project, merged, option, page.tables);
  if (!count) return Fail(count.error());
  page.count = *count;
  for (auto& m : page.tables) {
    if (auto st = Shape(m, &kept); !st) return Fail(st.error());
  }
  return page;
}

Result<Json> PermissionService::GetTableSchema(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                               const std::string& user_id) const {
  if (user_id != deps_.root_user) {
    auto admin = user::RootOrAdminOf(deps_.callers, ctx, project, user_id);
    if (!admin) return Fail(admin.error());
    if (!*admin) {
      auto info = GetCurrentUserInfo(ctx, project, user_id);
      if (!info) return Fail(info.error());
      sql::QueryOption own;
      own.filter = Json{{"id", table_id}, {"creator", user_id}};
      auto mine = deps_.db->Count(ctx, project, "table", own, nullptr);
      if (!mine) return Fail(mine.error());
      bool may = *mine > 0;
      if (!may) {
        bool listed = false;
        for (const auto& s : util::InterfaceListToStringList(info->value("tableFilterPermission", Json()))) {
          listed = listed || s == table_id;
        }
        if (listed) {
          sql::QueryOption any;
          any.filter = Json{{"id", table_id}};
          auto exists = deps_.db->Count(ctx, project, "table", any, nullptr);
          if (!exists) return Fail(exists.error());
          may = *exists > 0;
        }
      }
      if (!may) return Json::object();
    }
  }
  auto row = deps_.tables->Get(ctx, project, table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  if (def.id.empty()) return Json::object();
  auto doc = deps_.tables->GetDynamic(ctx, project, table_id, def);
  if (!doc) return Fail(doc.error());
  Json m = std::move(*doc);
  if (auto st = Shape(m, nullptr); !st) return Fail(st.error());
  return m;
}

}  // namespace core::tabledata
