#include "frame/ratelimit/limiter.h"

#include <charconv>

namespace core::ratelimit {
namespace {

// KEYS[1] the key; ARGV burst, rate, period (seconds), cost. Times are seconds since 2017-01-01 on the server's
// clock (TIME), with fractions. Replies {allowed, remaining, retry_after, reset_after}; the last two as text, since
// Redis would cut a Lua number to an integer.
const redis::Script& GcraScript() {
  static const redis::Script s(R"lua(
if redis.replicate_commands then pcall(redis.replicate_commands) end
local key = KEYS[1]
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])
local emission_interval = period / rate
local increment = emission_interval * cost
local burst_offset = emission_interval * burst
local jan_1_2017 = 1483228800
local now = redis.call("TIME")
now = (now[1] - jan_1_2017) + (now[2] / 1000000)
local tat = redis.call("GET", key)
if not tat then
  tat = now
else
  tat = tonumber(tat)
end
tat = math.max(tat, now)
local new_tat = tat + increment
local allow_at = new_tat - burst_offset
local diff = now - allow_at
local remaining = diff / emission_interval
if remaining < 0 then
  return {0, 0, tostring(diff * -1), tostring(tat - now)}
end
local reset_after = new_tat - now
if reset_after > 0 then
  redis.call("SET", key, string.format("%.17g", new_tat), "EX", math.ceil(reset_after))
end
return {cost, math.floor(remaining), "-1", tostring(reset_after)}
)lua");
  return s;
}

Result<double> Seconds(const redis::Reply& r) {
  auto text = r.Text();
  if (!text) return Fail(text.error());
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return Fail(Errorf("rate limit: unexpected reply " + *text));
  }
}

}  // namespace

std::string KeyFor(std::string_view project) {
  std::string k = "rate:";
  k += project;
  k += ":rate";
  return k;
}

std::shared_ptr<Limiter> Limiter::OverRing(std::shared_ptr<redis::Ring> ring) {
  return std::make_shared<Limiter>([ring = std::move(ring)](const Ctx& ctx, const redis::Script& s,
                                                             const std::vector<std::string>& keys,
                                                             const std::vector<std::string>& args) {
    return ring->RunScript(ctx, s, keys, args);
  });
}

Result<Decision> Limiter::Allow(const Ctx& ctx, const std::string& key, int64_t rate) const {
  if (rate < 1) return Fail(Errorf("rate limit: the rate must be at least 1 per second"));
  std::string r = std::to_string(rate);
  auto reply = run_(ctx, GcraScript(), {key}, {r, r, "1", "1"});
  if (!reply) return Fail(reply.error());
  if (reply->type != redis::Reply::Type::kArray || reply->elements.size() != 4) {
    return Fail(Errorf("rate limit: unexpected reply of the script"));
  }
  const auto& e = reply->elements;
  auto allowed = e[0].Integer();
  auto remaining = e[1].Integer();
  auto retry = Seconds(e[2]);
  auto reset = Seconds(e[3]);
  if (!allowed) return Fail(allowed.error());
  if (!remaining) return Fail(remaining.error());
  if (!retry) return Fail(retry.error());
  if (!reset) return Fail(reset.error());
  Decision d;
  d.allowed = *allowed > 0;
  d.remaining = *remaining;
  d.retry_after = std::chrono::duration<double>(d.allowed ? 0.0 : *retry);
  d.reset_after = std::chrono::duration<double>(*reset);
  return d;
}

}  // namespace core::ratelimit
