// The caller of a gRPC call to the organisation services: the project and the user of the call's metadata.
#pragma once

#include <string>

#include "auth/org_common.h"
#include "frame/auth/auther.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "rpc/reply.h"

namespace core::auth {

struct GrpcCaller {
  std::string project;
  std::string user_id;
};

// "无Token认证信息" without a token, "无项目信息" without a project (no default here), else the authenticator's
// refusal of the token.
Result<GrpcCaller> CallerOfCall(const Ctx& ctx, const Auther* auther);

// The answer as JSON text: "序列化数据错误,%s" when it cannot be encoded.
Result<std::string> EncodeAnswer(const Json& answer);

// The bodies of the list and by-id reads the department and role providers share: the caller from the metadata,
// the service's read in his name, the forms as JSON in `result`.
template <class Service>
Status AnswerQuery(const Service& service, const Auther* auther, Ctx& ctx, std::string_view query_bytes,
                   api::Response& out) {
  auto option = QueryBytes(query_bytes);
  if (!option) return Fail(option.error());
  auto caller = CallerOfCall(ctx, auther);
  if (!caller) return Fail(caller.error());
  auto list = service.Query(ctx, caller->project, caller->user_id, std::move(*option));
  if (!list) return Fail(list.error());
  Json items = Json::array();
  for (const auto& f : list->items) items.push_back(f.ToJson());
  auto text = EncodeAnswer(items);
  if (!text) return Fail(text.error());
  rpc::SetOk(out, *text);
  return Ok();
}

template <class Service>
Status AnswerGet(const Service& service, const Auther* auther, Ctx& ctx, const std::string& id, api::Response& out) {
  auto caller = CallerOfCall(ctx, auther);
  if (!caller) return Fail(caller.error());
  auto form = service.Get(ctx, caller->project, caller->user_id, id);
  if (!form) return Fail(form.error());
  auto text = EncodeAnswer(form->ToJson());
  if (!text) return Fail(text.error());
  rpc::SetOk(out, *text);
  return Ok();
}

}  // namespace core::auth
