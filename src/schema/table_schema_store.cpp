/*
 * Stores and reads table definitions: rows of the table "table", their dashboard links in
 * table_dashboard and their relations in table_relations. Reads fetch the main rows first, then
 * look up creators, catalogs and dashboards by id in separate queries and merge them in memory.
 * Definition lookups go through a cache shared by project, and the write transactions drop the
 * project's entries once they have ended. CreateWrap, UpdateWrap and ReplaceWrap run the matching
 * Tx method and, when a database, table or column is missing, repair the storage and run it a
 * second time.
 */
#include "schema/table_schema_store.h"
#include "frame/base/codes.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "entity/dashboard.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "schema/row_forms.h"
#include "util/checks.h"
#include "util/value_util.h"

namespace core::schema {
namespace {

constexpr const char* kTable = "table";
constexpr const char* kTableDashboard = "table_dashboard";
constexpr const char* kTableRelations = "table_relations";

// Holds one model for each row type R, built on first use and kept until the program ends, so the
// address handed to sql::Dest and sql::Item stays valid. C++ makes the first initialisation of a
// local static thread-safe.
template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

// Text made only of whitespace gives an empty string. The checks below use the result just to
// detect blank input; the value they go on to compare is the untrimmed one.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Moves the keys "<name>" and "<name>.<column>" of the projection to a sub-projection of the related rows (with
// their id and name); the name itself stays projected. Answers the sub-projection (empty when nothing moved).
Json SplitProjection(Json& project, const std::string& name) {
  Json sub = Json::object();
  if (!project.is_object()) return sub;
  Json kept = Json::object();
  bool moved = false;
  for (const auto& [k, v] : project.items()) {
    // The dot is part of the prefix, so "creatorName" is not taken for a column of "creator".
    if (k == name || k.rfind(name + ".", 0) == 0) {
      moved = true;
      sub["id"] = 1;
      sub["name"] = 1;
      // For the name "creator" the key "creator.email" is cut at 7 + 1 and gives "email", so the
      // sub-projection becomes {id, name, email}. The bare name has no column to add.
      if (k.size() > name.size()) sub[k.substr(name.size() + 1)] = v;
      continue;
    }
    kept[k] = v;
  }
  // The name goes back in because its column on the main row holds the related id, which the
  // callers need to join the fetched rows.
  if (moved) kept[name] = 1;
  project = std::move(kept);
  return sub;
}

// Keeps the order of first appearance, which a set would lose. The scan is linear, so building a
// list costs quadratic time in its length.
void AddOnce(std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return;
  list.push_back(v);
}

// The callers test that the list is not empty first, so no query goes out when there is nothing to
// look up. They match the answer by id or take it in the order the query gives, not in the order
// of ids.
sql::QueryOption ByIds(const std::vector<std::string>& ids, Json project = Json()) {
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = std::move(project);
  return q;
}

// Reads raw rows first and converts them one by one. The first row that FromRow refuses fails the
// whole read, so a caller never gets a partial list.
template <class R>
Result<std::vector<R>> ReadRows(const Ctx& ctx, sql::Client& db, std::string_view project, sql::QueryOption q) {
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, R::TableName(), q, sql::Dest(rows, &ModelOf<R>()));
  if (!n) return Fail(n.error());
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    R x;
    if (auto st = x.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(x));
  }
  return out;
}

// A failed lookup and a row that cannot be converted both come back as an error. Callers that fall
// back to an empty entity therefore treat the two alike.
template <class R>
Result<R> ReadOne(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id) {
  sql::Row row = sql::Row::object();
  if (auto st = db.FindByID(ctx, project, R::TableName(), id, sql::Dest(row, &ModelOf<R>())); !st) {
    return Fail(st.error());
  }
  R x;
  if (auto st = x.FromRow(row); !st) return Fail(st.error());
  return x;
}

// Answers the dashboard ids linked to one table, without repeats and in the order the link rows
// arrive. No links gives an empty list, not an error.
Result<std::vector<std::string>> PageLinks(const Ctx& ctx, sql::Client& db, std::string_view project,
                                           const std::string& table_id) {
  sql::QueryOption q;
  q.filter = Json{{"tableId", table_id}};
  auto links = ReadRows<entity::TableDashboard>(ctx, db, project, q);
  if (!links) return Fail(links.error());
  std::vector<std::string> ids;
  for (const auto& l : *links) AddOnce(ids, l.dashboard_id);
  return ids;
}

}  // namespace

