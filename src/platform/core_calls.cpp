// Typed calls of the core's own services, reached through discovery of "core" like any peer.
#include "platform/call.h"
#include "platform/client.h"
#include "platform/holders.h"

namespace core::platform {

CountResult Client::QueryTableData(const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                                   const Doc& query, Target result) {
  return call::TableQuery(ctx, project_id, *core_client_, &CoreHolder::GetTableDataServiceClient,
                          &::core::TableDataService::Stub::Query, table_name, query, result);
}

Status Client::RestQueryTableSchema(const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::RestQuery(ctx, project_id, *core_client_, "/core/t/schema", query, result);
}

}  // namespace core::platform
