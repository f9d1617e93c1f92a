// The list reads of the record store: the record types of reads, the projection rewrite and the batched expansion
// of creators, modifiers and relation fields.
#include <algorithm>
#include <set>

#include "entity/dept.h"
#include "entity/role.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {

using detail::ByIds;
using detail::FormJson;
using detail::ReadRows;
using detail::StartsWith;

TableDataStore::TableDataStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
                               std::shared_ptr<const settings::DependencySource> dependencies,
                               std::shared_ptr<WarningSource> warnings)
    : db_(std::move(db)),
      tables_(std::move(tables)),
      dependencies_(std::move(dependencies)),
      warnings_(std::move(warnings)) {}

// Both pointers may be null, and they are tested before the dependency source is dereferenced.
// False makes warning reads come back empty instead of failing.
bool TableDataStore::WarningDeployed() const {
  return dependencies_ && warnings_ && settings::ServiceDeployed(*dependencies_, "warning");
}

// ---- record types ----

Result<schema::Record> TableDataStore::GetTableEmptyStruct(std::string_view project,
                                                           const entity::TableSchema& def) const {
  auto rec = tables_->GetTableDataReadStruct(project, def);
  if (!rec) return Fail(rec.error());
  // The row text is built only when debug lines are written: reads run on every request.
  if (log::Logger::Enabled(log::Level::kDebug)) {
    log::Debug("struct tabledata GetTableEmptyStruct cache: {}", rec->type->DebugText(rec->values));
  }
  return rec;
}

// The list type returned here serves QueryPage twice: its model tells the database read which
// columns to expect, and its TakePage turns the raw grid into a page.
Result<schema::RecordList> TableDataStore::GetTableEmptyStructList(std::string_view project,
                                                                   const entity::TableSchema& def) const {
  auto list = tables_->GetTableDataReadStructList(project, def);
  if (!list) return Fail(list.error());
  // The level is tested first because DebugText would otherwise be built for every list read and
  // then thrown away.
  if (log::Logger::Enabled(log::Level::kDebug)) {
    log::Debug("struct tabledata GetTableEmptyStructList cache: {} 查询检测model: {}",
               list->type->DebugText(sql::Row::object()), def.id);
  }
  return list;
}

