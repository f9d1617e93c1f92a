// LogService over gRPC: other services of the platform (the log export among them) write and read entries here.
#pragma once

#include <memory>
#include <string>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"

namespace core::oplog {

class LogProvider final : public grpcserver::Provider<::core::LogService> {
 public:
  // `root_user`: the configuration value `Root.UserName`, the acting user of an entry that names none.
  // `auther` resolves the callers of the reads; without it they are refused. `store` refuses the ids of archived
  // entries, as the HTTP face does (without it no id is checked).
  LogProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const Log> service, std::string root_user,
              std::shared_ptr<const auth::Auther> auther = nullptr, std::shared_ptr<const LogStore> store = nullptr);

  // `data`: one entry as JSON; the reply's `result` is the completed entry (with its id and level) as JSON.
  grpc::Status Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;
  // The entry as the caller may see it; `result` {} when he may not.
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `query`: the query option as JSON (empty: the empty option); `result` the entries, `count` the total.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;

 private:
  struct Caller {
    std::string project;
    std::string user_id;
  };
  // The caller of a read: token and project from the metadata, the user from the token.
  Result<Caller> ReadCaller(const Ctx& ctx) const;

  std::shared_ptr<const Log> service_;
  std::string root_user_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const LogStore> store_;
};

}  // namespace core::oplog
