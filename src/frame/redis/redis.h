// The process-wide Redis client (single node or cluster) and the rate-limit ring.
//
// Every component that keeps state in Redis talks to it through the abstract `Client`, so tests can substitute it.
// A missing key or hash field is not a failure of its own kind: the operations that read one value fail with the
// distinguished not-found error (text "redis: nil"); tell it apart with `IsNil`. Failures of single commands are
// returned as they are: this layer neither retries nor logs them (broken pooled connections are replaced before use).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::config {
struct RedisConf;
struct RateLimiterConf;
}  // namespace core::config

namespace core::redis {

// ---- not-found ------------------------------------------------------------------------------------------------

// The not-found result: a plain error with the text "redis: nil".
const Error& Nil();
// Whether the error (or one of its causes) is the not-found result.
bool IsNil(const Error& e);
template <class T>
bool IsNil(const Result<T>& r) {
  return !r.has_value() && IsNil(r.error());
}

// ---- replies ------------------------------------------------------------------------------------------------------

// One reply of the server, as sent (RESP2): nil, integer, bulk string, array, status ("OK") or error reply.
struct Reply {
  enum class Type { kNil, kInteger, kString, kArray, kStatus, kError };

  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;              // bulk string, status text or error text
  std::vector<Reply> elements;  // array elements