// Keeps "not mentioned" apart from "none". A missing or non-array "dashboard" gives nullopt, which
// LinkDashboards takes as leave the links alone, while [] gives an empty list, which clears them.
// An entry without a string id becomes an empty string instead of being dropped, so
// [{"id":"a"},{}] gives ["a",""] and LinkDashboards then refuses the write.
PageIds DashboardIdsOf(const Json& def_doc) {
  if (!def_doc.is_object()) return std::nullopt;
  auto it = def_doc.find("dashboard");
  if (it == def_doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& d : *it) {
    auto id = d.is_object() ? d.find("id") : d.end();
    ids.push_back(d.is_object() && id != d.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  return ids;
}

TableSchemaStore::TableSchemaStore(std::shared_ptr<sql::Client> db, std::shared_ptr<RuleSource> rules,
                                   std::shared_ptr<const settings::DependencySource> dependencies,
                                   std::shared_ptr<RowTypeCaches> caches)
    : db_(std::move(db)), rules_(std::move(rules)), dependencies_(std::move(dependencies)), caches_(std::move(caches)) {
  // The definitions' cache ages by the process clock, which only the wiring holds: a store without it is a wiring
  // fault, stopped here rather than at its first read.
  if (!caches_) {
    std::fputs("core: schema::TableSchemaStore was built without its row-type caches\n", stderr);
    std::abort();
  }
}

// ---- checks ----

Status TableSchemaStore::CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& old_id) const {
  if (Trim(id).empty()) return Fail(New400Response(kCodeTableIdBlank, ""));
  if (util::HasSpecialCharacterUid(id)) return Fail(New400Response(kCodeTableIdCharacters, ""));
  // An unchanged id must leave before the count, which would otherwise find the table's own row
  // and report the id as taken. An empty old_id never matches here, since a blank id has already
  // been refused.
  if (id == old_id) return Ok();
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  auto n = Count(ctx, project, q);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400Response(kCodeTableIdTaken, fmt::format("表标识[{}]已被占用", id)));
  return Ok();
}

Status TableSchemaStore::CheckTitle(const Ctx& ctx, std::string_view project, const std::string& id,
                                    const std::string& title, const entity::CatalogSchema* catalog) const {
  if (Trim(title).empty()) return Fail(New400Response(kCodeNameEmpty, ""));
  sql::QueryOption q;
  // The table's own id is excluded, so saving it again under the same title passes.
  q.filter = Json{{"id", {{"$ne", id}}}, {"title", title}};
  // With a catalog the title has to be unique only inside it. A null catalog or one with an empty
  // id widens the check to the whole project.
  if (catalog != nullptr && !catalog->id.empty()) q.filter["catalog"] = catalog->id;
  auto n = Count(ctx, project, q);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400Response(kCodeNameTaken, fmt::format("名称[{}]已被占用", title)));
  return Ok();
}

// Collects the tables the user created, followed by those granted through "tableFilterPermission"
// in the permission context. With own tables a and b and grants b, c and x, where no row holds x,
// the answer is a, b, c.
Result<std::vector<std::string>> TableSchemaStore::GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                                const std::string& user_id,
                                                                const Json& permission_context) const {
  std::vector<std::string> granted;
  if (permission_context.is_object()) {
    auto it = permission_context.find("tableFilterPermission");
    if (it != permission_context.end() && it->is_array()) {
      for (const auto& v : *it) granted.push_back(entity::ToString(v));
    }
  }
  std::vector<std::string> out;
  sql::QueryOption own;
  own.filter = Json{{"creator", user_id}};
  own.project = Json{{"id", 1}};
  auto mine = ReadRows<entity::Table>(ctx, *db_, project, own);
  if (!mine) return Fail(mine.error());
  for (const auto& t : *mine) out.push_back(t.id);
  if (!granted.empty()) {
    // Granted ids are looked up instead of being copied to the answer, which drops the ones that
    // no longer match a row.
    auto other = ReadRows<entity::Table>(ctx, *db_, project, ByIds(granted, Json{{"id", 1}}));
    if (!other) return Fail(other.error());
    // Starting from the user's own ids keeps a table that is both created and granted from
    // appearing twice.
    std::set<std::string> seen(out.begin(), out.end());
    for (const auto& t : *other)
      if (seen.insert(t.id).second) out.push_back(t.id);
  }
  return out;
}

// ---- reads ----

