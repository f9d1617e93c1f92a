// The per-project request limit shared by the HTTP and gRPC servers: the generic cell rate algorithm run as one
// atomic script in Redis, on the server's clock, so every process on the same Redis shares each project's limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/redis/redis.h"

namespace core::ratelimit {

struct Decision {
  bool allowed = false;
  int64_t remaining = 0;
  // How long until one more request would pass (refusals only).
  std::chrono::duration<double> retry_after{0};
  // How long until the key would be back at a full burst.
  std::chrono::duration<double> reset_after{0};
};

// Runs a script with keys and arguments: a Redis ring's or a client's RunScript.
using ScriptRunner = std::function<Result<redis::Reply>(const Ctx&, const redis::Script&,
                                                        const std::vector<std::string>&,
                                                        const std::vector<std::string>&)>;

// The key of a project's limit: "rate:" + project + ":rate".
std::string KeyFor(std::string_view project);

class Limiter {
 public:
  explicit Limiter(ScriptRunner run) : run_(std::move(run)) {}
  // A limiter over the rate-limit ring (the ring must outlive it).
  static std::shared_ptr<Limiter> OverRing(std::shared_ptr<redis::Ring> ring);

  // Takes one unit under the key: `rate` per second, a burst of `rate`. A rate below one is refused as an error
  // (the algorithm has no interval for it).
  Result<Decision> Allow(const Ctx& ctx, const std::string& key, int64_t rate) const;
  // Allow under the project's key.
  Result<Decision> AllowProject(const Ctx& ctx, std::string_view project, int64_t rate) const {
    return Allow(ctx, KeyFor(project), rate);
  }

 private:
  ScriptRunner run_;
};

}  // namespace core::ratelimit
