// The one place that decides who may call a route or a gRPC method, by the right its row or its provider declared
// (frame/base/rights.h). It runs before the handler, after the token step: the HTTP routes through the route guard
// (and, for a request with a body, through the transport's check of the head, before a byte of the body is read),
// the gRPC methods through the chain's rights check. The caller is read through the cached caller view
// (user/caller_view.h), so no rule reads the database while the caches know the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame/auth/auther.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/base/rights.h"
#include "frame/http/route_table.h"

namespace google::protobuf {
class Message;
}
namespace core::grpcserver {
class ProviderRegistry;
}
namespace core::user {
class CallerView;
}

namespace core::app {

class RightsGuard {
 public:
  RightsGuard(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const user::CallerView> callers);

  // Whether `caller` may act in `project` under `who`; `item` is the route's ":id" (the request's "id" over gRPC),
  // empty when it has none. A refusal is 401 / 401 "无访问权限"; a caller whose user row is not in the project
  // (deleted since the token was issued) is refused with 401 / 401 "令牌失效" under every rule, "any caller"
  // included (there a failing read lets him through: the token check already refused the tokens of users deleted
  // here).
  [[nodiscard]] Status Allow(const Ctx& ctx, std::string_view project, const auth::TokenUser& caller, Who who,
                             std::string_view item) const;

  // The HTTP route guard: `token_guard` (the token rule's check) first, then the row's right. A row stricter than
  // "any caller" needs a token whatever its token rule.
  static http::RouteGuard Http(std::shared_ptr<const RightsGuard> guard, http::RouteGuard token_guard);

  // The same decision from a request's head alone, for the transport to run before the body
  // (http::ServerOptions::head_token_check): a missing token where the route needs one, a token that fails its check
  // (signature, times, project, revocation, its user's deletion) and a caller without the route's right are refused.
  static std::function<std::optional<Error>(http::Context&, const http::BodyOptions&)> Head(
      std::shared_ptr<const RightsGuard> guard);

  // The gRPC rights check over the rights the providers declared; a method without a declared right is refused.
  [[nodiscard]] Status Grpc(Ctx& ctx, std::string_view full_method, const google::protobuf::Message* request,
                            const grpcserver::ProviderRegistry& registry) const;

  const user::CallerView& Callers() const { return *callers_; }

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const user::CallerView> callers_;
};

}  // namespace core::app
