#include "record/relation_filters.h"

#include <functional>
#include <vector>

#include "tabledata/permission_service.h"
#include "tabledata/table_data_store.h"
#include "util/filter_build.h"
#include "util/value_util.h"

namespace core::record {

struct LookupRelationFilters::Relation {
  enum class Kind { kUsers, kDepartments, kChildren };
  Kind kind;
  // The projection marks "<mark>.id" and "<mark>.name".
  std::string mark;
  // The department-type table whose records are looked up; empty: the older department store.
  std::string table_id;
};

// Where a relation key stands: the map that holds it (and the "parentTableId" beside it) and how a lookup's
// conditions join the filter there.
struct LookupRelationFilters::Place {
  enum class Kind { kTop, kAndItem, kOrMember, kOrAlternative };
  Kind kind;
  Json& holder;
  std::function<void(Json)> compose;
  // One alternative of an "$or": a lookup that finds nothing fails this alternative only.
  bool Alternative() const { return kind == Kind::kOrMember || kind == Kind::kOrAlternative; }
};

namespace {

constexpr const char* kNoParentTableText = "查询子级记录时未指定父级表ID,即parentTableId";

// The keys of an object, taken before a walk changes it (in the document's order).
std::vector<std::string> RelationFiltersKeysOf(const Json& doc) {
  std::vector<std::string> keys;
  if (!doc.is_object()) return keys;
  keys.reserve(doc.size());
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  return keys;
}

// A boolean "online" of a nested condition map is the wanted online state, not a column condition.
void TakeOnline(QueryState& state, Json& doc) {
  auto it = doc.find("online");
  if (it == doc.end() || !it->is_boolean()) return;
  state.online = it->get<bool>();
  doc.erase(it);
}

// Keys that name a field of a related row ask the store to attach that row.
void MarkRelated(QueryState& state, const std::string& key) {
  bool related = false;
  for (const char* part : {"department.", "tableInfo.", "parent.", "warning.", "users."}) {
    if (key.find(part) != std::string::npos) related = true;
  }
  for (const auto& t : state.dept_tables) {
    if (!t.id.empty() && key.find(t.id + ".") != std::string::npos) related = true;
  }
  if (related) state.query.project[key] = 1;
}

// The conditions of one member or alternative of an "$or" hold together: the first lookup's list becomes the
// map's own "$or"; once the map holds an "$or" (its own, or an earlier lookup's) a further list goes into its
// "$and", so that neither widens the other.
void ComposeInAlternative(Json& alternative, Json conditions) {
  if (!alternative.contains("$or")) {
    util::RelateFieldQueryToTableDataQueryDeptOrInAnd(alternative, std::move(conditions));
  } else {
    util::RelateFieldQueryToTableDataQueryDeptAnd(alternative, std::move(conditions));
  }
}

bool IsRenamedKey(const std::string& key) {
  return key == "creatorId" || key == "warningId" || key == "tableDataId" || key == "tableInfoId";
}

bool IsTimeKey(const std::string& key) {
  return key == "createTime" || key == "modifyTime" || key == "connectTime" || key == "timeoutTime";
}

}  // namespace

LookupRelationFilters::LookupRelationFilters(std::shared_ptr<const tabledata::PermissionService> scopes,
                                             std::shared_ptr<const tabledata::TableDataStore> links)
    : scopes_(std::move(scopes)), links_(std::move(links)) {}

Status LookupRelationFilters::MarkKey(QueryState& state, const std::string& key) const {
  MarkRelated(state, key);
  Json& filter = state.query.filter;
  auto it = filter.find(key);
  if (it == filter.end() || !it->is_array()) return Ok();
  if (key == "$and") {
    for (auto& item : *it) {
      if (!item.is_object()) continue;
      for (const auto& k : RelationFiltersKeysOf(item)) {
        TakeOnline(state, item);
        MarkRelated(state, k);
        auto v = item.find(k);
        if (v == item.end() || k.find("$or") == std::string::npos || !v->is_array()) continue;
        for (auto& member : *v) {
          if (!member.is_object()) continue;
          for (const auto& mk : RelationFiltersKeysOf(member)) {
            // A restricted caller's own "$or" stands here, moved by his record filters: its "off" goes as it
            // would at the top.
            if (state.restricted && mk == "off") member.erase("off");
            TakeOnline(state, member);
            MarkRelated(state, mk);
          }
        }
      }
    }
  } else if (key == "$or") {
    for (auto& alternative : *it) {
      if (!alternative.is_object()) continue;
      for (const auto& k : RelationFiltersKeysOf(alternative)) {
        if (state.restricted && k == "off") alternative.erase("off");
        TakeOnline(state, alternative);
        MarkRelated(state, k);
      }
    }
  }
  return Ok();
}

Result<bool> LookupRelationFilters::Rewrite(QueryState& state) const {
  Json& filter = state.query.filter;
  Place top{Place::Kind::kTop, filter,
            [&filter](Json conditions) { util::RelateFieldQueryToTableDataQueryOr(filter, std::move(conditions)); }};
  // Keys in the document's order: "$and" and "$or" come before every relation key, so both lists are rewritten
  // where they stand before a top-level relation moves the "$or" under "$and".
  for (const auto& key : RelationFiltersKeysOf(filter)) {
    if (!filter.contains(key)) continue;
    auto none = RewriteKey(state, top, key);
    if (!none || *none) return none;
    if (key == "$and") {
      none = RewriteAnd(state);
    } else if (key == "$or") {
      none = RewriteOrList(state, filter["$or"], true);
    }
    if (!none || *none) return none;
  }
  return false;
}

Result<bool> LookupRelationFilters::RewriteKey(QueryState& state, Place& place, const std::string& key) const {
  Json& holder = place.holder;
  if (key == "departmentId") {
    return Block(state, Relation{Relation::Kind::kDepartments, "department", state.has_dept_table ? "department" : ""},
                 place, key);
  }
  if (IsRenamedKey(key)) {
    // At the top level the warning is asked for by its id alone.
    RenameIdKey(holder, key, state.query.project, !(place.kind == Place::Kind::kTop && key == "warningId"));
    return false;
  }
  if (key == "usersId") return Block(state, Relation{Relation::Kind::kUsers, "users", ""}, place, key);
  if (key == "parentId") return Block(state, Relation{Relation::Kind::kChildren, "parent", ""}, place, key);
  if (place.kind == Place::Kind::kTop && IsTimeKey(key)) {
    if (auto st = ParseTimeTexts(holder[key]); !st) return Fail(st.error());
    return false;
  }
  if (place.kind == Place::Kind::kOrAlternative && key == "off") {
    holder.erase(key);
    return false;
  }
  for (const auto& t : state.dept_tables) {
    if (t.id + "Id" == key) return Block(state, Relation{Relation::Kind::kDepartments, t.id, t.id}, place, key);
  }
  return false;
}

Result<bool> LookupRelationFilters::RewriteAnd(QueryState& state) const {
  Json& filter = state.query.filter;
  auto it = filter.find("$and");
  if (it == filter.end() || !it->is_array()) return false;
  Json& items = *it;
  // The groups are appended once the items are walked: appending moves the items, and groups are not walked.
  std::vector<Json> groups;
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    Json& item = items[i];
    if (!item.is_object()) continue;
    Place place{Place::Kind::kAndItem, item, [&groups](Json conditions) { groups.push_back(std::move(conditions)); }};
    for (const auto& key : RelationFiltersKeysOf(item)) {
      if (!item.contains(key)) continue;
      auto none = RewriteKey(state, place, key);
      if (!none || *none) return none;
      if (key.find("$or") == std::string::npos) continue;
      auto list = item.find(key);
      if (list == item.end()) continue;
      none = RewriteOrList(state, *list, false);
      if (!none || *none) return none;
    }
  }
  for (auto& g : groups) util::RelateFieldQueryToTableDataQueryDeptAnd(filter, std::move(g));
  return false;
}

