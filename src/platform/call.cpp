#include "platform/call.h"

#include "frame/base/clock.h"
#include "frame/trace/trace.h"
#include "platform/holders.h"
#include "platform/rest.h"

namespace core::platform::call {

Status Checks(std::initializer_list<Check> checks) {
  for (const auto& c : checks) {
    if (c.failed) return Fail(NewMsgText(c.message));
  }
  return Ok();
}

Result<std::string> EncodeQuery(const Doc& query) {
  auto q = query.Encode();
  if (!q) return Fail(NewMsg("序列化查询参数为空, {}", q.error().Text()));
  return q;
}

Result<std::string> EncodeFixed(const Doc& doc, const char* message) {
  auto d = doc.Encode();
  if (!d) return Fail(NewMsgText(message));
  return d;
}

Result<std::string> EncodeWith(const Doc& doc, fmt::format_string<std::string> message) {
  auto d = doc.Encode();
  if (!d) return Fail(NewMsgText(fmt::format(message, d.error().Text())));
  return d;
}

Error ClientError(const Error& getter_error) { return NewMsg("获取客户端错误,{}", getter_error.Text()); }
// The cause's text is folded into the message; its kind is kept, so callers can still tell a deadline from a refusal.
Error RequestError(const Error& call_error) {
  return WithKind(NewMsg("请求错误, {}", call_error.Text()), KindOf(call_error));
}
Error DecodeError(const Error& decoder_error) {
  return WithKind(NewMsg("解析请求结果错误, {}", decoder_error.Text()), KindOf(decoder_error));
}

Error ReplyError(const api::Response& reply, ReplyForm form) {
  if (form == ReplyForm::kCoded) {
    return WrapResponseWithField(nullptr, 400, "", reply.code(), Json(), fmt::format("响应不成功, {}", reply.detail()));
  }
  return NewErrorMsg(NewMsg("响应不成功, {}", reply.detail()), reply.info());
}

Status DecodeResult(const api::Response& reply, const Target& result, Decoding rule) {
  if (rule == Decoding::kIfTarget && !result.Given()) return Ok();
  if (rule == Decoding::kIfNonEmpty && reply.result().empty()) return Ok();
  if (auto st = result.Decode(reply.result()); !st) return Fail(DecodeError(st.error()));
  return Ok();
}

std::unique_ptr<grpc::ClientContext> MakeGrpcContext(const CallContext& cc,
                                                     std::optional<std::chrono::seconds> limit) {
  auto c = std::make_unique<grpc::ClientContext>();
  for (const auto& [k, v] : cc.metadata) {
    if (CheckGrpcMetadata(MetadataMap{{k, v}})) c->AddMetadata(k, v);
  }
  // The caller's trace travels with the call.
  trace::SpanContext sc{cc.ctx.span_trace_id, cc.ctx.span_id, true};
  if (sc.Valid() && !cc.metadata.contains("traceparent")) c->AddMetadata("traceparent", trace::FormatTraceparent(sc));
  std::optional<std::chrono::system_clock::time_point> deadline;
  auto now = core::SystemClock()->Now();
  if (limit) deadline = now + *limit;
  if (auto left = cc.ctx.Remaining()) {
    auto at = now + *left;
    if (!deadline || at < *deadline) deadline = at;
  }
  if (deadline) c->set_deadline(*deadline);
  return c;
}

MetadataMap UserTokenMetadata(const std::string& project_id, const std::string& token) {
  auto md = ProjectMetadata(project_id);
  md[kAuthorizationKey] = token;
  return md;
}

Status RestQuery(const Ctx& ctx, const std::optional<std::string>& project_id, ServiceHolder& holder,
                 const std::string& path, const Doc& query, const Target& result) {
  std::string target = path;
  if (query.Given()) {
    auto q = query.Encode();
    if (!q) return Fail(NewMsg("序列化查询参数为空, {}", q.error().Text()));
    target += "?query=" + QueryEscape(*q);
  }
  auto rest = holder.GetRestClient();
  if (!rest) return Fail(rest.error());
  Transport tt;
  if (project_id) tt.req_header[kProjectKey] = project_id->empty() ? std::string("default") : *project_id;
  return (*rest)->Invoke(NewClientContext(ctx, std::move(tt)), "GET", target, Json::object(), result);
}

}  // namespace core::platform::call
