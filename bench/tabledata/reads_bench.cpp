// The record list of a restricted user through the whole HTTP chain and the raw page through gRPC, over
// PostgreSQL. Two commands:
//
//   tabledata_reads_bench serve <config.yaml> <http-port> <info-file>
//     seeds a project of its own (table T1 with BENCH_ROWS records, default 1000; the user "u1" granted
//     BENCH_GRANTED of them, default 500, through a fixed record filter), serves GET /core/t/:table/d on the HTTP
//     port and TableDataService on a free gRPC port, and writes to <info-file> the lines: project, token, gRPC
//     port, the SQL statement equivalent to the user's page (for pgbench), and the service token (the root user's
//     token of "default" marked as the platform's, the caller the raw methods serve). Drops the project on
//     SIGINT/SIGTERM.
//   tabledata_reads_bench grpc <port> <project> <token> <seconds> <clients> [separate|shared] [server-pid] [warmup]
//     calls QueryByDB {"limit":100} on T1 from <clients> clients with one call in flight each, each on a
//     connection of its own or all on one, for <warmup> seconds (3) unmeasured and then <seconds>, and prints the
//     calls per second, the p99 and the server's processor time per call (when its pid is given), and its own
//     processor time per call. The clients are driven asynchronously by BENCH_GRPC_CLIENT_THREADS threads (4).
//     BENCH_GRPC_QUERY (environment) is the query text sent instead of {"limit":100}, e.g. a filter of many ids:
//       {"filter":{"id":{"$in":["r00000","r00002",...]}},"sort":{"createTime_default":-1},"project":{"id":1}}
//     (the granted ids are r00000, r00002, ... r00998). A reply that is no success counts as a failed call.
//
// BENCH_GRPC_THREADS, BENCH_GRPC_POLLERS, BENCH_GRPC_IDLE_POLLERS and BENCH_GRPC_QUEUES (environment) override
// the gRPC server's thread ceiling, pollers, idle pollers and completion queues (default: the server's own).
//
// The database comes from CORE_TEST_PG_* (127.0.0.1:55432, user core, database core by default).
#include <grpcpp/create_channel.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "../grpc_load.h"
#include "auth/service_token_job.h"
#include "cache/caches.h"
#include "core/core.grpc.pb.h"
#include "entity/user.h"
#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/http_server.h"
#include "frame/http/route_table.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "sql/client.h"
#include "tabledata/module.h"

namespace {

using core::Json;

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

class NoDependencies final : public core::settings::DependencySource {
 public:
  std::shared_ptr<const Json> DependencyList() const override { return std::make_shared<const Json>(Json::object()); }
};

class MemoryStorer : public core::auth::Storer {
 public:
  core::Result<bool> Check(const core::Ctx&, const std::string&) const override { return false; }
  core::Status Set(const core::Ctx&, const std::string&, std::chrono::milliseconds) const override { return core::Ok(); }
};

// The user "u1" with a record filter of the granted ids and no permission object on the table. The grant is the
// same for every read: its lists are built once and shared, as a source keeping the login contexts would.
class FixedGrant final : public core::tabledata::PermissionSource {
 public:
  explicit FixedGrant(std::vector<core::tabledata::FilterTableAndData> f) : filters_(std::move(f)) {
    for (const auto& e : filters_) {
      if (grants_.contains(e.table_id)) continue;
      auto g = PermissionSource::GetTableGrant(core::Ctx(), "", "", e.table_id);
      if (g) grants_.emplace(e.table_id, std::move(*g));
    }
  }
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
  core::Result<core::tabledata::TableGrant> GetTableGrant(const core::Ctx&, std::string_view, const std::string&,
                                                          const std::string& table_id) const override {
    auto it = grants_.find(table_id);
    return it == grants_.end() ? core::tabledata::TableGrant{} : it->second;
  }

 private:
  std::vector<core::tabledata::FilterTableAndData> filters_;
  std::map<std::string, core::tabledata::TableGrant> grants_;
};

class ModuleRouter : public core::http::IRouter {
 public:
  ModuleRouter(core::tabledata::Module& m, std::shared_ptr<const core::auth::Auther> a) : module_(m), auther_(a) {}
  std::string Prefixes() const override { return "/core"; }
  core::Status Register(core::http::Engine& e) override {
    core::http::RouteTable table({"/core/t", "/core/t/:table/d"});
    module_.Routes(table);
    auto st = table.Register(e, core::auth::TokenRuleGuard(auther_));
    if (!st) return core::Fail(st.error());
    return core::Ok();
  }