  static Reply NilReply() { return Reply{}; }
  static Reply Int(int64_t v) { return Reply{Type::kInteger, v, {}, {}}; }
  static Reply String(std::string s) { return Reply{Type::kString, 0, std::move(s), {}}; }
  static Reply StatusReply(std::string s) { return Reply{Type::kStatus, 0, std::move(s), {}}; }
  static Reply ErrorReply(std::string s) { return Reply{Type::kError, 0, std::move(s), {}}; }
  static Reply Array(std::vector<Reply> e) { return Reply{Type::kArray, 0, {}, std::move(e)}; }

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  // The error reply as an error (its text as sent, e.g. "WRONGTYPE ..."); Ok for any other reply.
  Status AsStatus() const;
  // The reply read as a text: bulk string or status as is, integer in decimal; nil gives the not-found error, an
  // error reply its error, an array a type error.
  Result<std::string> Text() const;
  // The reply read as an integer: integer as is, a decimal bulk string parsed; nil gives the not-found error.
  Result<int64_t> Integer() const;
};

// The first error reply among the replies (one pipeline's results), Ok when there is none.
Status FirstError(const std::vector<Reply>& replies);

// ---- arguments ----------------------------------------------------------------------------------------------------

// Field/value pairs for HSET and HMSET, in the order given; built from pairs or from a map.
class FieldValues {
 public:
  FieldValues() = default;
  FieldValues(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(pairs) {}
  FieldValues(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  FieldValues(const std::map<std::string, std::string>& m) : pairs_(m.begin(), m.end()) {}
  FieldValues(const std::unordered_map<std::string, std::string>& m) : pairs_(m.begin(), m.end()) {}

  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool Empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// An expiry; zero (or negative) means none. Whole seconds go as EX, anything else as PX in milliseconds.
using Expiration = std::chrono::milliseconds;

// A Lua script: its text and its SHA-1 digest, computed once. Run it with `Client::RunScript`: by digest first
// (EVALSHA), in full (EVAL) only when the server does not know it yet.
class Script {
 public:
  explicit Script(std::string src);
  const std::string& Src() const { return src_; }
  const std::string& Hash() const { return hash_; }

 private:
  std::string src_;
  std::string hash_;  // 40 lower-case hex digits
};

// ---- pipelines ----------------------------------------------------------------------------------------------------

// Commands queued here are sent together when `Exec` runs, and each keeps its own reply. Queueing sends nothing and
// reports nothing. A pipeline belongs to the task that made it (not thread-safe).
class Pipe {
 public:
  virtual ~Pipe() = default;

  // Queue a command; each returns the command's position in the replies of `Exec`.
  size_t Do(std::vector<std::string> args);
  size_t Del(const std::vector<std::string>& keys);
  size_t Exists(const std::vector<std::string>& keys);
  size_t Get(const std::string& key);
  size_t Set(const std::string& key, const std::string& value, Expiration expiration);
  size_t Expire(const std::string& key, Expiration expiration);
  size_t HDel(const std::string& key, const std::vector<std::string>& fields);
  size_t HGet(const std::string& key, const std::string& field);
  size_t HGetAll(const std::string& key);
  size_t HSet(const std::string& key, const FieldValues& values);
  size_t HMSet(const std::string& key, const FieldValues& values);
  size_t HSetNX(const std::string& key, const std::string& field, const std::string& value);

  size_t Len() const { return cmds_.size(); }

  // Sends the queued commands and returns one reply per command, in the order queued; a command the server refused
  // is an error reply in its place. Fails as a whole only when the exchange fails (connection, time-out, closed
  // client) or, for a transaction, when the server discards it (EXECABORT). The queue is emptied either way.
  virtual Result<std::vector<Reply>> Exec(const Ctx& ctx) = 0;
  // Exec, then the first error reply as the failure.
  Status Run(const Ctx& ctx);

 protected:
  std::vector<std::vector<std::string>> cmds_;
};

// ---- the client ---------------------------------------------------------------------------------------------------

// The operations every component uses. Thread-safe; one instance per process, shared by all tasks.
class Client {
 public:
  virtual ~Client() = default;

  // DEL: the number of keys removed. (Cluster: keys of several slots are removed slot by slot and counted together.)
  virtual Result<int64_t> Del(const Ctx& ctx, const std::vector<std::string>& keys) = 0;
  // EXISTS: the number of the keys that exist (cluster: as Del).
  virtual Result<int64_t> Exists(const Ctx& ctx, const std::vector<std::string>& keys) = 0;
  // GET: the value, or the not-found error.
  virtual Result<std::string> Get(const Ctx& ctx, const std::string& key) = 0;
  // SET with an optional expiry.
  virtual Status Set(const Ctx& ctx, const std::string& key, const std::string& value, Expiration expiration) = 0;
  // SET ... NX: true when the key was set, false when it already existed.
  virtual Result<bool> SetNX(const Ctx& ctx, const std::string& key, const std::string& value,
                             Expiration expiration) = 0;
  // EXPIRE (PEXPIRE below whole seconds): true when the key exists and got the expiry.
  virtual Result<bool> Expire(const Ctx& ctx, const std::string& key, Expiration expiration) = 0;
  // TTL in seconds as the server answers it: -1 for a key without expiry, -2 for an absent key.
  virtual Result<int64_t> TTL(const Ctx& ctx, const std::string& key) = 0;
  // PTTL in milliseconds, -1 / -2 as TTL.
  virtual Result<int64_t> PTTL(const Ctx& ctx, const std::string& key) = 0;

  // HDEL: the number of fields removed.
  virtual Result<int64_t> HDel(const Ctx& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  // HGET: the value, or the not-found error for an absent key or field.
  virtual Result<std::string> HGet(const Ctx& ctx, const std::string& key, const std::string& field) = 0;
  // HGETALL: every field; empty for an absent key.
  virtual Result<std::map<std::string, std::string>> HGetAll(const Ctx& ctx, const std::string& key) = 0;
  // HMGET: one value per field, in field order, nullopt for an absent field.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(const Ctx& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) = 0;
  // HMSET: true on success.
  virtual Result<bool> HMSet(const Ctx& ctx, const std::string& key, const FieldValues& values) = 0;
  // HSET: the number of fields newly created.
  virtual Result<int64_t> HSet(const Ctx& ctx, const std::string& key, const FieldValues& values) = 0;
  // HSETNX: true when the field was created, false when it already existed.
  virtual Result<bool> HSetNX(const Ctx& ctx, const std::string& key, const std::string& field,
                              const std::string& value) = 0;

  // A pipeline: its commands go in one exchange (cluster: one exchange per node, replies put back in queue order).
  virtual std::unique_ptr<Pipe> Pipeline() = 0;
  // A pipeline wrapped in MULTI/EXEC. Cluster: a transaction whose keys fall in several slots runs as one
  // MULTI/EXEC per slot, in the order the slots first appear in the queue; each slot's part is atomic, the whole is
  // not. When one slot's part fails, the parts before it stay applied and the later ones are not sent.
  virtual std::unique_ptr<Pipe> TxPipeline() = 0;

  // Releases the lock key when it still holds the value (compare-and-delete on the server, atomically). Only a
  // failure of the call is reported: a key that expired or passed to another holder is left alone silently.
  virtual Status Unlock(const Ctx& ctx, const std::string& key, const std::string& value) = 0;

  // EVALSHA, then EVAL when the server answers NOSCRIPT. An error reply of the script is the failure; a nil reply
  // is returned as a nil Reply.
  virtual Result<Reply> RunScript(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args) = 0;

  // Any command, e.g. {"ZADD", "k", "1", "m"}. An error reply is the failure; nil comes back as a nil Reply.
  // Cluster: routed by the command's first key (EVAL/EVALSHA: the first of their keys); keyless commands go to
  // any node.
  virtual Result<Reply> Do(const Ctx& ctx, std::vector<std::string> args) = 0;

  // Closes every pooled connection; later calls fail with "redis: client is closed". Idempotent.
  virtual Status Close() = 0;
};

// A client and the clean-up action that closes it (logging "redis close error: ..." when closing fails).
struct Opened {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};

// Builds the client from the Redis section: `Type` "CLUSTER" (any case) gives the cluster client seeded with all of
// `Addrs`, anything else a single node on the first address. `PoolSize` connections per node (0: ten per CPU
// core), dial/read/write time-outs of 10 seconds, `Password` sent on every new connection. Ends with PING; its
// failure is "Redis客户端Ping错误: <cause>". An empty `Addrs` is refused.
Result<Opened> NewRedisDB(const config::RedisConf& conf);

// ---- the rate-limit ring --------------------------------------------------------------------------------------------

// Keys spread over shards named "0", "1", ... (one per address, by position) by consistent hashing; every shard
// works in the database `RateLimiter.RedisDB`. With `Redis.Type` cluster the ring is the cluster: keys go to the node
// of their slot (the shard name is the slot), in database 0. Thread-safe.
class Ring {
 public:
  virtual ~Ring() = default;
  // The shard that holds the key ({hash tags} honoured), or nullptr when the ring has no shard.
  virtual Client* Shard(std::string_view key) = 0;
  // The name of the shard that holds the key ("" when there is none).
  virtual std::string ShardName(std::string_view key) const = 0;
  // Runs the script on the shard of its first key (EVALSHA, then EVAL).
  virtual Result<Reply> RunScript(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args) = 0;
  virtual Status Close() = 0;
};

struct OpenedRing {
  std::shared_ptr<Ring> ring;      // null when rate limiting is off
  std::function<void()> cleanup;   // never empty; does nothing when there is no ring
};

// No ring (and a clean-up that does nothing) when `RateLimiter.Enable` is false; otherwise a ring over `Redis.Addrs`
// with `Redis.Password` and database `RateLimiter.RedisDB` (a cluster: seeded with `Redis.Addrs`). Sends nothing to
// the servers; never fails.
OpenedRing NewRing(const config::RateLimiterConf& limiter, const config::RedisConf& conf);

// ---- helpers shared with the tests ----------------------------------------------------------------------------------

// The cluster slot of a key: CRC16 (XMODEM) of the key, or of its {hash tag} when it has a non-empty one, mod 16384.
uint16_t KeySlot(std::string_view key);

}  // namespace core::redis