Result<int64_t> TableSchemaStore::Count(const Ctx& ctx, std::string_view project, const sql::QueryOption& q) const {
  return db_->Count(ctx, project, kTable, q, &ModelOf<entity::Table>());
}

// The caller's list is cleared at once and filled only at the end, so after an error it is empty
// and never half joined. The projection decides the joins: creator and catalog are looked up only
// when it names them or one of their columns.
Result<int64_t> TableSchemaStore::Query(const Ctx& ctx, std::string_view project, sql::QueryOption q,
                                        std::vector<entity::Table>& out) const {
  out.clear();
  if (!q.project.is_object()) q.project = Json::object();
  Json creator_proj = SplitProjection(q.project, "creator");
  Json catalog_proj = SplitProjection(q.project, "catalog");
  // Both columns are requested whatever the caller projected, so a call without a projection asks
  // for exactly these two.
  q.project["id"] = 1;
  q.project["title"] = 1;
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, kTable, q, sql::Dest(rows, &ModelOf<entity::Table>()));
  if (!n) return Fail(n.error());
  std::vector<entity::Table> tables(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto st = tables[i].FromRow(rows[i]); !st) return Fail(st.error());
  }
  std::vector<std::string> creators, catalogs;
  for (const auto& t : tables) {
    if (!creator_proj.empty()) creators.push_back(t.creator_id);
    if (!catalog_proj.empty()) catalogs.push_back(t.catalog_id);
  }
  if (!creators.empty()) {
    auto users = ReadRows<entity::User>(ctx, *db_, project, ByIds(creators, creator_proj));
    if (!users) return Fail(Wrap400Err(users.error(), kCodeRecordCreatorRead));
    // Rows are matched by id because the lookup may return users in another order, or fewer of
    // them. A creator without a user row leaves t.creator null while creator_id keeps the id;
    // DefinitionOf relies on this.
    for (auto& t : tables) {
      for (const auto& u : *users)
        if (u.id == t.creator_id) t.creator = std::make_shared<entity::User>(u);
    }
  }
  if (!catalogs.empty()) {
    auto cats = ReadRows<entity::Catalog>(ctx, *db_, project, ByIds(catalogs, catalog_proj));
    if (!cats) return Fail(Wrap400Err(cats.error(), kCodeCatalogJoin));
    for (auto& t : tables) {
      for (const auto& c : *cats)
        if (c.id == t.catalog_id) t.catalog = std::make_shared<entity::Catalog>(c);
    }
  }
  out = std::move(tables);
  // This is the number FindFilter answered, not the size of the list, so callers should not take
  // one for the other.
  return *n;
}

