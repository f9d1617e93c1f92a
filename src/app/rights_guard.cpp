#include "app/rights_guard.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "cache/caches.h"
#include "entity/permission.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/http/reply.h"
#include "sql/client.h"
#include "user/caller_rights.h"

namespace core::app {
namespace {

const sql::TableModel& RightsGuardUserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}

// A read that found no user: no row, or no user table at all in the project.
bool RightsGuardNoUser(const Error& e) {
  return Is(e, ErrorKind::kNotFound) || Is(e, ErrorKind::kMissingTable) || Is(e, ErrorKind::kMissingDatabase) ||
         e.code == errs::NotFound().code;
}

// The "id" of a gRPC request, when its message has a text field of that name.
std::string RightsGuardRequestId(const google::protobuf::Message* request) {
  if (!request) return {};
  const auto* field = request->GetDescriptor()->FindFieldByName("id");
  if (!field || field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return {};
  }
  return request->GetReflection()->GetString(*request, field);
}

}  // namespace

RightsGuard::RightsGuard(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
                         std::shared_ptr<cache::Caches> caches, std::string root_user)
    : auther_(std::move(auther)), db_(std::move(db)), caches_(std::move(caches)), root_user_(std::move(root_user)) {}

Result<bool> RightsGuard::Admin(const Ctx& ctx, std::string_view project, const std::string& caller) const {
  // Root first: the kept answers are shared with readers whose loaders do not single him out.
  if (caller == root_user_) return true;
  auto load = [&] { return user::RootOrAdmin(ctx, *db_, project, root_user_, caller); };
  return caches_ ? caches_->admin_checks.Get(std::string(project), caller, load) : load();
}

Status RightsGuard::Allow(const Ctx& ctx, std::string_view project, const auth::TokenUser& caller, Who who,
                          std::string_view item) const {
  if (who == Who::kAnyCaller) return Ok();
  if (!db_ || caller.user_id.empty()) return Fail(errs::NoPerm());
  const bool root = caller.user_id == root_user_;
  // The caller's own row: a token outlives its user, and a deleted user keeps no right. The configured root user is
  // the system's own (the service token acts for him in projects that may hold no row of his) and is never deleted.
  sql::Row row = sql::Row::object();
  if (root) {
    row["id"] = caller.user_id;
  } else if (auto st = db_->FindByID(ctx, project, entity::User::TableName(), caller.user_id,
                                     sql::Dest(row, &RightsGuardUserModel()));
             !st) {
    if (RightsGuardNoUser(st.error())) return Fail(errs::InvalidToken());
    return st;
  }
  // The read answers an empty row for an id that is not there.
  if (!row.is_object() || row.empty()) return Fail(errs::InvalidToken());
  auto admin = [&]() -> Status {
    auto is = Admin(ctx, project, caller.user_id);
    if (!is) return Fail(is.error());
    return *is ? Ok() : Fail(errs::NoPerm());
  };
  switch (who) {
    case Who::kAnyCaller:
      return Ok();
    case Who::kRoot:
      return root ? Ok() : Fail(errs::NoPerm());
    case Who::kOperator:
      return root && caller.project_id == auth::kServiceTokenProject ? Ok() : Fail(errs::NoPerm());
    case Who::kAdmins:
      return admin();
    case Who::kSelfOrAdmin:
      if (!item.empty() && item == caller.user_id) return Ok();
      return admin();
    case Who::kMembers: {
      // A share-link user holds what the link gave him, never the project's shared files.
      entity::User user;
      if (auto st = user.FromRow(row); !st) return Fail(st.error());
      if (user.type.value_or("") == "share" || user.is_share.value_or(false)) return Fail(errs::NoPerm());
      auto is = Admin(ctx, project, caller.user_id);
      if (!is) return Fail(is.error());
      if (*is) return Ok();
      sql::QueryOption links;
      links.filter = Json{{"userId", caller.user_id}};
      static const sql::TableModel link_model = entity::UserRole::Model();
      std::vector<sql::Row> link_rows;
      auto n = db_->FindFilter(ctx, project, entity::UserRole::TableName(), links, sql::Dest(link_rows, &link_model));
      if (!n) return Fail(n.error());
      return link_rows.empty() ? Fail(errs::NoPerm()) : Ok();
    }
  }
  return Fail(errs::NoPerm());
}

http::RouteGuard RightsGuard::Http(std::shared_ptr<const RightsGuard> guard, http::RouteGuard token_guard) {
  return [guard = std::move(guard), token_guard = std::move(token_guard)](const http::RouteRow& row,
                                                                          http::Handler h) -> http::Handler {
    if (token_guard) h = token_guard(row, std::move(h));
    const Who who = row.right.who;
    if (who == Who::kAnyCaller) return h;
    return [guard, who, h = std::move(h)](http::Context& c) {
      auto caller = auth::RequireToken(c, *guard->auther_);
      if (!caller) return http::ResError(c, caller.error());
      if (auto st = guard->Allow(c.ctx(), http::GetProjectID(c), *caller, who, c.Param("id")); !st) {
        return http::ResError(c, st.error());
      }
      h(c);
    };
  };
}

Status RightsGuard::Grpc(Ctx& ctx, std::string_view full_method, const google::protobuf::Message* request,
                         const grpcserver::ProviderRegistry& registry) const {
  auto who = registry.RightOf(full_method);
  if (!who) return Fail(errs::NoPerm());
  if (*who == Who::kAnyCaller) return Ok();
  auto caller = auther_->ParseUserID(ctx, ctx.token);
  if (!caller) return Fail(caller.error());
  return Allow(ctx, ctx.project_id, *caller, *who, RightsGuardRequestId(request));
}

}  // namespace core::app
