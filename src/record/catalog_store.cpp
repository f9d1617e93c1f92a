#include "record/catalog_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "entity/dashboard.h"
#include "entity/site.h"
#include "entity/table.h"
#include "entity/tree_walk.h"
#include "entity/user.h"
#include "sql/client.h"

namespace core::record {
namespace {

template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

bool BlankText(std::string_view s) { return std::all_of(s.begin(), s.end(), IsSpace); }

constexpr std::string_view kParent = "parent";
constexpr std::string_view kUser = "user";
constexpr std::string_view kSite = "site";

// The related rows a projection asks for: none (null) or the projection of the related table.
struct Related {
  Json parent;
  Json user;
  Json site;
};

// Whether `key` is `name` itself or "<name>.<member>"; `member` gets the member (empty for the name itself).
bool RelationKey(const std::string& key, std::string_view name, std::string& member) {
  if (key == name) {
    member.clear();
    return true;
  }
  if (key.size() > name.size() && key.compare(0, name.size(), name) == 0 && key[name.size()] == '.') {
    member = key.substr(name.size() + 1);
    return true;
  }
  return false;
}

void AddMember(Json& projection, const std::string& member, const Json& value) {
  if (!projection.is_object()) projection = Json{{"id", 1}, {"name", 1}};
  if (!member.empty()) projection[member] = value;
}

// Splits the caller's projection into the catalog's own and those of the related rows.
Json SplitProjection(const Json& in, Related& related) {
  Json out = Json::object();
  if (in.is_object()) {
    for (const auto& [key, value] : in.items()) {
      std::string member;
      if (RelationKey(key, kParent, member)) {
        // The key stays: "parent" itself reads the parent column, a dotted key selects nothing of the catalog.
        AddMember(related.parent, member, value);
        out[key] = value;
      } else if (RelationKey(key, kUser, member)) {
        AddMember(related.user, member, value);
        out[std::string(kUser)] = 1;
      } else if (RelationKey(key, kSite, member)) {
        AddMember(related.site, member, value);
        out[std::string(kSite)] = 1;
      } else {
        out[key] = value;
      }
    }
  }
  out.erase("disable");
  out.erase("child");
  out["id"] = 1;
  out["name"] = 1;
  return out;
}

void AddId(std::vector<std::string>& ids, const std::string& id) {
  if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

template <class R>
Result<std::vector<R>> ReadRows(const Ctx& ctx, sql::Client& db, std::string_view project, Json filter,
                                const Json& projection, std::optional<int64_t> limit = std::nullopt) {
  sql::QueryOption q;
  q.filter = std::move(filter);
  q.project = projection;
  q.limit = limit;
  std::vector<sql::Row> rows;
  if (auto r = db.FindFilter(ctx, project, R::TableName(), q, sql::Dest(rows, &ModelOf<R>())); !r) {
    return Fail(r.error());
  }
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    R x;
    if (auto st = x.FromRow(row); !st) return Fail(st.error());
    out.push_back(std::move(x));
  }
  return out;
}

Json IdIn(const std::vector<std::string>& ids) { return Json{{"id", Json{{"$in", ids}}}}; }

// A folder shows who made it, never that user's secrets, whatever the projection asked for.
entity::User WithoutSecrets(entity::User u) {
  u.password.clear();
  u.old_pwd_list.reset();
  return u;
}

// The theme attached to a site: the row read, or for a theme id that names no theme, a theme that carries the id as
// its id and its name.
std::shared_ptr<entity::Theme> ThemeOf(const std::string& theme_id, const std::vector<entity::Theme>& themes) {
  for (const auto& t : themes) {
    if (t.id == theme_id) return std::make_shared<entity::Theme>(t);
  }
  auto missing = std::make_shared<entity::Theme>();
  missing->id = theme_id;
  missing->name = theme_id;
  return missing;
}

// Attaches the themes of the sites that hold a theme id, read in one request.
Status AttachThemes(const Ctx& ctx, sql::Client& db, std::string_view project, std::vector<entity::Site>& sites) {
  std::vector<std::string> ids;
  for (const auto& s : sites) AddId(ids, s.theme_id);
  if (ids.empty()) return Ok();
  auto themes = ReadRows<entity::Theme>(ctx, db, project, IdIn(ids), Json());
  if (!themes) return Fail(themes.error());
  for (auto& s : sites) {
    if (!s.theme_id.empty()) s.theme = ThemeOf(s.theme_id, *themes);
  }
  return Ok();
}

}  // namespace

CatalogStore::CatalogStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

Result<sql::Client*> CatalogStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Result<CatalogStore::Page> CatalogStore::Query(const Ctx& ctx, std::string_view project,
                                               const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  Related related;
  sql::QueryOption q = option;
  q.project = SplitProjection(option.project, related);

  std::vector<sql::Row> rows;
  auto count =
      (*db)->FindFilter(ctx, project, entity::Catalog::TableName(), q, sql::Dest(rows, &ModelOf<entity::Catalog>()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& row : rows) {
    entity::Catalog c;
    if (auto st = c.FromRow(row); !st) return Fail(st.error());
    page.rows.push_back(std::move(c));
  }

  std::vector<std::string> parent_ids, user_ids, site_ids;
  for (const auto& c : page.rows) {
    if (related.parent.is_object()) AddId(parent_ids, c.parent);
    if (related.user.is_object()) AddId(user_ids, c.user_id);
    if (related.site.is_object()) AddId(site_ids, c.site_id);
  }
  std::vector<entity::Catalog> parents;
  if (!parent_ids.empty()) {
    auto read = ReadRows<entity::Catalog>(ctx, **db, project, IdIn(parent_ids), related.parent);
    if (!read) return Fail(read.error());
    parents = std::move(*read);
  }
  std::vector<entity::User> users;
  if (!user_ids.empty()) {
    auto read = ReadRows<entity::User>(ctx, **db, project, IdIn(user_ids), related.user);
    if (!read) return Fail(read.error());
    users = std::move(*read);
  }
  std::vector<entity::Site> sites;
  if (!site_ids.empty()) {
    auto read = ReadRows<entity::Site>(ctx, **db, project, IdIn(site_ids), related.site);
    if (!read) return Fail(Wrap400Err(read.error(), kCodeSiteJoin));
    sites = std::move(*read);
    if (auto st = AttachThemes(ctx, **db, project, sites); !st) return Fail(st.error());
  }

  for (auto& c : page.rows) {
    if (!c.parent.empty()) {
      for (const auto& p : parents) {
        if (p.id == c.parent) {
          c.parent_obj = p.ToRowJson();
          break;
        }
      }
    }
    if (!c.user_id.empty()) {
      for (const auto& u : users) {
        if (u.id == c.user_id) {
          c.user = std::make_shared<entity::User>(WithoutSecrets(u));
          break;
        }
      }
    }
    if (!c.site_id.empty()) {
      for (const auto& s : sites) {
        if (s.id == c.site_id) {
          c.site = std::make_shared<entity::Site>(s);
          break;
        }
      }
    }
  }
  return page;
}

Result<entity::Catalog> CatalogStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // A list read by id: a project without catalogs yet (no table) reads as a missing row, not as an error.
  auto found = ReadRows<entity::Catalog>(ctx, **db, project, Json{{"id", id}}, Json(), 1);
  if (!found) return Fail(found.error());
  entity::Catalog row;
  if (!found->empty()) row = std::move(found->front());

  if (!row.user_id.empty()) {
    auto users = ReadRows<entity::User>(ctx, **db, project, Json{{"id", row.user_id}}, Json(), 1);
    if (!users) return Fail(users.error());
    if (!users->empty()) row.user = std::make_shared<entity::User>(WithoutSecrets(std::move(users->front())));
  }
  // The parent is always attached: the empty row for a folder at the top of the tree.
  entity::Catalog parent;
  if (!row.parent.empty()) {
    auto parents = ReadRows<entity::Catalog>(ctx, **db, project, Json{{"id", row.parent}}, Json(), 1);
    if (!parents) return Fail(parents.error());
    if (!parents->empty()) parent = std::move(parents->front());
  }
  row.parent_obj = parent.ToRowJson();

  if (!row.site_id.empty()) {
    auto sites = ReadRows<entity::Site>(ctx, **db, project, Json{{"id", row.site_id}}, Json(), 1);
    // A site that cannot be read is no reason to refuse the folder: it comes without its site.
    if (sites && !sites->empty()) {
      if (auto st = AttachThemes(ctx, **db, project, *sites); !st) return Fail(st.error());
      row.site = std::make_shared<entity::Site>(std::move(sites->front()));
    }
  }
  return row;
}

Status CatalogStore::CheckName(const Ctx& ctx, std::string_view project, const entity::CatalogSchema& form) const {
  if (BlankText(form.name)) {
    return Fail(NewResponseWithField(400, "name", kCodeNameEmpty, Json(), "名称不能为空"));
  }
  sql::QueryOption q;
  // A stored catalog without a type holds NULL, which equals no text: such catalogs are never counted.
  q.filter = Json{{"id", Json{{"$ne", form.id}}}, {"name", form.name}, {"type", form.type}};
  if (form.parent.is_object()) {
    auto it = form.parent.find("id");
    if (it != form.parent.end() && it->is_string()) q.filter["parent"] = *it;
  }
  auto db = Db();
  if (!db) return Fail(db.error());
  auto n = (*db)->Count(ctx, project, entity::Catalog::TableName(), q, &ModelOf<entity::Catalog>());
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(NewResponseWithField(400, "name", kCodeNameTaken, Json{{"name", form.name}},
                                     fmt::format("名称[{}]已被占用", form.name)));
  }
  return Ok();
}

