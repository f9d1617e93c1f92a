#include "user/user_end.h"

#include "cache/caches.h"
#include "cache/user.h"
#include "frame/auth/auther.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"

namespace core::user {

void ForgetCachedUser(const Ctx& ctx, std::string_view project, const std::string& user_id, cache::Caches* caches,
                      redis::Client* redis) {
  if (!caches) return;
  // The administrator answers hang on the user row and its role links.
  caches->admin_checks.Forget(project);
  if (!redis || user_id.empty()) return;
  // A user nobody read since his last change has no entry; a failed drop leaves one that expires by itself.
  (void)cache::user::TriggerDelete(ctx, *caches, *redis, std::string(project), user_id);
}

void EndDeletedUser(const Ctx& ctx, std::string_view project, const std::string& user_id, const auth::Auther* auther,
                    cache::Caches* caches, redis::Client* redis) {
  if (user_id.empty()) return;
  if (auther) {
    if (auto st = auther->RevokeUser(ctx, std::string(project), user_id); !st) {
      log::WithContext(ctx).Error("删除用户 {} 的令牌失败: {}", user_id, st.error().Text());
    }
  }
  ForgetCachedUser(ctx, project, user_id, caches, redis);
  // A user who never logged in has no login record.
  if (redis) (void)redis->HDel(Ctx(), std::string(project) + "/login", {user_id});
}

}  // namespace core::user