// Works like Query, but the shape of the rows comes from def and the results are JSON documents.
// It makes two passes: the first gathers the related ids from the documents, the second puts the
// fetched objects in their place.
Result<int64_t> TableSchemaStore::QueryDynamic(const Ctx& ctx, std::string_view project,
                                               const entity::TableSchema& def, sql::QueryOption q,
                                               std::vector<Json>& out) const {
  out.clear();
  if (!q.project.is_object()) q.project = Json::object();
  Json creator_proj = SplitProjection(q.project, "creator");
  Json catalog_proj = SplitProjection(q.project, "catalog");
  Json dashboard_proj = SplitProjection(q.project, "dashboard");
  q.project["id"] = 1;
  auto list = GetTableEmptyStructList(project, def);
  if (!list) return Fail(list.error());
  auto n = db_->FindFilter(ctx, project, kTable, q, list->Dest());
  if (!n) return Fail(n.error());
  auto docs = list->TakeJson();
  if (!docs) return Fail(docs.error());

  std::vector<std::string> creators, catalogs, pages;
  // Runs parallel to docs by index. An unset entry means the row's pages were not requested, and
  // the second pass then leaves its "dashboard" value alone; a set but empty entry writes an empty
  // array.
  std::vector<std::optional<std::vector<std::string>>> page_lists(docs->size());
  for (size_t i = 0; i < docs->size(); ++i) {
    const Json& d = (*docs)[i];
    // The contains test has to come first: d is const, and operator[] on a const JSON object is
    // undefined for a missing key.
    if (!creator_proj.empty() && d.contains("creator") && d["creator"].is_string() &&
        !d["creator"].get<std::string>().empty()) {
      AddOnce(creators, d["creator"]);
    }
    if (!dashboard_proj.empty() && d.contains("id") && d["id"].is_string()) {
      // This costs one link query per row, but the dashboards themselves are gathered over all
      // rows and read in a single query below.
      auto links = PageLinks(ctx, *db_, project, d["id"]);
      if (!links) return Fail(Wrap400Err(links.error(), kCodeRecordDept));
      for (const auto& p : *links) AddOnce(pages, p);
      page_lists[i] = std::move(*links);
    }
    if (!catalog_proj.empty() && d.contains("catalog") && d["catalog"].is_string() &&
        !d["catalog"].get<std::string>().empty()) {
      AddOnce(catalogs, d["catalog"]);
    }
  }
  std::map<std::string, Json> users, dashboards, cats;
  if (!creators.empty()) {
    auto rows = ReadRows<entity::User>(ctx, *db_, project, ByIds(creators, creator_proj));
    if (!rows) return Fail(Wrap400Err(rows.error(), kCodeRecordCreatorRead));
    for (const auto& u : *rows) {
      // The user goes through UserSchema, so the document carries the form's JSON; dashboards and
      // catalogs use their plain row JSON.
      entity::UserSchema form;
      if (auto st = form.FromEntity(u); !st) return Fail(st.error());
      users[u.id] = form.ToJson();
    }
  }
  if (!pages.empty()) {
    auto rows = ReadRows<entity::Dashboard>(ctx, *db_, project, ByIds(pages, dashboard_proj));
    if (!rows) return Fail(Wrap400Err(rows.error(), kCodeDashboardRead));
    for (const auto& d : *rows) dashboards[d.id] = d.ToRowJson();
  }
  if (!catalogs.empty()) {
    auto rows = ReadRows<entity::Catalog>(ctx, *db_, project, ByIds(catalogs, catalog_proj));
    if (!rows) return Fail(Wrap400Err(rows.error(), kCodeCatalogJoin));
    for (const auto& c : *rows) cats[c.id] = c.ToRowJson();
  }
  for (size_t i = 0; i < docs->size(); ++i) {
    Json& d = (*docs)[i];
    // Only a string id is replaced. When no user was read for it, the id stays in the document as
    // text, so readers of "creator" can meet either a string or an object.
    if (auto it = d.find("creator"); it != d.end() && it->is_string()) {
      if (auto u = users.find(it->get<std::string>()); u != users.end()) *it = u->second;
    }
    if (page_lists[i]) {
      Json list_json = Json::array();
      // Follows the link order. A link whose dashboard row was not found is left out here but
      // stays in "dashboardIds": links p1 and p2 with only p1 found give one object and two ids.
      for (const auto& id : *page_lists[i]) {
        if (auto p = dashboards.find(id); p != dashboards.end()) list_json.push_back(p->second);
      }
      d["dashboard"] = std::move(list_json);
      d["dashboardIds"] = *page_lists[i];
    }
    if (auto it = d.find("catalog"); it != d.end() && it->is_string()) {
      if (auto c = cats.find(it->get<std::string>()); c != cats.end()) *it = c->second;
    }
  }
  out = std::move(*docs);
  return *n;
}

// Loads one table with its creator, dashboards and catalog in full. A failed read of the table,
// the links or the dashboards fails the call, while a creator or catalog that cannot be read does
// not.
Result<entity::Table> TableSchemaStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto t = ReadOne<entity::Table>(ctx, *db_, project, id);
  if (!t) return Fail(t.error());
  if (!t->creator_id.empty()) {
    auto u = ReadOne<entity::User>(ctx, *db_, project, t->creator_id);
    // An unreadable creator becomes an empty User, so t->creator is non-null whenever creator_id
    // is set. Query differs here and leaves it null.
    t->creator = std::make_shared<entity::User>(u ? *u : entity::User{});
  }
  auto links = PageLinks(ctx, *db_, project, id);
  if (!links) return Fail(links.error());
  // Keeps the linked ids as they are, even those for which no dashboard row is found below.
  t->dashboard_ids = *links;
  if (!links->empty()) {
    auto rows = ReadRows<entity::Dashboard>(ctx, *db_, project, ByIds(*links));
    if (!rows) return Fail(Wrap400Err(rows.error(), kCodeDashboardRead));
    for (const auto& d : *rows) t->dashboard.push_back(std::make_shared<entity::Dashboard>(d));
  }
  if (!t->catalog_id.empty()) {
    auto c = ReadOne<entity::Catalog>(ctx, *db_, project, t->catalog_id);
    t->catalog = std::make_shared<entity::Catalog>(c ? *c : entity::Catalog{});
  }
  return t;
}

