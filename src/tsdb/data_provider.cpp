/*
 * Serves three gRPC calls that read time-series data for the user behind the call's token. Each
 * handler first decodes and checks the JSON list in its request, so a malformed list fails before
 * the metadata is read. The shared Answer step then takes token, project and user, runs the
 * handler's business call with them and puts the resulting text into the reply. Failures travel
 * back through Serve as a Status.
 */
#include "tsdb/data_provider.h"

#include "platform/metadata.h"
#include "rpc/reply.h"
#include "tsdb/tsdb_api.h"
#include "util/json_text.h"

namespace core::tsdb {
namespace {

// An exception from the encoder becomes a failed Result here, so it does not escape into the
// handler. A failed answer keeps its own error and is not encoded.
Result<std::string> Encoded(Result<Json> answer) {
  if (!answer) return Fail(answer.error());
  try {
    return util::JsonEncode(*answer);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
}

}  // namespace

Status DataProvider::Answer(Ctx& ctx, const Call& call, api::Response& out) const {
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  // The token is checked ahead of the project, so a call lacking both is told about the token.
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  // No default project on this face: a caller must say which project it reads.
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  auto user = Auth->ParseUserID(ctx, meta->token);
  if (!user) return Fail(user.error());
  auto answer = call(ctx, meta->project_id, user->user_id);
  if (!answer) return Fail(answer.error());
  rpc::SetOk(out, *answer);
  return Ok();
}

grpc::Status DataProvider::GetQuery(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    Json queries = Json::array();
    if (!req->query().empty()) {
      auto doc = rpc::DecodeJson(req->query());
      if (!doc) return Fail(Errorf("unmarshal query err," + doc.error().Text()));
      if (auto st = CheckQueryList(*doc); !st) return Fail(Errorf("unmarshal query err," + st.error().Text()));
      queries = std::move(*doc);
    }
    // Answer runs the callback before it returns, which is why the lambda may hold queries by
    // reference.
    return Answer(
        ctx,
        [&](const Ctx& c, const std::string& project, const std::string& user_id) {
          return TsdbBll->FindQueryText(c, project, user_id, queries);
        },
        out);
  });
}

grpc::Status DataProvider::PostQuery(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    // GetQuery has no such test: there a null document goes on to CheckQueryList.
    if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
    if (auto st = CheckQueryList(*doc); !st) return Fail(st.error());
    return Answer(
        ctx,
        [&](const Ctx& c, const std::string& project, const std::string& user_id) {
          return TsdbBll->FindQueryText(c, project, user_id, *doc);
        },
        out);
  });
}

grpc::Status DataProvider::PostLatest(grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                      api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    if (doc->is_null()) return Fail(Errorf("unexpected end of JSON input"));
    if (auto st = CheckQueryList(*doc); !st) return Fail(st.error());
    return Answer(
        ctx,
        [&](const Ctx& c, const std::string& project, const std::string& user_id) {
          // This business call yields Json rather than text, so it needs Encoded to fit the Call
          // signature.
          return Encoded(TsdbBll->FindQueryTagsRealtimeData(c, project, user_id, *doc));
        },
        out);
  });
}

}  // namespace core::tsdb
