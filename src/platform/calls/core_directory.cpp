/*
 * Forwards requests for messages, logs, data queries, roles, catalogs, departments, settings,
 * apps, system variables and tasks to the matching services of the core. Each function is a single
 * call into a shared shape, given the core client, the accessor that yields the service's stub and
 * the stub method to invoke. Queries come in two forms: message and log queries also return a
 * count, the others only a Status. Lookups by id return a string besides filling the target. No
 * state is kept between calls and none has to be made before another.
 */
#include "platform/calls/core_directory.h"

#include "platform/calls/shapes.h"

namespace core::platform {

// The document is passed on as given; no field of the message is looked at here, so rules about
// its content are left to the core.
Status CreateMessage(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetMessageServiceClient,
                      &::core::MessageService::Stub::Create, create_data, result);
}

// CountedQuery is used in place of Query because the caller needs the total next to the rows, for
// example to page through them. Changing the shape to Query would lose the count and no longer
// match the return type.
CountResult QueryMessage(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.CoreClient(), &CoreHolder::GetMessageServiceClient,
                            &::core::MessageService::Stub::Query, query, result);
}

// Reads one entry through the same service that CreateLog writes to, so the project id has to be
// the one the entry was stored under.
Result<std::string> GetLog(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                           Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetLogServiceClient, &::core::LogService::Stub::Get,
                   id, result);
}

// A count of 0 has two meanings, an empty result or a failed call, so look at the outcome before
// trusting the number.
CountResult QueryLog(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.CoreClient(), &CoreHolder::GetLogServiceClient,
                            &::core::LogService::Stub::Query, query, result);
}

// A read in spite of the Create shape: the list of selections is sent as the data of a create
// request. The name of the shape tells the form of the request, not that something is stored.
Status PostLatest(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetDataQueryServiceClient,
                      &::core::DataQueryService::Stub::PostLatest, create_data, result);
}

// Sends the time-series queries in a query request. PostQuery takes the same kind of list in a
// create request, so the two differ in the carrier and in the stub method.
Status GetQuery(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetDataQueryServiceClient,
                     &::core::DataQueryService::Stub::GetQuery, query, result);
}

// The Create shape makes its own demands on the document, so a missing or unencodable one may be
// reported with other text than GetQuery gives; do not match on the error text across the two.
Status PostQuery(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetDataQueryServiceClient,
                      &::core::DataQueryService::Stub::PostQuery, create_data, result);
}

Status QueryRole(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetRoleServiceClient,
                     &::core::RoleService::Stub::Query, query, result);
}

// The request message is empty, so the token is the only thing that says which user is meant. It
// is passed apart from the request together with the text for an empty one, which is not the
// "token is empty" of GetCurrentUserInfo.
Status AdminRoleCheck(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                      Target result) {
  return call::BareWithToken(ctx, project_id, c.CoreClient(), &CoreHolder::GetRoleServiceClient,
                             &::core::RoleService::Stub::AdminRoleCheck, api::EmptyRequest(), token, "无Token认证信息",
                             result);
}

// The id is that of the role, not of a user; a question about a user's rights goes through
// AdminRoleCheck with a token.
Result<std::string> GetRole(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetRoleServiceClient, &::core::RoleService::Stub::Get,
                   id, result);
}

// Catalogs, departments and apps offer just a query and a lookup by id in this group, so changes
// to them cannot be made through these functions.
Status QueryCatalog(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetCatalogServiceClient,
                     &::core::CatalogService::Stub::Query, query, result);
}

Result<std::string> GetCatalog(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                               Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetCatalogServiceClient,
                   &::core::CatalogService::Stub::Get, id, result);
}

// Gives the departments that match a filter. To find departments for table data from a list of
// department ids, FindTableDataDeptByDeptIDs asks the table data service instead.
Status QueryDept(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetDeptServiceClient,
                     &::core::DeptService::Stub::Query, query, result);
}

Result<std::string> GetDept(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetDeptServiceClient, &::core::DeptService::Stub::Get,
                   id, result);
}

// Settings have no lookup by id in this group, so a single setting is found by narrowing the query
// document.
Status QuerySetting(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetSettingServiceClient,
                     &::core::SettingService::Stub::Query, query, result);
}

Status QueryApp(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetAppServiceClient,
                     &::core::AppService::Stub::Query, query, result);
}

Result<std::string> GetApp(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                           Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetAppServiceClient, &::core::AppService::Stub::Get,
                   id, result);
}

// First of a full set for system variables: query, get, delete, update, replace and create share
// one accessor and differ in shape and stub method.
Status QuerySystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetSystemVariableServiceClient,
                     &::core::SystemVariableService::Stub::Query, query, result);
}

// The id is the key here; to find a variable by some other field, use QuerySystemVariable with a
// filter.
Result<std::string> GetSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                      Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetSystemVariableServiceClient,
                   &::core::SystemVariableService::Stub::Get, id, result);
}

Status DeleteSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result) {
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetSystemVariableServiceClient,
                      &::core::SystemVariableService::Stub::Delete, id, result);
}

// Takes the id and the document as two arguments, and both reach the shape unchanged. Their types
// differ only as string and Doc, while project_id and id are both strings, so a swap of those two
// goes unnoticed by the compiler.
Status UpdateSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetSystemVariableServiceClient,
                      &::core::SystemVariableService::Stub::Update, id, update_data, result);
}

Status ReplaceSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                             const Doc& update_data, Target result) {
  // Shares the Update shape with UpdateSystemVariable, which keeps the handling of arguments and
  // errors the same for both; the core sees a different method.
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetSystemVariableServiceClient,
                      &::core::SystemVariableService::Stub::Replace, id, update_data, result);
}

Status CreateSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                            Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetSystemVariableServiceClient,
                      &::core::SystemVariableService::Stub::Create, create_data, result);
}

// The task manager calls are built like the others and do no test for support, so a core without
// this service is noticed only when the call itself fails.
Status QueryTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetTaskManagerServiceClient,
                     &::core::TaskManagerService::Stub::Query, query, result);
}

Result<std::string> GetTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                   Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetTaskManagerServiceClient,
                   &::core::TaskManagerService::Stub::Get, id, result);
}

// Passes the target on as the other calls do, although a caller often cares only for the Status of
// a deletion.
Status DeleteTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         Target result) {
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetTaskManagerServiceClient,
                      &::core::TaskManagerService::Stub::Delete, id, result);
}

Status UpdateTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetTaskManagerServiceClient,
                      &::core::TaskManagerService::Stub::Update, id, update_data, result);
}

Status ReplaceTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                          const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetTaskManagerServiceClient,
                      &::core::TaskManagerService::Stub::Replace, id, update_data, result);
}

// Mirrors CreateSystemVariable on another service; a new service with the same operations can be
// added by following this set, accessor and stub method together.
Status CreateTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetTaskManagerServiceClient,
                      &::core::TaskManagerService::Stub::Create, create_data, result);
}

}  // namespace core::platform
