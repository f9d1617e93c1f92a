// The cluster client: slot map from CLUSTER SLOTS, a pool per node, MOVED/ASK redirects, pipelines split by node and
// transactions split by slot.
#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "frame/redis/single.h"

namespace core::redis {

namespace {

constexpr int kMaxAttempts = 8;
constexpr size_t kSlots = 16384;

void Pause(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 << attempt, 250)));
}

std::string HostOf(const std::string& addr) {
  auto hp = SplitAddr(addr);
  return hp ? hp->first : std::string("127.0.0.1");
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A redirect address without a host (":7001") means the host of the node that answered.
std::string FixAddr(const std::string& addr, const std::string& from) {
  if (!addr.empty() && addr.front() == ':') return HostOf(from) + addr;
  return addr;
}

class ClusterPipe : public Pipe {
 public:
  ClusterPipe(RedisClusterClient* client, bool tx) : client_(client), tx_(tx) {}
  Result<std::vector<Reply>> Exec(const Ctx& ctx) override {
    auto cmds = std::move(cmds_);
    cmds_.clear();
    if (cmds.empty()) return std::vector<Reply>{};
    return tx_ ? client_->ExecTx(ctx, cmds) : client_->ExecPipeline(ctx, cmds);
  }

 private:
  RedisClusterClient* client_;
  bool tx_;
};

}  // namespace

std::optional<Redirect> ParseRedirect(const Reply& r) {
  if (!r.IsError()) return std::nullopt;
  bool ask = false;
  std::string_view rest;
  if (r.str.starts_with("MOVED ")) {
    rest = std::string_view(r.str).substr(6);
  } else if (r.str.starts_with("ASK ")) {
    ask = true;
    rest = std::string_view(r.str).substr(4);
  } else {
    return std::nullopt;
  }
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + sp, slot);
  if (ec != std::errc() || slot >= kSlots) return std::nullopt;
  return Redirect{ask, static_cast<uint16_t>(slot), std::string(rest.substr(sp + 1))};
}

bool Retryable(const Reply& r) {
  return r.IsError() &&
         (r.str.starts_with("TRYAGAIN") || r.str.starts_with("CLUSTERDOWN") || r.str.starts_with("LOADING"));
}

std::optional<uint16_t> CommandSlot(const std::vector<std::string>& args) {
  auto idx = cmd::KeyIndex(args);
  if (!idx || *idx >= args.size()) return std::nullopt;
  return KeySlot(args[*idx]);
}

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, NodeOptions base)
    : seeds_(std::move(seeds)), base_(std::move(base)) {}

std::unique_ptr<Pipe> RedisClusterClient::Pipeline() { return std::make_unique<ClusterPipe>(this, false); }
std::unique_ptr<Pipe> RedisClusterClient::TxPipeline() { return std::make_unique<ClusterPipe>(this, true); }

Status RedisClusterClient::Close() {
  closed_ = true;
  std::lock_guard lock(mu_);
  for (auto& [addr, pool] : pools_) pool->Close();
  return Ok();
}

std::shared_ptr<Pool> RedisClusterClient::PoolFor(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto& p = pools_[addr];
  if (!p) {
    NodeOptions o = base_;
    o.addr = addr;
    p = std::make_shared<Pool>(std::move(o));
    if (closed_) p->Close();
  }
  return p;
}

Status RedisClusterClient::Reload(const Ctx& ctx) {
  std::lock_guard reload(reload_mu_);
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : slots_) {
      if (!a.empty() && std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
    }
  }
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
  }
  Error last = Errorf("redis: cluster has no nodes");
  for (const auto& addr : candidates) {
    if (closed_) return Fail(ClosedError());
    // A connection of its own: the caller may hold this node's last pooled connection while it reloads.
    NodeOptions o = base_;
    o.addr = addr;
    auto conn = Conn::Dial(o, ctx);
    if (!conn) {
      last = conn.error();
      continue;
    }
    auto r = (*conn)->Command(ctx, {"CLUSTER", "SLOTS"});
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->IsError()) {
      last = Errorf(r->str);
      continue;
    }
    if (r->type != Reply::Type::kArray) {
      last = Errorf("redis: unexpected reply to CLUSTER SLOTS");
      continue;
    }
    std::vector<std::string> map(kSlots);
    bool any = false;
    for (const auto& range : r->elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3) continue;
      const auto& master = range.elements[2];
      if (master.type != Reply::Type::kArray || master.elements.size() < 2) continue;
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = HostOf(addr);
      std::string node = JoinHostPort(host, master.elements[1].integer);
      int64_t from = range.elements[0].integer, to = range.elements[1].integer;
      for (int64_t s = std::max<int64_t>(0, from); s <= std::min<int64_t>(kSlots - 1, to); ++s) map[s] = node;
      any = true;
    }
    if (!any) {
      last = Errorf("redis: cluster has no slots assigned");
      continue;
    }
    std::lock_guard lock(mu_);
    slots_ = std::move(map);
    last_reload_ = std::chrono::steady_clock::now();
    return Ok();
  }
  return Fail(last);
}