namespace {

// Rows of a built-in resource in their API forms; `code` wraps a failed read.
template <class R, class Form>
Result<std::vector<Json>> ReadForms(const Ctx& ctx, sql::Client& db, std::string_view project,
                                    const sql::QueryOption& q, int64_t code, int64_t* count = nullptr) {
  // A null count is passed through and means the caller has no use for the total.
  auto rows = ReadRows<R>(ctx, db, project, q, count);
  // Only a failed read gets the resource's code. A row that can't be turned into its form returns
  // its own error and fails the whole read, so no partial list comes back.
  if (!rows) return Fail(Wrap400Err(rows.error(), code));
  std::vector<Json> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto j = FormJson<Form>(r);
    if (!j) return Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

// The code of a failed read of a built-in resource.
int64_t ReadCode(const std::string& target) {
  if (target == "dept") return kCodeDeptRead;
  if (target == "role") return kCodeRoleRead;
  return kCodeOwnerJoin;
}

// Anything that is neither dept nor role is read as a user, so callers have to test the name with
// TableDataQueryIsResource first.
Result<std::vector<Json>> ReadResource(const Ctx& ctx, sql::Client& db, std::string_view project,
                                       const std::string& target, const sql::QueryOption& q, int64_t* count = nullptr) {
  const int64_t code = ReadCode(target);
  if (target == "dept") return ReadForms<entity::Dept, entity::DeptSchema>(ctx, db, project, q, code, count);
  if (target == "role") return ReadForms<entity::Role, entity::RoleSchema>(ctx, db, project, q, code, count);
  return ReadForms<entity::User, entity::UserSchema>(ctx, db, project, q, code, count);
}

// Warnings are left out on purpose of this test: they come from warnings_ and not from a table
// read, and have their own branch wherever this is asked.
bool TableDataQueryIsResource(const std::string& target) {
  return target == "dept" || target == "role" || target == "user";
}

std::string TextOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Indexes documents for Place. Those without a string id are dropped, since nothing could refer to
// them, and of two with the same id the later one stays.
std::map<std::string, Json> ById(std::vector<Json>&& docs) {
  std::map<std::string, Json> out;
  for (auto& d : docs) {
    if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) continue;
    // The key first: the JSON assignment takes its value by copy, so a moved-from row would lose its id.
    std::string id = d["id"].get<std::string>();
    out[id] = std::move(d);
  }
  return out;
}

// A stored relation value as ids: the JSON text of a list (the value becomes the list, "null" an empty one), else
// the text itself as one id.
std::vector<std::string> RelationIds(Json& value) {
  std::vector<std::string> ids;
  if (!value.is_string()) return ids;
  auto parsed = entity::ParseJsonText(value.get<std::string>());
  // For example, the text ["a","b","a"] turns value into a list and gives the ids a and b. The
  // text 12 parses as well, but is no list, so it falls through and counts as the single id "12".
  if (parsed && (parsed->is_array() || parsed->is_null())) {
    value = parsed->is_array() ? std::move(*parsed) : Json::array();
    // Removes repeats within one value only; repeats across records are removed by add in
    // QueryPage.
    std::set<std::string> seen;
    for (const auto& e : value) {
      std::string id;
      if (e.is_object()) {
        id = TextOf(e, "id");  // a stored object contributes its id, so that placement can find it
        if (id.empty()) continue;
      } else if (e.is_string() || e.is_number() || e.is_boolean()) {
        id = entity::ToString(e);
      } else {
        continue;
      }
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    return ids;
  }
  ids.push_back(value.get<std::string>());
  return ids;
}

// Replaces a stored value by what was read: a single id by its object, a list by the objects its elements name.
void Place(Json& value, const std::map<std::string, Json>& found) {
  if (value.is_string()) {
    // A single id that was not found keeps its text, so the reader still sees what was stored.
    if (auto it = found.find(value.get<std::string>()); it != found.end()) value = it->second;
    return;
  }
  if (!value.is_array()) return;
  Json out = Json::array();
  for (const auto& e : value) {
    std::string id;
    if (e.is_string()) {
      id = e.get<std::string>();
    } else if (e.is_object() && e.contains("id") && e["id"].is_string()) {
      id = e["id"].get<std::string>();
    } else {
      continue;
    }
    // In a list an id that was not found disappears: ["a","x"] with only a read becomes a list of
    // one object. The object is copied because other records may name it too.
    if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
  }
  value = std::move(out);
}

// Adds one projection key to the fields wanted of a user. For creator.phone, substr starts at 7 +
// 1 = 8 and gives phone; plain creator adds only id and name. The id is always asked for, as ById
// needs it.
void AddSub(Json& sub, const std::string& key, const std::string& prefix, const Json& v) {
  if (!sub.is_object()) sub = Json::object();
  sub["id"] = 1;
  sub["name"] = 1;
  if (key.size() > prefix.size()) sub[key.substr(prefix.size() + 1)] = v;
}

}  // namespace

// Wraps QueryPage for callers that want documents instead of a page. Since out is cleared first, a
// failure leaves it empty and not with old rows.
Result<int64_t> TableDataStore::Query(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                      sql::QueryOption query, const RelateMapping& relate,
                                      const entity::TableSchema& def, std::vector<Json>& out, bool zero_times) const {
  out.clear();
  schema::RowPage page;
  auto n = QueryPage(ctx, project, table_name, std::move(query), relate, def, page, zero_times);
  if (!n) return Fail(n.error());
  out = page.TakeDocuments();
  return *n;
}

// Works in stages that depend on each other: rewrite the projection, read the page, collect the
// ids its records hold, read each expanded thing once, then put the results in place. The number
// returned is the total reported by the read, not the rows in the page.
Result<int64_t> TableDataStore::QueryPage(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                          sql::QueryOption query, const RelateMapping& relate,
                                          const entity::TableSchema& def, schema::RowPage& out, bool zero_times) const {
  out = schema::RowPage();
  // Checked before anything walks or sends the query, so one nested too deep reaches neither the
  // database nor the warning source.
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());

  // Built-in resources read in their API forms, without rewriting or expansion.
  if (TableDataQueryIsResource(table_name)) {
    int64_t count = 0;
    auto forms = ReadResource(ctx, *db_, project, table_name, query, &count);
    if (!forms) return Fail(forms.error());
    out = schema::RowPage::FromDocuments(std::move(*forms));
    return count;
  }
  if (table_name == "warning") {
    // A platform without the warning service answers an empty page and a count of 0, not an error;
    // out was already reset above.
    if (!WarningDeployed()) return 0;
    auto page = warnings_->QueryWarn(ctx, std::string(project), "", "false", query.ToJson());
    if (!page) return Fail(Wrap400Err(page.error(), kCodeWarningRead));
    out = schema::RowPage::FromDocuments(std::move(page->warnings));
    return page->count;
  }

