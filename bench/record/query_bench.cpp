// The configuration-record list of a restricted user through the whole HTTP chain, over PostgreSQL and Redis:
//
//   record_query_bench serve <config.yaml> <http-port> <info-file>
//     seeds a project of its own (table T1 with BENCH_ROWS assets, default 1000, each with its configuration row;
//     the user "u1" granted BENCH_GRANTED of them, default 500, through a fixed record filter), serves
//     GET /core/t/record on the HTTP port and writes to <info-file> the lines: project, token, then the pgbench
//     script of the three SELECTs the page needs (records, definitions, assets). Drops the project on
//     SIGINT/SIGTERM.
//     With BENCH_LIVE=1 the token is root's (no record filter), every asset "r<12 digits>" gets a latest value of
//     data point t1 (0-99) in its hash "<project>:T1:<asset>:data", and the info file holds: project, token, the
//     unpaged SELECT of every configuration row, then the hash key with "__rand_int__" in place of the digits
//     (redis-benchmark's placeholder).
//
// The database comes from CORE_TEST_PG_* (127.0.0.1:55432, user core, database core by default), Redis from
// CORE_TEST_REDIS_ADDR (127.0.0.1:56379).
#include <csignal>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "../tabledata/bench_support.h"
#include "cache/caches.h"
#include "entity/role.h"
#include "entity/user.h"
#include "frame/redis/redis.h"
#include "record/module.h"
#include "tabledata/permission_source.h"

namespace {

using core::Json;
using namespace core::bench;

// The user "u1" with a fixed record filter.
class FixedGrant final : public core::tabledata::PermissionSource {
 public:
  explicit FixedGrant(std::vector<core::tabledata::FilterTableAndData> f) : filters_(std::move(f)) {}
  core::Result<Json> GetCurrentUserInfo(const core::Ctx&, std::string_view, const std::string& user) const override {
    return Json{{"id", user}, {"roles", Json::array()}};
  }
  core::Result<Json> FilterPermissionDataSQLV2(const core::Ctx&, std::string_view, const std::string& text,
                                               const Json&, const Json&, std::string_view) const override {
    return text.empty() ? Json::object() : Json::parse(text);
  }
  core::Result<std::vector<core::tabledata::FilterTableAndData>> GetFilterIDs(const core::Ctx&, std::string_view,
                                                                             const std::string&) const override {
    return filters_;
  }

 private:
  std::vector<core::tabledata::FilterTableAndData> filters_;
};

class RecordRouter : public core::http::IRouter {
 public:
  RecordRouter(core::record::Module& m, std::shared_ptr<const core::auth::Auther> a) : module_(m), auther_(a) {}
  std::string Prefixes() const override { return "/core"; }
  core::Status Register(core::http::Engine& e) override {
    core::http::RouteTable table({"/core/t/record"});
    module_.Routes(table);
    auto st = table.Register(e, core::auth::TokenRuleGuard(auther_));
    if (!st) return core::Fail(st.error());
    return core::Ok();
  }

