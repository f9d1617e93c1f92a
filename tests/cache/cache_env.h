// Shared pieces of the entity-cache tests: a fake clock, a recording data client, a MONITOR connection that shows
// exactly what the cache sent to Redis, and a fixture with a project id of its own per test.
#pragma once

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/caches.h"
#include "cache/client.h"
#include "cache/expiring.h"
#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "support/process.h"

namespace core::cache::testing {

using Command = std::vector<std::string>;
using Commands = std::vector<Command>;

using core::testing::Env;

// A data client that answers what the test put in and records every call.
class RecordingDataClient : public data::DataAquisitionClient {
 public:
  struct Call {
    std::string method;  // "Get", "GetData", "Query"
    std::string resource;
    std::string project_id;
    std::string id;  // entity id, table id (GetData)
    Json record_id;
    Json filter;
    Json project;
    std::string ctx_trace_id;
  };

  void Answer(const std::string& resource, const std::string& id, Result<std::string> bytes) {
    std::lock_guard lock(mu_);
    gets_.insert_or_assign(resource + "/" + id, std::move(bytes));
  }
  void AnswerData(const std::string& table_id, const std::string& record_key, Result<std::string> bytes) {
    std::lock_guard lock(mu_);
    records_.insert_or_assign(table_id + "/" + record_key, std::move(bytes));
  }
  // Keyed by the resource and the filter's JSON text.
  void AnswerQuery(const std::string& resource, const Json& filter, Result<Json> data) {
    std::lock_guard lock(mu_);
    queries_.insert_or_assign(resource + "/" + filter.dump(), std::move(data));
  }