// The JSON counterpart of Get, with the columns described by def. Related ids are replaced in the
// document itself, and a creator or catalog that cannot be read becomes the JSON of an empty
// entity.
Result<Json> TableSchemaStore::GetDynamic(const Ctx& ctx, std::string_view project, const std::string& id,
                                          const entity::TableSchema& def) const {
  auto rec = GetTableEmptyStruct(project, def);
  if (!rec) return Fail(rec.error());
  if (auto st = db_->FindByID(ctx, project, kTable, id, rec->Dest()); !st) return Fail(st.error());
  auto doc = rec->ToJson();
  if (!doc) return Fail(doc.error());
  Json& d = *doc;
  if (auto it = d.find("creator"); it != d.end() && it->is_string()) {
    auto u = ReadOne<entity::User>(ctx, *db_, project, it->get<std::string>());
    entity::UserSchema form;
    if (auto st = form.FromEntity(u ? *u : entity::User{}); !st) return Fail(st.error());
    *it = form.ToJson();
  }
  // Dashboards are attached only when the document carries an id. With no links "dashboard" is
  // left as the record produced it, so no empty array is written, unlike in QueryDynamic.
  if (auto it = d.find("id"); it != d.end() && !it->is_null()) {
    auto links = PageLinks(ctx, *db_, project, id);
    if (!links) return Fail(links.error());
    if (!links->empty()) {
      auto rows = ReadRows<entity::Dashboard>(ctx, *db_, project, ByIds(*links));
      if (!rows) return Fail(Wrap400Err(rows.error(), kCodeDashboardRead));
      Json list = Json::array();
      for (const auto& p : *rows) list.push_back(p.ToRowJson());
      d["dashboard"] = std::move(list);
    }
  }
  if (auto it = d.find("catalog"); it != d.end() && it->is_string()) {
    // An empty id skips the query and gives the same empty catalog as a failed read, so a string
    // "catalog" always ends up as the catalog's row JSON.
    auto c = it->get<std::string>().empty() ? Result<entity::Catalog>(entity::Catalog{})
                                            : ReadOne<entity::Catalog>(ctx, *db_, project, it->get<std::string>());
    *it = (c ? *c : entity::Catalog{}).ToRowJson();
  }
  return doc;
}

Result<std::vector<entity::TableSchema>> TableSchemaStore::GetDeptTypeTable(const Ctx& ctx,
                                                                             std::string_view project) const {
  DefinitionCache& cache = caches_->definitions;
  const std::string key(project);
  if (auto hit = cache.GetDeptTables(key)) return *hit;
  // Taken before the query and stored with the result, so the entry is tied to the state before
  // the read. Taken afterwards, it would hide a ForgetDefinitions that ran while the query was
  // under way, and old rows could be cached as current.
  const uint64_t generation = cache.Generation();
  sql::QueryOption q;
  // The pattern is not anchored, so it selects the tables whose function column contains
  // "dataAuth" anywhere in its text.
  q.filter = Json{{"function", {{"$regex", "dataAuth"}}}};
  q.project = Json{{"schema", 1}, {"id", 1}, {"title", 1}};
  std::vector<entity::Table> rows;
  auto n = Query(ctx, project, q, rows);
  if (!n) return Fail(n.error());
  std::vector<entity::TableSchema> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto st = out[i].FromEntity(rows[i]); !st) return Fail(st.error());
  }
  // The cache gets its own const copy and the caller keeps out, so changes to the returned list
  // cannot reach other readers.
  cache.PutDeptTables(key, std::make_shared<const std::vector<entity::TableSchema>>(out), generation);
  return out;
}

// Gathers the function names used by the project's tables into one list, cached as a whole. Adding
// a single function to one table therefore makes the list stale until ForgetDefinitions runs.
Result<std::vector<std::string>> TableSchemaStore::GetAllFunctions(const Ctx& ctx, std::string_view project) const {
  DefinitionCache& cache = caches_->definitions;
  const std::string key(project);
  if (auto hit = cache.GetFunctions(key)) return *hit;
  const uint64_t generation = cache.Generation();
  sql::QueryOption q;
  q.project = Json{{"function", 1}};
  std::vector<entity::Table> rows;
  if (auto n = Query(ctx, project, q, rows); !n) return Fail(n.error());
  std::vector<std::string> all;
  for (const auto& row : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(row); !st) return Fail(st.error());
    // A definition without functions holds an unset value, which must be tested before the
    // dereference in the loop.
    if (!def.function) continue;
    for (const auto& f : *def.function) all = util::AddNonRepByLoop(std::move(all), f);
  }
  cache.PutFunctions(key, std::make_shared<const std::vector<std::string>>(all), generation);
  return all;
}

