#include "user/caller_view.h"

#include <algorithm>
#include <functional>

#include "cache/caches.h"
#include "cache/user.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "user/stored_admin.h"

namespace core::user {
namespace {

// The role-holding answers share the administrator answers' store and its forgetting; their keys start with a byte
// no user id holds.
constexpr char kHoldsRoleKey = '\x01';

const sql::TableModel& CallerViewUserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}
const sql::TableModel& CallerViewLinkModel() {
  static const sql::TableModel m = entity::UserRole::Model();
  return m;
}

// A read that found no user: no row, or no user table (or no database) in the project at all.
bool CallerViewNoUser(const Error& e) {
  return Is(e, ErrorKind::kNotFound) || Is(e, ErrorKind::kMissingTable) || Is(e, ErrorKind::kMissingDatabase) ||
         e.code == errs::NotFound().code;
}

}  // namespace

// The facts and what the row itself says of the administrator question, for a store that cannot be asked.
struct CallerView::Row {
  CallerFacts facts;
  bool super_flag = false;
  bool admin_role = false;
};

CallerView::CallerView(std::shared_ptr<sql::Client> db, std::shared_ptr<cache::Caches> caches,
                       std::shared_ptr<redis::Client> redis, std::shared_ptr<cache::DataAquisitionClient> data,
                       std::string root_user)
    : db_(std::move(db)),
      caches_(std::move(caches)),
      redis_(std::move(redis)),
      data_(std::move(data)),
      root_user_(std::move(root_user)) {}

Result<CallerView::Row> CallerView::Read(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  Row out;
  if (user_id.empty()) return out;
  if (user_id == root_user_) {
    // The system's own user: the service token acts for him in projects that may hold no row of his, and he is
    // never deleted.
    out.facts.exists = out.facts.root = true;
    return out;
  }
  if (caches_ && redis_ && data_) {
    auto user = cache::user::Get(ctx, *caches_, *redis_, *data_, std::string(project), user_id);
    if (!user) {
      if (CallerViewNoUser(user.error())) return out;
      return Fail(user.error());
    }
    // The by-id read answers (and the cache keeps) an empty user for an id that is not there.
    if (!*user || (*user)->id.empty()) return out;
    const entity::UserSchema& u = **user;
    out.facts.exists = true;
    out.facts.share = u.type == "share" || u.is_share.value_or(false);
    out.facts.app = u.type == "app";
    out.super_flag = u.is_super.value_or(false);
    for (const auto& r : u.roles) {
      if (!r) continue;
      out.facts.roles.push_back(r->id);
      if (r->name == entity::kSuperAdminRoleName) out.admin_role = true;
    }
    if (out.facts.roles.empty()) out.facts.roles = u.roles_ids;
    return out;
  }
  if (!db_) return Fail(errs::NoPerm());
  sql::Row row = sql::Row::object();
  if (auto st = db_->FindByID(ctx, project, entity::User::TableName(), user_id, sql::Dest(row, &CallerViewUserModel()));
      !st) {
    if (CallerViewNoUser(st.error())) return out;
    return Fail(st.error());
  }
  if (!row.is_object() || row.empty()) return out;
  entity::User u;
  if (auto st = u.FromRow(row); !st) return Fail(st.error());
  if (u.id.empty()) return out;
  out.facts.exists = true;
  out.facts.share = u.type.value_or("") == "share" || u.is_share.value_or(false);
  out.facts.app = u.type.value_or("") == "app";
  out.super_flag = u.is_super.value_or(false);
  sql::QueryOption links;
  links.filter = Json{{"userId", user_id}};
  std::vector<sql::Row> link_rows;
  if (auto n = db_->FindFilter(ctx, project, entity::UserRole::TableName(), links,
                               sql::Dest(link_rows, &CallerViewLinkModel()));
      !n) {
    if (!CallerViewNoUser(n.error())) return Fail(n.error());
  }
  for (const auto& l : link_rows) {
    if (auto it = l.find("roleId"); it != l.end() && it->is_string()) out.facts.roles.push_back(it->get<std::string>());
  }
  return out;
}

Result<CallerFacts> CallerView::Facts(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  auto row = Read(ctx, project, user_id);
  if (!row) return Fail(row.error());
  return std::move(row->facts);
}

Result<bool> CallerView::Exists(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  auto f = Facts(ctx, project, user_id);
  if (!f) return Fail(f.error());
  return f->exists;
}

Result<bool> CallerView::IsShare(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  auto f = Facts(ctx, project, user_id);
  if (!f) return Fail(f.error());
  return f->share;
}

Result<std::vector<std::string>> CallerView::Roles(const Ctx& ctx, std::string_view project,
                                                    const std::string& user_id) const {
  auto f = Facts(ctx, project, user_id);
  if (!f) return Fail(f.error());
  return std::move(f->roles);
}

Result<bool> CallerView::RootOrAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (user_id.empty()) return false;
  // Root first: the kept answers are shared with readers whose loaders do not single him out.
  if (user_id == root_user_) return true;
  auto load = [&]() -> Result<bool> {
    if (!db_) return false;
    return detail::StoredRootOrAdmin(ctx, *db_, project, root_user_, user_id);
  };
  auto answer = caches_ ? caches_->admin_checks.Get(std::string(project), user_id, load) : load();
  if (answer) return answer;
  // The store is away and the kept answer gone: the row as this process last saw it decides.
  auto row = Read(ctx, project, user_id);
  if (!row) return Fail(answer.error());
  log::WithContext(ctx).Warn("管理员判断改用缓存的用户信息: {}", answer.error().Text());
  return row->facts.exists && (row->super_flag || row->admin_role);
}

Result<bool> CallerView::HoldsRole(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (user_id.empty()) return false;
  auto load = [&]() -> Result<bool> {
    if (!db_) return false;
    sql::QueryOption links;
    links.filter = Json{{"userId", user_id}};
    links.limit = 1;
    std::vector<sql::Row> rows;
    if (auto n = db_->FindFilter(ctx, project, entity::UserRole::TableName(), links,
                                 sql::Dest(rows, &CallerViewLinkModel()));
        !n) {
      if (CallerViewNoUser(n.error())) return false;
      return Fail(n.error());
    }
    return !rows.empty();
  };
  auto answer = caches_ ? caches_->admin_checks.Get(std::string(project), std::string(1, kHoldsRoleKey) + user_id, load)
                        : load();
  if (answer) return answer;
  auto row = Read(ctx, project, user_id);
  if (!row) return Fail(answer.error());
  log::WithContext(ctx).Warn("角色判断改用缓存的用户信息: {}", answer.error().Text());
  return row->facts.exists && !row->facts.roles.empty();
}

}  // namespace core::user
