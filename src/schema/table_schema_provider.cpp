/*
 * Serves table definitions to other services over gRPC with the same TableSchemaService that the
 * HTTP face uses. A public method hands Serve a lambda that decodes the request, reads the caller
 * from the call's metadata, runs one operation and stores the answer as JSON text through SetJson;
 * a failed Status ends the lambda early. Update and Replace share Write. The writes ask MayWrite
 * first and pass an empty client address. The two device lists need a project but no token and
 * read as the configured root user.
 */
#include "schema/table_schema_provider.h"

#include "user/request_type.h"

#include "frame/log/log.h"
#include "platform/metadata.h"
#include "rpc/reply.h"
#include "util/json_text.h"
#include "sql/query_bytes.h"

namespace core::schema {
namespace {

// The text is encoded in full before out is touched, so a failure leaves the reply as it was. An
// exception of the encoder becomes a failed Status instead of leaving the handler's lambda.
Status SetJson(api::Response& out, const Json& value) {
  std::string text;
  try {
    text = util::JsonEncode(value);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
  rpc::SetOk(out, text);
  return Ok();
}

// The `data` of a write: a JSON document.
Result<Json> DecodeDocument(const std::string& data) {
  auto doc = rpc::DecodeJson(data);
  if (!doc) return Fail(doc.error());
  // A null document gets a text of its own before the type check. A list is refused with "json:
  // cannot unmarshal array into the table definition".
  if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
  if (!doc->is_object()) {
    return Fail(Errorf("json: cannot unmarshal " + std::string(doc->type_name()) + " into the table definition"));
  }
  return doc;
}

}  // namespace

TableSchemaProvider::TableSchemaProvider(const grpcserver::UnaryChain& chain,
                                         std::shared_ptr<const schema::TableSchemaService> service,
                                         std::shared_ptr<const auth::Auther> auther)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)) {}

// Asks for "service" on the caller's behalf; whether that type stands is decided by
// TrustedRequestType from the caller's project and user id. The service's Create skips the log and
// the flows for that type.
std::string TableSchemaProvider::ServiceType(const Ctx& ctx, const Caller& caller) const {
  return user::TrustedRequestType(service_->Callers(), ctx, caller.project, caller.user.user_id,
                                  std::string(kRequestTypeService), service_->RootUser());
}

// The checks run from metadata to token to project to user, and callers see that order: a call
// with neither token nor project gets the token's message. The auther is asked last, when both
// texts are present. The project is the one named in the metadata, not user.project_id.
Result<TableSchemaProvider::Caller> TableSchemaProvider::ReadCaller(const Ctx& ctx) const {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  // Unlike the HTTP face there is no default project: a caller must say which project it means.
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  auto user = auther_->ParseUserID(ctx, meta->token);
  if (!user) return Fail(user.error());
  return Caller{meta->project_id, std::move(*user)};
}

grpc::Status TableSchemaProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req,
                                        api::Response* reply) {
  // The lambda captures by reference, so it must run before this method returns. The query is
  // decoded before the caller is read, hence a bad query is reported first.
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto parsed = sql::QueryOptionOfBytes(req->query());
    if (!parsed) return Fail(parsed.error());
    sql::QueryOption option = std::move(*parsed);
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    log::WithContext(ctx).Debug("custom {}, project: {}", caller->user.custom.token_type, caller->user.project_id);
    auto read = service_->Query(ctx, caller->project, caller->user.user_id, std::move(option));
    if (!read) return Fail(read.error());
    // The list alone goes back; read->count is not sent. No match gives [].
    Json list = Json::array();
    for (auto& d : read->items) list.push_back(std::move(d));
    return SetJson(out, list);
  });
}

grpc::Status TableSchemaProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                      api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    auto doc = service_->Get(ctx, caller->project, req->id(), caller->user.user_id);
    if (!doc) return Fail(doc.error());
    return SetJson(out, *doc);
  });
}

grpc::Status TableSchemaProvider::Create(grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                         api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // Takes the same steps with the same texts as DecodeDocument; a change to one belongs in the
    // other too.
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
    if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal " + std::string(doc->type_name()) +
                                              " into the table definition"));
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    if (auto st = service_->MayWrite(ctx, caller->project, caller->user.user_id, "", DefinitionWrite::kCreate); !st) {
      return st;
    }
    // The empty string stands where the HTTP face passes the client address. MayWrite has to
    // precede this call because the service's Create does not check the right itself.
    auto id =
        service_->Create(ctx, caller->project, "", ServiceType(ctx, *caller), caller->user.user_id, std::move(*doc));
    if (!id) return Fail(id.error());
    return SetJson(out, Json{{"InsertedID", *id}});
  });
}