Result<std::optional<double>> CatalogStore::HighestOrder(const Ctx& ctx, std::string_view project) const {
  sql::QueryOption q;
  q.limit = 1;
  q.sort = {{"order", -1}};
  q.project = Json{{"order", 1}};
  // Folders without an order are left out: where they sort in a descending read differs between the databases.
  q.filter = Json{{"order", Json{{"$ne", nullptr}}}};
  auto page = Query(ctx, project, q);
  if (!page) return Fail(page.error());
  if (page->rows.empty()) return std::optional<double>();
  return page->rows.front().order;
}

Status CatalogStore::Insert(const Ctx& ctx, std::string_view project, const entity::Catalog& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->Save(ctx, project, entity::Catalog::TableName(), sql::Item(row.ToRow(), &ModelOf<entity::Catalog>()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status CatalogStore::Update(const Ctx& ctx, std::string_view project, const entity::Catalog& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  const sql::Row values = row.ToRow();
  auto r = (*db)->UpdateByID(ctx, project, entity::Catalog::TableName(), Json(row.id),
                             sql::Item(values, &ModelOf<entity::Catalog>()));
  if (!r) return Fail(r.error());
  // The typed update writes only non-zero values; an order given as 0 is a value all the same.
  if (row.order && *row.order == 0) {
    const sql::Row zero{{"order", 0}};
    auto z = (*db)->UpdateByID(ctx, project, entity::Catalog::TableName(), Json(row.id), sql::Item(zero));
    if (!z) return Fail(z.error());
  }
  return Ok();
}

Status CatalogStore::Clear(const Ctx& ctx, std::string_view project, const std::string& id, const Json& keys) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // Without a row type every key is taken as a column; the dialect quotes it, so a key is never SQL.
  sql::Row values = sql::Row::object();
  for (const auto& [key, _] : keys.items()) values[key] = nullptr;
  auto r = (*db)->UpdateByID(ctx, project, entity::Catalog::TableName(), Json(id), sql::Item(values));
  if (!r) return Fail(r.error());
  return Ok();
}

Status CatalogStore::Replace(const Ctx& ctx, std::string_view project, const entity::Catalog& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->ReplaceByID(ctx, project, entity::Catalog::TableName(), Json(row.id),
                              sql::Item(row.ToRow(), &ModelOf<entity::Catalog>()));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> CatalogStore::DeleteSubtree(const Ctx& ctx, std::string_view project,
                                                             const std::string& id, bool detach_tables) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<std::string> ids;
  auto run = [&] {
    return (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      auto tree = entity::RecursionFindCatalogByIDTx(ctx, project, tx, id);
      if (!tree) return Fail(tree.error());
      ids = std::move(*tree);
      sql::QueryOption in_tree;
      in_tree.filter = IdIn(ids);
      if (auto n = tx.DeleteFilter(ctx, project, entity::Catalog::TableName(), in_tree); !n) return Fail(n.error());
      sql::QueryOption filed;
      filed.filter = Json{{"catalog", Json{{"$in", ids}}}};
      // Without a row type the empty text is written as it is (a typed update would skip it).
      const sql::Row detach{{"catalog", ""}};
      if (auto n = tx.UpdateMany(ctx, project, entity::Dashboard::TableName(), filed, sql::Item(detach)); !n) {
        return Fail(n.error());
      }
      if (detach_tables) {
        if (auto n = tx.UpdateMany(ctx, project, entity::Table::TableName(), filed, sql::Item(detach)); !n) {
          return Fail(n.error());
        }
      }
      return Ok();
    });
  };
  auto st = run();
  if (!st && Is(st.error(), ErrorKind::kMissingDatabase)) return std::vector<std::string>{};
  if (!st && Is(st.error(), ErrorKind::kMissingTable)) {
    // A project that never stored a catalog, dashboard or table has no such table yet: make them and run again.
    for (auto [name, model] : {std::pair{entity::Catalog::TableName(), &ModelOf<entity::Catalog>()},
                               std::pair{entity::Dashboard::TableName(), &ModelOf<entity::Dashboard>()},
                               std::pair{entity::Table::TableName(), &ModelOf<entity::Table>()}}) {
      if (auto m = (*db)->UpdateTable(ctx, project, name, model); !m) return Fail(m.error());
    }
    st = run();
  }
  if (!st) return Fail(st.error());
  return ids;
}

}  // namespace core::record
