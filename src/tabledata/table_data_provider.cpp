/*
 * Turns gRPC requests on table records into calls on the read, write, raw-write, permission, tag
 * and command services, and their results into JSON replies. A method that needs an optional
 * service first refuses with UNAVAILABLE when that pointer is null, then hands Serve a body that
 * finds the caller, decodes the request's JSON bytes, calls the service and fills the reply. Each
 * step of a body ends it on failure, so the order of the steps decides which error a request with
 * several mistakes gets. The provider holds only shared pointers to const services, and no method
 * changes a member, so requests share no state kept here.
 */
#include "tabledata/table_data_provider.h"

#include "frame/log/log.h"
#include "platform/metadata.h"
#include "rpc/reply.h"
#include "tabledata/permission_grpc.h"
#include "util/json_text.h"

namespace core::tabledata {
namespace {

// The caller's project and token, both required, in this order.
Result<platform::MetaData> Caller(const Ctx& ctx) {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  // With both values empty the caller hears about the token, since the project is looked at only
  // after it.
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  return meta;
}

// Reads a whole query option, where DecodeFilter reads the filter alone. Empty bytes are no error:
// they give a default option, so a read without a query still runs. Errors of the JSON text and of
// the option's own form get the same prefix, which callers see in the reply.
Result<sql::QueryOption> DecodeQuery(const std::string& bytes) {
  sql::QueryOption option;
  if (bytes.empty()) return option;
  auto doc = rpc::DecodeJson(bytes);
  if (!doc) return Fail(Errorf("unmarshal query err," + doc.error().Text()));
  auto parsed = sql::QueryOption::FromJson(std::move(*doc));
  if (!parsed) {
    // A document nested too deep keeps its own refusal.
    if (parsed.error().IsResponse()) return Fail(parsed.error());
    // A response error returned above goes out unchanged; rebuilding it here from its text would
    // lose whatever else it carries.
    return Fail(Errorf("unmarshal query err," + parsed.error().Text()));
  }
  return parsed;
}

// The raw methods read and write any table past every record rule: they are for the callers whose request type
// "service" counts (the root user, so the service token, and applications); anybody else is refused.
Status Answer(api::Response& out, const Json& doc) {
  // The text is complete before SetOk touches the reply, so a document that can't be encoded
  // leaves no half-filled success behind.
  std::string text;
  try {
    text = util::JsonEncode(doc);
  } catch (const std::exception& e) {
    // JsonEncode reports failure by throwing, while the bodies here report through Status.
    // Catching it at this point keeps the exception from leaving the request body.
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
  rpc::SetOk(out, text);
  return Ok();
}

// The `data` of a request as one object, or as a list of objects (no null element reaches a writer).
Result<Json> DecodeObject(const std::string& bytes) {
  auto doc = rpc::DecodeJson(bytes);
  if (!doc) return Fail(doc.error());
  // Valid JSON of another kind is refused too: {} passes, while null, [] and "a" end here. The
  // writers can therefore index the document by field name.
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
  return doc;
}
// A batch holds at most kBatchRecords records: a longer list is refused before any of it is built, as each record
// costs the save many times its text.
constexpr size_t kBatchRecords = 10000;

Result<std::vector<Json>> DecodeObjects(const std::string& bytes) {
  // The limit goes into the decoder, not into a check of the finished array, so a list that is too
  // long costs no more than the parse up to the refusal.
  auto doc = rpc::DecodeJson(bytes, kBatchRecords);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail(Errorf("json: cannot unmarshal into []map[string]interface {}"));
  std::vector<Json> out;
  out.reserve(doc->size());
  for (auto& d : *doc) {
    // One bad element refuses the whole batch: [{"id":"a"},null] returns an error and no record,
    // so a writer never gets part of a list. An empty list [] passes and reaches the writer as
    // zero records.
    if (!d.is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
    // Elements are moved out, so doc holds only hollow values after the loop and must not be read
    // again.
    out.push_back(std::move(d));
  }
  return out;
}

// The `query` of a batch request: the filter document itself; empty selects every record.
Result<Json> DecodeFilter(const std::string& bytes) {
  if (bytes.empty()) return Json::object();
  auto doc = rpc::DecodeJson(bytes);
  if (!doc) return Fail(Errorf("unmarshal query err," + doc.error().Text()));
  // A filter must be an object even if it is valid JSON, so the text null is refused, whereas
  // empty bytes are accepted above as {}.
  if (!doc->is_object()) return Fail(Errorf("unmarshal query err,json: cannot unmarshal into map[string]interface {}"));
  return doc;
}

// Starts from an explicit array so that no rows encode as [] and not as null. The rows are moved,
// which leaves the caller's vector with emptied documents.
Json List(std::vector<Json>&& rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

// Only service and auther have no default in the declaration. The read methods use service_
// without a null check, so it must be set; the other services may be null, and the methods built
// on them answer UNAVAILABLE in that case.
TableDataProvider::TableDataProvider(
    const grpcserver::UnaryChain& chain, std::shared_ptr<const TableDataService> service,
    std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const PermissionService> permissions,
    std::shared_ptr<const TagService> tags, std::shared_ptr<const CommandService> commands,
    std::shared_ptr<const TableDataWriter> writer, std::shared_ptr<const TableDataRawWriter> raw)
    : Provider(chain),
      service_(std::move(service)),
      auther_(std::move(auther)),
      permissions_(std::move(permissions)),
      tags_(std::move(tags)),
      commands_(std::move(commands)),
      writer_(std::move(writer)),
      raw_(std::move(raw)) {}

// Decodes the record before it looks at the caller, so malformed data is reported even when the
// token is absent as well. CreateMany does it the other way round because its body can be large.
grpc::Status TableDataProvider::Create(grpc::ServerContextBase* sc, const CreateDataRequest* req,
                                       api::Response* reply) {
  // Checked outside Serve, so a deployment without a writer answers with a plain gRPC status and
  // the request body never runs.
  if (!writer_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  // __func__ is evaluated here, in the method itself, and gives "Create"; inside the lambda it
  // would name the lambda's call operator. The lambda captures by reference, so it has to finish
  // before Serve returns.
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    InputParam in;
    // Project and user are filled in before the request type is asked for, because
    // EffectiveRequestType is given these two fields of the same struct.
    in.project_id = meta->project_id;
    in.user_id = user->user_id;
    in.table_id = req->table();
    // Other services write as services; a user's own token writes as that user, with a change log.
    in.request_type = writer_->EffectiveRequestType(ctx, in.project_id, in.user_id, kTriggerService);
    in.doc = std::make_shared<Json>(std::move(*doc));
    // The writer takes over the parameters, so nothing may read in after this call.
    auto result = writer_->Create(ctx, std::move(in));
    if (!result) return Fail(result.error());
    return Answer(out, *result);
  });
}

// Same path as Create with a list of records in docs where Create sets doc. The list is decoded
// whole, and one wrong element or too many records stops the request before the writer is called.
grpc::Status TableDataProvider::CreateMany(grpc::ServerContextBase* sc, const CreateDataRequest* req,
                                           api::Response* reply) {
  if (!writer_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The caller first: the body is read only for somebody the token names.
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    auto docs = DecodeObjects(req->data());
    if (!docs) return Fail(docs.error());
    InputParam in;
    in.project_id = meta->project_id;
    in.user_id = user->user_id;
    in.table_id = req->table();
    in.request_type = writer_->EffectiveRequestType(ctx, in.project_id, in.user_id, kTriggerService);
    // The vector moves into shared ownership, so up to kBatchRecords documents change hands
    // without being copied.
    in.docs = std::make_shared<std::vector<Json>>(std::move(*docs));
    auto result = writer_->SaveMany(ctx, std::move(in));
    if (!result) return Fail(result.error());
    return Answer(out, *result);
  });
}

// Applies one data object to the records the filter selects. The filter is decoded before the
// token is resolved and the data after it, so a bad query is reported ahead of an unknown user,
// and an unknown user ahead of bad data.
grpc::Status TableDataProvider::UpdateMany(grpc::ServerContextBase* sc, const MultiUpdateDataRequest* req,
                                           api::Response* reply) {
  if (!writer_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto filter = DecodeFilter(req->query());
    if (!filter) return Fail(filter.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    InputParam in;
    in.project_id = meta->project_id;
    in.user_id = user->user_id;
    in.table_id = req->table();
    in.request_type = writer_->EffectiveRequestType(ctx, in.project_id, in.user_id, kTriggerService);
    // Only the filter of the option is set; its other members keep their defaults, because the
    // request's query bytes are the bare filter and not a full option.
    in.query = std::make_shared<sql::QueryOption>();
    in.query->filter = std::move(*filter);
    in.doc = std::make_shared<Json>(std::move(*doc));
    auto n = writer_->UpdateMany(ctx, std::move(in));
    if (!n) return Fail(n.error());
    // The nested braces build an object and not an array: with 3 changed records the reply holds
    // {"count":3}.
    return Answer(out, Json{{"count", *n}});
  });
}

// Deletes by filter and answers with the number the writer reports. An empty query reaches the
// writer as the filter {}.
grpc::Status TableDataProvider::DeleteMany(grpc::ServerContextBase* sc, const QueryDataRequest* req,
                                           api::Response* reply) {
  if (!writer_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto filter = DecodeFilter(req->query());
    if (!filter) return Fail(filter.error());
    // The token's user decides whose rights apply: services delete freely, users only what they may delete.
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    // DeleteMany takes no InputParam, so the user and the effective request type travel in this
    // separate struct. They are worked out together so that both describe the same token.
    TableDataWriter::BatchCaller caller{
        user->user_id, writer_->EffectiveRequestType(ctx, meta->project_id, user->user_id, kTriggerService)};
    sql::QueryOption query;
    query.filter = std::move(*filter);
    // The caller is passed as the address of a local, which is valid only until this body returns;
    // the writer must not keep it.
    auto n = writer_->DeleteMany(ctx, meta->project_id, req->table(), query, &caller);
    if (!n) return Fail(n.error());
    return Answer(out, Json{{"count", *n}});
  });
}

namespace {

// The token's user of a raw write: the raw writer decides with him which tables he may write.
Result<std::string> RawCaller(const Ctx& ctx, const auth::Auther& auther, const platform::MetaData& meta) {
  // Returns the bare user id and no request type. The raw methods pass the id on, and the decision
  // about the table is left to the raw writer.
  auto user = auther.ParseUserID(ctx, meta.token);
  if (!user) return Fail(user.error());
  return user->user_id;
}

}  // namespace

// The raw counterpart of Create: it goes to raw_ with plain arguments and neither builds an
// InputParam nor asks for a request type. Here the caller is resolved before the data is decoded,
// an order the other raw writes follow too.
grpc::Status TableDataProvider::CreateByDB(grpc::ServerContextBase* sc, const CreateDataRequest* req,
                                           api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    auto result = raw_->CreateByDB(ctx, meta->project_id, *caller, req->table(), *doc);
    if (!result) return Fail(result.error());
    return Answer(out, *result);
  });
}

