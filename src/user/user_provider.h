// UserService and AppService over gRPC for the platform's other services: reading users, writing users as the
// platform (request type "service", acting as the root user), and the login permission context of the caller.
// Replies carry a stored password or password history only to the root user and administrators.
#pragma once

#include <memory>
#include <string>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "user/user_service.h"

namespace core::tabledata {
class PermissionService;
}
namespace core::auth {
class AuthService;
}

namespace core::user {

class UserProvider final : public grpcserver::Provider<::core::UserService> {
 public:
  UserProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const UserService> service,
               std::shared_ptr<const tabledata::PermissionService> permissions, std::shared_ptr<const auth::Auther> auther);

  // `result` the JSON list of users of every type; `count` stays 0.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `result` {"status":"ok"}.
  grpc::Status Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `result` {"status":"ok"}; the user service acts as the platform (no approval, no change log).
  grpc::Status Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  grpc::Status Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  // `result` the user document as the creation left it (its id only when `data` carried one).
  grpc::Status Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;
  grpc::Status GetCurrentUserInfo(grpc::ServerContextBase* sc, const ::core::LoginUserRequest* req,
                                  api::Response* reply) override;

 private:
  std::shared_ptr<const UserService> service_;
  std::shared_ptr<const tabledata::PermissionService> permissions_;
  std::shared_ptr<const auth::Auther> auther_;
};

// The application users: Query lists only users of the type "app". GetToken is the application login's.
class AppProvider final : public grpcserver::Provider<::core::AppService> {
 public:
  // `login` null: GetToken answers that the application login is not available.
  AppProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const UserService> service,
              std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const auth::AuthService> login = nullptr);

  // No token needed: the key pair of an application user; `result` the application login reply.
  grpc::Status GetToken(grpc::ServerContextBase* sc, const api::TokenRequest* req, api::Response* reply) override;
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const UserService> service_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const auth::AuthService> login_;
};

}  // namespace core::user