Result<bool> LookupRelationFilters::RewriteOrList(QueryState& state, Json& list, bool top_level) const {
  if (!list.is_array()) return false;
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    Json& alternative = list[i];
    if (!alternative.is_object()) continue;
    Place place{top_level ? Place::Kind::kOrAlternative : Place::Kind::kOrMember, alternative,
                [&alternative](Json conditions) { ComposeInAlternative(alternative, std::move(conditions)); }};
    for (const auto& key : RelationFiltersKeysOf(alternative)) {
      if (!alternative.contains(key)) continue;
      auto none = RewriteKey(state, place, key);
      if (!none || *none) return none;
    }
  }
  return false;
}

Result<bool> LookupRelationFilters::Block(QueryState& state, const Relation& relation, Place& place,
                                          const std::string& key) const {
  state.query.project[relation.mark + ".id"] = 1;
  state.query.project[relation.mark + ".name"] = 1;
  Json& holder = place.holder;
  std::string parent_table;
  if (relation.kind == Relation::Kind::kChildren) {
    auto p = holder.find("parentTableId");
    if (p == holder.end() || !p->is_string()) return Fail(New400Response(kCodeNoParentTable, kNoParentTableText));
    parent_table = p->get<std::string>();
  }
  // "parentTableId" names no column of the record: it leaves with the parent key.
  auto drop = [&] {
    holder.erase(key);
    if (relation.kind == Relation::Kind::kChildren) holder.erase("parentTableId");
  };
  // A copy: the key leaves its map while the operators of its value are still being looked up.
  const Json value = holder[key];
  if (value.is_string()) {
    auto none = Lookup(state, relation, parent_table, Json::array({value}), false, place);
    if (!none || *none) return none;
    drop();
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [op, operand] : value.items()) {
    if (op.find('$') == std::string::npos) continue;
    const bool exclude = op == "$nin" || op == "$ne";
    auto none =
        Lookup(state, relation, parent_table, operand.is_array() ? operand : Json::array({operand}), exclude, place);
    if (!none || *none) return none;
    drop();
  }
  return false;
}