// Shares DecodeObjects with CreateMany, so the same record limit and the same refusal of
// non-object elements hold for raw batches.
grpc::Status TableDataProvider::CreateManyByDB(grpc::ServerContextBase* sc, const CreateDataRequest* req,
                                               api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    auto docs = DecodeObjects(req->data());
    if (!docs) return Fail(docs.error());
    auto result = raw_->SaveManyByDB(ctx, meta->project_id, *caller, req->table(), *docs);
    if (!result) return Fail(result.error());
    return Answer(out, *result);
  });
}

// The record is named by the request's id and not by the document, which is handed over as decoded
// even if it has an "id" of its own.
grpc::Status TableDataProvider::UpdateByDB(grpc::ServerContextBase* sc, const UpdateDataRequest* req,
                                           api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    // The raw writer's status is returned as it is; there is no value to unwrap, so success gets a
    // fixed document as its answer.
    if (auto st = raw_->UpdateByDB(ctx, meta->project_id, *caller, req->table(), req->id(), *doc); !st) return st;
    return Answer(out, Json{{"status", "ok"}});
  });
}

// Differs from UpdateByDB only in the raw writer's method it calls, so a change to the checks of
// one belongs in the other as well.
grpc::Status TableDataProvider::ReplaceByDB(grpc::ServerContextBase* sc, const UpdateDataRequest* req,
                                            api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    if (auto st = raw_->ReplaceByDB(ctx, meta->project_id, *caller, req->table(), req->id(), *doc); !st) return st;
    return Answer(out, Json{{"status", "ok"}});
  });
}