void RedisClusterClient::Moved(uint16_t slot, const std::string& addr) {
  bool reload = false;
  {
    std::lock_guard lock(mu_);
    if (!slots_.empty()) slots_[slot] = addr;
    // One MOVED usually means a resharding moved many slots: refresh the whole map, at most once a second.
    reload = std::chrono::steady_clock::now() - last_reload_ > std::chrono::seconds(1);
    if (reload) last_reload_ = std::chrono::steady_clock::now();
  }
  if (reload) (void)Reload(Ctx{}.WithTimeout(std::chrono::seconds(10)));
}

Result<std::string> RedisClusterClient::NodeFor(const Ctx& ctx, std::optional<uint16_t> slot) {
  bool empty = false;
  {
    std::lock_guard lock(mu_);
    empty = slots_.empty();
  }
  if (empty) {
    if (auto st = Reload(ctx); !st) return Fail(st.error());
  }
  std::lock_guard lock(mu_);
  if (slots_.empty()) return Fail(Errorf("redis: cluster slot map is empty"));
  size_t s = 0;
  if (slot) {
    s = *slot;
  } else {
    thread_local std::minstd_rand rng{std::random_device{}()};
    s = rng() % kSlots;
  }
  if (!slots_[s].empty()) return slots_[s];
  // An unserved slot: ask any node, which answers with a redirect or CLUSTERDOWN.
  return seeds_.front();
}

Result<Reply> RedisClusterClient::Send(const Ctx& ctx, const std::vector<std::string>& args) {
  if (closed_) return Fail(ClosedError());
  const auto slot = CommandSlot(args);
  auto addr = NodeFor(ctx, slot);
  if (!addr) return Fail(addr.error());
  std::string node = *addr;
  bool asking = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto lease = PoolFor(node)->Get(ctx);
    if (!lease) {
      // Nothing was sent yet: the node may have left the cluster, so ask the cluster again once.
      if (attempt > 0 || !Reload(ctx)) return Fail(lease.error());
      auto again = NodeFor(ctx, slot);
      if (!again) return Fail(again.error());
      node = *again;
      asking = false;
      continue;
    }
    std::vector<std::vector<std::string>> cmds;
    if (asking) cmds.push_back({"ASKING"});
    cmds.push_back(args);
    auto r = (*lease)->Exchange(ctx, cmds);
    if (!r) return Fail(r.error());
    Reply rep = std::move(r->back());
    if (auto red = ParseRedirect(rep)) {
      std::string to = FixAddr(red->addr, node);
      if (!red->ask) Moved(red->slot, to);
      node = to;
      asking = red->ask;
      continue;
    }
    if (Retryable(rep)) {
      Pause(attempt);
      auto again = NodeFor(ctx, slot);
      if (again) node = *again;
      asking = false;
      continue;
    }
    return rep;
  }
  return Fail(Errorf("redis: too many cluster redirections"));
}

Result<int64_t> RedisClusterClient::SumPerSlot(const Ctx& ctx, const std::string& name,
                                          const std::vector<std::string>& keys) {
  // Multi-key commands must not cross slots in a cluster: send one per slot and add the answers up.
  std::map<uint16_t, std::vector<std::string>> by_slot;
  for (const auto& k : keys) by_slot[KeySlot(k)].push_back(k);
  if (by_slot.size() <= 1) {
    auto r = Do(ctx, cmd::WithKeys(name, keys));
    if (!r) return Fail(r.error());
    return r->Integer();
  }
  int64_t sum = 0;
  for (const auto& [slot, ks] : by_slot) {
    auto r = Do(ctx, cmd::WithKeys(name, ks));
    if (!r) return Fail(r.error());
    auto n = r->Integer();
    if (!n) return Fail(n.error());
    sum += *n;
  }
  return sum;
}

Result<int64_t> RedisClusterClient::Del(const Ctx& ctx, const std::vector<std::string>& keys) {
  return SumPerSlot(ctx, "DEL", keys);
}
Result<int64_t> RedisClusterClient::Exists(const Ctx& ctx, const std::vector<std::string>& keys) {
  return SumPerSlot(ctx, "EXISTS", keys);
}

