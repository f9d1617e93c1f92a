// The rate-limit ring: single-node shards chosen by consistent hashing of the key, or, when the Redis section names
// a cluster, the cluster itself (keys hashed to their slots; a cluster node refuses keys of another node's slots, so
// it can never serve as a plain shard).
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "frame/config/config.h"
#include "frame/log/log.h"
#include "frame/redis/single.h"

namespace core::redis {

namespace {

// Points per shard on the hash circle; enough for an even spread over a handful of shards.
constexpr int kPointsPerShard = 160;

uint64_t Hash64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a, then a finaliser for a better spread of similar texts
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

class RingImpl : public Ring {
 public:
  RingImpl(const config::RateLimiterConf& limiter, const config::RedisConf& conf) {
    for (size_t i = 0; i < conf.Addrs.size(); ++i) {
      NodeOptions o;
      o.addr = conf.Addrs[i];
      o.password = conf.Password;
      o.db = limiter.RedisDB;
      o.pool_size = 10 * std::max(1u, std::thread::hardware_concurrency());
      shards_.push_back({std::to_string(i), std::make_unique<RedisClient>(std::move(o))});
    }
    for (size_t i = 0; i < shards_.size(); ++i) {
      for (int p = 0; p < kPointsPerShard; ++p) {
        circle_.push_back({Hash64(fmt::format("{}-{}", shards_[i].name, p)), i});
      }
    }
    std::sort(circle_.begin(), circle_.end());
  }

  Client* Shard(std::string_view key) override {
    auto i = Index(key);
    return i ? shards_[*i].client.get() : nullptr;
  }

  std::string ShardName(std::string_view key) const override {
    auto i = Index(key);
    return i ? shards_[*i].name : std::string();
  }

  Result<Reply> RunScript(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) override {
    Client* c = Shard(keys.empty() ? std::string_view() : std::string_view(keys.front()));
    if (c == nullptr) return Fail(KindError(ErrorKind::kConnection, "redis: all ring shards are down"));
    return c->RunScript(ctx, script, keys, args);
  }

  Status Close() override {
    for (auto& s : shards_) (void)s.client->Close();
    return Ok();
  }

 private:
  struct Shard_ {
    std::string name;
    std::unique_ptr<RedisClient> client;
  };

  std::optional<size_t> Index(std::string_view key) const {
    if (circle_.empty()) return std::nullopt;
    const uint64_t h = Hash64(HashTag(key));
    auto it = std::lower_bound(circle_.begin(), circle_.end(), std::pair<uint64_t, size_t>{h, 0});
    if (it == circle_.end()) it = circle_.begin();
    return it->second;
  }

  std::vector<Shard_> shards_;
  std::vector<std::pair<uint64_t, size_t>> circle_;
};

// Over a cluster every script goes through the cluster client, which sends it to the node of its first key's slot
// and follows MOVED/ASK. A cluster has only database 0, so `RateLimiter.RedisDB` does not apply.
class ClusterRing : public Ring {
 public:
  explicit ClusterRing(const config::RedisConf& conf) {
    std::vector<std::string> seeds;
    for (const auto& a : conf.Addrs) {
      if (!a.empty()) seeds.push_back(a);
    }
    if (seeds.empty()) return;
    NodeOptions o;
    o.password = conf.Password;
    o.pool_size = 10 * std::max(1u, std::thread::hardware_concurrency());
    client_ = std::make_unique<RedisClusterClient>(std::move(seeds), std::move(o));
  }

  Client* Shard(std::string_view) override { return client_.get(); }

  // The slot stands for the shard: the node that serves it may change while the process runs.
  std::string ShardName(std::string_view key) const override {
    return client_ ? std::to_string(KeySlot(key)) : std::string();
  }

  Result<Reply> RunScript(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) override {
    if (!client_) return Fail(KindError(ErrorKind::kConnection, "redis: all ring shards are down"));
    return client_->RunScript(ctx, script, keys, args);
  }

  Status Close() override {
    if (client_) (void)client_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<RedisClusterClient> client_;
};

}  // namespace

OpenedRing NewRing(const config::RateLimiterConf& limiter, const config::RedisConf& conf) {
  if (!limiter.Enable) return OpenedRing{nullptr, [] {}};
  std::shared_ptr<Ring> ring;
  if (cmd::Upper(conf.Type) == "CLUSTER") {
    ring = std::make_shared<ClusterRing>(conf);
  } else {
    ring = std::make_shared<RingImpl>(limiter, conf);
  }
  return OpenedRing{ring, [ring] {
                      if (auto st = ring->Close(); !st) log::Error("redis ring close error: {}", st.error().Text());
                    }};
}

}  // namespace core::redis