// Unlike UpdateMany this reads no filter: data is a list of objects, and the request's query field
// is not looked at. Which rows change can therefore depend only on the table and the objects
// themselves.
grpc::Status TableDataProvider::UpdateManyByDB(grpc::ServerContextBase* sc, const MultiUpdateDataRequest* req,
                                               api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    auto docs = DecodeObjects(req->data());
    if (!docs) return Fail(docs.error());
    auto n = raw_->UpdateManyByDB(ctx, meta->project_id, *caller, req->table(), *docs);
    if (!n) return Fail(n.error());
    return Answer(out, Json{{"count", *n}});
  });
}

// Needs no decoding, since table and id are plain request fields; the caller is still resolved
// first because the raw writer takes the user id.
grpc::Status TableDataProvider::DeleteByDB(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                                           api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    if (auto st = raw_->DeleteByDB(ctx, meta->project_id, *caller, req->table(), req->id()); !st) return st;
    return Answer(out, Json{{"status", "ok"}});
  });
}

// Takes the same bare filter as DeleteMany but passes only the user id, without a BatchCaller.
// Because the caller comes first, a bad filter is reported only to somebody whose token resolves.
grpc::Status TableDataProvider::DeleteManyByDB(grpc::ServerContextBase* sc, const QueryDataRequest* req,
                                               api::Response* reply) {
  if (!raw_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto caller = RawCaller(ctx, *auther_, *meta);
    if (!caller) return Fail(caller.error());
    auto filter = DecodeFilter(req->query());
    if (!filter) return Fail(filter.error());
    sql::QueryOption query;
    query.filter = std::move(*filter);
    auto n = raw_->DeleteManyByDB(ctx, meta->project_id, *caller, req->table(), query);
    if (!n) return Fail(n.error());
    return Answer(out, Json{{"count", *n}});
  });
}