Result<bool> LookupRelationFilters::Lookup(QueryState& state, const Relation& relation, const std::string& parent_table,
                                           const Json& ids, bool exclude, Place& place) const {
  Result<std::vector<tabledata::FilterTableAndData>> found = std::vector<tabledata::FilterTableAndData>{};
  switch (relation.kind) {
    case Relation::Kind::kUsers:
      found = scopes_->QueryTableDataUserByUser(state.ctx, state.project, util::InterfaceListToStringList(ids));
      break;
    case Relation::Kind::kDepartments:
      found = scopes_->QueryTableDataDeptByDept(state.ctx, state.project, relation.table_id, ids);
      break;
    case Relation::Kind::kChildren:
      found = links_->QueryChildTableDataByParent(state.ctx, state.project, parent_table, ids);
      break;
  }
  if (!found) return Fail(Wrap400Err(found.error(), kCodeLinksRead));
  Json conditions = Json::array();
  if (exclude) {
    // Every named table (or its named records) is left out; an entry naming no record leaves out nothing.
    for (const auto& e : *found) {
      if (e.all) {
        conditions.push_back(Json{{"tableInfo", {{"$ne", e.table_id}}}});
      } else if (e.data.is_array() && !e.data.empty()) {
        conditions.push_back(Json{{"$or", Json::array({Json{{"tableInfo", {{"$ne", e.table_id}}}},
                                                       Json{{"tableData", {{"$nin", e.data}}}}})}});
      }
    }
    if (!conditions.empty()) {
      place.compose(Json::array({Json{{"$and", std::move(conditions)}}}));
    } else if (place.Alternative()) {
      // Excluding nothing leaves every asset to this alternative; an alternative emptied of its conditions
      // would be passed over by the store instead.
      place.compose(Json::array({Json{{"id", {{"$exists", true}}}}}));
    }
    return false;
  }
  for (const auto& e : *found) {
    if (e.all) {
      conditions.push_back(Json{{"tableInfo", e.table_id}});
    } else {
      conditions.push_back(
          Json{{"tableInfo", e.table_id}, {"tableData", {{"$in", e.data.is_array() ? e.data : Json::array()}}}});
    }
  }
  if (conditions.empty()) {
    // Nothing related: the whole query answers nothing, unless the key stood in one alternative of several.
    if (!place.Alternative()) return true;
    conditions.push_back(Json{{"tableInfo", {{"$in", Json::array()}}}});
  }
  place.compose(std::move(conditions));
  return false;
}

}  // namespace core::record
