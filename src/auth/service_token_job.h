// The service token: a ready-made token of the project "default" for the root user, kept in the Redis hash
// "authToken" under the field "default" for the platform's other services. Written once at start (a failure stops
// the start) and rewritten on the shared scheduler every JWTAuth.Expired seconds, the life of the token it writes.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/base/error.h"

namespace core::redis {
class Client;
}
namespace core::cron {
class Scheduler;
}

namespace core::auth {

inline constexpr const char* kServiceTokenHash = "authToken";
inline constexpr const char* kServiceTokenField = "default";

class TokenService {
 public:
  // `auther`: built from the section JWTAuth, so its tokens live `expired` seconds.
  TokenService(std::shared_ptr<const Auther> auther, std::shared_ptr<cron::Scheduler> scheduler,
               std::shared_ptr<redis::Client> redis, std::string root_user, int64_t expired);

  // Writes the token, then schedules the rewrite. Either failing is the error; the clean-up removes the schedule.
  Result<std::function<void()>> Start();
  // Issues the token and writes it.
  Status Save() const;

 private:
  std::shared_ptr<const Auther> auther_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  std::shared_ptr<redis::Client> redis_;
  std::string root_user_;
  int64_t expired_ = 0;
};

}  // namespace core::auth
