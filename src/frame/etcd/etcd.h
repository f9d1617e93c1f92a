// The etcd v3 client, spoken over etcd's JSON gateway (HTTP/1.1 + JSON, keys and values base64 on the wire).
//
// Used by the service registry (registration with a lease, discovery under "/microservices") and by the shared
// configuration load. Keys and values here are plain bytes; the encoding is handled inside. Endpoints are tried in
// turn: a request that cannot reach one endpoint goes to the next. Every call takes the caller's context: its
// deadline bounds the request and its cancel flag aborts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/config/config.h"

namespace core::etcd {

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct GetResult {
  std::vector<KeyValue> kvs;  // sorted by key, ascending
  int64_t revision = 0;       // the store's revision when the range was read
};

struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds granted
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete only the key and mod_revision are set
};

// One batch of a watch, in revision order.
struct WatchResponse {
  std::vector<Event> events;
  int64_t revision = 0;
  // The watch had to resume past a compacted revision: events in between are lost, and the caller should read the
  // range again. Set on an otherwise empty batch.
  bool compacted = false;
};
using WatchCallback = std::function<void(const WatchResponse&)>;

// A running background activity (a watch, a lease keep-alive). Cancel (or destroying the handle) stops it and
// waits for its thread, unless called from that thread's own callback.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual void Cancel() = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // The one key (kvs empty when it does not exist).
  virtual Result<GetResult> Get(const Ctx& ctx, std::string_view key) = 0;
  // Every key that begins with the prefix, sorted by key. An empty prefix reads the whole key space.
  virtual Result<GetResult> GetPrefix(const Ctx& ctx, std::string_view prefix) = 0;

  // Writes the key, attached to the lease when `lease` is not 0.
  virtual Status Put(const Ctx& ctx, std::string_view key, std::string_view value, int64_t lease = 0) = 0;
  // Removes the key; returns how many keys were removed (0 or 1).
  virtual Result<int64_t> Delete(const Ctx& ctx, std::string_view key) = 0;
  // Removes every key that begins with the prefix; returns how many were removed.
  virtual Result<int64_t> DeletePrefix(const Ctx& ctx, std::string_view prefix) = 0;

  virtual Result<Lease> Grant(const Ctx& ctx, int64_t ttl_seconds) = 0;
  // Renews the lease once; returns the TTL it now has. A lease that no longer exists fails with
  // "etcdserver: requested lease not found".
  virtual Result<int64_t> KeepAliveOnce(const Ctx& ctx, int64_t lease) = 0;
  // Renews the lease on a thread of its own (at a third of its TTL) until cancelled. When the lease is gone, or
  // could not be renewed before it would have expired, `on_end` is called once with the cause and the loop ends;
  // cancelling never calls it.
  virtual std::unique_ptr<Handle> KeepAlive(int64_t lease, std::function<void(const Error&)> on_end) = 0;
  virtual Status Revoke(const Ctx& ctx, int64_t lease) = 0;

  // Watches every key under the prefix on a thread of its own and hands each batch of events to the callback, in
  // order, on that thread. `start_revision` 0 starts at the current revision. Returns once the watch is in place
  // (changes made after the return are seen); fails when no endpoint accepts it within the context's deadline.
  // After a broken stream the watch connects again (endpoints in turn, growing pauses) and resumes after the last
  // revision it saw.
  virtual Result<std::unique_ptr<Handle>> Watch(const Ctx& ctx, std::string_view prefix, WatchCallback callback,
                                                int64_t start_revision = 0) = 0;

  // Stops every watch and keep-alive of this client. Later calls fail with "etcdclient: client is closed".
  virtual void Close() = 0;
};

struct Options {
  config::Strings endpoints;      // "http://host:port" or "host:port"
  int64_t dial_timeout_seconds = 0;  // 0: wait without limit for the first endpoint that answers
  std::string username;           // with a password: authenticate and send the token with every request
  std::string password;
};

// Connects: waits until one endpoint answers (and accepts the credentials) or the dial time limit has passed.
// An empty endpoint list is "etcdclient: no available endpoints".
Result<std::shared_ptr<Client>> NewConn(const Options& opts);

// A client and its clean-up action (closes it; never fails the shutdown).
struct Opened {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};
// The etcd client of the service registry, built from the `Etcd` section.
Result<Opened> NewEtcd(const config::EtcdConf& conf);

// The reader of the shared configuration: every key under the prefix, in key order, over a connection of its own
// that is closed afterwards. A connection failure is reported with connect_error set.
config::SharedReader MakeSharedReader();

// ---- helpers shared with the tests ----------------------------------------------------------------------------------

// The end of the key range that holds every key beginning with the prefix ("\0" for an empty prefix).
std::string PrefixEnd(std::string_view prefix);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace core::etcd