// An unknown id is a success holding a null definition, so callers have to test the pointer as
// well as the result. Read and conversion errors are returned and not cached.
Result<DefinitionCache::Definition> TableSchemaStore::CachedDefinition(const Ctx& ctx, std::string_view project,
                                                                       const std::string& id) const {
  DefinitionCache& cache = caches_->definitions;
  const std::string key(project);
  if (auto hit = cache.Get(key, id)) return hit;
  const uint64_t generation = cache.Generation();
  std::vector<entity::Table> rows;
  if (auto st = ReadDefinitionRows(ctx, project, Json{{"id", id}}, rows); !st) return Fail(st.error());
  // An absent definition is not kept: the table may be created any moment, by this process or another.
  if (rows.empty()) return DefinitionCache::Definition();
  auto def = DefinitionOf(rows.front());
  if (!def) return Fail(def.error());
  cache.Put(key, id, *def, generation);
  return *def;
}

// Answers many ids with one query at most. For ids a, b, a, c with only b cached, out starts with
// b and a single query asks for a and c. An id without a row is missing from the map, where
// CachedDefinition would answer null.
Result<std::map<std::string, DefinitionCache::Definition>> TableSchemaStore::CachedDefinitions(
    const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const {
  DefinitionCache& cache = caches_->definitions;
  const std::string key(project);
  std::map<std::string, DefinitionCache::Definition> out;
  std::set<std::string> missing;
  for (const auto& id : ids) {
    // Skips repeated ids, whether already answered or already waiting for the query.
    if (out.contains(id) || missing.contains(id)) continue;
    if (auto hit = cache.Get(key, id)) {
      out.emplace(id, std::move(hit));
    } else {
      missing.insert(id);
    }
  }
  if (missing.empty()) return out;
  const uint64_t generation = cache.Generation();
  Json list = Json::array();
  for (const auto& id : missing) list.push_back(id);
  std::vector<entity::Table> rows;
  if (auto st = ReadDefinitionRows(ctx, project, Json{{"id", {{"$in", std::move(list)}}}}, rows); !st) {
    return Fail(st.error());
  }
  // Each row answers the id it holds; an id no row holds exactly stays absent (and is not kept).
  for (const auto& row : rows) {
    // A database that compares text without regard to case may return "AB" when asked for "ab".
    // Such a row is passed over, so nothing is cached or answered under an id nobody requested. If
    // two rows share an id, the first one counts.
    if (!missing.contains(row.id) || out.contains(row.id)) continue;
    auto def = DefinitionOf(row);
    if (!def) return Fail(def.error());
    cache.Put(key, row.id, *def, generation);
    out.emplace(row.id, std::move(*def));
  }
  return out;
}

// Both cached lookups read through here, so a cached definition has the same columns whichever of
// them loaded it. Query adds id and title; other columns are not loaded and should not be expected
// in a cached definition. A new one has to be added to this projection.
Status TableSchemaStore::ReadDefinitionRows(const Ctx& ctx, std::string_view project, Json filter,
                                            std::vector<entity::Table>& rows) const {
  sql::QueryOption q;
  q.filter = std::move(filter);
  q.project = Json{{"schema", 1},     {"function", 1},  {"dataSource", 1},
                   {"permission", 1}, {"creator", 1},   {"showField", 1}};
  if (auto n = Query(ctx, project, q, rows); !n) return Fail(n.error());
  return Ok();
}

Result<DefinitionCache::Definition> TableSchemaStore::DefinitionOf(const entity::Table& row) {
  auto def = std::make_shared<entity::TableSchema>();
  if (auto st = def->FromEntity(row); !st) return Fail(st.error());
  // The projection asks for the creator, but Query attaches one only if the user row exists. When
  // it does not, a form holding just the id is set, so the owner of the table is still known.
  if (!def->creator && !row.creator_id.empty()) {
    def->creator = std::make_shared<entity::UserSchema>();
    def->creator->id = row.creator_id;
  }
  return DefinitionCache::Definition(std::move(def));
}

// Drops the definitions of the whole project, not of one table, because the function list and the
// dataAuth list are built from many tables. It can be const since only the shared cache changes.
void TableSchemaStore::ForgetDefinitions(std::string_view project) const {
  caches_->definitions.Forget(std::string(project));
}

// ---- writes ----

template <class TxFn>
Status TableSchemaStore::HealWrap(const Ctx& ctx, std::string_view project, bool with_record_table,
                                  TxFn&& tx) const {
  // Runs tx twice at most, so it has to be repeatable: the first attempt must leave nothing
  // behind, which holds here because the Tx methods work inside a transaction. Their errors arrive
  // wrapped by TxFailure, so the repair depends on Is still recognising the kind through that
  // wrapping.
  auto first = tx();
  if (first) return first;
  const Error err = first.error();
  const bool db_missing = Is(err, ErrorKind::kMissingDatabase);
  if (!db_missing && !Is(err, ErrorKind::kMissingTable) && !Is(err, ErrorKind::kMissingColumn)) return first;
  // PostgreSQL and MySQL answer a statement on a missing schema or database as a missing table, and SQLite's
  // project file may be missing too: the database is created whenever the repair runs (it exists already
  // otherwise, and creating it then costs nothing).
  if (auto st = db_->CreateDB(ctx, project); !st) return st;
  // Only CreateWrap asks for this step; updates and replacements repair just the two link tables.
  if (with_record_table) {
    if (auto st = db_->UpdateTable(ctx, project, "table_record", &ModelOf<entity::TableRecord>()); !st) return st;
  }
  if (auto st = db_->UpdateTable(ctx, project, kTableDashboard, &ModelOf<entity::TableDashboard>()); !st) return st;
  if (auto st = db_->UpdateTable(ctx, project, kTableRelations, &ModelOf<entity::TableRelations>()); !st) return st;
  // The second result is final, whatever it is. A failed repair step above returns its own error
  // in place of the first one.
  return tx();
}

// Replaces the table's links as a set: unset dashboards change nothing, an empty list only
// deletes, and a filled list deletes and then inserts. It must run inside the caller's transaction
// so that readers do not see the gap between the two.
Status TableSchemaStore::LinkDashboards(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project,
                                        const std::string& id, const PageIds& dashboards) const {
  if (!dashboards) return Ok();
  sql::QueryOption del;
  del.filter = Json{{"tableId", id}};
  if (auto n = tx.DeleteFilter(ctx, project, kTableDashboard, del); !n) return Fail(n.error());
  if (dashboards->empty()) return Ok();
  std::vector<sql::Row> links;
  for (const auto& d : *dashboards) {
    // The old links are already deleted at this point. Returning the error makes the transaction
    // fail, which brings them back.
    if (d.empty()) return Fail(New400Response(kCodeDashboardIdEmpty, "画面id为空"));
    entity::TableDashboard link;
    link.table_id = id;
    link.dashboard_id = d;
    links.push_back(link.ToRow());
  }
  if (auto n = tx.Create(ctx, project, kTableDashboard, sql::Item(links, &ModelOf<entity::TableDashboard>())); !n) {
    return Fail(n.error());
  }
  return Ok();
}

namespace {

Status InsertRelations(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project,
                       const std::vector<entity::TableRelations>& relations) {
  // A table without relations is normal, so no insert is sent for an empty batch.
  if (relations.empty()) return Ok();
  std::vector<sql::Row> rows;
  for (const auto& r : relations) rows.push_back(r.ToRow());
  if (auto n = tx.Create(ctx, project, kTableRelations, sql::Item(rows, &ModelOf<entity::TableRelations>())); !n) {
    return Fail(n.error());
  }
  return Ok();
}

// Swaps the stored relations for the given ones within the caller's transaction. With a schema
// present, an empty list removes them all.
Status ReplaceRelations(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project,
                        const entity::TableSchema& def, const std::vector<entity::TableRelations>& relations) {
  // Relations belong to the schema. A change that carries no schema, such as a new title alone,
  // must leave them as they are instead of deleting them.
  if (def.schema.is_null()) return Ok();
  sql::QueryOption del;
  del.filter = Json{{"tableId", def.id}};
  if (auto n = tx.DeleteFilter(ctx, project, kTableRelations, del); !n) return Fail(n.error());
  return InsertRelations(tx, ctx, project, relations);
}

// Gives the failures of all three transactions the same code, with the original error wrapped
// inside.
Status TxFailure(const Error& e) { return Fail(Wrap400Err(e, kCodeTxFailed)); }

}  // namespace

// Inserts the row, its dashboard links and its relations together, or none of them. The row must
// be non-null and is refused before a transaction is opened.
Status TableSchemaStore::CreateWrapTx(const Ctx& ctx, std::string_view project, const sql::Item* row,
                                      const entity::TableSchema& def, const PageIds& dashboards,
                                      const std::vector<entity::TableRelations>& relations) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, kTable, *row); !n) return Fail(n.error());
    if (auto s = LinkDashboards(tx, ctx, project, def.id, dashboards); !s) return s;
    return InsertRelations(tx, ctx, project, relations);
  });
  // Comes after the transaction has ended, because a read running before the commit could put the
  // old state back in the cache. It runs on failure too, which costs no more than a fresh read.
  ForgetDefinitions(project);
  if (!st) return TxFailure(st.error());
  return Ok();
}

