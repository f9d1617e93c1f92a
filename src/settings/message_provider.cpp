/*
 * Answers two gRPC calls by turning request bytes into forms and options, handing them to the
 * message service and writing the outcome into the reply. Both run inside Serve, whose lambda
 * returns a Status. The payload is decoded first and the caller's metadata read second, so a
 * malformed payload is reported before a missing token. The project comes from the metadata, not
 * from the request body.
 */
#include "settings/message_provider.h"

#include "platform/metadata.h"
#include "rpc/reply.h"
#include "util/json_text.h"
#include "sql/query_bytes.h"

namespace core::settings {
namespace {

// The call's project and token; both must be there (there is no default project on this path).
Result<platform::MetaData> Caller(const Ctx& ctx) {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  return meta;
}

}  // namespace

MessageProvider::MessageProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const MessageService> service,
                                 std::shared_ptr<const auth::Auther> auther)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)) {}

grpc::Status MessageProvider::Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The generated id stays in the local form: the reply carries the ok status only, so the
    // sender does not learn it here.
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into the message"));
    entity::MessageSchema form;
    if (auto st = form.FromJson(*doc); !st) return st;
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    if (auto st = service_->Create(ctx, meta->project_id, form); !st) return st;
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status MessageProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto parsed = sql::QueryOptionOfBytes(req->query());
    if (!parsed) return Fail(parsed.error());
    sql::QueryOption option = std::move(*parsed);
    auto meta = Caller(ctx);
    if (!meta) return Fail(meta.error());
    // The user is taken from the token, so the query text cannot choose whose messages are listed.
    auto user = auther_->ParseUserID(ctx, meta->token);
    if (!user) return Fail(user.error());
    auto list = service_->Query(ctx, meta->project_id, user->user_id, std::move(option));
    if (!list) return Fail(list.error());
    Json items = Json::array();
    for (const auto& item : list->items) items.push_back(item.ToJson());
    std::string text;
    try {
      // Encoding may throw; catching it here turns the exception into an ordinary failure of the
      // call.
      text = util::JsonEncode(items);
    } catch (const std::exception& e) {
      return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
    }
    // The count is the service's, not the length of the array, and the two may differ.
    rpc::SetOk(out, text, list->count);
    return Ok();
  });
}

}  // namespace core::settings
