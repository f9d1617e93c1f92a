#include "app/rights_guard.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "user/caller_view.h"

namespace core::app {
namespace {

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

RightsGuard::RightsGuard(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const user::CallerView> callers)
    : auther_(std::move(auther)), callers_(std::move(callers)) {}

Status RightsGuard::Allow(const Ctx& ctx, std::string_view project, const auth::TokenUser& caller, Who who,
                          std::string_view item) const {
  if (who == Who::kAnyCaller) {
    // No token, or the system's own user: nothing to look up.
    if (caller.user_id.empty() || !callers_ || caller.user_id == callers_->RootUser()) return Ok();
    auto exists = callers_->Exists(ctx, project, caller.user_id);
    if (!exists) {
      // The caches and the store are away: the token check has refused the tokens of users deleted here already.
      log::WithContext(ctx).Warn("调用者 {} 的用户信息读取失败: {}", caller.user_id, exists.error().Text());
      return Ok();
    }
    return *exists ? Ok() : Fail(errs::InvalidToken());
  }
  if (!callers_ || caller.user_id.empty()) return Fail(errs::NoPerm());
  auto facts = callers_->Facts(ctx, project, caller.user_id);
  if (!facts) return Fail(facts.error());
  // A token outlives its user, and a deleted user keeps no right.
  if (!facts->exists) return Fail(errs::InvalidToken());
  auto admin = [&]() -> Status {
    auto is = callers_->RootOrAdmin(ctx, project, caller.user_id);
    if (!is) return Fail(is.error());
    return *is ? Ok() : Fail(errs::NoPerm());
  };
  switch (who) {
    case Who::kAnyCaller:
      return Ok();
    case Who::kRoot:
      return facts->root ? Ok() : Fail(errs::NoPerm());
    case Who::kOperator:
      return facts->root && caller.project_id == auth::kServiceTokenProject ? Ok() : Fail(errs::NoPerm());
    case Who::kApplications:
      return facts->root || facts->app ? Ok() : Fail(errs::NoPerm());
    case Who::kAdmins:
      return admin();
    case Who::kSelfOrAdmin:
      if (!item.empty() && item == caller.user_id) return Ok();
      return admin();
    case Who::kNonShare:
      return facts->share ? Fail(errs::NoPerm()) : Ok();
    case Who::kMembers: {
      // A share-link user holds what the link gave him, never the project's shared files.
      if (facts->share) return Fail(errs::NoPerm());
      auto holds = callers_->HoldsRole(ctx, project, caller.user_id);
      if (holds && *holds) return Ok();
      if (auto st = admin(); st || !holds) return st;
      return Fail(errs::NoPerm());
    }
  }
  return Fail(errs::NoPerm());
}

http::RouteGuard RightsGuard::Http(std::shared_ptr<const RightsGuard> guard, http::RouteGuard token_guard) {
  return [guard = std::move(guard), token_guard = std::move(token_guard)](const http::RouteRow& row,
                                                                          http::Handler h) -> http::Handler {
    if (token_guard) h = token_guard(row, std::move(h));
    const Who who = row.right.who;
    if (who == Who::kAnyCaller) {
      // A route the token step skips reads no token here either; elsewhere the caller the step verified must still
      // have his user row.
      if (row.token == http::TokenRule::kNone) return h;
      return [guard, h = std::move(h)](http::Context& c) {
        if (const auto* caller = auth::FindCaller(c)) {
          if (auto st = guard->Allow(c.ctx(), http::GetProjectID(c), caller->user, Who::kAnyCaller, {}); !st) {
            return http::ResError(c, st.error());
          }
        }
        h(c);
      };
    }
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

std::function<std::optional<Error>(http::Context&, const http::BodyOptions&)> RightsGuard::Head(
    std::shared_ptr<const RightsGuard> guard) {
  return [guard = std::move(guard)](http::Context& c, const http::BodyOptions& route) -> std::optional<Error> {
    const std::string token = http::GetToken(c);
    if (token.empty()) {
      if (route.token_required || route.right != Who::kAnyCaller) return auth::MissingTokenError();
      return std::nullopt;
    }
    if (!route.token_read && route.right == Who::kAnyCaller) return std::nullopt;
    auto user = guard->auther_->ParseUserID(c.ctx(), token);
    if (!user) return user.error();
    const std::string project = http::GetProjectID(c);
    const std::string& root = guard->callers_ ? guard->callers_->RootUser() : std::string();
    auth::TokenUser caller = std::move(*user);
    if (caller.custom.token_type == auth::kTokenTypeSpm) {
      // The token step exchanges it for a project token of the root user.
      caller = auth::TokenUser{auth::Custom{std::string(auth::kTokenTypeProject)}, project, root};
    } else if (auto st = auth::CheckTokenProject(caller, project, root); !st) {
      return st.error();
    }
    // A refusal's log line names the caller.
    c.ctx().user_id = caller.user_id;
    if (auto st = guard->Allow(c.ctx(), project, caller, route.right, c.Param("id")); !st) return st.error();
    return std::nullopt;
  };
}

Status RightsGuard::Grpc(Ctx& ctx, std::string_view full_method, const google::protobuf::Message* request,
                         const grpcserver::ProviderRegistry& registry) const {
  auto who = registry.RightOf(full_method);
  if (!who) return Fail(errs::NoPerm());
  if (*who == Who::kAnyCaller) {
    // The caller check verified the token and named its user; only his row is looked up.
    if (ctx.user_id.empty()) return Ok();
    auth::TokenUser caller;
    caller.user_id = ctx.user_id;
    caller.project_id = ctx.project_id;
    return Allow(ctx, ctx.project_id, caller, Who::kAnyCaller, {});
  }
  auto caller = auther_->ParseUserID(ctx, ctx.token);
  if (!caller) return Fail(caller.error());
  return Allow(ctx, ctx.project_id, *caller, *who, RightsGuardRequestId(request));
}

}  // namespace core::app
