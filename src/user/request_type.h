// The request type a caller's claim counts as. "service" is how the platform's own services write: it skips the
// approval of user changes, the change logs of users, tables, roles and system variables, and the login captcha and
// online limits. So it is honoured only for the callers the platform trusts (the root user, whom the service token
// stands for, and applications); anybody else's claim, and an anonymous one, counts as "user". Every HTTP route and
// gRPC method that reads a request type asks this, so no header a client sets widens what he may skip.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "user/caller_view.h"

namespace core::http {
class Context;
}
namespace core::auth {
class Auther;
}

namespace core::user {

// `requested` as it counts for `user_id` in `project`. Without a view only the root user of `root_user` is trusted;
// a caller the store cannot tell is not.
std::string TrustedRequestType(const CallerView* callers, const Ctx& ctx, std::string_view project,
                               const std::string& user_id, std::string requested, const std::string& root_user = {});

// The same for an HTTP request's "Request-Type" header, judged by the caller of the request's token; a request
// without a (valid) token is anonymous and its claim counts as "user".
std::string TrustedRequestType(http::Context& c, const auth::Auther* auther, const CallerView* callers,
                               const std::string& root_user = {});

// The same for a gRPC call, judged by the subject of the call's token (none, or one that does not verify: the claim
// counts as "user"). `subject`, when given, gets that subject.
std::string TrustedRequestTypeOfCall(const Ctx& ctx, const auth::Auther* auther, const CallerView* callers,
                                     std::string_view project, std::string requested, const std::string& root_user = {},
                                     std::string* subject = nullptr);

}  // namespace core::user