  // Projection rewrite: expansion keys move into the sub-projections of what they expand.
  Json given = query.project.is_object() ? query.project : Json::object();
  // The loop runs over given and changes proj, because erasing from the object being iterated
  // would invalidate the iteration. Example: {"name":1,"creator.phone":1} ends as name, creator
  // and id here, with id, name and phone in creator_sub.
  Json proj = given;
  Json creator_sub = Json::object();
  Json modifier_sub = Json::object();
  std::map<std::string, Json> relation_sub;
  for (const auto& [key, v] : given.items()) {
    if (key == "creator" || StartsWith(key, "creator.")) {
      proj.erase(key);
      AddSub(creator_sub, key, "creator", v);
      proj["creator"] = 1;
      continue;
    }
    if (key == "modifyUser" || StartsWith(key, "modifyUser.")) {
      proj.erase(key);
      AddSub(modifier_sub, key, "modifyUser", v);
      proj["modifyUser"] = 1;
      continue;
    }
    const size_t dot = key.find('.');
    const std::string field = key.substr(0, dot);
    auto rel = relate.find(field);
    if (rel == relate.end()) continue;
    if (dot != std::string::npos) proj.erase(key);
    Json& sub = relation_sub[field];
    if (!sub.is_object()) sub = Json::object();
    // Warnings are later read with all their columns, so their sub-projection stays empty; the
    // entry itself still marks the field for expansion.
    if (rel->second == "warning") continue;
    sub["id"] = 1;
    if (dot != std::string::npos) sub[key.substr(dot + 1)] = v;
  }
  // A grouping query keeps the projection the rewrite left; other reads get the id whether or not
  // it was asked for.
  if (!query.Groups()) proj["id"] = 1;
  query.project = std::move(proj);

  // The page itself.
  auto list = GetTableEmptyStructList(project, def);
  if (!list) return Fail(list.error());
  sql::RowGrid grid;
  // The grid is filled against the model of list's type, so list has to stay alive until TakePage
  // has used that type.
  auto count = db_->FindFilter(ctx, project, table_name, query, sql::Dest(grid, &list->type->Model()));
  if (!count) return Fail(count.error());
  auto page = list->type->TakePage(std::move(grid), zero_times);
  if (!page) return Fail(page.error());
  schema::RowPage& docs = *page;
  // The count may be above 0 here, for instance when the page lies past the last match, so it is
  // returned as read.
  if (docs.rows == 0) {
    out = std::move(docs);
    return *count;
  }

  // The ids of every expanded thing over the whole page.
  std::vector<std::string> creator_ids;
  std::vector<std::string> modifier_ids;
  std::map<std::string, std::vector<std::string>> relation_ids;
  // The bare index is there to insert an empty entry, so a requested relation has its list even if
  // no record holds a value.
  for (const auto& [f, sub] : relation_sub) relation_ids[f];
  // Each id is asked for once however many records hold it.
  auto add = [](std::vector<std::string>& ids, std::string id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  };
  // A record's member by key position (npos: the page has no such key), or nullptr.
  auto member = [&docs](size_t r, size_t key) -> Json* {
    // A loose row can't be addressed by key position, so its members are not expanded.
    if (key == std::string_view::npos || docs.IsLoose(r)) return nullptr;
    Json* v = docs.Row(r) + key;
    return schema::RowPage::Present(*v) ? v : nullptr;
  };
  const size_t creator_key = docs.KeyIndex("creator");
  const size_t modifier_key = docs.KeyIndex("modifyUser");
  std::vector<std::pair<size_t, std::vector<std::string>*>> relation_keys;
  // These pointers stay valid because map nodes don't move, and no field is added to relation_ids
  // after this.
  for (auto& [f, ids] : relation_ids) relation_keys.emplace_back(docs.KeyIndex(f), &ids);
  for (size_t r = 0; r < docs.rows; ++r) {
    Json* creator = creator_sub.empty() ? nullptr : member(r, creator_key);
    if (creator != nullptr && creator->is_string()) add(creator_ids, creator->get<std::string>());
    Json* modifier = modifier_sub.empty() ? nullptr : member(r, modifier_key);
    if (modifier != nullptr && modifier->is_string()) add(modifier_ids, modifier->get<std::string>());
    for (auto& [key, ids] : relation_keys) {
      Json* v = member(r, key);
      if (v == nullptr) continue;
      // RelationIds also rewrites the cell, turning the text of a list into a real list. Place
      // relies on that form, so this pass must come before placement.
      for (auto& id : RelationIds(*v)) add(*ids, std::move(id));
    }
  }
  if (creator_ids.empty() && modifier_ids.empty() && relation_ids.empty()) {
    out = std::move(docs);
    return *count;
  }

