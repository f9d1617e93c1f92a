// The flow triggers against a fake flow engine and a fake flow service registered in the test etcd (both record
// every request with its metadata), the shared test Redis behind the caches, and a data client that serves users,
// roles, tables and records from memory and hands flows to the platform like the app's.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "api/api.pb.h"
#include "cache/caches.h"
#include "engine/engine.pb.h"
#include "fakes/peers/peers.h"
#include "flow/module.h"
#include "frame/config/config.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "localdata/data_local_acquire.h"
#include "platform/client.h"
#include "platform/config.h"
#include "util/json_text.h"

namespace core::flow::testing {

inline std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Users, roles and tables by id and records per table in memory; flows (queries and the invalid mark) through the
// platform. Record queries keep what they were asked and match plain equality conditions of the filter (operator documents pass).
class MemoryData final : public cache::DataAquisitionClient {
 public:
  explicit MemoryData(std::shared_ptr<cache::DataAquisitionClient> platform) : platform_(std::move(platform)) {}

  void Put(const std::string& resource, const std::string& id, Json doc) {
    std::lock_guard lock(mu_);
    items_[resource + "/" + id] = std::move(doc);
  }
  void Records(const std::string& table, Json list) {
    std::lock_guard lock(mu_);
    records_[table] = std::move(list);
  }
  std::vector<Json> DataQueries() const {
    std::lock_guard lock(mu_);
    return data_queries_;
  }

  Result<std::string> Get(const Ctx&, const std::string& resource, const std::string&,
                          const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(resource + "/" + id);
    if (it == items_.end()) return Fail(Errorf("no " + resource + " " + id));
    return util::JsonEncode(it->second);
  }
  Result<std::string> GetData(const Ctx&, const std::string&, const std::string& table, const Json&) override {
    return Fail(Errorf("no record of " + table));
  }
  Result<cache::QueryResult> Query(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                   const sql::QueryOption& option) override {
    return platform_->Query(ctx, resource, project_id, option);
  }
  Result<Json> QueryData(const Ctx&, const std::string&, const std::string& table, const Json& query) override {
    std::lock_guard lock(mu_);
    data_queries_.push_back(query);
    Json out = Json::array();
    const Json filter = query.value("filter", Json::object());
    for (const Json& r : records_[table]) {
      bool match = true;
      for (const auto& [k, v] : filter.items()) match = match && (v.is_object() || r.value(k, Json()) == v);
      if (match) out.push_back(r);
    }
    return out;
  }
  Status Update(const Ctx& ctx, const std::string& resource, const std::string& project_id, const std::string& id,
                const Json& data, Json* result) override {
    return platform_->Update(ctx, resource, project_id, id, data, result);
  }

 private:
  std::shared_ptr<cache::DataAquisitionClient> platform_;
  mutable std::mutex mu_;
  std::map<std::string, Json> items_;
  std::map<std::string, Json> records_;
  std::vector<Json> data_queries_;
};

// One start as the fake engine received it.
struct RunSeen {
  std::string project_meta;
  std::string project;
  Json config;
  Json element;
  std::string element_text;
  Json variables;
};

// The platform peers and the triggers over them. Flows are kept by the fake flow service per type and answered to
// the type queries of the flow cache.
class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = fakes::TestEtcd();
    ASSERT_TRUE(etcd) << etcd.error().Text();
    etcd_ = *etcd;
    run_ = fakes::UniqueWord("flowtrig");
    project_ = "pf-" + run_;
    core_ = StartPeer<fakes::CorePeer>();
    engine_ = StartPeer<fakes::FlowEnginePeer>();
    flow_service_ = StartPeer<fakes::FlowPeer>();
    flow_service_->OnGrpc("/flow.FlowService/Query", [this](const fakes::ReceivedCall& call, std::vector<std::string>* out) {
      auto req = call.Request<api::QueryRequest>();
      Json q = Json::parse(req.query(), nullptr, false);
      std::string type = q.is_object() ? q.value("filter", Json::object()).value("type", "") : "";
      std::lock_guard lock(flows_mu_);
      Json list = flows_.contains(type) ? flows_[type] : Json::array();
      out->push_back(fakes::OkResponse(list.dump(), static_cast<int64_t>(list.size())).SerializeAsString());
      return grpc::Status::OK;
    });

