/*
 * Maps the gRPC calls of the user and application services onto UserService, the permission
 * service and the application login, and puts the JSON answer into the reply. The handlers hand
 * Serve a lambda that resolves the project and the caller, calls the service and encodes the
 * result, and the first failure ends it. Reads take project and caller together from the call's
 * token, while writes and GetToken take the project from the call's metadata. Stored passwords are
 * removed from a document just before it is encoded, once the caller's rights are known.
 */
#include "user/user_provider.h"

#include "auth/auth_service.h"
#include "auth/grpc_caller.h"
#include "auth/org_common.h"
#include "frame/grpc/token_check.h"
#include "rpc/reply.h"
#include "tabledata/permission_service.h"

namespace core::user {
namespace {

// The members a reply keeps only for the root user and administrators.
void StripStored(Json& doc) {
  // Erasing a member that is absent does nothing, so documents without a password pass unchanged.
  // The document must be a JSON object, because erasing by key throws on other kinds.
  doc.erase("password");
  doc.erase("oldPwdList");
}

// Whether the caller may read stored passwords: the root user or an administrator.
Result<bool> SeesSecrets(const Ctx& ctx, const UserService& service, const auth::GrpcCaller& caller) {
  // A failed check is handed on as a failure and not read as "no": ListReply and OneReply then
  // fail the whole request.
  return service.Unrestricted(ctx, caller.project, caller.user_id);
}

// The user a write acts for: the subject of the call's token (the service token's is the root user), so that a
// peer's request type never lends an ordinary token the root user's grants.
Result<std::string> WriterOfCall(const Ctx& ctx, const auth::Auther* auther) {
  auto caller = auth::CallerOfCall(ctx, auther);
  if (!caller) return Fail(caller.error());
  return caller->user_id;
}

// The platform's services write over gRPC as "service" (no approval, no change log); that holds only for the callers
// the platform trusts. Anybody else's call runs as an ordinary request, with approval and the log.
std::string ServiceType(const Ctx& ctx, const UserService& service, std::string_view project,
                        const std::string& writer) {
  // The result matters most to UserService::Delete, which skips the approval step and the change
  // log only when it equals the service type.
  return service.RequestTypeFor(ctx, project, writer, std::string(kRequestTypeService));
}

// An empty project ends the call here, so no write or application login goes on without one.
Result<std::string> ProjectOfCall(const Ctx& ctx) {
  std::string project = grpcserver::MetadataValue(ctx.metadata, grpcserver::kProjectKey);
  if (project.empty()) return Fail(Errorf("无项目信息"));
  return project;
}

// The `data` of a write passed through the user form: members the form does not know are dropped.
Result<Json> UserDocument(std::string_view bytes) {
  // The object check stands before the form, so a payload such as a list or a bare string gets the
  // unmarshal error and never reaches FromJson.
  auto doc = rpc::DecodeJson(bytes);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into entity.UserSchemaNoStruct"));
  entity::UserSchemaNoStruct form;
  if (auto st = form.FromJson(*doc); !st) return Fail(st.error());
  return form.ToJson();
}

// Answers Query of both providers. Which users appear is decided by UserService::Query from the
// caller's rights; this function only narrows the type and removes stored passwords.
Status ListReply(const Ctx& ctx, const UserService& service, const std::string& query_bytes, bool apps,
                 api::Response& out, const auth::Auther* auther) {
  auto option = auth::QueryBytes(query_bytes);
  if (!option) return Fail(option.error());
  auto caller = auth::CallerOfCall(ctx, auther);
  if (!caller) return Fail(caller.error());
  if (apps) {
    // A query without a filter may hold something other than an object here, so it is replaced
    // before a member is set. A type the caller sent is overwritten: {"type":"x","name":"a"}
    // becomes {"type":"app","name":"a"}.
    if (!option->filter.is_object()) option->filter = Json::object();
    option->filter["type"] = std::string(kTypeApp);
  }
  auto list = service.Query(ctx, caller->project, caller->user_id, *option);
  if (!list) return Fail(list.error());
  // Asked once for the whole list, since the answer depends on the caller and not on the single
  // user.
  auto secrets = SeesSecrets(ctx, service, *caller);
  if (!secrets) return Fail(secrets.error());
  // Starting from an array makes an empty result encode as [] and not as null.
  Json items = Json::array();
  for (const auto& u : list->users) {
    Json j = u.ToJson();
    if (!*secrets) StripStored(j);
    items.push_back(std::move(j));
  }
  auto text = auth::EncodeAnswer(items);
  if (!text) return Fail(text.error());
  rpc::SetOk(out, *text);
  return Ok();
}

// An id that does not exist and one the caller may not see both come back from UserService::Get as
// an empty form without an error. The reply is then a success carrying that empty form.
Status OneReply(const Ctx& ctx, const UserService& service, const std::string& id, api::Response& out,
                const auth::Auther* auther) {
  auto caller = auth::CallerOfCall(ctx, auther);
  if (!caller) return Fail(caller.error());
  auto form = service.Get(ctx, caller->project, caller->user_id, id);
  if (!form) return Fail(form.error());
  auto secrets = SeesSecrets(ctx, service, *caller);
  if (!secrets) return Fail(secrets.error());
  Json j = form->ToJson();
  if (!*secrets) StripStored(j);
  auto text = auth::EncodeAnswer(j);
  if (!text) return Fail(text.error());
  rpc::SetOk(out, *text);
  return Ok();
}

}  // namespace

// `permissions` may be null, which only GetCurrentUserInfo notices. `service` must be set, because
// the handlers dereference it without a test.
UserProvider::UserProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const UserService> service,
                           std::shared_ptr<const tabledata::PermissionService> permissions,
                           std::shared_ptr<const auth::Auther> auther)
    : Provider(chain), service_(std::move(service)), permissions_(std::move(permissions)), auther_(std::move(auther)) {}

