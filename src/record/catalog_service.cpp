#include "record/catalog_service.h"

#include <utility>

#include "entity/base.h"
#include "entity/table.h"
#include "entity/user.h"
#include "schema/table_schema_service.h"
#include "schema/table_schema_store.h"
#include "sql/time_operands.h"

namespace core::record {
namespace {

// Filter keys of joined rows: each adds itself to the projection so that the row it names is read.
constexpr std::string_view kJoinPrefixes[] = {"model.", "node.", "table.", "catalog.", "site.", "user."};

// Filter keys that name a related row by its id, and the relation key they become.
struct RelationId {
  std::string_view key;
  std::string_view relation;
};
constexpr RelationId kRelationIds[] = {{"siteId", "site"},   {"userId", "user"},   {"nodeId", "node"},
                                       {"modelId", "model"}, {"tableId", "table"}, {"catalogId", "catalog"}};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool HasDollarKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items()) {
    if (Contains(k, "$")) return true;
  }
  return false;
}

// Calls `fn` on the filter and on each map below its top-level "$and" and "$or" lists: the objects of the "$and"
// list, the objects of each list held by a key containing "$or" inside those, and the objects of the "$or" list.
template <class Doc, class F>
void EachMap(Doc& filter, F&& fn) {
  fn(filter);
  if (auto a = filter.find("$and"); a != filter.end() && a->is_array()) {
    for (auto& doc : *a) {
      if (!doc.is_object()) continue;
      fn(doc);
      for (auto& [k, list] : doc.items()) {
        if (!Contains(k, "$or") || !list.is_array()) continue;
        for (auto& inner : list) {
          if (inner.is_object()) fn(inner);
        }
      }
    }
  }
  if (auto o = filter.find("$or"); o != filter.end() && o->is_array()) {
    for (auto& doc : *o) {
      if (doc.is_object()) fn(doc);
    }
  }
}

void AddJoinKeys(const Json& map, Json& projection) {
  for (const auto& [k, _] : map.items()) {
    for (auto prefix : kJoinPrefixes) {
      if (Contains(k, prefix)) {
        projection[k] = 1;
        break;
      }
    }
  }
}

// A relation-id key becomes the relation's key when its value is an id or a condition; the relation's id and name
// are read either way. Any other value stays under the old key, which the store refuses as a column it lacks.
void RewriteRelationIds(Json& map, Json& projection) {
  for (const auto& r : kRelationIds) {
    auto it = map.find(r.key);
    if (it == map.end()) continue;
    const std::string rel(r.relation);
    projection[rel + ".id"] = 1;
    projection[rel + ".name"] = 1;
    if (!it->is_string() && !HasDollarKey(*it)) continue;
    Json value = std::move(*it);
    map.erase(it);
    map[rel] = std::move(value);
  }
}

Status RewriteTimes(Json& filter) {
  for (const char* key : {"createTime", "modifyTime"}) {
    auto it = filter.find(key);
    if (it == filter.end() || !it->is_object()) continue;
    if (auto st = sql::TimeOperandsToTimes(*it); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  }
  return Ok();
}

Error Unavailable(std::string what) { return KindError(ErrorKind::kUnavailable, std::move(what)); }

}  // namespace

CatalogService::CatalogService(std::shared_ptr<const CatalogStore> store, CatalogDeps deps, std::string root_user)
    : store_(std::move(store)), deps_(std::move(deps)), root_user_(std::move(root_user)) {}