    platform::Config cfg;
    cfg.etcdConfig = "/core-test/flowtrig/" + run_ + "/pro.json";
    cfg.metadata = {{"run", run_}};
    cfg.type = "project";
    cfg.projectId = "p-service";
    cfg.ak = "ak-1";
    cfg.sk = "sk-1";
    cfg.timeout = 2;  // a stalled peer holds a trigger this long at most
    platform::ClientOptions opts;
    opts.store = &store_;
    opts.environ_entries = &env_;
    auto client = platform::NewClient(etcd_, cfg, core::SystemClock(), opts);
    ASSERT_TRUE(client) << client.error().Text();
    opened_ = std::move(*client);

    config::RedisConf rc;
    rc.Addrs = {EnvVar("CORE_TEST_REDIS_ADDR")};
    ASSERT_FALSE(rc.Addrs[0].empty()) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
    auto redis = redis::NewRedisDB(rc);
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = *redis;

    localdata::DataLocalDeps local;
    local.api = opened_.client;
    data_ = std::make_shared<MemoryData>(std::make_shared<localdata::DataLocalAcquire>(std::move(local)));
    TriggerDeps deps;
    deps.clock = core::SystemClock();
    deps.caches = std::make_shared<cache::Caches>(core::SystemClock());
    deps.redis = redis_.client;
    deps.data = data_;
    deps.api = opened_.client;
    auto unique = UniqueTime::Create(core::SystemClock());
    ASSERT_TRUE(unique);
    deps.unique = *unique;
    triggers_ = std::make_shared<Triggers>(std::move(deps));
  }

  void TearDown() override {
    if (redis_.client) {
      auto keys = redis_.client->Do(Ctx{}, {"KEYS", project_ + ":*"});
      std::vector<std::string> ks;
      if (keys)
        for (const auto& e : keys->elements) ks.push_back(e.str);
      if (!ks.empty()) (void)redis_.client->Del(Ctx{}, ks);
    }
    triggers_.reset();
    if (redis_.cleanup) redis_.cleanup();
    if (opened_.cleanup) opened_.cleanup();
  }

  template <class P>
  std::unique_ptr<P> StartPeer() {
    auto p = std::make_unique<P>(std::map<std::string, std::string>{{"run", run_}});
    auto st = p->StartAndRegister(etcd_);
    EXPECT_TRUE(st) << st.error().Text();
    return p;
  }

  // A released flow of the type with these settings.
  static Json Flow(const std::string& id, Json settings) {
    return Json{{"id", id}, {"name", "flow " + id}, {"status", "published"}, {"settings", std::move(settings)},
                {"publishFlow", Json::array({Json{{"id", "start"}, {"type", "startEvent"}}})}};
  }
  void SetFlows(const std::string& type, Json list) {
    std::lock_guard lock(flows_mu_);
    flows_[type] = std::move(list);
  }

  std::vector<RunSeen> Runs() const {
    std::vector<RunSeen> out;
    for (const auto& call : engine_->Calls("/engine.EngineService/Run")) {
      auto req = call.Request<engine::RunRequest>();
      out.push_back(RunSeen{call.Metadata("x-request-project"), req.projectid(), Json::parse(req.config()),
                            Json::parse(req.element()), req.element(), Json::parse(req.variables())});
    }
    return out;
  }
  // The flow-service updates as {id, data}.
  std::vector<Json> FlowUpdates() const {
    std::vector<Json> out;
    for (const auto& call : flow_service_->Calls("/flow.FlowService/Update")) {
      auto req = call.Request<api::UpdateRequest>();
      out.push_back(Json{{"id", req.id()}, {"data", Json::parse(req.data())}});
    }
    return out;
  }

  Ctx TaskCtx() const {
    Ctx c;
    c.project_id = project_;
    c.module = "flow-test";
    return c;
  }

  std::shared_ptr<etcd::Client> etcd_;
  std::string run_;
  std::string project_;
  std::unique_ptr<fakes::CorePeer> core_;
  std::unique_ptr<fakes::FlowEnginePeer> engine_;
  std::unique_ptr<fakes::FlowPeer> flow_service_;
  std::mutex flows_mu_;
  Json flows_ = Json::object();
  platform::JsonSettingsStore store_;
  std::vector<std::string> env_;
  platform::OpenedClient opened_;
  redis::Opened redis_;
  std::shared_ptr<MemoryData> data_;
  std::shared_ptr<Triggers> triggers_;
};

// The process log written to a file of the test's own while the object lives.
class LogFile {
 public:
  LogFile() : path_(std::filesystem::temp_directory_path() / ("flowtrig-log-" + fakes::UniqueWord("l") + ".txt")) {
    log::Options o;
    o.level = 5;
    o.output = "file";
    o.output_file = path_;
    (void)log::InitLogger(o);
  }
  ~LogFile() {
    log::Options back;
    back.output = "stderr";
    (void)log::InitLogger(back);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace core::flow::testing
