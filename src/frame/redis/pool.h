// Internal to frame_redis: one connection and the pool of connections to one node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/redis/redis.h"

struct redisContext;

namespace core::redis {

struct NodeOptions {
  std::string addr;  // "host:port"
  std::string password;
  int64_t db = 0;
  size_t pool_size = 10;
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds io_timeout{10000};
  std::chrono::milliseconds pool_timeout{11000};
};

// Splits "host:port"; "[v6]:port" is accepted too.
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr);

// One connection. Any transport or protocol failure marks it broken; the pool then drops it.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Dial(const NodeOptions& opts, const Ctx& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes every command, then reads one reply each, in one exchange.
  Result<std::vector<Reply>> Exchange(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds);
  Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& args);

  bool Broken() const { return broken_; }
  // False when the server closed the connection (or sent something unasked) while it sat in the pool.
  bool Healthy() const;

 private:
  Conn(redisContext* c, const NodeOptions& opts);
  Status SetTimeout(std::chrono::milliseconds t);
  Error Failure(const char* what);

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds io_timeout_;
  std::chrono::milliseconds current_timeout_{-1};
  bool broken_ = false;
};

class Pool;

// A connection taken from a pool; given back (or dropped when broken) on destruction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease(const Lease&) = delete;
  ~Lease();
  Conn* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// Up to `pool_size` connections to one node, dialled on demand. Thread-safe.
class Pool {
 public:
  explicit Pool(NodeOptions opts);
  ~Pool();
  Result<Lease> Get(const Ctx& ctx);
  void Put(std::unique_ptr<Conn> conn);
  void Close();
  const std::string& Addr() const { return opts_.addr; }

 private:
  NodeOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// The errors of a context that is done.
Status CheckCtx(const Ctx& ctx);

const Error& ClosedError();

}  // namespace core::redis
