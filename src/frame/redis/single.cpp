// The single-node client and NewRedisDB.
#include "frame/redis/single.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "frame/config/config.h"
#include "frame/log/log.h"

namespace core::redis {

namespace {

// Queues commands for one RedisClient and sends them as a single batch, wrapped in MULTI/EXEC when
// tx_ is set. It holds a plain pointer, so the client must outlive the pipe.
class SinglePipe : public Pipe {
 public:
  SinglePipe(RedisClient* client, bool tx) : client_(client), tx_(tx) {}

  Result<std::vector<Reply>> Exec(const Ctx& ctx) override {
    // The queue is taken before sending, so the pipe starts empty again even when the exchange
    // fails. The clear() is needed because a moved-from vector has no guaranteed content.
    auto cmds = std::move(cmds_);
    cmds_.clear();
    // Nothing queued means no round trip, and no empty MULTI/EXEC either.
    if (cmds.empty()) return std::vector<Reply>{};
    if (!tx_) return client_->Exchange(ctx, cmds);
    const size_t queued = cmds.size();
    cmds.insert(cmds.begin(), std::vector<std::string>{"MULTI"});
    cmds.push_back({"EXEC"});
    auto replies = client_->Exchange(ctx, cmds);
    if (!replies) return replies;
    return TxReplies(std::move(*replies), queued);
  }

 private:
  RedisClient* client_;
  bool tx_;
};

}  // namespace

Result<std::vector<Reply>> TxReplies(std::vector<Reply> replies, size_t queued) {
  // Two queued commands give four replies: MULTI at 0, the queueing answers at 1 and 2, EXEC last.
  if (replies.size() != queued + 2) return Fail(Errorf("redis: short transaction reply"));
  if (replies[0].IsError()) return Fail(Errorf(replies[0].str));
  Reply& exec = replies.back();
  if (exec.IsError()) {
    // EXECABORT: say which command the server refused while queueing.
    for (size_t i = 1; i <= queued; ++i) {
      if (replies[i].IsError()) return Fail(Errorf(fmt::format("{}: {}", exec.str, replies[i].str)));
    }
    return Fail(Errorf(exec.str));
  }
  // EXEC answers nil when a watched key has changed; none of the commands ran.
  if (exec.IsNil()) return Fail(Errorf("redis: transaction failed"));
  if (exec.type != Reply::Type::kArray || exec.elements.size() != queued) {
    return Fail(Errorf("redis: unexpected reply to EXEC"));
  }
  // A command that failed while executing stays as an error reply in its own place, which is where
  // FirstError finds it.
  return std::move(exec.elements);
}

RedisClient::RedisClient(NodeOptions opts) : pool_(std::make_shared<Pool>(std::move(opts))) {}

std::unique_ptr<Pipe> RedisClient::Pipeline() { return std::make_unique<SinglePipe>(this, false); }
std::unique_ptr<Pipe> RedisClient::TxPipeline() { return std::make_unique<SinglePipe>(this, true); }

Status RedisClient::Close() {
  // Set before the pool is closed, so that later exchanges stop at the flag and do not ask the
  // pool for a connection.
  closed_ = true;
  pool_->Close();
  return Ok();
}

Result<std::vector<Reply>> RedisClient::Exchange(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds) {
  if (closed_) return Fail(ClosedError());
  auto lease = pool_->Get(ctx);
  if (!lease) return Fail(lease.error());
  // One lease serves the whole batch. A transaction depends on this, because MULTI and EXEC apply
  // to the connection they arrive on.
  return (*lease)->Exchange(ctx, cmds);
}

Result<Reply> RedisClient::Send(const Ctx& ctx, const std::vector<std::string>& args) {
  auto r = Exchange(ctx, {args});
  if (!r) return Fail(r.error());
  return std::move(r->front());
}

// ---- construction ----

namespace {

size_t DefaultPoolSize() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may answer 0 when the count is unknown; that gives 10 connections,
  // while 8 threads give 80.
  return 10 * static_cast<size_t>(n == 0 ? 1 : n);
}

}  // namespace

Result<Opened> NewRedisDB(const config::RedisConf& conf) {
  if (conf.Addrs.empty() || std::all_of(conf.Addrs.begin(), conf.Addrs.end(), [](const auto& a) { return a.empty(); })) {
    return Fail(Errorf("redis: no address configured (Redis.Addrs is empty)"));
  }
  NodeOptions opts;
  opts.password = conf.Password;
  opts.pool_size = conf.PoolSize > 0 ? static_cast<size_t>(conf.PoolSize) : DefaultPoolSize();

  std::shared_ptr<Client> client;
  if (cmd::Upper(conf.Type) == "CLUSTER") {
    std::vector<std::string> seeds;
    for (const auto& a : conf.Addrs) {
      if (!a.empty()) seeds.push_back(a);
    }
    client = std::make_shared<RedisClusterClient>(std::move(seeds), opts);
  } else {
    opts.addr = conf.Addrs.front();
    client = std::make_shared<RedisClient>(opts);
  }
  // The lambda holds its own reference, so the client lives at least as long as the cleanup handed
  // to the caller.
  auto cleanup = [client] {
    if (auto st = client->Close(); !st) log::Error("redis close error: {}", st.error().Text());
  };
  // A PING at startup makes an unreachable server fail here and not at the first real command. The
  // client is closed before the error is returned.
  if (auto pong = client->Do(Ctx{}, {"PING"}); !pong) {
    cleanup();
    return Fail(Errorf(fmt::format("Redis客户端Ping错误: {}", pong.error().Text())));
  }
  return Opened{client, cleanup};
}

}  // namespace core::redis
