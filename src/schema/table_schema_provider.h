// TableSchemaService over gRPC: the platform's other services list, read and create table definitions here. The
// writes run as the request type "service" without a client address, so they write no operation-log entry.
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "schema/table_schema_service.h"

namespace core::schema {

class TableSchemaProvider final : public grpcserver::Provider<::core::TableSchemaService> {
 public:
  TableSchemaProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const schema::TableSchemaService> service,
                      std::shared_ptr<const auth::Auther> auther);

  // `query`: a query option as JSON (may be empty); `result`: the list of definition documents.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  // `result`: the definition document ({} when the caller may not see it).
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `data`: the definition as JSON; `result`: {"InsertedID": id}.
  grpc::Status Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;
  // `data`: the members to change (or the whole definition); {"status":"ok"}. Run as "service".
  grpc::Status Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  grpc::Status Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  grpc::Status Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // The driver service's and the emulator's device lists, read as the root user without a token.
  grpc::Status QueryDeviceByDriverAndGroup(grpc::ServerContextBase* sc, const ::core::GetDeviceRequest* req,
                                           api::Response* reply) override;
  grpc::Status QueryEmulator(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  // `query`: a document with "tableIds"; the per-table online statistics.
  grpc::Status StatsQuery(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status FindCommandByID(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                               api::Response* reply) override;

 private:
  // The caller of a call: project and user, in the order the callers see the refusals.
  struct Caller {
    std::string project;
    auth::TokenUser user;
  };
  Result<Caller> ReadCaller(const Ctx& ctx) const;
  // The request type of a write: the platform's services write as "service" (no change log); anybody else's call
  // is an ordinary one and is logged.
  std::string ServiceType(const Ctx& ctx, const Caller& caller) const;
  // The project of a call that needs no token.
  Result<std::string> ReadProject(const Ctx& ctx) const;
  grpc::Status Write(grpc::ServerContextBase* sc, const char* method, const api::UpdateRequest& req,
                     api::Response* reply, bool replace);

  std::shared_ptr<const schema::TableSchemaService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::schema