// The common body of Update and Replace. The method name is a parameter because __func__ in here
// would give "ServeChange" for both and Serve could not tell them apart.
grpc::Status TableDataProvider::ServeChange(grpc::ServerContextBase* sc, const char* method,
                                            const UpdateDataRequest* req, api::Response* reply, bool replace) {
  if (!writer_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, method, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    InputParam in;
    in.project_id = meta->project_id;
    in.user_id = user->user_id;
    in.table_id = req->table();
    // The id of the request names the record; doc is passed beside it and is not searched for an
    // id here.
    in.id = req->id();
    in.request_type = writer_->EffectiveRequestType(ctx, in.project_id, in.user_id, kTriggerService);
    in.doc = std::make_shared<Json>(std::move(*doc));
    // Only the chosen branch is evaluated, so in is moved from once, although std::move appears
    // twice.
    auto st = replace ? writer_->Replace(ctx, std::move(in)) : writer_->Update(ctx, std::move(in));
    if (!st) return Fail(st.error());
    return Answer(out, Json{{"status", "ok"}});
  });
}

// Passes false for replace, which sends the document to the writer's Update; Replace differs in
// this flag and in the name it hands on.
grpc::Status TableDataProvider::Update(grpc::ServerContextBase* sc, const UpdateDataRequest* req,
                                       api::Response* reply) {
  return ServeChange(sc, __func__, req, reply, false);
}

grpc::Status TableDataProvider::Replace(grpc::ServerContextBase* sc, const UpdateDataRequest* req,
                                        api::Response* reply) {
  return ServeChange(sc, __func__, req, reply, true);
}

// Follows the path of the other single writes, but leaves doc unset in the parameters, since the
// id alone names what goes.
grpc::Status TableDataProvider::Delete(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                                       api::Response* reply) {
  if (!writer_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "记录写入未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    InputParam in;
    in.project_id = meta->project_id;
    in.user_id = user->user_id;
    in.table_id = req->table();
    in.id = req->id();
    in.request_type = writer_->EffectiveRequestType(ctx, in.project_id, in.user_id, kTriggerService);
    if (auto st = writer_->Delete(ctx, std::move(in)); !st) return Fail(st.error());
    return Answer(out, Json{{"status", "ok"}});
  });
}

// The user for this read comes from tags_ itself and not from the token, so the guard asks for
// tags_ alone, where FindCommandByID also needs auther_.
grpc::Status TableDataProvider::FindTagByID(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                                            api::Response* reply) {
  if (!tags_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "数据点服务未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    // The id is wrapped as a JSON string, and the default option adds no filter or projection to
    // the lookup.
    auto points = tags_->FindTagByID(ctx, meta->project_id, req->table(), Json(req->id()), sql::QueryOption(),
                                     tags_->RootUser());
    if (!points) return Fail(points.error());
    return Answer(out, *points);
  });
}

grpc::Status TableDataProvider::FindCommandByID(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                                                api::Response* reply) {
  // Both are needed: auther_ turns the token into the user id that commands_ takes as an argument.
  // Either one being null gives the same answer.
  if (!commands_ || !auther_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "指令服务未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    auto list = commands_->FindQueryCommandsByID(ctx, meta->project_id, req->table(), user->user_id, Json(req->id()));
    if (!list) return Fail(list.error());
    return Answer(out, *list);
  });
}

