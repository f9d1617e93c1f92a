// Building blocks shared by the typed calls of this folder, on top of the call template (platform/call.h): one
// pipeline for the members whose order, request or metadata the standard shapes do not cover, and the finishers
// that turn a reply into what a member returns. Only the .cpp files of this folder include it.
#pragma once

#include <string>
#include <utility>

#include "platform/call.h"
#include "platform/client.h"
#include "platform/holders.h"

namespace core::platform::calls {

using call::Decoding;
using call::ReplyForm;

// The standard call context of a project-scoped member: exactly "x-request-project" ("default" for an empty
// project); whatever metadata `ctx` carried is not forwarded.
inline CallContext ProjectCall(const Ctx& ctx, const std::string& project_id) {
  return GetGrpcContext(ctx, ProjectMetadata(project_id));
}

// One enveloped exchange after the member's own early steps: `pre` (the checks and early encodings, already run),
// the stub lookup (its failure wrapped by `client_error`), `build` (the late checks and encodings and the request;
// returns Result<Req>), the remote call on `cc`, the reply check in the member's form. The reply when its status is
// true.
template <class H, class S, class Req, class Build>
Result<api::Response> Exchange(const Status& pre, H& holder, call::Getter<H, S> get, call::Method<S, Req> method,
                               Build&& build, const CallContext& cc, ReplyForm form,
                               Error (*client_error)(const Error&) = &call::ClientError) {
  if (!pre) return Fail(pre.error());
  auto stub = (holder.*get)();
  if (!stub) return Fail(client_error(stub.error()));
  Result<Req> req = std::forward<Build>(build)();
  if (!req) return Fail(req.error());
  auto reply = call::Invoke(*stub, cc, method, *req);
  if (!reply) return Fail(call::RequestError(reply.error()));
  if (!reply->status()) return Fail(call::ReplyError(*reply, form));
  return reply;
}

// The finishers: what a member returns for a reply (or the failure before it).

// The error alone, the result decoded by the rule.
inline Status Decoded(const Result<api::Response>& reply, const Target& result, Decoding rule = Decoding::kAlways) {
  if (!reply) return Fail(reply.error());
  return call::DecodeResult(*reply, result, rule);
}

// The error alone, nothing decoded.
inline Status Done(const Result<api::Response>& reply) {
  if (!reply) return Fail(reply.error());
  return Ok();
}

// The raw result bytes; decoded first when a target is given.
inline Result<std::string> Bytes(const Result<api::Response>& reply, const Target& result) {
  if (!reply) return Fail(reply.error());
  if (auto st = call::DecodeResult(*reply, result, Decoding::kIfTarget); !st) return Fail(st.error());
  return reply->result();
}

// The reply's count (0 on every failure), the result always decoded.
inline CountResult Counted(const Result<api::Response>& reply, const Target& result) {
  if (!reply) return CountResult::Failed(reply.error());
  if (auto st = call::DecodeResult(*reply, result, Decoding::kAlways); !st) return CountResult::Failed(st.error());
  return CountResult{reply->count(), Ok()};
}

// The reply's count (0 on every failure), nothing decoded.
inline CountResult CountOnly(const Result<api::Response>& reply) {
  if (!reply) return CountResult::Failed(reply.error());
  return CountResult{reply->count(), Ok()};
}

}  // namespace core::platform::calls