 private:
  core::tabledata::Module& module_;
  std::shared_ptr<const core::auth::Auther> auther_;
};

core::config::GormConf PgConf() {
  core::config::GormConf c;
  c.DBType = "postgres";
  c.MaxOpenConns = 32;
  c.MaxIdleConns = 32;
  c.LogLevel = 1;
  c.Postgres.Host = EnvOr("CORE_TEST_PG_HOST", "127.0.0.1");
  c.Postgres.Port = std::stoi(EnvOr("CORE_TEST_PG_PORT", "55432"));
  c.Postgres.User = EnvOr("CORE_TEST_PG_USER", "core");
  c.Postgres.Password = EnvOr("CORE_TEST_PG_PASSWORD", "core");
  c.Postgres.DBName = EnvOr("CORE_TEST_PG_DB", "core");
  c.Postgres.SSLMode = "disable";
  return c;
}

int Fail(const std::string& what, const core::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  return 1;
}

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
  const std::string project = fmt::format("bench_td_{}", getpid());
  core::Ctx ctx;
  auto deps = std::make_shared<NoDependencies>();
  auto tables = std::make_shared<core::schema::TableSchemaStore>(
      db, nullptr, deps, std::make_shared<core::schema::RowTypeCaches>(core::SystemClock()));
  auto records = std::make_shared<core::tabledata::TableDataStore>(db, tables, deps, nullptr);

  // The project: one table, its records, the users table the administrator check reads.
  core::entity::TableSchema def;
  def.id = "T1";
  def.title = "T1";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}, {"n", {{"type", "number"}}}}}};
  if (auto st = db->CreateDB(ctx, project); !st) return Fail("create project", st.error());
  if (auto st = tables->ChangeTableStructStruct(ctx, project, def); !st) return Fail("table", st.error());
  Json map = def.ToJson();
  auto row = tables->GetTableStruct(project, map, def);
  if (!row) return Fail("definition", row.error());
  auto item = row->Item();
  if (auto st = tables->CreateWrap(ctx, project, &item, def, core::schema::DashboardIdsOf(map), {}); !st) {
    return Fail("definition", st.error());
  }
  if (auto st = tables->ChangeTableStruct(ctx, project, "T1", def); !st) return Fail("data table", st.error());
  const int rows = std::stoi(EnvOr("BENCH_ROWS", "1000"));
  const int granted = std::stoi(EnvOr("BENCH_GRANTED", "500"));
  std::vector<Json> batch;
  Json ids = Json::array();
  std::string in_list;
  for (int i = 0; i < rows; ++i) {
    std::string id = fmt::format("r{:05d}", i);
    batch.push_back(Json{{"id", id}, {"name", "record " + id}, {"n", i},
                         {"createTime_default", fmt::format("2024-01-01 {:02d}:{:02d}:{:02d}", i / 3600 % 24,
                                                            i / 60 % 60, i % 60)}});
    if (i % 2 == 0 && static_cast<int>(ids.size()) < granted) {
      ids.push_back(id);
      in_list += (in_list.empty() ? "'" : ",'") + id + "'";
    }
  }
  if (auto n = db->Save(ctx, project, "T1", core::sql::Item(batch)); !n) return Fail("records", n.error());
  core::entity::User u;
  u.id = "u1";
  u.name = "bench";
  std::vector<core::sql::Row> users{u.ToRow()};
  static const core::sql::TableModel user_model = core::entity::User::Model();
  if (auto n = db->Save(ctx, project, core::entity::User::TableName(), core::sql::Item(users, &user_model)); !n) {
    return Fail("users", n.error());
  }
  // The role links the administrator check reads, as every project has them (the user holds no role).
  static const core::sql::TableModel link_model = core::entity::UserRole::Model();
  if (auto st = db->CreateTable(ctx, project, core::entity::UserRole::TableName(), &link_model); !st) {
    return Fail("user roles", st.error());
  }

  core::auth::Options ao;
  ao.signing_key = "tabledata-bench-signing-key";
  ao.expired = 24 * 3600;
  auto auther = std::make_shared<core::auth::JWTAuth>(ao, std::make_shared<MemoryStorer>(), core::SystemClock());
  auto token = auther->GenerateToken(ctx, core::auth::Custom{std::string(core::auth::kTokenTypeProject)}, project, "u1");
  if (!token) return Fail("token", token.error());
  // The raw methods past every record rule serve the root user, the service token and applications only: the gRPC
  // load calls them as the platform's services do, with the service token.
  auto service_token = auther->GenerateToken(ctx, core::auth::Custom{std::string(core::auth::kTokenTypeProject), true},
                                             core::auth::kServiceTokenField, "root");
  if (!service_token) return Fail("service token", service_token.error());

  core::tabledata::ModuleDeps md;
  md.clock = core::SystemClock();
  md.db = db;
  md.tables = tables;
  md.records = records;
  md.permissions = std::make_shared<FixedGrant>(
      std::vector<core::tabledata::FilterTableAndData>{core::tabledata::FilterTableAndData{"T1", ids, false}});
  md.root_user = "root";
  md.caches = std::make_shared<core::cache::Caches>(core::SystemClock());  // the app's entity caches
  core::tabledata::Module module(auther, std::move(md));

  ModuleRouter router(module, auther);
  auto server = core::http::InitHttpServer(router, {}, nullptr, conf.App);
  if (!server) return Fail("http", server.error());
  if (auto st = (*server)->Start(); !st) return Fail("http", st.error());

  auto middleware = core::auth::TokenMiddleware::New(auther, "root");
  if (!middleware) return Fail("token step", middleware.error());
  core::grpcserver::ServerOptions go;
  go.host = "127.0.0.1";
  go.threads = std::stoll(EnvOr("BENCH_GRPC_THREADS", "0"));
  go.completion_queues = std::stoll(EnvOr("BENCH_GRPC_QUEUES", "0"));
  go.idle_pollers = std::stoll(EnvOr("BENCH_GRPC_IDLE_POLLERS", "0"));
  go.pollers = std::stoll(EnvOr("BENCH_GRPC_POLLERS", "0"));
  go.token_check = [m = *middleware](core::Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto grpc_server = core::grpcserver::GrpcServer::Create(go);
  if (!grpc_server) return Fail("grpc", grpc_server.error());
  core::grpcserver::ProviderRegistry registry((*grpc_server)->Chain());
  if (auto st = module.Providers(registry); !st) return Fail("grpc", st.error());
  core::grpcserver::GrpcRouter grpc_router(registry);
  if (auto st = (*grpc_server)->Start(grpc_router); !st) return Fail("grpc", st.error());

  {
    std::ofstream info(argv[4]);
    info << project << "\n" << token->access_token << "\n" << (*grpc_server)->Port() << "\n";
    // What the user's page costs as one statement: his granted ids, newest first, 100 rows of the columns read.
    info << fmt::format(R"(SELECT "id" FROM "{}"."T1" WHERE "id" IN ({}) ORDER BY "createTime_default" DESC LIMIT 100;)",
                        project, in_list)
         << "\n";
    info << service_token->access_token << "\n";
  }
  std::fprintf(stderr, "listening on %s, grpc %lld\n", (*server)->Address().c_str(),
               static_cast<long long>((*grpc_server)->Port()));
  int sig = 0;
  sigwait(&set, &sig);
  (*grpc_server)->Stop();
  (*server)->Stop();
  (void)db->DropDB(ctx, project);
  opened->cleanup();
  return 0;
}

