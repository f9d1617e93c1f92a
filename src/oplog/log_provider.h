// LogService over gRPC: other services of the platform (the log export among them) write entries here.
#pragma once

#include <memory>
#include <string>

#include "core/core.grpc.pb.h"
#include "frame/grpc/provider.h"
#include "oplog/log_service.h"

namespace core::oplog {

class LogProvider final : public grpcserver::Provider<::core::LogService> {
 public:
  // `root_user`: the configuration value `Root.UserName`, the acting user of an entry that names none.
  LogProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const Log> service, std::string root_user);

  // `data`: one entry as JSON; the reply's `result` is the completed entry (with its id and level) as JSON.
  grpc::Status Create(grpc::ServerContext* sc, const api::CreateRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const Log> service_;
  std::string root_user_;
};

}  // namespace core::oplog
