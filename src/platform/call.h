// The typed call template: the steps of a typed call (argument checks, stub lookup, encoding, call metadata,
// remote call, reply check, decoding) as building blocks, and the shapes that run them in the standard orders.
// A member of the platform client is one shape call; members with an order of their own chain the blocks.
//
//   Status Client::QueryUser(const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
//     return call::Query(ctx, project_id, *core_client_, &CoreHolder::GetUserServiceClient,
//                        &::core::UserService::Stub::Query, query, result);
//   }
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "frame/base/error.h"
#include "platform/conn.h"
#include "platform/doc.h"
#include "platform/errors.h"
#include "platform/metadata.h"

namespace core::platform {
class ServiceHolder;
}

namespace core::platform::call {

// The standard check messages.
inline constexpr const char* kTableEmpty = "表为空";
inline constexpr const char* kIdEmpty = "id为空";
inline constexpr const char* kCreateEmpty = "插入数据为空";
inline constexpr const char* kUpdateEmpty = "更新数据为空";
// The encoding messages without the encoder's text; some peer calls use the variants.
inline constexpr const char* kMarshalCreate = "marshal 插入数据为空";
inline constexpr const char* kMarshalCreateVariant = "序列化插入数据为空";
inline constexpr const char* kMarshalUpdate = "marshal 更新数据为空";
inline constexpr const char* kMarshalUpdateVariant = "序列化更新数据为空";

// The failure of a reply whose status is false: the reply's info over "响应不成功, <detail>" (kText), or a status-400
// error with the reply's code and the message "响应不成功, <detail>" (kCoded).
enum class ReplyForm { kText, kCoded };

// When the reply's result is decoded into the target.
enum class Decoding {
  kAlways,      // whatever it holds: an empty result or an absent target is a decoding failure
  kIfTarget,    // only when a target is given
  kIfNonEmpty,  // only when the result is not empty; else the target is left as it was
};

template <class H, class S>
using Getter = Result<GrpcStub<S>> (H::*)();
template <class S, class Req, class Resp = api::Response>
using Method = grpc::Status (S::Stub::*)(grpc::ClientContext*, const Req&, Resp*);

// ---- the steps --------------------------------------------------------------------------------------------------

struct Check {
  bool failed;
  const char* message;
};
// The checks in their order: the first that fails is the plain failure with its message.
Status Checks(std::initializer_list<Check> checks);

// Encoding of a query (and of other documents reported like one): "序列化查询参数为空, <encoder's text>".
Result<std::string> EncodeQuery(const Doc& query);
// Encoding with a fixed message (the encoder's text is not added).
Result<std::string> EncodeFixed(const Doc& doc, const char* message);
// Encoding with a message that takes the encoder's text ("marshal 更新数据错误,{}", "序列化变量错误,{}").
Result<std::string> EncodeWith(const Doc& doc, fmt::format_string<std::string> message);

Error ClientError(const Error& getter_error);  // "获取客户端错误,<text>"
Error RequestError(const Error& call_error);   // "请求错误, <text>"
Error DecodeError(const Error& decoder_error); // "解析请求结果错误, <text>"
Error ReplyError(const api::Response& reply, ReplyForm form);

// The stub lookup: the holder's getter, its failure as "获取客户端错误,<text>".
template <class H, class S>
Result<GrpcStub<S>> Lookup(H& holder, Getter<H, S> get) {
  auto stub = (holder.*get)();
  if (!stub) return Fail(ClientError(stub.error()));
  return stub;
}

// The client context of one call: exactly the call's metadata, the trace of its context, and for unary calls a
// deadline at the earlier of the context's and `limit`. Streams pass no limit. The metadata must have passed
// CheckGrpcMetadata; an entry that did not is left out rather than handed to gRPC.
std::unique_ptr<grpc::ClientContext> MakeGrpcContext(const CallContext& cc,
                                                     std::optional<std::chrono::seconds> limit);

// The remote call: the instance picked, the client context built, the method invoked. Any failure (no instance,
// transport, a status from the peer, cancellation) is a plain error with the status text
// ("rpc error: code = ... desc = ..."), not yet wrapped.
template <class S, class Req, class Resp>
Result<Resp> Invoke(const GrpcStub<S>& stub, const CallContext& cc, Method<S, Req, Resp> method, const Req& req) {
  if (cc.ctx.Done()) {
    return Fail(StatusError(cc.ctx.Cancelled()
                                ? grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")
                                : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded")));
  }
  // Checked before a connection is picked: a value gRPC cannot carry would abort the process when added.
  if (auto ok = CheckGrpcMetadata(cc.metadata); !ok) return Fail(ok.error());
  auto s = stub.For(cc.ctx);
  if (!s) return Fail(s.error());
  auto client_ctx = MakeGrpcContext(cc, stub.Conn().Timeout());
  Resp resp;
  grpc::Status st;
  try {
    st = ((**s).*method)(client_ctx.get(), req, &resp);
  } catch (...) {
    st = grpc::Status(grpc::StatusCode::INTERNAL, "unknown request error");
  }
  if (!st.ok()) return Fail(StatusError(st));
  return resp;
}

// Call metadata, remote call and reply check of an enveloped method: the reply when its status is true.
template <class S, class Req>
Result<api::Response> Send(const GrpcStub<S>& stub, const Ctx& ctx, const MetadataMap& md, Method<S, Req> method,
                           const Req& req, ReplyForm form = ReplyForm::kText) {
  auto reply = Invoke(stub, GetGrpcContext(ctx, md), method, req);
  if (!reply) return Fail(RequestError(reply.error()));
  if (!reply->status()) return Fail(ReplyError(*reply, form));
  return reply;
}

// Decoding of the reply's result into the target by the rule.
Status DecodeResult(const api::Response& reply, const Target& result, Decoding rule);

// ---- the shapes -------------------------------------------------------------------------------------------------

// query: encode-first; QueryRequest {query}; always decoded.
template <class H, class S>
Status Query(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
             Method<S, api::QueryRequest> method, const Doc& query, const Target& result,
             ReplyForm form = ReplyForm::kText) {
  auto q = EncodeQuery(query);
  if (!q) return Fail(q.error());
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  api::QueryRequest req;
  req.set_query(*q);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return Fail(reply.error());
  return DecodeResult(*reply, result, Decoding::kAlways);
}

// counted query: as query; the reply's count, 0 on every failure.
template <class H, class S>
CountResult CountedQuery(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
                         Method<S, api::QueryRequest> method, const Doc& query, const Target& result,
                         ReplyForm form = ReplyForm::kText) {
  auto q = EncodeQuery(query);
  if (!q) return CountResult::Failed(q.error());
  auto stub = Lookup(holder, get);
  if (!stub) return CountResult::Failed(stub.error());
  api::QueryRequest req;
  req.set_query(*q);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return CountResult::Failed(reply.error());
  if (auto st = DecodeResult(*reply, result, Decoding::kAlways); !st) return CountResult::Failed(st.error());
  return CountResult{reply->count(), Ok()};
}

// table query: check-first ("表为空"); QueryDataRequest {table, query}; decoded when the result is not empty; the
// reply's count, also beside a decoding failure.
template <class H, class S>
CountResult TableQuery(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
                       Method<S, ::core::QueryDataRequest> method, const std::string& table_name, const Doc& query,
                       const Target& result, ReplyForm form = ReplyForm::kText,
                       const char* table_message = kTableEmpty) {
  if (auto st = Checks({{table_name.empty(), table_message}}); !st) return CountResult::Failed(st.error());
  auto stub = Lookup(holder, get);
  if (!stub) return CountResult::Failed(stub.error());
  auto q = EncodeQuery(query);
  if (!q) return CountResult::Failed(q.error());
  ::core::QueryDataRequest req;
  req.set_table(table_name);
  req.set_query(*q);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return CountResult::Failed(reply.error());
  if (auto st = DecodeResult(*reply, result, Decoding::kIfNonEmpty); !st) return CountResult{reply->count(), st};
  return CountResult{reply->count(), Ok()};
}

// get: check-first ("id为空"); GetOrDeleteRequest {id}; decoded when a target is given; the raw result bytes.
template <class H, class S>
Result<std::string> Get(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
                        Method<S, api::GetOrDeleteRequest> method, const std::string& id, const Target& result,
                        ReplyForm form = ReplyForm::kText) {
  if (auto st = Checks({{id.empty(), kIdEmpty}}); !st) return Fail(st.error());
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return Fail(reply.error());
  if (auto st = DecodeResult(*reply, result, Decoding::kIfTarget); !st) return Fail(st.error());
  return reply->result();
}

// delete: check-first ("id为空"); GetOrDeleteRequest {id}; always decoded.
template <class H, class S>
Status Delete(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
              Method<S, api::GetOrDeleteRequest> method, const std::string& id, const Target& result,
              ReplyForm form = ReplyForm::kText) {
  if (auto st = Checks({{id.empty(), kIdEmpty}}); !st) return st;
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return Fail(reply.error());
  return DecodeResult(*reply, result, Decoding::kAlways);
}

// update: check-first ("id为空", "更新数据为空"); UpdateRequest {id, data}; always decoded.
template <class H, class S>
Status Update(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
              Method<S, api::UpdateRequest> method, const std::string& id, const Doc& update_data,
              const Target& result, ReplyForm form = ReplyForm::kText, const char* marshal_message = kMarshalUpdate) {
  if (auto st = Checks({{id.empty(), kIdEmpty}, {!update_data.Given(), kUpdateEmpty}}); !st) return st;
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  auto data = EncodeFixed(update_data, marshal_message);
  if (!data) return Fail(data.error());
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*data);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return Fail(reply.error());
  return DecodeResult(*reply, result, Decoding::kAlways);
}

// create: check-first ("插入数据为空"); CreateRequest {data}; always decoded.
template <class H, class S>
Status Create(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
              Method<S, api::CreateRequest> method, const Doc& create_data, const Target& result,
              ReplyForm form = ReplyForm::kText, const char* marshal_message = kMarshalCreate) {
  if (auto st = Checks({{!create_data.Given(), kCreateEmpty}}); !st) return st;
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  auto data = EncodeFixed(create_data, marshal_message);
  if (!data) return Fail(data.error());
  api::CreateRequest req;
  req.set_data(*data);
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return Fail(reply.error());
  return DecodeResult(*reply, result, Decoding::kAlways);
}

// bare: a request that carries nothing from the caller (or what the member filled in); always decoded.
template <class H, class S, class Req>
Status Bare(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get, Method<S, Req> method,
            const Req& req, const Target& result, ReplyForm form = ReplyForm::kText) {
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  auto reply = Send(*stub, ctx, ProjectMetadata(project_id), method, req, form);
  if (!reply) return Fail(reply.error());
  return DecodeResult(*reply, result, Decoding::kAlways);
}

// The metadata of the user-token variant: the project and the end user's token as "Authorization", which the
// per-call credential then leaves as it is.
MetadataMap UserTokenMetadata(const std::string& project_id, const std::string& token);

// bare, user-token variant: the token checked first with the member's message.
template <class H, class S, class Req>
Status BareWithToken(const Ctx& ctx, const std::string& project_id, H& holder, Getter<H, S> get,
                     Method<S, Req> method, const Req& req, const std::string& token, const char* token_message,
                     const Target& result, ReplyForm form = ReplyForm::kText) {
  if (auto st = Checks({{token.empty(), token_message}}); !st) return st;
  auto stub = Lookup(holder, get);
  if (!stub) return Fail(stub.error());
  auto reply = Send(*stub, ctx, UserTokenMetadata(project_id, token), method, req, form);
  if (!reply) return Fail(reply.error());
  return DecodeResult(*reply, result, Decoding::kAlways);
}

// REST query: GET of `path` with the JSON of `query` as the URL parameter "query" (none for an absent query), the
// project as "x-request-project" ("default" for an empty one; no header at all without a project); the rest
// client decodes the reply. Its errors, and the holder's, come back unchanged.
Status RestQuery(const Ctx& ctx, const std::optional<std::string>& project_id, ServiceHolder& holder,
                 const std::string& path, const Doc& query, const Target& result);

}  // namespace core::platform::call
