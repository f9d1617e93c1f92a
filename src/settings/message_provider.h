// MessageService over gRPC: the platform's other services post messages and list a user's messages.
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "settings/message_service.h"

namespace core::settings {

class MessageProvider final : public grpcserver::Provider<::core::MessageService> {
 public:
  MessageProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const MessageService> service,
                  std::shared_ptr<const auth::Auther> auther);

  // `data`: a message form as JSON; `result` {"status":"ok"}.
  grpc::Status Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;
  // `query`: a query option as JSON (may be empty); the token's user's messages in `result`, the total in `count`.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const MessageService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::settings