  // One read per expanded thing.
  std::map<std::string, Json> creators;
  std::map<std::string, Json> modifiers;
  if (!creator_ids.empty()) {
    // Creators and modifiers are read separately even if the same users occur in both, since each
    // has its own projection and its own error code.
    auto rows = ReadForms<entity::User, entity::UserSchema>(ctx, *db_, project, ByIds(creator_ids, creator_sub),
                                                            kCodeRecordCreatorRead);
    if (!rows) return Fail(rows.error());
    creators = ById(std::move(*rows));
  }
  if (!modifier_ids.empty()) {
    auto rows = ReadForms<entity::User, entity::UserSchema>(ctx, *db_, project, ByIds(modifier_ids, modifier_sub),
                                                            kCodeRecordModifierRead);
    if (!rows) return Fail(rows.error());
    modifiers = ById(std::move(*rows));
  }
  std::map<std::string, std::map<std::string, Json>> related;
  for (const auto& [f, ids] : relation_ids) {
    // at() can't throw here: a field enters relation_sub only after it was found in relate.
    const std::string& target = relate.at(f);
    const Json& sub = relation_sub[f];
    if (TableDataQueryIsResource(target)) {
      auto rows = ReadResource(ctx, *db_, project, target, ByIds(ids, sub));
      if (!rows) return Fail(rows.error());
      related[f] = ById(std::move(*rows));
    } else if (target == "warning") {
      // The empty entry makes placement run even without the warning service: a list of ids then
      // becomes [], while a single id stays as text.
      related[f];
      if (!WarningDeployed()) continue;
      Json all = Json::object();
      for (const auto& c : sql::GetColumns(entity::Warning::Model())) all[c] = 1;
      auto page = warnings_->QueryWarn(ctx, std::string(project), "", "false", ByIds(ids, all).ToJson());
      if (!page) return Fail(Wrap400Err(page.error(), kCodeWarningRead));
      std::vector<Json> forms;
      for (const auto& w : page->warnings) {
        entity::WarningSchema ws;
        // Warnings pass through their schema form before they are indexed, and one that doesn't
        // fit fails the whole page.
        if (auto st = ws.FromJson(w); !st) return Fail(st.error());
        forms.push_back(ws.ToJson());
      }
      related[f] = ById(std::move(forms));
    } else {
      Json cols{{"id", 1}};
      // Each key is selected with 1 whatever value the request gave it, and id is always among the
      // columns because the rows are indexed by it below.
      for (const auto& [k, v] : sub.items()) cols[k] = 1;
      std::vector<sql::Row> rows;
      auto n = db_->FindFilter(ctx, project, target, ByIds(ids, cols), sql::Dest(rows));
      if (!n) return Fail(n.error());
      auto& by_id = related[f];
      for (auto& r : rows) {
        if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
        // The id is copied out before the row is moved, for the same reason as in ById.
        std::string id = r["id"].get<std::string>();
        by_id[id] = std::move(r);
      }
    }
  }

  // Placement.
  std::vector<std::pair<size_t, const std::map<std::string, Json>*>> placed;
  for (const auto& [f, found] : related) placed.emplace_back(docs.KeyIndex(f), &found);
  for (size_t r = 0; r < docs.rows; ++r) {
    // No test of creator_sub is needed: if creators weren't asked for, the map is empty and the
    // stored id stays. The same holds for modifiers.
    if (Json* v = member(r, creator_key); v != nullptr && v->is_string()) {
      if (auto u = creators.find(v->get<std::string>()); u != creators.end()) *v = u->second;
    }
    if (Json* v = member(r, modifier_key); v != nullptr && v->is_string()) {
      if (auto u = modifiers.find(v->get<std::string>()); u != modifiers.end()) *v = u->second;
    }
    for (const auto& [key, found] : placed) {
      // A field the page has no key for has position npos, which member turns into nullptr, so it
      // is passed over.
      if (Json* v = member(r, key); v != nullptr) Place(*v, *found);
    }
  }
  out = std::move(docs);
  return *count;
}

// Returns grouped rows just as the database gives them: no id is added to the projection, no
// record type is applied and nothing is expanded.
Result<int64_t> TableDataStore::QueryGroup(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                           const entity::TableSchema& /*def*/, const sql::QueryOption& query,
                                           std::vector<Json>& out) const {
  out.clear();
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, table_name, query, sql::Dest(rows));
  if (!n) return Fail(n.error());
  out = std::move(rows);
  return *n;
}

}  // namespace core::tabledata
