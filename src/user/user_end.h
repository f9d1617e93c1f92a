// What the deletion of a user ends, whichever road deleted his row (the user service, the approval of a deletion,
// the raw record writes of other services): his tokens are revoked, so every route, method and open websocket
// refuses them from now on; his cached row and the project's administrator answers are dropped; his online login
// record is removed. The cached row and the answers change with the writes that do not delete too
// (ForgetCachedUser).
#pragma once

#include <string>
#include <string_view>

#include "frame/base/ctx.h"

namespace core::auth {
class Auther;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}

namespace core::user {

// Any of the clients may be null: what it keeps is then left alone. Failures are logged, never answered: the row is
// gone already, and a revocation that failed is retried by nobody, so it is logged as an error.
void EndDeletedUser(const Ctx& ctx, std::string_view project, const std::string& user_id, const auth::Auther* auther,
                    cache::Caches* caches, redis::Client* redis);

// The user's row, roles or department links were written: his cached row and the project's administrator answers
// are dropped, so that the next check reads what is stored.
void ForgetCachedUser(const Ctx& ctx, std::string_view project, const std::string& user_id, cache::Caches* caches,
                      redis::Client* redis);

}  // namespace core::user
