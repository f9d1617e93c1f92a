// The one place that decides who may call a route or a gRPC method, by the right its row or its provider declared
// (frame/base/rights.h). It runs before the handler, after the token step: the HTTP routes through the route guard,
// the gRPC methods through the chain's rights check. A rule stricter than "any caller" loads the caller's user row
// first, so a token whose user was deleted since is refused there.
#pragma once

#include <memory>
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
namespace core::sql {
class Client;
}
namespace core::cache {
class Caches;
}
namespace core::grpcserver {
class ProviderRegistry;
}

namespace core::app {

class RightsGuard {
 public:
  // `caches`: the administrator answers are kept there (may be null); `root_user`: the configured root user name.
  RightsGuard(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
              std::shared_ptr<cache::Caches> caches, std::string root_user);

  // Whether `caller` may act in `project` under `who`; `item` is the route's ":id" (the request's "id" over gRPC),
  // empty when it has none. A refusal is 401 / 401 "无访问权限"; a caller without a user row in the project (deleted
  // since the token was issued, or no user at all) is refused with 401 / 401 "令牌失效".
  [[nodiscard]] Status Allow(const Ctx& ctx, std::string_view project, const auth::TokenUser& caller, Who who,
                             std::string_view item) const;

  // The HTTP route guard: `token_guard` (the token rule's check) first, then the row's right. A row stricter than
  // "any caller" needs a token whatever its token rule.
  static http::RouteGuard Http(std::shared_ptr<const RightsGuard> guard, http::RouteGuard token_guard);

  // The gRPC rights check over the rights the providers declared; a method without a declared right is refused.
  [[nodiscard]] Status Grpc(Ctx& ctx, std::string_view full_method, const google::protobuf::Message* request,
                            const grpcserver::ProviderRegistry& registry) const;

 private:
  [[nodiscard]] Result<bool> Admin(const Ctx& ctx, std::string_view project, const std::string& caller) const;

  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<cache::Caches> caches_;
  std::string root_user_;
};

}  // namespace core::app
