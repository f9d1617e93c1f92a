// The caller of a gRPC call to the organisation services: the project and the user of the call's metadata.
#pragma once

#include <string>

#include "frame/auth/auther.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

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

}  // namespace core::auth
