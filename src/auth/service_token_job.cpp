#include "auth/service_token_job.h"

#include <fmt/format.h>

#include "auth/auth_service.h"
#include "frame/cron/cron.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "util/json_text.h"

namespace core::auth {

TokenService::TokenService(std::shared_ptr<const Auther> auther, std::shared_ptr<cron::Scheduler> scheduler,
                           std::shared_ptr<redis::Client> redis, std::string root_user, int64_t expired)
    : auther_(std::move(auther)),
      scheduler_(std::move(scheduler)),
      redis_(std::move(redis)),
      root_user_(std::move(root_user)),
      expired_(expired) {}

Status TokenService::Save() const {
  if (!auther_ || !redis_) return Fail(KindError(ErrorKind::kUnavailable, "服务令牌: 认证器或Redis未配置"));
  Ctx ctx = Ctx().WithTimeout(std::chrono::seconds(10));
  auto t = auther_->GenerateToken(ctx, Custom{std::string(kTokenTypeProject), true}, kServiceTokenField, root_user_);
  if (!t) return Fail(t.error());
  LoginTokenInfo info;
  info.access_token = t->GetAccessToken();
  info.token_type = t->GetTokenType();
  info.expires_at = t->GetExpiresAt();
  auto n = redis_->HSet(ctx, kServiceTokenHash, {{kServiceTokenField, util::JsonEncode(info.ToJson())}});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::function<void()>> TokenService::Start() {
  if (auto st = Save(); !st) return Fail(st.error());
  if (!scheduler_) return Fail(KindError(ErrorKind::kUnavailable, "服务令牌: 调度器未配置"));
  auto id = scheduler_->Add(fmt::format("@every {}s", expired_), [this] {
    if (auto st = Save(); !st) log::Error("更新内存中token错误: {}", st.error().Text());
  });
  if (!id) return Fail(id.error());
  auto scheduler = scheduler_;
  const cron::EntryId entry = *id;
  return std::function<void()>([scheduler, entry] { scheduler->Remove(entry); });
}

}  // namespace core::auth