Result<std::vector<Reply>> RedisClusterClient::ExecPipeline(const Ctx& ctx,
                                                       const std::vector<std::vector<std::string>>& cmds) {
  if (closed_) return Fail(ClosedError());
  struct Item {
    size_t idx;
    std::string addr;
    bool asking;
  };
  std::vector<std::optional<Reply>> out(cmds.size());
  std::vector<Item> pending;
  pending.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto addr = NodeFor(ctx, CommandSlot(cmds[i]));
    if (!addr) return Fail(addr.error());
    pending.push_back({i, *addr, false});
  }
  for (int attempt = 0; attempt < kMaxAttempts && !pending.empty(); ++attempt) {
    // Group by node, keeping queue order inside each node (commands on one key keep their order).
    std::vector<std::pair<std::string, std::vector<Item>>> groups;
    for (auto& it : pending) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == it.addr; });
      if (g == groups.end()) {
        groups.push_back({it.addr, {}});
        g = groups.end() - 1;
      }
      g->second.push_back(std::move(it));
    }
    std::vector<Item> next;
    bool pause = false;
    for (auto& [addr, items] : groups) {
      auto lease = PoolFor(addr)->Get(ctx);
      if (!lease) {
        // Not sent: look the nodes up again and retry these commands in the next round.
        if (attempt + 1 >= kMaxAttempts || !Reload(ctx)) return Fail(lease.error());
        for (auto& it : items) {
          auto a = NodeFor(ctx, CommandSlot(cmds[it.idx]));
          if (!a) return Fail(a.error());
          next.push_back({it.idx, *a, false});
        }
        continue;
      }
      std::vector<std::vector<std::string>> batch;
      std::vector<size_t> pos;
      for (const auto& it : items) {
        if (it.asking) batch.push_back({"ASKING"});
        pos.push_back(batch.size());
        batch.push_back(cmds[it.idx]);
      }
      auto replies = (*lease)->Exchange(ctx, batch);
      if (!replies) return Fail(replies.error());
      for (size_t j = 0; j < items.size(); ++j) {
        Reply& rep = (*replies)[pos[j]];
        if (auto red = ParseRedirect(rep)) {
          std::string to = FixAddr(red->addr, addr);
          if (!red->ask) Moved(red->slot, to);
          next.push_back({items[j].idx, to, red->ask});
        } else if (Retryable(rep)) {
          pause = true;
          next.push_back({items[j].idx, addr, false});
        } else {
          out[items[j].idx] = std::move(rep);
        }
      }
    }
    if (pause) Pause(attempt);
    pending = std::move(next);
  }
  std::vector<Reply> result;
  result.reserve(out.size());
  for (auto& r : out) result.push_back(r ? std::move(*r) : Reply::ErrorReply("redis: too many cluster redirections"));
  return result;
}

Result<std::vector<Reply>> RedisClusterClient::ExecTx(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds) {
  if (closed_) return Fail(ClosedError());
  // One group per slot in order of first appearance; keyless commands ride with the first slot's group.
  std::vector<std::pair<std::optional<uint16_t>, std::vector<size_t>>> groups;
  std::optional<uint16_t> first;
  for (const auto& c : cmds) {
    if ((first = CommandSlot(c))) break;
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto slot = CommandSlot(cmds[i]);
    if (!slot) slot = first;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == slot; });
    if (g == groups.end()) {
      groups.push_back({slot, {}});
      g = groups.end() - 1;
    }
    g->second.push_back(i);
  }
  std::vector<Reply> out(cmds.size());
  for (const auto& [slot, idxs] : groups) {
    bool done = false;
    for (int attempt = 0; attempt < kMaxAttempts && !done; ++attempt) {
      auto addr = NodeFor(ctx, slot);
      if (!addr) return Fail(addr.error());
      auto lease = PoolFor(*addr)->Get(ctx);
      if (!lease) {
        if (attempt > 0 || !Reload(ctx)) return Fail(lease.error());
        continue;
      }
      std::vector<std::vector<std::string>> batch;
      batch.push_back({"MULTI"});
      for (size_t i : idxs) batch.push_back(cmds[i]);
      batch.push_back({"EXEC"});
      auto replies = (*lease)->Exchange(ctx, batch);
      if (!replies) return Fail(replies.error());
      // A queued command redirected means the server discarded the transaction: nothing ran, send it again.
      bool again = false;
      for (size_t j = 1; j + 1 < replies->size(); ++j) {
        const Reply& q = (*replies)[j];
        if (auto red = ParseRedirect(q)) {
          if (!red->ask) Moved(red->slot, FixAddr(red->addr, *addr));
          if (red->ask) Pause(attempt);  // a slot in migration: wait until it settles into a MOVED
          again = true;
          break;
        }
        if (Retryable(q)) {
          Pause(attempt);
          again = true;
          break;
        }
      }
      if (again) continue;
      auto rs = TxReplies(std::move(*replies), idxs.size());
      if (!rs) return Fail(rs.error());
      for (size_t j = 0; j < idxs.size(); ++j) out[idxs[j]] = std::move((*rs)[j]);
      done = true;
    }
    if (!done) return Fail(Errorf("redis: too many cluster redirections"));
  }
  return out;
}

}  // namespace core::redis
