/*
 * Turns every gRPC call into one call on the record service or the record query and sends the
 * outcome back as JSON text. All handlers run their body through Serve, and the body follows one
 * path: decode what the request carries, resolve the caller, call the service, encode the answer.
 * The first step that fails ends the body with its error, so Answer is reached only when
 * everything before it passed. Handlers keep no state between calls and share the pointers set at
 * construction.
 */
#include "record/table_record_provider.h"

#include "platform/metadata.h"
#include "rpc/reply.h"
#include "sql/query_bytes.h"
#include "util/json_text.h"

namespace core::record {
namespace {

// The caller's project and user: a token first, then a project (this face has no default project).
struct Caller {
  std::string project;
  std::string user_id;
};
// The project is taken from the metadata and the user id from the parsed token. Empty values are
// refused before the parser is called, so a call with neither token nor project reports the token.
Result<Caller> Identify(const Ctx& ctx, const auth::Auther& auther) {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  auto user = auther.ParseUserID(ctx, meta->token);
  if (!user) return Fail(user.error());
  return Caller{meta->project_id, user->user_id};
}

// Lets only an object through: `{}` passes, while `[]`, `5` and `null` are refused. The write
// handlers depend on this, since the service looks up and sets keys in the document.
Result<Json> DecodeObject(const std::string& bytes) {
  auto doc = rpc::DecodeJson(bytes);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
  return doc;
}

// The text is complete before SetOk touches the response, and an exception from the encoder
// becomes an ordinary error status, leaving `out` as it was.
Status Answer(api::Response& out, const Json& doc) {
  std::string text;
  try {
    text = util::JsonEncode(doc);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
  rpc::SetOk(out, text);
  return Ok();
}

const Json& StatusOk() {
  // The inner pair of braces makes this an object with one key, not a list. It is built once, on
  // first use, and later calls share it.
  static const Json kOk{{"status", "ok"}};
  return kOk;
}

}  // namespace

TableRecordProvider::TableRecordProvider(const grpcserver::UnaryChain& chain,
                                         std::shared_ptr<const TableRecordService> service,
                                         std::shared_ptr<const RecordQuery> query,
                                         std::shared_ptr<const auth::Auther> auther)
    : Provider(chain), service_(std::move(service)), query_(std::move(query)), auther_(std::move(auther)) {}

grpc::Status TableRecordProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req,
                                        api::Response* reply) {
  // `__func__` is evaluated in the method, so Serve gets "Query"; inside the lambda it would name
  // the call operator instead.
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto option = sql::QueryOptionOfBytes(req->query());
    if (!option) return Fail(option.error());
    auto caller = Identify(ctx, *auther_);
    if (!caller) return Fail(caller.error());
    auto read = query_->Query(ctx, caller->project, "", caller->user_id, *option);
    if (!read) return Fail(read.error());
    // Starting from an explicit array makes an empty result answer `[]`; a default Json would be
    // encoded as `null`.
    Json list = Json::array();
    for (auto& r : read->records) list.push_back(std::move(r));
    return Answer(out, list);
  });
}

grpc::Status TableRecordProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                      api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto caller = Identify(ctx, *auther_);
    if (!caller) return Fail(caller.error());
    auto record = service_->Get(ctx, caller->project, "", req->id(), caller->user_id);
    if (!record) return Fail(record.error());
    return Answer(out, *record);
  });
}

grpc::Status TableRecordProvider::Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                         api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto caller = Identify(ctx, *auther_);
    if (!caller) return Fail(caller.error());
    if (auto st = service_->Delete(ctx, caller->project, req->id(), caller->user_id); !st) return st;
    return Answer(out, StatusOk());
  });
}

grpc::Status TableRecordProvider::Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                         api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The body is decoded before the caller is identified, so a bad body is reported even when the
    // token is missing too. `doc` must stay mutable because the service rewrites it in place.
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    auto caller = Identify(ctx, *auther_);
    if (!caller) return Fail(caller.error());
    if (auto st = service_->Update(ctx, caller->project, req->id(), caller->user_id, *doc); !st) return st;
    return Answer(out, StatusOk());
  });
}

grpc::Status TableRecordProvider::Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                          api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    auto caller = Identify(ctx, *auther_);
    if (!caller) return Fail(caller.error());
    if (auto st = service_->Replace(ctx, caller->project, req->id(), caller->user_id, *doc); !st) return st;
    return Answer(out, StatusOk());
  });
}

grpc::Status TableRecordProvider::Create(grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                         api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = DecodeObject(req->data());
    if (!doc) return Fail(doc.error());
    auto caller = Identify(ctx, *auther_);
    if (!caller) return Fail(caller.error());
    // For a table and asset that already have a record, the id answered is the stored one, even
    // when `data` carries another.
    auto result = service_->Create(ctx, caller->project, caller->user_id, *doc);
    if (!result) return Fail(result.error());
    return Answer(out, *result);
  });
}

}  // namespace core::record
