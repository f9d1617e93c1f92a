// The cost of the SQL store: translating a realistic filter into SQL, and reading a 100-row page through
// FindFilter against the same statement prepared once and run directly through libpq (PostgreSQL from the
// CORE_TEST_PG_* variables).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>

#include "frame/config/config.h"
#include "sql/client.h"
#include "sql/store.h"

namespace {

using namespace core;
using namespace core::sql;

Json RealisticFilter() {
  Json ids = Json::array();
  for (int i = 0; i < 100; ++i) ids.push_back("id-" + std::to_string(i));
  return Json{{"status", 1},
              {"tableId", {{"$in", ids}}},
              {"name", {{"$regex", "^dev"}}},
              {"createTime", {{"$gte", "2024-05-01 00:00:00"}, {"$lt", "2024-06-01 00:00:00"}}},
              {"parent.id", "p1"},
              {"$or", {{{"type", "a"}}, {{"type", "b"}}, {{"level", {{"$gt", 3}}}}}},
              {"deleted", {{"$ne", true}}},
              {"score", {{"$gte", 1.5}}},
              {"owner", {{"$exists", true}}},
              {"group", {"g1", "g2"}}};
}

void BM_FilterToSql(benchmark::State& state) {
  auto core = std::make_shared<Core>();
  core->dialect = static_cast<Dialect>(state.range(0));
  core->clock = core::SystemClock();
  Store store(core, nullptr, 0);
  QueryOption q;
  q.filter = RealisticFilter();
  q.sort = {{"createTime", -1}};
  q.limit = 20;
  for (auto _ : state) {
    QueryOption copy = q;
    SelectParts parts;
    auto st = store.QueryOptionFilter(parts, copy);
    SqlText sql = store.PageSelect("\"p\".\"t\"", parts, copy, nullptr);
    std::string text = sql.Render(core->dialect);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_FilterToSql)
    ->Arg(static_cast<int>(Dialect::kPostgres))
    ->Arg(static_cast<int>(Dialect::kMySQL))
    ->Arg(static_cast<int>(Dialect::kSqlite))
    ->Unit(benchmark::kMicrosecond);

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v != nullptr ? v : "";
}

TableModel BenchModel() {
  TableModel m;
  m.columns = {{"id", ColType::kString, 64, true}, {"name", ColType::kString}, {"status", ColType::kInt},
               {"tableId", ColType::kString, 64},  {"score", ColType::kFloat},  {"flag", ColType::kBool},
               {"parent", ColType::kJson},         {"note", ColType::kText},    {"createTime", ColType::kTime},
               {"updateTime", ColType::kTime}};
  m.create_time_column = "createTime";
  m.update_time_column = "updateTime";
  return m;
}

const std::string kProject = "bench_sql";

// The store and its 300 rows (100 of them on the page), made once.
struct PgFixture {
  Opened opened;
  TableModel model = BenchModel();
  bool ok = false;

  PgFixture() {
    config::GormConf c;
    c.DBType = "postgres";
    c.Postgres.Host = Env("CORE_TEST_PG_HOST");
    c.Postgres.Port = std::atoi(Env("CORE_TEST_PG_PORT").c_str());
    c.Postgres.User = Env("CORE_TEST_PG_USER");
    c.Postgres.Password = Env("CORE_TEST_PG_PASSWORD");
    c.Postgres.DBName = Env("CORE_TEST_PG_DB");
    c.Postgres.SSLMode = "disable";
    c.MaxOpenConns = 4;
    c.MaxIdleConns = 4;
    c.LogLevel = 1;
    auto o = NewDB(c, core::SystemClock());
    if (!o) {
      std::cerr << "postgres: " << o.error().Text() << "\n";
      return;
    }
    opened = std::move(*o);
    Ctx ctx;
    (void)opened.client->DropDB(ctx, kProject);
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
      rows.push_back(Row{{"id", fmt::format("row-{:04d}", i)},
                         {"name", fmt::format("device {}", i)},
                         {"status", i % 3},
                         {"tableId", "t1"},
                         {"score", i * 1.5},
                         {"flag", i % 2 == 0},
                         {"parent", {{"id", fmt::format("p{}", i % 7)}}},
                         {"note", std::string(40, 'x')}});
    }
    auto n = opened.client->Save(ctx, kProject, "device", Item(rows, &model));
    ok = n.has_value();
    if (!ok) std::cerr << "seed: " << n.error().Text() << "\n";
  }
  ~PgFixture() {
    if (opened.client) {
      (void)opened.client->DropDB(Ctx{}, kProject);
      opened.cleanup();
    }
  }
};

