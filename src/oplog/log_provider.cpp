#include "oplog/log_provider.h"

#include "entity/user.h"
#include "frame/auth/auther.h"
#include "platform/metadata.h"
#include "rpc/reply.h"
#include "sql/query_bytes.h"
#include "sql/query_option.h"
#include "util/json_text.h"

namespace core::oplog {

LogProvider::LogProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const Log> service, std::string root_user,
                         std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const LogStore> store)
    : Provider(chain),
      service_(std::move(service)),
      root_user_(std::move(root_user)),
      auther_(std::move(auther)),
      store_(std::move(store)) {}

grpc::Status LogProvider::Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    entity::LogSchema entry;
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
    if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into the log entry"));
    if (auto st = entry.FromJson(*doc); !st) return Fail(st.error());
    auto meta = platform::GetMetaData(ctx);
    if (!meta) return Fail(meta.error());
    // Unlike the HTTP face there is no default project here: a caller must say where the entry belongs.
    if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
    // The acting user is the caller's own: an entry naming another user would put words in his mouth. Only the
    // platform writes for the users it serves: the service token, and the root user (whose token is also what a
    // platform token is exchanged for at the edge) keep the user the entry names.
    std::string acting = root_user_;
    if (!meta->token.empty() && auther_) {
      auto caller = auther_->ParseUserID(ctx, meta->token);
      if (!caller) return Fail(caller.error());
      const bool platform = caller->custom.service || (!root_user_.empty() && caller->user_id == root_user_);
      if (!platform) {
        acting = caller->user_id;
        entry.user = std::make_shared<entity::UserSchema>();
        entry.user->id = acting;
        entry.user_name.clear();
      }
    }
    if (store_) {
      if (auto st = store_->RefuseArchivedId(ctx, meta->project_id, entry.id); !st) return Fail(st.error());
    }
    if (auto st = service_->Create(ctx, meta->project_id, "", acting, entry); !st) return Fail(st.error());
    std::string text;
    try {
      text = util::JsonEncode(entry.ToJson());
    } catch (const std::exception& e) {
      return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
    }
    rpc::SetOk(out, text);
    return Ok();
  });
}

namespace {

Result<std::string> Encode(const Json& doc) {
  try {
    return util::JsonEncode(doc);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
}

}  // namespace

Result<LogProvider::Caller> LogProvider::ReadCaller(const Ctx& ctx) const {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  // No default project on this face: a caller must say which project it reads.
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  if (!auther_) return Fail(KindError(ErrorKind::kUnavailable, "认证服务未配置"));
  auto user = auther_->ParseUserID(ctx, meta->token);
  if (!user) return Fail(user.error());
  return Caller{meta->project_id, user->user_id};
}

grpc::Status LogProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    auto entry = service_->Get(ctx, caller->project, caller->user_id, req->id());
    if (!entry) return Fail(entry.error());
    auto text = Encode(*entry);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

grpc::Status LogProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto parsed = sql::QueryOptionOfBytes(req->query());
    if (!parsed) return Fail(parsed.error());
    sql::QueryOption option = std::move(*parsed);
    auto caller = ReadCaller(ctx);
    if (!caller) return Fail(caller.error());
    auto list = service_->Query(ctx, caller->project, caller->user_id, option);
    if (!list) return Fail(list.error());
    Json items = Json::array();
    for (auto& d : list->items) items.push_back(std::move(d));
    auto text = Encode(items);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text, list->total);
    return Ok();
  });
}

}  // namespace core::oplog