grpc::Status TableDataProvider::FindTableDataDeptByDeptIDs(grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                                           api::Response* reply) {
  if (!permissions_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "权限服务未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The free function does the whole job, from reading the request to filling out, so Answer is
    // not called here.
    return FindTableDataDeptByDeptIDsBody(*permissions_, ctx, *req, out);
  });
}

// Works like FindTableDataDeptByDeptIDs, but its body function also takes the auther, which is why
// the guard tests two pointers before dereferencing them.
grpc::Status TableDataProvider::GetWarningFilterIDs(grpc::ServerContextBase* sc, const api::EmptyRequest* req,
                                                    api::Response* reply) {
  if (!permissions_ || !auther_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "权限服务未配置");
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return GetWarningFilterIDsBody(*permissions_, *auther_, ctx, *req, out);
  });
}

// The common body of Query and QueryByTableId; by_table_id picks the service method and turns off
// the debug line with the peer address. As in ServeChange, the name comes from the caller so that
// Serve gets the public one.
grpc::Status TableDataProvider::ServeQuery(grpc::ServerContextBase* sc, const char* method, const QueryDataRequest* req,
                                           api::Response* reply, bool by_table_id) {
  return Serve(sc, method, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    if (!by_table_id) log::WithContext(ctx).Debug("查询表数据请求地址 {}", sc->peer());
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    // Decoded before the token is resolved, so a malformed query costs no user lookup.
    auto option = DecodeQuery(req->query());
    if (!option) return Fail(option.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    InputParam in;
    in.project_id = meta->project_id;
    in.user_id = user->user_id;
    in.table_id = req->table();
    // The service gets the query twice, as the bytes received and as the parsed option. Both must
    // come from the same request, so code that alters one has to keep the other in step.
    in.query_string = req->query();
    in.query = std::make_shared<sql::QueryOption>(std::move(*option));
    auto page = by_table_id ? service_->QueryByTableId(ctx, in) : service_->Query(ctx, in);
    if (!page) return Fail(page.error());
    // The count stays 0 on this face: callers that want it ask with withCount and read it elsewhere.
    return Answer(out, List(std::move(page->records)));
  });
}

grpc::Status TableDataProvider::Query(grpc::ServerContextBase* sc, const QueryDataRequest* req, api::Response* reply) {
  return ServeQuery(sc, __func__, req, reply, false);
}

grpc::Status TableDataProvider::QueryByTableId(grpc::ServerContextBase* sc, const QueryDataRequest* req,
                                               api::Response* reply) {
  return ServeQuery(sc, __func__, req, reply, true);
}

// Hands the option straight to the service, without an InputParam and without a user id.
grpc::Status TableDataProvider::QueryByDB(grpc::ServerContextBase* sc, const QueryDataRequest* req,
                                          api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    log::WithContext(ctx).Debug("查询表数据请求地址 {}", sc->peer());
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    auto option = DecodeQuery(req->query());
    if (!option) return Fail(option.error());
    auto text = service_->QueryByDB(ctx, meta->project_id, req->table(), *option);
    if (!text) return Fail(text.error());
    // The service already returns JSON text, so it is moved into the reply as it stands; sending
    // it through Answer would encode it a second time as a string.
    rpc::SetOkText(out, std::move(*text));
    return Ok();
  });
}

// The table is the last argument of the service's Get, after the user, while GetByDB takes it
// before the id. Both are strings, so a swap would compile.
grpc::Status TableDataProvider::Get(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                                    api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = platform::GetMetaData(ctx);
    if (!meta) return Fail(meta.error());
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    // Archived records are not reachable through this face.
    auto doc = service_->Get(ctx, meta->project_id, "", Json(req->id()), user->user_id, req->table());
    if (!doc) return Fail(doc.error());
    return Answer(out, *doc);
  });
}

grpc::Status TableDataProvider::GetByDB(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                                        api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto meta = platform::GetMetaData(ctx);
    if (!meta) return Fail(meta.error());
    // Here the id goes over as a plain string, not wrapped in a JSON value as in Get.
    auto doc = service_->GetByDB(ctx, meta->project_id, req->table(), req->id());
    if (!doc) return Fail(doc.error());
    return Answer(out, *doc);
  });
}

}  // namespace core::tabledata
