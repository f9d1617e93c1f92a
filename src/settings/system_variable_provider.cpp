/*
 * Answers the gRPC calls for system variables: the request becomes a form, an id or a query
 * option, the project comes from the call's metadata, and the shared service does the work. A
 * handler runs as a lambda inside `Serve`, and the first step that fails ends it with that step's
 * error. Writes ask `WriterOf` who is acting before they call the service, because the request
 * type decides whether the change is logged and announced. Reads need no writer. The members are
 * set once in the constructor and only read afterwards.
 */
#include "settings/system_variable_provider.h"

#include "user/request_type.h"

#include "platform/metadata.h"
#include "rpc/reply.h"
#include "util/json_text.h"
#include "sql/query_bytes.h"

namespace core::settings {
namespace {

// The project of the call; there is no default project on this path.
Result<std::string> Project(const Ctx& ctx) {
  // Unreadable metadata passes its own error on, while readable metadata without a project gets a
  // fixed message. After a success the callers can rely on a non-empty project.
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  return meta->project_id;
}

Status DecodeForm(const std::string& bytes, entity::SystemVariableSchema& form) {
  auto doc = rpc::DecodeJson(bytes);
  if (!doc) return Fail(doc.error());
  // JSON `null` is a valid document, so it needs a test of its own. With both tests in place,
  // `null` and a list such as `[1]` are refused here and only an object reaches `FromJson`.
  if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into the system variable"));
  return form.FromJson(*doc);
}

Status SetJson(api::Response& out, const Json& result) {
  std::string text;
  // The text is encoded before `out` is touched: an exception from the encoder becomes an error
  // status, and the reply is not marked as OK first.
  try {
    text = util::JsonEncode(result);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
  rpc::SetOk(out, text);
  return Ok();
}

}  // namespace

SystemVariableProvider::SystemVariableProvider(const grpcserver::UnaryChain& chain,
                                               std::shared_ptr<const SystemVariableService> service,
                                               std::string root_user, std::shared_ptr<const auth::Auther> auther,
                                               std::shared_ptr<const user::CallerView> callers)
    : Provider(chain),
      service_(std::move(service)),
      root_user_(std::move(root_user)),
      auther_(std::move(auther)),
      callers_(std::move(callers)) {}

SystemVariableProvider::Writer SystemVariableProvider::WriterOf(const Ctx& ctx, const std::string& project) const {
  Writer w;
  // The lookup returns the request type and also writes the acting user into `w.user`, so both
  // halves of the writer come from one decision.
  w.type = user::TrustedRequestTypeOfCall(ctx, auther_.get(), callers_.get(), project, std::string(kRequestTypeService),
                                          root_user_, &w.user);
  // A platform call acts as the configured root user, whatever user the lookup filled in; for
  // other types the looked-up user stands.
  if (w.type == kRequestTypeService) w.user = root_user_;
  return w;
}

grpc::Status SystemVariableProvider::Create(grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                            api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    entity::SystemVariableSchema form;
    if (auto st = DecodeForm(req->data(), form); !st) return st;
    auto project = Project(ctx);
    if (!project) return Fail(project.error());
    const Writer w = WriterOf(ctx, *project);
    if (auto st = service_->Create(ctx, *project, "", w.type, w.user, form); !st) return st;
    // The form is encoded after the service call because the service fills an empty id in place;
    // this is how the caller learns the new id.
    return SetJson(out, form.ToJson());
  });
}

grpc::Status SystemVariableProvider::Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                            api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto project = Project(ctx);
    if (!project) return Fail(project.error());
    const Writer w = WriterOf(ctx, *project);
    if (auto st = service_->Delete(ctx, *project, "", w.type, req->id(), w.user); !st) return st;
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status SystemVariableProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                         api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto project = Project(ctx);
    if (!project) return Fail(project.error());
    // An unknown id is no error here: the service returns an empty form, and the reply is OK with
    // that form as its result.
    auto form = service_->Get(ctx, *project, req->id());
    if (!form) return Fail(form.error());
    return SetJson(out, form->ToJson());
  });
}

grpc::Status SystemVariableProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req,
                                           api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto parsed = sql::QueryOptionOfBytes(req->query());
    if (!parsed) return Fail(parsed.error());
    sql::QueryOption option = std::move(*parsed);
    auto project = Project(ctx);
    if (!project) return Fail(project.error());
    auto list = service_->Query(ctx, *project, option);
    if (!list) return Fail(list.error());
    // Starting from an explicit array makes an empty selection answer `[]`; a default-constructed
    // value would be encoded as `null`.
    Json items = Json::array();
    for (const auto& item : list->items) items.push_back(item.ToJson());
    return SetJson(out, items);
  });
}

grpc::Status SystemVariableProvider::Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                             api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    entity::SystemVariableSchema form;
    if (auto st = DecodeForm(req->data(), form); !st) return st;
    auto project = Project(ctx);
    if (!project) return Fail(project.error());
    const Writer w = WriterOf(ctx, *project);
    // The id comes from the request, and the service puts it over any id inside the payload. Type,
    // uid and value must all be present for a replacement.
    if (auto st = service_->Replace(ctx, *project, "", w.type, req->id(), w.user, form); !st) {
      return st;
    }
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status SystemVariableProvider::Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                            api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    entity::SystemVariableSchema form;
    if (auto st = DecodeForm(req->data(), form); !st) return st;
    auto project = Project(ctx);
    if (!project) return Fail(project.error());
    const Writer w = WriterOf(ctx, *project);
    // Unlike `Replace`, this accepts a form with only some fields set. The reply carries the
    // status alone, so a caller who needs the merged variable has to read it again.
    if (auto st = service_->Update(ctx, *project, "", w.type, req->id(), w.user, form); !st) {
      return st;
    }
    rpc::SetOkStatus(out);
    return Ok();
  });
}

}  // namespace core::settings
