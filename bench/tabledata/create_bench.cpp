// Record creation through the whole HTTP chain over PostgreSQL, as the app wires it: the definition and record
// stores, the change-log writer storing into the project's "log" table, the per-asset configuration rows, an
// ordinary user (the administrator check and the right to add run), a broker that accepts and drops every
// announcement and no flow engine.
//
//   tabledata_create_bench serve <config.yaml> <http-port> <info-file>
//     seeds a project of its own (table T1 with a text "name" and a number "n", the users table with "u1"),
//     serves POST /core/t/:table/d on the HTTP port and writes to <info-file> the lines: project, token, the
//     server's process id. Drops the project on SIGINT/SIGTERM.
//
// The database comes from CORE_TEST_PG_* (127.0.0.1:55432, user core, database core by default).
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include "bench_support.h"
#include "entity/user.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"
#include "settings/setting_store.h"
#include "tabledata/table_data_store.h"
#include "user/user_store.h"

namespace {

using core::Json;
namespace bench = core::bench;

// Every announcement accepted and dropped: the bench measures the store, not a broker.
class DroppingMQ final : public core::mq::MQ {
 public:
  void Callback(std::shared_ptr<core::mq::Callback>) override {}
  core::Status Consume(const core::Ctx&, const core::mq::Parts&, int, core::mq::Handler) override {
    return core::Ok();
  }
  core::Status Publish(const core::Ctx&, const core::mq::Parts&, std::string_view) override { return core::Ok(); }
  core::Status UnSubscription(const core::Ctx&, const core::mq::Parts&) override { return core::Ok(); }
};

// The departments a log entry's record names, read through the record store as the app does.
class StoreDepartments final : public core::oplog::RecordDepartments {
 public:
  explicit StoreDepartments(std::shared_ptr<const core::tabledata::TableDataStore> records)
      : records_(std::move(records)) {}
  core::Result<std::vector<std::string>> QueryTableDataDept(const core::Ctx& ctx, std::string_view project,
                                                          const core::entity::TableSchema& def,
                                                          const std::string& record_id) const override {
    return records_->QueryTableDataDept(ctx, project, Json::array({record_id}), def);
  }

 private:
  std::shared_ptr<const core::tabledata::TableDataStore> records_;
};

int Serve(int argc, char** argv) {
  if (argc < 5) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  core::config::Config conf;
  if (auto st = core::config::ScanFile(argv[2], conf); !st) return bench::Fail("config", st.error());
  conf.App.Server.HTTP.Host = "127.0.0.1";
  conf.App.Server.HTTP.Port = std::stoi(argv[3]);
  conf.App.RateLimiter.Enable = false;

  auto opened = core::sql::NewDB(bench::PgConf(), core::SystemClock());
  if (!opened) return bench::Fail("postgres", opened.error());
  auto db = opened->client;
  const std::string project = fmt::format("bench_tdc_{}", getpid());
  core::Ctx ctx;
  auto deps = std::make_shared<bench::NoDependencies>();
  auto tables = std::make_shared<core::schema::TableSchemaStore>(
      db, nullptr, deps, std::make_shared<core::schema::RowTypeCaches>(core::SystemClock()));
  auto records = std::make_shared<core::tabledata::TableDataStore>(db, tables, deps, nullptr);
  if (auto st = bench::CreateTable(ctx, *db, *tables, project); !st) return bench::Fail("table", st.error());

  // The caller: an ordinary user without roles.
  core::entity::User u;
  u.id = "u1";
  u.name = "bench";
  std::vector<core::sql::Row> users{u.ToRow()};
  static const core::sql::TableModel user_model = core::entity::User::Model();
  if (auto n = db->Save(ctx, project, core::entity::User::TableName(), core::sql::Item(users, &user_model)); !n) {
    return bench::Fail("users", n.error());
  }
  static const core::sql::TableModel link_model = core::entity::UserRole::Model();
  if (auto st = db->CreateTable(ctx, project, core::entity::UserRole::TableName(), &link_model); !st) {
    return bench::Fail("user roles", st.error());
  }

  core::auth::Options ao;
  ao.signing_key = "tabledata-bench-signing-key";
  ao.expired = 24 * 3600;
  auto auther = std::make_shared<core::auth::JWTAuth>(ao, std::make_shared<bench::MemoryStorer>(), core::SystemClock());
  auto token = auther->GenerateToken(ctx, core::auth::Custom{std::string(core::auth::kTokenTypeProject)}, project, "u1");
  if (!token) return bench::Fail("token", token.error());

  auto user_store = std::make_shared<const core::user::UserStore>(db, tables, nullptr);
  core::settings::OperationOptions oo;
  oo.address = "http://127.0.0.1:1";
  oo.timeout = std::chrono::seconds(1);
  auto setting = core::settings::SettingStore::New(nullptr, db, nullptr, oo);
  if (!setting) return bench::Fail("settings", setting.error());
  core::oplog::LogStoreDeps ld;
  ld.db = db;
  ld.settings = *setting;
  ld.dependencies = deps;
  ld.users = user_store;
  ld.departments = std::make_shared<StoreDepartments>(records);
  auto log = std::make_shared<core::oplog::LogService>(std::make_shared<core::oplog::LogStore>(ld, core::SystemClock()),
                                                       core::SystemClock());

  core::tabledata::ModuleDeps md;
  md.clock = core::SystemClock();
  md.db = db;
  md.tables = tables;
  md.records = records;
  md.root_user = "root";
  md.log = log;
  md.mq = std::make_shared<DroppingMQ>();
  md.pool = std::make_shared<core::task::Pool>();
  md.users = user_store;
  core::tabledata::Module module(auther, std::move(md));

  bench::ModuleRouter router(module, auther);
  auto server = core::http::InitHttpServer(router, {}, nullptr, conf.App);
  if (!server) return bench::Fail("http", server.error());
  if (auto st = (*server)->Start(); !st) return bench::Fail("http", st.error());
  {
    std::ofstream info(argv[4]);
    info << project << "\n" << token->access_token << "\n" << getpid() << "\n";
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->Address().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  (void)db->DropDB(ctx, project);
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
