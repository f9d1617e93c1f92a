/*
 * Reads and changes the rows of tables through the core's table data service, by table and row id,
 * by filter or in bulk. Private helpers hold the common paths, so a plain function and its
 * by-database twin differ only in the stub method they pass. A call first runs its argument
 * checks, then Exchange looks up the stub and runs a builder that makes the request, and Decoded
 * or Bytes hands the reply to the target. The order of these steps is part of the behaviour,
 * because it decides which error a caller sees when several things are wrong.
 */
#include "platform/calls/core_table_data.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Decoded;
using calls::Exchange;
using calls::ProjectCall;
using calls::ReplyForm;
using call::kCreateEmpty;
using call::kIdEmpty;
using call::kMarshalCreate;
using call::kMarshalUpdate;
using call::kTableEmpty;
using call::kUpdateEmpty;
using TD = ::core::TableDataService;
using TDStub = TD::Stub;

::core::GetOrDeleteDataRequest TableIdRequest(const std::string& table, const std::string& id) {
  ::core::GetOrDeleteDataRequest req;
  // Get and delete share this request type, so both helpers fill it here. Nothing is checked:
  // empty strings are copied as they are, and the callers' checks have to come first.
  req.set_table(table);
  req.set_id(id);
  return req;
}

// The table-scoped shapes, shared by the plain members and their by-database twins. `checks` are the member's,
// already run in its order.

Result<std::string> TableGet(Client& c, const Ctx& ctx, const std::string& project_id, const Status& checks,
                             call::Method<TD, ::core::GetOrDeleteDataRequest> method, const std::string& table,
                             const std::string& id, const Target& result) {
  // Runs inside Exchange while table and id are still alive, which is why capturing them by
  // reference is enough.
  auto build = [&]() -> Result<::core::GetOrDeleteDataRequest> { return TableIdRequest(table, id); };
  // Bytes yields a string where the other helpers end in Decoded and a Status. The failed checks,
  // if any, go in as the first argument, so one return path serves both argument errors and call
  // errors.
  return calls::Bytes(Exchange(checks, c.CoreClient(), &CoreHolder::GetTableDataServiceClient, method, build,
                               ProjectCall(ctx, project_id), ReplyForm::kText),
                      result);
}