grpc::Status UserProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  // `__func__` is evaluated outside the lambda, where it names the handler; inside the lambda it
  // would name the call operator instead.
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return ListReply(ctx, *service_, req->query(), false, out, auther_.get());
  });
}

grpc::Status UserProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return OneReply(ctx, *service_, req->id(), out, auther_.get());
  });
}

grpc::Status UserProvider::Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                  api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto project = ProjectOfCall(ctx);
    if (!project) return Fail(project.error());
    auto writer = WriterOfCall(ctx, auther_.get());
    if (!writer) return Fail(writer.error());
    // The empty argument is the remote address. If the request type comes back as an ordinary one
    // and the project demands approval, the service only marks the user and returns success, so an
    // ok reply can mean "awaiting approval" and not "gone".
    if (auto st =
            service_->Delete(ctx, *project, "", ServiceType(ctx, *service_, *project, *writer), req->id(), *writer);
        !st) {
      return st;
    }
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status UserProvider::Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The body is decoded first, so malformed data fails before the project and the caller are
    // looked at.
    auto doc = UserDocument(req->data());
    if (!doc) return Fail(doc.error());
    auto project = ProjectOfCall(ctx);
    if (!project) return Fail(project.error());
    auto writer = WriterOfCall(ctx, auther_.get());
    if (!writer) return Fail(writer.error());
    auto written = service_->Update(ctx, *project, "", ServiceType(ctx, *service_, *project, *writer), req->id(),
                                    *writer, std::move(*doc));
    if (!written.status) return written.status;
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status UserProvider::Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = UserDocument(req->data());
    if (!doc) return Fail(doc.error());
    auto project = ProjectOfCall(ctx);
    if (!project) return Fail(project.error());
    auto writer = WriterOfCall(ctx, auther_.get());
    if (!writer) return Fail(writer.error());
    // Same steps as Update, differing only in the service method called; a change to how one
    // resolves its writer or request type belongs in both.
    auto written = service_->Replace(ctx, *project, "", ServiceType(ctx, *service_, *project, *writer), req->id(),
                                     *writer, std::move(*doc));
    if (!written.status) return written.status;
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status UserProvider::Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = UserDocument(req->data());
    if (!doc) return Fail(doc.error());
    auto project = ProjectOfCall(ctx);
    if (!project) return Fail(project.error());
    // Recorded before the service works on the document, because afterwards an id may be there
    // that the request never sent. {"id":"u1"} gives true and the answer keeps the id; {"id":""}
    // or no id gives false and the id is erased from the answer.
    const bool had_id = doc->contains("id") && doc->at("id").is_string() && !doc->at("id").get<std::string>().empty();
    auto writer = WriterOfCall(ctx, auther_.get());
    if (!writer) return Fail(writer.error());
    auto written = service_->Create(ctx, *project, "", ServiceType(ctx, *service_, *project, *writer), *writer, *doc);
    if (!written.status) return written.status;
    if (!had_id) doc->erase("id");
    // The answer echoes what was stored; the secret in it is for a caller who may read secrets.
    bool secrets = false;
    // The user is already stored at this point, so a failed lookup of the caller or of the rights
    // does not fail the call. `secrets` simply stays false and the answer goes out without the
    // password.
    if (auto caller = auth::CallerOfCall(ctx, auther_.get())) {
      auto open = service_->Unrestricted(ctx, *project, caller->user_id);
      secrets = open && *open;
    }
    if (!secrets) StripStored(*doc);
    auto text = auth::EncodeAnswer(*doc);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

grpc::Status UserProvider::GetCurrentUserInfo(grpc::ServerContextBase* sc, const ::core::LoginUserRequest* req,
                                              api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The request's own `token` is never read: the context is the one of the call's verified token.
    auto caller = auth::CallerOfCall(ctx, auther_.get());
    if (!caller) return Fail(caller.error());
    // The permission service is optional in the constructor; without it the call answers
    // "unavailable", but only after the caller has been resolved.
    if (!permissions_) return Fail(KindError(ErrorKind::kUnavailable, "权限服务未配置"));
    auto info = permissions_->GetCurrentUserInfo(ctx, caller->project, caller->user_id);
    if (!info) return Fail(info.error());
    auto text = auth::EncodeAnswer(*info);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

AppProvider::AppProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const UserService> service,
                         std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const auth::AuthService> login)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)), login_(std::move(login)) {}

grpc::Status AppProvider::GetToken(grpc::ServerContextBase* sc, const api::TokenRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The project comes from the metadata because this call is the one that obtains a token and so
    // has no token to read it from.
    auto project = ProjectOfCall(ctx);
    if (!project) return Fail(project.error());
    if (!login_) return Fail(KindError(ErrorKind::kUnavailable, "应用登录未配置"));
    // Two steps: VerifyApp turns the key pair into a user, and LoginApp builds the login answer
    // for exactly that user. A failed verification returns before any login starts.
    auto user = login_->VerifyApp(ctx, *project, req->ak(), req->sk());
    if (!user) return Fail(user.error());
    // A platform service: no concurrent-login limit, no browser.
    auth::LoginRequest login;
    login.project_id = *project;
    login.request_type = "service";
    auto answer = login_->LoginApp(ctx, login, *user);
    if (!answer) return Fail(answer.error());
    auto text = auth::EncodeAnswer(*answer);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

grpc::Status AppProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // `true` makes ListReply force the type condition, whatever type the query itself names.
    return ListReply(ctx, *service_, req->query(), true, out, auther_.get());
  });
}

grpc::Status AppProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return OneReply(ctx, *service_, req->id(), out, auther_.get());
  });
}

}  // namespace core::user
