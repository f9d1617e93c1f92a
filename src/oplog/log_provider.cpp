#include "oplog/log_provider.h"

#include "platform/metadata.h"
#include "rpc/reply.h"
#include "util/json_text.h"

namespace core::oplog {

LogProvider::LogProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const Log> service,
                         std::string root_user)
    : Provider(chain), service_(std::move(service)), root_user_(std::move(root_user)) {}

grpc::Status LogProvider::Create(grpc::ServerContext* sc, const api::CreateRequest* req, api::Response* reply) {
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
    if (auto st = service_->Create(ctx, meta->project_id, "", root_user_, entry); !st) return Fail(st.error());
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

}  // namespace core::oplog