// Also serves FindTableDataCommandById, which needs the same request and a Status. What is done to
// the row depends wholly on the method passed in.
Status TableDelete(Client& c, const Ctx& ctx, const std::string& project_id, const Status& checks,
                   call::Method<TD, ::core::GetOrDeleteDataRequest> method, const std::string& table,
                   const std::string& id, const Target& result) {
  auto build = [&]() -> Result<::core::GetOrDeleteDataRequest> { return TableIdRequest(table, id); };
  return Decoded(Exchange(checks, c.CoreClient(), &CoreHolder::GetTableDataServiceClient, method, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

// Encoding of `update_data` after the stub lookup ("marshal 更新数据为空").
Status TableUpdate(Client& c, const Ctx& ctx, const std::string& project_id, const Status& checks,
                   call::Method<TD, ::core::UpdateDataRequest> method, const std::string& table, const std::string& id,
                   const Doc& update_data, const Target& result) {
  auto build = [&]() -> Result<::core::UpdateDataRequest> {
    // Encoding sits in the builder and not before Exchange, so when the stub cannot be found that
    // error is reported, even if the document could not be encoded either.
    auto data = call::EncodeFixed(update_data, kMarshalUpdate);
    if (!data) return core::Fail(data.error());
    ::core::UpdateDataRequest req;
    req.set_table(table);
    req.set_id(id);
    // The encoded text belongs to this run of the builder and is not needed again, so it is moved
    // into the request to spare a copy of a possibly large document.
    req.set_data(std::move(*data));
    return req;
  };
  return Decoded(Exchange(checks, c.CoreClient(), &CoreHolder::GetTableDataServiceClient, method, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

// "表为空", "插入数据为空", then the stub lookup and the encoding ("marshal 插入数据为空").
Status TableCreate(Client& c, const Ctx& ctx, const std::string& project_id,
                   call::Method<TD, ::core::CreateDataRequest> method, const std::string& table,
                   const Doc& create_data, const Target& result) {
  // Creation has one check order for all four callers, so it is fixed here instead of being passed
  // in. Given() catches a document that was not supplied; one that was supplied but cannot be
  // encoded gets the other text, from the builder.
  auto checks = call::Checks({{table.empty(), kTableEmpty}, {!create_data.Given(), kCreateEmpty}});
  auto build = [&]() -> Result<::core::CreateDataRequest> {
    auto data = call::EncodeFixed(create_data, kMarshalCreate);
    if (!data) return core::Fail(data.error());
    ::core::CreateDataRequest req;
    req.set_table(table);
    req.set_data(std::move(*data));
    return req;
  };
  // The same path serves one row and many: the helper does not look at whether create_data is a
  // single record or a list, so the caller must pass the form that its method expects.
  return Decoded(Exchange(checks, c.CoreClient(), &CoreHolder::GetTableDataServiceClient, method, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

// Encoding of the filter first, then "表为空", then the stub lookup.
Status TableDeleteMany(Client& c, const Ctx& ctx, const std::string& project_id,
                       call::Method<TD, ::core::QueryDataRequest> method, const std::string& table, const Doc& query,
                       const Target& result) {
  // Encoded ahead of Exchange so that a bad filter is reported before an empty table name. With
  // both wrong, the caller sees the encoding error.
  auto q = call::EncodeQuery(query);
  // Folds the two early failures into one Status. Naming Status in the second arm gives both arms
  // of the conditional the same type.
  Status pre = q ? call::Checks({{table.empty(), kTableEmpty}}) : Status(core::Fail(q.error()));
  auto build = [&]() -> Result<::core::QueryDataRequest> {
    ::core::QueryDataRequest req;
    req.set_table(table);
    // Dereferences q without a test, so it relies on the builder not being run when pre is a
    // failure. Keep the encoding error in pre if this is rearranged.
    req.set_query(*q);
    return req;
  };
  return Decoded(Exchange(pre, c.CoreClient(), &CoreHolder::GetTableDataServiceClient, method, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

// Table before id: with both empty, the caller gets kTableEmpty. Used by the get and delete calls,
// plain and by database.
Status TableIdChecks(const std::string& table, const std::string& id) {
  return call::Checks({{table.empty(), kTableEmpty}, {id.empty(), kIdEmpty}});
}
// The order is table, document, id. It differs from ReplaceChecks only when the table is empty and
// the document is missing: here that gives kTableEmpty.
Status UpdateChecks(const std::string& table, const std::string& id, const Doc& data) {
  return call::Checks({{table.empty(), kTableEmpty}, {!data.Given(), kUpdateEmpty}, {id.empty(), kIdEmpty}});
}
// The document comes first, so an empty table with no document gives kUpdateEmpty. With the
// document given, table "" and id "" give kTableEmpty, as in UpdateChecks. Merging the two
// functions would change the error one set of callers sees.
Status ReplaceChecks(const std::string& table, const std::string& id, const Doc& data) {
  return call::Checks({{!data.Given(), kUpdateEmpty}, {table.empty(), kTableEmpty}, {id.empty(), kIdEmpty}});
}

}  // namespace

Status QueryTableDataByTableId(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                               const Doc& query, Target result) {
  // Check, stub lookup, then encoding, as the table query shape; but always decoded and without a count.
  auto build = [&]() -> Result<::core::QueryDataRequest> {
    // Local to the builder, unlike in TableDeleteMany, so an empty table id and a failed stub
    // lookup both win over a bad filter, and the text can be moved into the request.
    auto q = call::EncodeQuery(query);
    if (!q) return core::Fail(q.error());
    ::core::QueryDataRequest req;
    req.set_table(table_id);
    req.set_query(std::move(*q));
    return req;
  };
  return Decoded(Exchange(call::Checks({{table_id.empty(), "记录id为空"}}), c.CoreClient(),
                          &CoreHolder::GetTableDataServiceClient, &TDStub::QueryByTableId, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

Result<std::string> GetTableData(Client& c, const Ctx& ctx, const std::string& project_id,
                                 const std::string& table_name, const std::string& id, Target result) {
  // The checks are computed while the arguments are evaluated, before TableGet is entered; the
  // table and id are then passed again to fill the request.
  return TableGet(c, ctx, project_id, TableIdChecks(table_name, id), &TDStub::Get, table_name, id, result);
}

Status DeleteTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                       const std::string& id, Target result) {
  return TableDelete(c, ctx, project_id, TableIdChecks(table_name, id), &TDStub::Delete, table_name, id, result);
}

Status DeleteManyTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& query, Target result) {
  // No checks are passed because the helper makes its own, starting with the filter. The filter
  // decides which rows go, so its content deserves care at the call site.
  return TableDeleteMany(c, ctx, project_id, &TDStub::DeleteMany, table_name, query, result);
}

Status UpdateTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                       const std::string& id, const Doc& update_data, Target result) {
  return TableUpdate(c, ctx, project_id, UpdateChecks(table_name, id, update_data), &TDStub::Update, table_name, id,
                     update_data, result);
}

Status ReplaceTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                        const std::string& id, const Doc& update_data, Target result) {
  // Shares TableUpdate with UpdateTableData but pairs it with ReplaceChecks; the checks and the
  // stub method have to be changed as a pair.
  return TableUpdate(c, ctx, project_id, ReplaceChecks(table_name, id, update_data), &TDStub::Replace, table_name,
                     id, update_data, result);
}

Status CreateTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                       const Doc& create_data, Target result) {
  return TableCreate(c, ctx, project_id, &TDStub::Create, table_name, create_data, result);
}

Status CreateManyTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& create_data, Target result) {
  // Differs from CreateTableData in the stub method alone, so a missing document or an empty table
  // name gives the same errors in both.
  return TableCreate(c, ctx, project_id, &TDStub::CreateMany, table_name, create_data, result);
}

Status FindTableDataDeptByDeptIDs(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& ids,
                                  Target result) {
  auto build = [&]() -> Result<api::CreateRequest> {
    // Uses the query encoder although the result goes into the data field of a create request, so
    // a failure carries that encoder's error and not one of the fixed marshal texts.
    auto data = call::EncodeQuery(ids);
    if (!data) return core::Fail(data.error());
    api::CreateRequest req;
    req.set_data(std::move(*data));
    return req;
  };
  // Ok() stands for the checks since there is no table name or id to test; the first thing that
  // can fail is the stub lookup.
  return Decoded(Exchange(Ok(), c.CoreClient(), &CoreHolder::GetTableDataServiceClient,
                          &TDStub::FindTableDataDeptByDeptIDs, build, ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

// ---- lookups and bulk updates ----

Status UpdateManyTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& query, const Doc& update_data, Target result) {
  // Three inputs are judged in turn: the filter, then the table name, then, after the stub lookup,
  // the new data. With a bad filter and bad data, the filter's error is the one returned.
  auto q = call::EncodeQuery(query);
  Status pre = q ? call::Checks({{table_name.empty(), kTableEmpty}}) : Status(core::Fail(q.error()));
  auto build = [&]() -> Result<::core::MultiUpdateDataRequest> {
    auto data = call::EncodeFixed(update_data, kMarshalUpdate);
    if (!data) return core::Fail(data.error());
    ::core::MultiUpdateDataRequest req;
    req.set_table(table_name);
    // Copied from q, which lives outside the builder and was proved valid by pre, while the data
    // encoded inside the builder is moved.
    req.set_query(*q);
    req.set_data(std::move(*data));
    return req;
  };
  return Decoded(Exchange(pre, c.CoreClient(), &CoreHolder::GetTableDataServiceClient, &TDStub::UpdateMany, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

Status GetWarningFilterIDs(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                           Target result) {
  auto build = [&]() -> Result<api::EmptyRequest> {
    // The token is tested in the builder and not in the checks, so a failed stub lookup is
    // reported ahead of an empty token. Moving the test to the first argument of Exchange would
    // reverse that.
    if (auto st = call::Checks({{token.empty(), "无Token认证信息"}}); !st) return core::Fail(st.error());
    return api::EmptyRequest();
  };
  // The context is built from user token metadata in place of ProjectCall, as the request is empty
  // and the token has to travel in the metadata. Being an argument, the context is made before the
  // builder tests the token.
  return Decoded(Exchange(Ok(), c.CoreClient(), &CoreHolder::GetTableDataServiceClient, &TDStub::GetWarningFilterIDs,
                          build, GetGrpcContext(ctx, call::UserTokenMetadata(project_id, token)), ReplyForm::kText),
                 result);
}

Result<std::string> FindTagByID(Client& c, const Ctx& ctx, const std::string& project_id,
                                const std::string& table_id, const std::string& id, Target result) {
  // Same order as TableIdChecks but with its own text for an empty id, so the shared function
  // cannot be used.
  auto checks = call::Checks({{table_id.empty(), kTableEmpty}, {id.empty(), "资产id为空"}});
  return TableGet(c, ctx, project_id, checks, &TDStub::FindTagByID, table_id, id, result);
}

Status FindTableCommandById(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result) {
  // Borrows the Delete shape for its form, an id in and a Status out. The stub method is a lookup,
  // and it is asked of the table schema service, not the table data service used by the rest.
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableSchemaServiceClient,
                      &::core::TableSchemaService::Stub::FindCommandByID, id, result);
}

Status FindTableDataCommandById(Client& c, const Ctx& ctx, const std::string& project_id,
                                const std::string& table_id, const std::string& id, Target result) {
  // One condition covers both arguments: table "t1" with id "" and table "" with id "r1" give the
  // same text, so the caller cannot tell from it which was empty.
  auto checks = call::Checks({{table_id.empty() || id.empty(), "表或记录id为空"}});
  return TableDelete(c, ctx, project_id, checks, &TDStub::FindCommandByID, table_id, id, result);
}

// ---- by database ----

CountResult QueryTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& query, Target result) {
  // The one call here that returns a count, so it uses the ready TableQuery shape instead of a
  // local helper.
  return call::TableQuery(ctx, project_id, c.CoreClient(), &CoreHolder::GetTableDataServiceClient,
                          &TDStub::QueryByDB, table_name, query, result);
}

Result<std::string> GetTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                                     const std::string& table_name, const std::string& id, Target result) {
  return TableGet(c, ctx, project_id, TableIdChecks(table_name, id), &TDStub::GetByDB, table_name, id, result);
}

Status DeleteTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const std::string& id, Target result) {
  // Reuses the checks of DeleteTableData, so both report empty arguments alike; DeleteByDB is the
  // only difference.
  return TableDelete(c, ctx, project_id, TableIdChecks(table_name, id), &TDStub::DeleteByDB, table_name, id, result);
}

Status DeleteManyTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& query, Target result) {
  return TableDeleteMany(c, ctx, project_id, &TDStub::DeleteManyByDB, table_name, query, result);
}

Status UpdateTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const std::string& id, const Doc& update_data, Target result) {
  // Takes UpdateChecks, not ReplaceChecks, to keep the same error order as its plain twin.
  return TableUpdate(c, ctx, project_id, UpdateChecks(table_name, id, update_data), &TDStub::UpdateByDB, table_name,
                     id, update_data, result);
}

Status ReplaceTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                            const std::string& id, const Doc& update_data, Target result) {
  // Takes ReplaceChecks for the same reason: a missing document is reported ahead of an empty
  // table name.
  return TableUpdate(c, ctx, project_id, ReplaceChecks(table_name, id, update_data), &TDStub::ReplaceByDB,
                     table_name, id, update_data, result);
}

Status CreateTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& create_data, Target result) {
  return TableCreate(c, ctx, project_id, &TDStub::CreateByDB, table_name, create_data, result);
}

Status CreateManyTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& create_data, Target result) {
  return TableCreate(c, ctx, project_id, &TDStub::CreateManyByDB, table_name, create_data, result);
}

Status UpdateManyTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& update_data_list, Target result) {
  // Unlike UpdateManyTableData there is no filter to encode, so nothing has to be prepared before
  // Exchange and the table name is the only early check.
  auto build = [&]() -> Result<::core::MultiUpdateDataRequest> {
    auto data = call::EncodeFixed(update_data_list, kMarshalUpdate);
    if (!data) return core::Fail(data.error());
    ::core::MultiUpdateDataRequest req;  // no filter: the records name themselves by "id"
    req.set_table(table_name);
    // Holds the whole list of records as one encoded text, so one record that cannot be encoded
    // fails the call before anything is sent.
    req.set_data(std::move(*data));
    return req;
  };
  return Decoded(Exchange(call::Checks({{table_name.empty(), kTableEmpty}}), c.CoreClient(),
                          &CoreHolder::GetTableDataServiceClient, &TDStub::UpdateManyByDB, build,
                          ProjectCall(ctx, project_id), ReplyForm::kText),
                 result);
}

}  // namespace core::platform