  Result<std::string> Get(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                          const std::string& id) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{"Get", resource, project_id, id, nullptr, nullptr, nullptr, ctx.trace_id});
    auto it = gets_.find(resource + "/" + id);
    if (it == gets_.end()) return Fail(Errorf("no answer for " + resource + " " + id));
    return it->second;
  }

  Result<std::string> GetData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                              const Json& record_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{"GetData", "", project_id, table_id, record_id, nullptr, nullptr, ctx.trace_id});
    const std::string key = record_id.is_string() ? record_id.get<std::string>() : record_id.dump();
    auto it = records_.find(table_id + "/" + key);
    if (it == records_.end()) return Fail(Errorf("no record " + key));
    return it->second;
  }

  Result<data::QueryResult> Query(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                  const sql::QueryOption& option) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{"Query", resource, project_id, "", nullptr, option.filter, option.project, ctx.trace_id});
    auto it = queries_.find(resource + "/" + option.filter.dump());
    if (it == queries_.end()) return Fail(Errorf("no query answer for " + resource));
    if (!it->second) return Fail(it->second.error());
    const Json& d = *it->second;
    return data::QueryResult{d.is_array() ? static_cast<int64_t>(d.size()) : 1, d};
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const { return Calls().size(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Result<std::string>> gets_;
  std::map<std::string, Result<std::string>> records_;
  std::map<std::string, Result<Json>> queries_;
  std::vector<Call> calls_;
};

// A MONITOR connection. `Take` returns the commands that one client connection sent since the previous call: it
// sends a marker through that client and keeps only the commands of the connection that sent the marker, so
// commands of other tests on the shared server are left out.
class Monitor {
 public:
  explicit Monitor(const std::string& addr) {
    const auto colon = addr.rfind(':');
    const std::string host = addr.substr(0, colon);
    const int port = std::stoi(addr.substr(colon + 1));
    timeval tv{5, 0};
    conn_ = redisConnectWithTimeout(host.c_str(), port, tv);
    if (conn_ == nullptr || conn_->err != 0) {
      ADD_FAILURE() << "MONITOR connection to " << addr << " failed";
      return;
    }
    redisSetTimeout(conn_, tv);
    auto* r = static_cast<redisReply*>(redisCommand(conn_, "MONITOR"));
    if (r == nullptr || r->type != REDIS_REPLY_STATUS) ADD_FAILURE() << "MONITOR was refused";
    if (r != nullptr) freeReplyObject(r);
  }
  ~Monitor() {
    if (conn_ != nullptr) redisFree(conn_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  Commands Take(redis::Client& cli) {
    const std::string marker = "cache-test-marker-" + std::to_string(::getpid()) + "-" + std::to_string(++seq_);
    auto sent = cli.Do(Ctx{}, {"ECHO", marker});
    if (!sent) {
      ADD_FAILURE() << "marker not sent: " << sent.error().Text();
      return {};
    }
    std::vector<std::pair<std::string, Command>> seen;
    while (conn_ != nullptr) {
      void* raw = nullptr;
      if (redisGetReply(conn_, &raw) != REDIS_OK || raw == nullptr) {
        ADD_FAILURE() << "MONITOR read failed before the marker arrived";
        return {};
      }
      auto* r = static_cast<redisReply*>(raw);
      std::string line(r->str != nullptr ? r->str : "", r->len);
      freeReplyObject(r);
      auto parsed = Parse(line);
      if (!parsed) continue;
      if (parsed->second == Command{"ECHO", marker}) {
        Commands out;
        for (auto& [addr, cmd] : seen) {
          if (addr == parsed->first) out.push_back(std::move(cmd));
        }
        return out;
      }
      seen.push_back(std::move(*parsed));
    }
    return {};
  }

 private:
  // `1700000000.123456 [0 127.0.0.1:54321] "HGET" "p1:table" "t1"`, arguments escaped as the server quotes them.
  static std::optional<std::pair<std::string, Command>> Parse(const std::string& line) {
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    const std::string inside = line.substr(open + 1, close - open - 1);
    const auto space = inside.find(' ');
    std::string addr = space == std::string::npos ? inside : inside.substr(space + 1);
    Command cmd;
    size_t i = close + 1;
    while (i < line.size()) {
      if (line[i] != '"') {
        ++i;
        continue;
      }
      std::string arg;
      ++i;
      while (i < line.size() && line[i] != '"') {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
          char e = line[++i];
          switch (e) {
            case 'n':
              arg.push_back('\n');
              break;
            case 'r':
              arg.push_back('\r');
              break;
            case 't':
              arg.push_back('\t');
              break;
            case 'a':
              arg.push_back('\a');
              break;
            case 'b':
              arg.push_back('\b');
              break;
            case 'x':
              arg.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
              i += 2;
              break;
            default:
              arg.push_back(e);
              break;
          }
        } else {
          arg.push_back(c);
        }
        ++i;
      }
      ++i;  // closing quote
      cmd.push_back(std::move(arg));
    }
    return std::make_pair(std::move(addr), std::move(cmd));
  }

  redisContext* conn_ = nullptr;
  int seq_ = 0;
};

// Fixture: the shared test Redis (the test fails when it is not configured), a client with a single connection (so
// MONITOR can tell its commands apart), the fake clock, and a project id unique to the test whose keys are removed
// afterwards.
class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = Env("CORE_TEST_REDIS_ADDR");
    ASSERT_FALSE(addr_.empty()) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
    config::RedisConf c;
    c.Addrs = {addr_};
    c.PoolSize = 1;
    auto opened = redis::NewRedisDB(c);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = *opened;
    auto raw = redis::NewRedisDB(c);
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    raw_ = *raw;
    clock_ = std::make_shared<core::FakeClock>();
    caches_ = std::make_unique<cache::Caches>(clock_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    project_ = "p1-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
    for (auto& ch : project_) {
      if (ch == '/' || ch == '*' || ch == '?' || ch == '[' || ch == ']') ch = '_';
    }
    Cleanup();
  }

  void TearDown() override {
    if (raw_.client) Cleanup();
    if (raw_.cleanup) raw_.cleanup();
    if (opened_.cleanup) opened_.cleanup();
    caches_.reset();
  }

  void Cleanup() {
    auto keys = raw_.client->Do(ctx_, {"KEYS", project_ + ":*"});
    if (!keys) return;
    std::vector<std::string> ks;
    for (const auto& e : keys->elements) ks.push_back(e.str);
    if (!ks.empty()) (void)raw_.client->Del(ctx_, ks);
  }

  // The caches under test and the clock they run on.
  cache::Caches& Local() { return *caches_; }
  void Advance(std::chrono::milliseconds d) { clock_->Advance(d); }

  // The client the caches under test use.
  redis::Client& Cli() { return *opened_.client; }
  // A second client for preparing and inspecting keys: MONITOR leaves its commands out.
  redis::Client& Raw() { return *raw_.client; }
  std::string K(const std::string& rest) const { return project_ + ":" + rest; }

  // A client of a Redis that is not running: the ring's shards dial only when used, so nothing fails before the
  // first command.
  redis::Client& DeadRedis() {
    if (!dead_.ring) {
      config::RateLimiterConf limiter;
      limiter.Enable = true;
      config::RedisConf c;
      c.Addrs = {"127.0.0.1:1"};
      dead_ = redis::NewRing(limiter, c);
    }
    return *dead_.ring->Shard("any");
  }

  std::string HGet(const std::string& key, const std::string& field) {
    auto v = Raw().HGet(ctx_, key, field);
    return v ? *v : std::string("<absent>");
  }
  bool Exists(const std::string& key) {
    auto n = Raw().Exists(ctx_, {key});
    return n && *n == 1;
  }

  Ctx ctx_;
  std::shared_ptr<core::FakeClock> clock_;
  std::unique_ptr<cache::Caches> caches_;
  std::string addr_;
  std::string project_;
  redis::Opened opened_;
  redis::Opened raw_;
  redis::OpenedRing dead_;
  RecordingDataClient data_;
};

}  // namespace core::cache::testing