// ReadCaller without its token part, with the same text for a missing project.
Result<std::string> TableSchemaProvider::ReadProject(const Ctx& ctx) const {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  return meta->project_id;
}

// The method name is a parameter because __func__ inside this function would give "Write" for both
// operations. With replace set, the data is taken as the whole definition; otherwise it holds the
// members to change.
grpc::Status TableSchemaProvider::Write(grpc::ServerContextBase* sc, const char* method, const api::UpdateRequest& req,
                                        api::Response* reply, bool replace) {
  return Serve(sc, method, req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = DecodeDocument(req.data());
    if (!doc) return Fail(doc.error());
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    if (auto st = service_->MayWrite(ctx, caller->project, caller->user.user_id, req.id(), DefinitionWrite::kChange);
        !st) {
      return st;
    }
    // Worked out before doc is moved away. The conditional below runs one of its two branches, so
    // doc is moved once.
    const std::string type = ServiceType(ctx, *caller);
    Status st = replace ? service_->Replace(ctx, caller->project, "", type, req.id(), caller->user.user_id,
                                            std::move(*doc))
                        : service_->Update(ctx, caller->project, "", type, req.id(), caller->user.user_id,
                                           std::move(*doc));
    if (!st) return st;
    // Lower case here, while the HTTP face documents "OK"; a client of both must not compare the
    // two texts literally.
    return SetJson(out, Json{{"status", "ok"}});
  });
}

grpc::Status TableSchemaProvider::Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                         api::Response* reply) {
  return Write(sc, "Update", *req, reply, false);
}

grpc::Status TableSchemaProvider::Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                          api::Response* reply) {
  return Write(sc, "Replace", *req, reply, true);
}

grpc::Status TableSchemaProvider::Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                         api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    if (auto st = service_->MayWrite(ctx, caller->project, caller->user.user_id, req->id(), DefinitionWrite::kDelete);
        !st) {
      return st;
    }
    if (auto st =
            service_->Delete(ctx, caller->project, "", ServiceType(ctx, *caller), req->id(), caller->user.user_id);
        !st) {
      return st;
    }
    return SetJson(out, Json{{"status", "ok"}});
  });
}

grpc::Status TableSchemaProvider::QueryDeviceByDriverAndGroup(grpc::ServerContextBase* sc,
                                                              const ::core::GetDeviceRequest* req,
                                                              api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto project = ReadProject(ctx);
    if (!project) return Fail(project.error());
    // No token is read, so there is no user to act for: the configured root user stands in, and
    // the metadata supplies just the project.
    auto list = service_->QueryDeviceByDriverAndGroupId(ctx, *project, service_->RootUser(), req->driver(),
                                                        req->group());
    if (!list) return Fail(list.error());
    return SetJson(out, *list);
  });
}

grpc::Status TableSchemaProvider::QueryEmulator(grpc::ServerContextBase* sc, const api::QueryRequest* req,
                                                api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto project = ReadProject(ctx);
    if (!project) return Fail(project.error());
    // The request's query is not passed on; the service is given the project and the root user.
    auto list = service_->QueryEmulator(ctx, *project, service_->RootUser());
    if (!list) return Fail(list.error());
    return SetJson(out, *list);
  });
}

grpc::Status TableSchemaProvider::StatsQuery(grpc::ServerContextBase* sc, const api::QueryRequest* req,
                                             api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    Json query = Json::object();
    // Empty bytes become {}. Other input must decode, and a failure is reported with the prefix
    // "unmarshal query err," before the caller is read.
    if (!req->query().empty()) {
      auto doc = rpc::DecodeJson(req->query());
      if (!doc) return Fail(Errorf("unmarshal query err," + doc.error().Text()));
      query = std::move(*doc);
    }
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    log::WithContext(ctx).Debug("custom {}, project: {}", caller->user.custom.token_type, caller->user.project_id);
    auto list = service_->StatsQuery(ctx, caller->project, caller->user.user_id, query);
    if (!list) return Fail(list.error());
    return SetJson(out, *list);
  });
}

grpc::Status TableSchemaProvider::FindCommandByID(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                                  api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The user is not passed to the lookup, yet reading the caller makes an accepted token a
    // condition of the call, unlike in the two device lists.
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    auto list = service_->FindCommandsByID(ctx, caller->project, req->id());
    if (!list) return Fail(list.error());
    return SetJson(out, *list);
  });
}

}  // namespace core::schema