Status TableSchemaStore::UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id,
                                      const sql::Item* row, const entity::TableSchema& def, const Json& null_keys,
                                      const PageIds& dashboards,
                                      const std::vector<entity::TableRelations>& relations) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Update(ctx, project, kTable, id, *row); !n) return Fail(n.error());
    if (auto s = LinkDashboards(tx, ctx, project, def.id, dashboards); !s) return s;
    if (auto s = ReplaceRelations(tx, ctx, project, def, relations); !s) return s;
    // Runs after the main update, so a column named here ends up null even if the row gave it a
    // value. Only the keys count: {"remark":"x"} is sent as {"remark":null}.
    if (null_keys.is_object() && !null_keys.empty()) {
      Json nulls = Json::object();
      for (const auto& [k, v] : null_keys.items()) nulls[k] = nullptr;
      if (auto n = tx.Update(ctx, project, kTable, def.id, sql::Item(nulls)); !n) {
        return Fail(Wrap400Err(n.error(), kCodeNullColumns));
      }
    }
    return Ok();
  });
  ForgetDefinitions(project);
  if (!st) return TxFailure(st.error());
  return Ok();
}

// Follows the same order as UpdateWrapTx but calls Replace for the row and takes no null keys.
// Unset dashboards and a null schema still keep the stored links and relations.
Status TableSchemaStore::ReplaceWrapTx(const Ctx& ctx, std::string_view project, const std::string& id,
                                       const sql::Item* row, const entity::TableSchema& def,
                                       const PageIds& dashboards,
                                       const std::vector<entity::TableRelations>& relations) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Replace(ctx, project, kTable, id, *row); !n) return Fail(n.error());
    if (auto s = LinkDashboards(tx, ctx, project, def.id, dashboards); !s) return s;
    return ReplaceRelations(tx, ctx, project, def, relations);
  });
  ForgetDefinitions(project);
  if (!st) return TxFailure(st.error());
  return Ok();
}

