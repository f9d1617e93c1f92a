/*
 * Forwards create, read, update, delete and query requests to the core's user, log, table schema
 * and table record services. The functions keep no state: each picks a service accessor of
 * CoreHolder and a stub method, and hands both with the caller's arguments to a shared call shape,
 * which sends the request and deals with the reply. The accessor and the stub method have to
 * belong to the same service. The shape decides the request type and whether the caller gets a
 * plain Status or a string as well. One device lookup has a request of its own, so it builds the
 * message itself and goes through Exchange and Decoded.
 */
#include "platform/calls/core_definitions.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Exchange;
using calls::ProjectCall;
using calls::ReplyForm;
namespace cs = ::core;

}  // namespace

// ---- users ----

Status GetCurrentUserInfo(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                          Target result) {
  // The request's own token field stays empty: the core takes the user from the metadata.
  return call::BareWithToken(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient,
                             &cs::UserService::Stub::GetCurrentUserInfo, cs::LoginUserRequest(), token,
                             "token is empty", result);
}

// The filter goes down as the caller's document and is encoded inside the Query shape, so a filter
// that cannot be encoded comes back through the same Status as a call that failed.
Status QueryUser(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient,
                     &cs::UserService::Stub::Query, query, result);
}

// Returns a string as well as taking a target. The declaration defaults the target, so a caller
// may leave it out and work from the returned string alone.
Result<std::string> GetUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient, &cs::UserService::Stub::Get,
                   id, result);
}

Status DeleteUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result) {
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient,
                      &cs::UserService::Stub::Delete, id, result);
}

// The id travels beside the document and is not read from update_data here, so a caller has to
// pass it even when the document also holds one.
Status UpdateUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                  const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient,
                      &cs::UserService::Stub::Update, id, update_data, result);
}

Status ReplaceUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                   const Doc& update_data, Target result) {
  // Replace goes through the Update shape because both take an id and a document. The stub method
  // alone tells them apart, so swapping the two still compiles but asks the core for a different
  // operation.
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient,
                      &cs::UserService::Stub::Replace, id, update_data, result);
}

// Takes no id, unlike the update and replace calls: whatever is to identify the new user has to be
// in create_data or come back in the reply.
Status CreateUser(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetUserServiceClient,
                      &cs::UserService::Stub::Create, create_data, result);
}

// ---- operation log ----

Status CreateLog(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  // A failure does not prove that nothing was written, since the reply is decoded after the core
  // has answered. Repeating the call on any failure can therefore store the same entry twice.
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetLogServiceClient,
                      &cs::LogService::Stub::Create, create_data, result);
}

// ---- table definitions ----

Status StatsQuery(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  // Statistics are asked of the table schema service with an ordinary query document, so this
  // differs from QueryTableSchema only in the stub method.
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                     &cs::TableSchemaService::Stub::StatsQuery, query, result);
}

Status QueryTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                     &cs::TableSchemaService::Stub::Query, query, result);
}

// Two plain ids replace the usual query document, and no ready shape fits such a request, so the
// steps that the shapes otherwise hide are spelled out here.
Status QueryTableSchemaDeviceByDriverAndGroup(Client& c, const Ctx& ctx, const std::string& project_id,
                                              const std::string& driver_id, const std::string& group_id,
                                              Target result) {
  // The lambda captures the ids by reference and so must run before this function returns. It
  // cannot fail itself; the Result type is there because Exchange takes builders that may fail.
  auto build = [&]() -> Result<cs::GetDeviceRequest> {
    cs::GetDeviceRequest req;
    req.set_driver(driver_id);
    req.set_group(group_id);
    return req;
  };
  // Only the group is required. Driver "d1" with group "" ends in "groupId is empty", while driver
  // "" with group "g1" passes the check and is sent with an empty driver field.
  return calls::Decoded(Exchange(call::Checks({{group_id.empty(), "groupId is empty"}}), c.CoreClient(),
                                 &CoreHolder::GetTableSchemaServiceClient,
                                 &cs::TableSchemaService::Stub::QueryDeviceByDriverAndGroup, build,
                                 ProjectCall(ctx, project_id), ReplyForm::kText),
                        result);
}

Status QueryEmulator(Client& c, const Ctx& ctx, const std::string& project_id, Target result) {
  // An empty query field, not the JSON text null: nothing is encoded.
  return call::Bare(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                    &cs::TableSchemaService::Stub::QueryEmulator, api::QueryRequest(), result);
}

Result<std::string> GetTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                   Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                   &cs::TableSchemaService::Stub::Get, id, result);
}

// Addresses the definition of a table by its id; the rows of a table are deleted through the table
// data service instead.
Status DeleteTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         Target result) {
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                      &cs::TableSchemaService::Stub::Delete, id, result);
}

Status UpdateTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                      &cs::TableSchemaService::Stub::Update, id, update_data, result);
}

// Takes the same arguments as UpdateTableSchema and differs in the stub method, so the two have to
// be changed together if the Update shape changes.
Status ReplaceTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                          const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                      &cs::TableSchemaService::Stub::Replace, id, update_data, result);
}

Status CreateTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                      &cs::TableSchemaService::Stub::Create, create_data, result);
}

// ---- table records ----

Status QueryTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  // From here on the calls use the table record service, which has its own accessor and stub; its
  // methods share names with those of the schema service, so the qualifier is what keeps them
  // apart.
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableRecordServiceClient,
                     &cs::TableRecordService::Stub::Query, query, result);
}

// The string in the Result is available only on success; on failure the Result carries the error,
// so test it before reading the value.
Result<std::string> GetTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                   Target result) {
  return call::Get(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableRecordServiceClient,
                   &cs::TableRecordService::Stub::Get, id, result);
}

Status DeleteTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         Target result) {
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableRecordServiceClient,
                      &cs::TableRecordService::Stub::Delete, id, result);
}

Status UpdateTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableRecordServiceClient,
                      &cs::TableRecordService::Stub::Update, id, update_data, result);
}

Status ReplaceTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                          const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableRecordServiceClient,
                      &cs::TableRecordService::Stub::Replace, id, update_data, result);
}

// Creation reports through a Status alone, so a caller that needs something from the reply, such
// as a new id, has to supply a target for it.
Status CreateTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result) {
  return call::Create(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableRecordServiceClient,
                      &cs::TableRecordService::Stub::Create, create_data, result);
}

}  // namespace core::platform