Result<CatalogService::List> CatalogService::Query(const Ctx& ctx, std::string_view project,
                                                   sql::QueryOption option) const {
  if (!option.project.is_object()) option.project = Json::object();
  if (option.filter.is_object() && !option.filter.empty()) {
    EachMap(std::as_const(option.filter), [&](const Json& map) { AddJoinKeys(map, option.project); });
    EachMap(option.filter, [&](Json& map) { RewriteRelationIds(map, option.project); });
    if (auto st = RewriteTimes(option.filter); !st) return Fail(st.error());
  }
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::CatalogSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<entity::CatalogSchema> CatalogService::Get(const Ctx& ctx, std::string_view project,
                                                  const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::CatalogSchema form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Status CatalogService::CheckName(const Ctx& ctx, std::string_view project, const entity::CatalogSchema& form) const {
  auto st = store_->CheckName(ctx, project, form);
  if (st) return st;
  Error err = st.error();
  if (err.IsResponse()) err.field = "name";
  return Fail(std::move(err));
}

Status CatalogService::Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                              entity::CatalogSchema& form) const {
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = CheckName(ctx, project, form); !st) return st;
  // The creator is the caller, whatever the form says.
  form.user = std::make_shared<entity::UserSchema>();
  form.user->id = user_id;
  if (form.parent.is_null()) form.parent = Json{{"id", ""}};
  if (!form.order) {
    auto highest = store_->HighestOrder(ctx, project);
    if (!highest) return Fail(highest.error());
    form.order = *highest ? **highest + 1 : 0;
  }
  return store_->Insert(ctx, project, form.ToEntity());
}

Status CatalogService::Update(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const {
  entity::CatalogSchema form;
  if (auto st = form.FromJson(doc); !st) return Fail(Errorf(st.error().Text()));
  // The keys sent as null are cleared once the other members are written.
  Json cleared = Json::object();
  if (doc.is_object()) {
    for (const auto& [k, v] : doc.items()) {
      if (v.is_null()) cleared[k] = nullptr;
    }
  }
  form.id = id;
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (form.type.empty() && stored->type) form.type = *stored->type;
  if (!form.name.empty()) {
    if (auto st = CheckName(ctx, project, form); !st) return st;
  }
  // No row has the id: the partial update has nothing to write.
  if (!stored->id.empty()) {
    if (auto st = store_->Update(ctx, project, form.ToEntity()); !st) return st;
  }
  if (!cleared.empty()) {
    if (auto st = store_->Clear(ctx, project, id, cleared); !st) return Fail(Wrap400Err(st.error(), kCodeNullColumns));
  }
  return Ok();
}

Status CatalogService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                               const entity::CatalogSchema& form) const {
  entity::CatalogSchema f = form;
  f.id = id;
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (f.type.empty() && stored->type) f.type = *stored->type;
  if (!f.name.empty()) {
    if (auto st = CheckName(ctx, project, f); !st) return st;
  }
  entity::Catalog row = f.ToEntity();
  // A new catalog under that id gets the present as its creation time; an existing one keeps its own.
  if (stored->id.empty()) {
    row.create_time.reset();
    return store_->Insert(ctx, project, row);
  }
  row.create_time = stored->create_time;
  return store_->Replace(ctx, project, row);
}

Result<std::vector<std::string>> CatalogService::Delete(const Ctx& ctx, std::string_view project, const std::string& id,
                                                        const std::string& cascade, const std::string& caller) const {
  const bool delete_tables = cascade == "true";
  // Refused before anything changes: the catalogs would be gone while their tables could not follow.
  if (delete_tables && (!deps_.tables || !deps_.table_service)) {
    return Fail(Unavailable("表服务不可用,无法删除目录下的表"));
  }
  if (delete_tables) {
    if (auto st = deps_.table_service->MayCascade(ctx, project, caller); !st) return Fail(st.error());
  }
  if (auto stored = store_->Get(ctx, project, id); !stored) return Fail(stored.error());
  auto tree = store_->DeleteSubtree(ctx, project, id, !delete_tables);
  if (!tree) return Fail(Wrap400Err(tree.error(), kCodeTxFailed));
  std::vector<std::string> deleted;
  if (!delete_tables || tree->empty()) return deleted;

  sql::QueryOption q;
  q.filter = Json{{"catalog", Json{{"$in", *tree}}}};
  std::vector<entity::Table> tables;
  if (auto n = deps_.tables->Query(ctx, project, q, tables); !n) return Fail(n.error());
  for (const auto& t : tables) {
    deleted.push_back(t.id);
    if (auto st =
            deps_.table_service->Delete(ctx, project, "", std::string(schema::kRequestTypeService), t.id, root_user_);
        !st) {
      return Fail(st.error());
    }
  }
  return deleted;
}

}  // namespace core::record
