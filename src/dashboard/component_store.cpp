#include "dashboard/component_store.h"

#include <map>

#include "dashboard/projection_joins.h"
#include "dashboard/store_rows.h"
#include "entity/user.h"
#include "sql/client.h"

namespace core::dashboard {
namespace {

// An owner is shown to whoever lists the component: never with the password digest.
void ComponentScrub(entity::User& u) { u.password.clear(); }

}  // namespace

ComponentStore::ComponentStore(std::shared_ptr<sql::Client> db)
    : db_(db), rows_(std::move(db), entity::Component::Model()) {}

Status ComponentStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name) const {
  return rows_.CheckName(ctx, project, id, name);
}

Result<ComponentStore::Page> ComponentStore::Query(const Ctx& ctx, std::string_view project,
                                                   const sql::QueryOption& option) const {
  Join owner{"user"};
  sql::QueryOption q = option;
  Json own = SplitJoinProjection(option.project, {&owner});
  own["id"] = 1;
  own["name"] = 1;
  owner.project.erase("password");
  q.project = std::move(own);

  std::vector<sql::Row> got;
  auto total =
      db_->FindFilter(ctx, project, entity::Component::TableName(), q, sql::Dest(got, &ModelOf<entity::Component>()));
  if (!total) return Fail(total.error());
  auto rows = RowsOf<entity::Component>(got);
  if (!rows) return Fail(rows.error());
  Page page;
  page.total = *total;
  page.rows = std::move(*rows);
  if (!owner.Asked()) return page;

  std::vector<std::string> ids;
  for (const auto& c : page.rows) {
    if (!c.user_id.empty()) ids.push_back(c.user_id);
  }
  if (ids.empty()) return page;
  sql::QueryOption uq;
  uq.filter = Json{{"id", ids}};
  uq.project = owner.project;
  std::vector<sql::Row> user_rows;
  if (auto n =
          db_->FindFilter(ctx, project, entity::User::TableName(), uq, sql::Dest(user_rows, &ModelOf<entity::User>()));
      !n) {
    return Fail(n.error());
  }
  auto users = RowsOf<entity::User>(user_rows);
  if (!users) return Fail(users.error());
  std::map<std::string, entity::User> by_id;
  for (auto& u : *users) {
    std::string key = u.id;
    ComponentScrub(u);
    by_id.emplace(std::move(key), std::move(u));
  }
  for (auto& c : page.rows) {
    if (auto it = by_id.find(c.user_id); it != by_id.end()) c.user = std::make_shared<entity::User>(it->second);
  }
  return page;
}

Result<entity::Component> ComponentStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto raw = rows_.Get(ctx, project, id);
  if (!raw) return Fail(raw.error());
  entity::Component out;
  if (raw->empty()) return out;
  if (auto st = out.FromRow(*raw); !st) return Fail(st.error());
  if (out.user_id.empty()) return out;
  sql::Row row = sql::Row::object();
  if (auto st =
          db_->FindByID(ctx, project, entity::User::TableName(), out.user_id, sql::Dest(row, &ModelOf<entity::User>()));
      !st) {
    return Fail(st.error());
  }
  auto u = std::make_shared<entity::User>();
  if (!row.empty()) {
    if (auto st = u->FromRow(row); !st) return Fail(st.error());
  }
  ComponentScrub(*u);
  out.user = std::move(u);
  return out;
}

Status ComponentStore::Save(const Ctx& ctx, std::string_view project, const entity::Component& row) const {
  return rows_.Save(ctx, project, row.ToRow());
}

Status ComponentStore::UpdateModel(const Ctx& ctx, std::string_view project, const entity::Component& row) const {
  if (auto n = rows_.UpdateModel(ctx, project, row.ToRow()); !n) return Fail(n.error());
  return Ok();
}

Status ComponentStore::ReplaceModel(const Ctx& ctx, std::string_view project, const entity::Component& row) const {
  if (auto n = rows_.ReplaceModel(ctx, project, row.ToRow()); !n) return Fail(n.error());
  return Ok();
}

Status ComponentStore::DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return rows_.DeleteByID(ctx, project, id);
}

}  // namespace core::dashboard