PgFixture& Pg() {
  static PgFixture f;
  return f;
}

QueryOption PageOption() {
  QueryOption q;
  q.filter = {{"status", 1}};
  q.sort = {{"id", 1}};
  q.limit = 100;
  return q;
}

void BM_FindFilterPage(benchmark::State& state) {
  auto& f = Pg();
  if (!f.ok) {
    state.SkipWithError("no PostgreSQL (CORE_TEST_PG_*)");
    return;
  }
  Ctx ctx;
  QueryOption q = PageOption();
  for (auto _ : state) {
    std::vector<Row> rows;
    auto n = f.opened.client->FindFilter(ctx, kProject, "device", q, Dest(rows, &f.model));
    if (!n || rows.size() != 100) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_FindFilterPage)->Unit(benchmark::kMicrosecond);

// The statement FindFilter sends, prepared once on a connection of its own and read value by value.
void BM_DirectPreparedPage(benchmark::State& state) {
  auto& f = Pg();
  if (!f.ok) {
    state.SkipWithError("no PostgreSQL (CORE_TEST_PG_*)");
    return;
  }
  auto& store = dynamic_cast<Store&>(*f.opened.client);
  QueryOption q = PageOption();
  SelectParts parts;
  (void)store.QueryOptionFilter(parts, q);
  SqlText st = store.PageSelect(store.GetTableName(kProject, "device"), parts, q, nullptr);
  std::string sql = st.Render(Dialect::kPostgres);

  std::string port = Env("CORE_TEST_PG_PORT");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  std::string host = Env("CORE_TEST_PG_HOST"), user = Env("CORE_TEST_PG_USER"), pw = Env("CORE_TEST_PG_PASSWORD"),
              db = Env("CORE_TEST_PG_DB");
  const char* vals[] = {host.c_str(), port.c_str(), user.c_str(), pw.c_str(), db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  PGresult* prep = PQprepare(c, "page", sql.c_str(), 1, nullptr);
  PQclear(prep);
  const char* params[] = {"1"};
  const bool as_json = state.range(0) == 1;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(c, "page", 1, params, nullptr, nullptr, 0);
    int nt = PQntuples(r), nf = PQnfields(r);
    if (nt != 100) state.SkipWithError("read failed");
    if (as_json) {
      // The same row documents the store answers, built by hand.
      std::vector<Json> rows;
      rows.reserve(nt);
      for (int t = 0; t < nt; ++t) {
        Json row = Json::object();
        for (int k = 0; k < nf; ++k) {
          if (PQgetisnull(r, t, k)) row[PQfname(r, k)] = nullptr;
          else row[PQfname(r, k)] = std::string(PQgetvalue(r, t, k), PQgetlength(r, t, k));
        }
        rows.push_back(std::move(row));
      }
      benchmark::DoNotOptimize(rows);
    } else {
      std::vector<std::vector<std::string>> rows(nt);
      for (int t = 0; t < nt; ++t) {
        rows[t].reserve(nf);
        for (int k = 0; k < nf; ++k) rows[t].emplace_back(PQgetvalue(r, t, k), PQgetlength(r, t, k));
      }
      benchmark::DoNotOptimize(rows);
    }
    PQclear(r);
  }
  PQfinish(c);
}
// 0: values as strings; 1: values as the JSON row documents the store gives.
BENCHMARK(BM_DirectPreparedPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