Status TableSchemaStore::CreateWrap(const Ctx& ctx, std::string_view project, const sql::Item* row,
                                    const entity::TableSchema& def, const PageIds& dashboards,
                                    const std::vector<entity::TableRelations>& relations) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  // The lambda captures by reference, which is sound because HealWrap calls it before returning
  // and does not keep it.
  return HealWrap(ctx, project, true, [&] { return CreateWrapTx(ctx, project, row, def, dashboards, relations); });
}

Status TableSchemaStore::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                    const sql::Item* row, const entity::TableSchema& def, const Json& null_keys,
                                    const PageIds& dashboards,
                                    const std::vector<entity::TableRelations>& relations) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  // On a retry the whole transaction runs again, including the links, the relations and the null
  // columns, since the first attempt was undone as a unit.
  return HealWrap(ctx, project, false,
                  [&] { return UpdateWrapTx(ctx, project, id, row, def, null_keys, dashboards, relations); });
}

Status TableSchemaStore::ReplaceWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const sql::Item* row, const entity::TableSchema& def,
                                     const PageIds& dashboards,
                                     const std::vector<entity::TableRelations>& relations) const {
  // Checked before HealWrap so that a null row is answered without touching the database;
  // ReplaceWrapTx repeats the test because it can be called directly.
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return HealWrap(ctx, project, false,
                  [&] { return ReplaceWrapTx(ctx, project, id, row, def, dashboards, relations); });
}

}  // namespace core::schema