 private:
  core::record::Module& module_;
  std::shared_ptr<const core::auth::Auther> auther_;
};

int Serve(int argc, char** argv) {
  if (argc < 5) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  core::config::Config conf;
  if (auto st = core::config::ScanFile(argv[2], conf); !st) return Fail("config", st.error());
  conf.App.Server.HTTP.Host = "127.0.0.1";
  conf.App.Server.HTTP.Port = std::stoi(argv[3]);
  conf.App.RateLimiter.Enable = false;
  auto opened = core::sql::NewDB(PgConf(), core::SystemClock());
  if (!opened) return Fail("postgres", opened.error());
  auto db = opened->client;
  core::config::RedisConf rc;
  rc.Addrs = {EnvOr("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379")};
  rc.PoolSize = 32;
  auto redis = core::redis::NewRedisDB(rc);
  if (!redis) return Fail("redis", redis.error());
  const std::string project = fmt::format("bench_rq_{}", getpid());
  core::Ctx ctx;
  auto deps = std::make_shared<NoDependencies>();
  auto tables = std::make_shared<core::schema::TableSchemaStore>(
      db, nullptr, deps, std::make_shared<core::schema::RowTypeCaches>(core::SystemClock()));
  if (auto st = CreateTable(ctx, *db, *tables, project); !st) return Fail("table", st.error());
  core::entity::TableSchema record_def;
  record_def.id = "T1";
  record_def.function = std::vector<std::string>{};
  if (auto st = tables->ChangeTableRecordStruct(ctx, project, "table_record", record_def); !st) {
    return Fail("configuration table", st.error());
  }
  const bool live = EnvOr("BENCH_LIVE", "") == "1";
  const int rows = std::stoi(EnvOr("BENCH_ROWS", "1000"));
  const int granted = std::stoi(EnvOr("BENCH_GRANTED", "500"));
  std::vector<Json> assets, configs;
  Json ids = Json::array();
  std::string in_list, page_list;
  for (int i = 0; i < rows; ++i) {
    std::string id = live ? fmt::format("r{:012d}", i) : fmt::format("r{:05d}", i);
    assets.push_back(Json{{"id", id}, {"name", "asset " + id}, {"n", i}});
    configs.push_back(Json{{"id", "c" + id}, {"tableInfo", "T1"}, {"tableData", id}});
    if (i % 2 == 0 && static_cast<int>(ids.size()) < granted) {
      if (ids.size() < 100) page_list += (page_list.empty() ? "'" : ",'") + id + "'";
      ids.push_back(id);
      in_list += (in_list.empty() ? "'" : ",'") + id + "'";
    }
  }
  if (auto n = db->Save(ctx, project, "T1", core::sql::Item(assets)); !n) return Fail("assets", n.error());
  if (auto n = db->Save(ctx, project, "table_record", core::sql::Item(configs)); !n) {
    return Fail("configuration rows", n.error());
  }
  if (live) {
    auto pipe = redis->client->Pipeline();
    for (int i = 0; i < rows; ++i) {
      pipe->HSet(fmt::format("{}:T1:r{:012d}:data", project, i),
                 {{"t1", Json{{"value", i % 100}, {"time", 1700000000000}}.dump()}});
      if (pipe->Len() == 1000 || i + 1 == rows) {
        if (auto st = pipe->Run(ctx); !st) return Fail("latest values", st.error());
      }
    }
  }
  core::entity::User u;
  u.id = "u1";
  u.name = "bench";
  std::vector<core::sql::Row> users{u.ToRow()};
  static const core::sql::TableModel user_model = core::entity::User::Model();
  if (auto n = db->Save(ctx, project, core::entity::User::TableName(), core::sql::Item(users, &user_model)); !n) {
    return Fail("users", n.error());
  }
  static const core::sql::TableModel link_model = core::entity::UserRole::Model();
  if (auto st = db->CreateTable(ctx, project, core::entity::UserRole::TableName(), &link_model); !st) {
    return Fail("user roles", st.error());
  }
  core::auth::Options ao;
  ao.signing_key = "record-bench-signing-key";
  ao.expired = 24 * 3600;
  auto auther = std::make_shared<core::auth::JWTAuth>(ao, std::make_shared<MemoryStorer>(), core::SystemClock());
  auto token = auther->GenerateToken(ctx, core::auth::Custom{std::string(core::auth::kTokenTypeProject)}, project,
                                     live ? "root" : "u1");
  if (!token) return Fail("token", token.error());

  core::record::TableRecordDeps r;
  r.clock = core::SystemClock();
  r.tables = tables;
  r.dependencies = deps;
  r.caches = std::make_shared<core::cache::Caches>(core::SystemClock());  // the app's entity caches
  r.redis = redis->client;
  r.permissions = std::make_shared<FixedGrant>(
      std::vector<core::tabledata::FilterTableAndData>{core::tabledata::FilterTableAndData{"T1", ids, false}});
  core::record::Module module(auther, db, "root", std::move(r));

  RecordRouter router(module, auther);
  auto server = core::http::InitHttpServer(router, {}, nullptr, conf.App);
  if (!server) return Fail("http", server.error());
  if (auto st = (*server)->Start(); !st) return Fail("http", st.error());
  {
    std::ofstream info(argv[4]);
    info << project << "\n" << token->access_token << "\n";
    if (live) {
      info << fmt::format(R"(SELECT "id", "tableInfo", "tableData" FROM "{0}"."table_record";)", project) << "\n"
           << fmt::format("{}:T1:r__rand_int__:data", project) << "\n";
    } else {
    // What the page costs as plain statements: the 100 records of the granted assets, the definition, the assets.
    info << fmt::format(R"(SELECT "id", "tableInfo", "tableData" FROM "{0}"."table_record" WHERE "tableInfo" = 'T1')"
                        R"( AND "tableData" IN ({1}) LIMIT 100;)",
                        project, in_list)
         << "\n"
         << fmt::format(R"(SELECT "id", "title", "schema", "showField" FROM "{0}"."table" WHERE "id" IN ('T1');)",
                        project)
         << "\n"
         << fmt::format(R"(SELECT "id", "name" FROM "{0}"."T1" WHERE "id" IN ({1});)", project, page_list) << "\n";
    }
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->Address().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  (void)db->DropDB(ctx, project);
  if (live) {
    for (int i = 0; i < rows; i += 1000) {
      std::vector<std::string> keys;
      for (int j = i; j < std::min(rows, i + 1000); ++j) keys.push_back(fmt::format("{}:T1:r{:012d}:data", project, j));
      (void)redis->client->Del(ctx, keys);
    }
  }
  opened->cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return Serve(argc, argv);
  std::fprintf(stderr, "usage: %s serve <config.yaml> <http-port> <info-file>\n", argv[0]);
  return 2;
}