int GrpcLoad(int argc, char** argv) {
  if (argc < 7) return 2;
  core::bench::GrpcLoadOptions o;
  o.target = std::string("127.0.0.1:") + argv[2];
  const std::string project = argv[3];
  const std::string token = argv[4];
  o.seconds = std::stoi(argv[5]);
  o.clients = std::stoi(argv[6]);
  o.shared_connection = argc > 7 && std::string(argv[7]) == "shared";
  o.server_pid = argc > 8 ? static_cast<pid_t>(std::stol(argv[8])) : 0;
  o.warmup_seconds = argc > 9 ? std::stoi(argv[9]) : 3;
  auto r = core::bench::RunGrpcLoad(o, [&](const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = std::shared_ptr<core::TableDataService::Stub>(core::TableDataService::NewStub(channel));
    core::QueryDataRequest req;
    req.set_table("T1");
    req.set_query(EnvOr("BENCH_GRPC_QUERY", R"({"limit":100})"));
    return core::bench::MakeGrpcUnaryCall<::api::Response>(
        [stub, req, &project, &token](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
          c->AddMetadata("x-request-project", project);
          c->AddMetadata("authorization", token);
          return stub->PrepareAsyncQueryByDB(c, req, cq);
        },
        [](const grpc::Status& st, const ::api::Response& out) { return st.ok() && out.status(); });
  });
  core::bench::PrintGrpcLoad(fmt::format("grpc QueryByDB, {} clients, {}", o.clients,
                                         o.shared_connection ? "one shared connection" : "a connection each"),
                             r);
  return r.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return Serve(argc, argv);
  if (cmd == "grpc") return GrpcLoad(argc, argv);
  std::fprintf(stderr,
               "usage: %s serve <config.yaml> <http-port> <info-file> | grpc <port> <project> <token> <seconds> "
               "<clients>\n",
               argv[0]);
  return 2;
}
