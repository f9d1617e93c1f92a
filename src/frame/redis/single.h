// Internal to frame_redis: the single-node client (also a shard of the ring) and the cluster client.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "frame/redis/commands.h"
#include "frame/redis/pool.h"

namespace core::redis {

// Reads a transaction's replies (MULTI, the queued answers, EXEC) into one reply per queued command.
Result<std::vector<Reply>> TxReplies(std::vector<Reply> replies, size_t queued);

class RedisClient : public ClientBase {
 public:
  explicit RedisClient(NodeOptions opts);
  std::unique_ptr<Pipe> Pipeline() override;
  std::unique_ptr<Pipe> TxPipeline() override;
  Status Close() override;

  Result<std::vector<Reply>> Exchange(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds);

 protected:
  Result<Reply> Send(const Ctx& ctx, const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<Pool> pool_;
  std::atomic<bool> closed_{false};
};

class RedisClusterClient : public ClientBase {
 public:
  RedisClusterClient(std::vector<std::string> seeds, NodeOptions base);
  Result<int64_t> Del(const Ctx& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Ctx& ctx, const std::vector<std::string>& keys) override;
  std::unique_ptr<Pipe> Pipeline() override;
  std::unique_ptr<Pipe> TxPipeline() override;
  Status Close() override;

  // Pipelines: commands grouped by node, redirects followed, replies in queue order.
  Result<std::vector<Reply>> ExecPipeline(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds);
  // Transactions: one MULTI/EXEC per slot, in order of first appearance.
  Result<std::vector<Reply>> ExecTx(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds);

 protected:
  Result<Reply> Send(const Ctx& ctx, const std::vector<std::string>& args) override;

 private:
  Result<int64_t> SumPerSlot(const Ctx& ctx, const std::string& name, const std::vector<std::string>& keys);
  // The node serving the slot (nullopt: any node), loading the slot map when it is not known yet.
  Result<std::string> NodeFor(const Ctx& ctx, std::optional<uint16_t> slot);
  Status Reload(const Ctx& ctx);
  void Moved(uint16_t slot, const std::string& addr);
  std::shared_ptr<Pool> PoolFor(const std::string& addr);
  Result<std::vector<Reply>> ExchangeOn(const Ctx& ctx, const std::string& addr,
                                        const std::vector<std::vector<std::string>>& cmds);

  std::vector<std::string> seeds_;
  NodeOptions base_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  std::vector<std::string> slots_;  // node address per slot; empty until the first load
  std::chrono::steady_clock::time_point last_reload_{};
  std::mutex reload_mu_;  // one reload at a time
  std::atomic<bool> closed_{false};
};

// A reply that redirects the command: MOVED / ASK with the slot and the new address.
struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(const Reply& r);
// TRYAGAIN / CLUSTERDOWN / LOADING: the command can be sent again after a short pause.
bool Retryable(const Reply& r);

std::optional<uint16_t> CommandSlot(const std::vector<std::string>& args);

}  // namespace core::redis
