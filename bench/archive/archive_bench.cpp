// Archive and clean-up runs over PostgreSQL as the app wires them: the table-data module's record reads, batch save
// and batch delete, the configuration rows, the task pool (run.sh drives it beside psql).
//
//   archive_bench seed <project> <records>   the project with its ten-property table T1 and <records> records
//                                            written through the batch save (each with its table_record row), the
//                                            twin and table_record_archive migrated; prints the reference SQL of an
//                                            archive and of a clean-up of the same rows to <project>.archive.sql and
//                                            <project>.clean.sql in the working directory
//   archive_bench archive <project>          one archive run of every record of T1, timed
//   archive_bench clean <project>            one clean-up run of every record of T1, timed
//   archive_bench drop <project>
//
// The timed modes print "seconds <s>", "moved <n>" (records left the live table) and "rss_growth_kib <n>": the peak
// resident size during the run less the resident size before it. The database comes from CORE_TEST_PG_*;
// ARCHIVE_BENCH_SQL_LOG=1 logs every statement with its time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "../tabledata/bench_support.h"
#include "archive/module.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "tabledata/table_data_store.h"

namespace {

using core::Json;
namespace bench = core::bench;

class DroppingMQ final : public core::mq::MQ {
 public:
  void Callback(std::shared_ptr<core::mq::Callback>) override {}
  core::Status Consume(const core::Ctx&, const core::mq::Parts&, int, core::mq::Handler) override {
    return core::Ok();
  }
  core::Status Publish(const core::Ctx&, const core::mq::Parts&, std::string_view) override { return core::Ok(); }
  core::Status UnSubscription(const core::Ctx&, const core::mq::Parts&) override { return core::Ok(); }
};

long StatusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  }
  return -1;
}

// Resets the peak resident size to the current one, so that VmHWM afterwards is the run's own peak.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

constexpr int kProperties = 10;

core::entity::TableSchema Definition() {
  core::entity::TableSchema def;
  def.id = "T1";
  def.title = "T1";
  Json props = Json::object();
  for (int i = 0; i < kProperties; ++i) {
    props[fmt::format("p{}", i)] = i % 2 == 0 ? Json{{"type", "string"}} : Json{{"type", "number"}};
  }
  def.schema = Json{{"properties", props}};
  def.function = std::vector<std::string>{};
  return def;
}

struct World {
  std::shared_ptr<core::sql::Client> db;
  std::function<void()> cleanup;
  std::shared_ptr<core::schema::TableSchemaStore> tables;
  std::shared_ptr<core::task::Pool> pool = std::make_shared<core::task::Pool>();
  std::unique_ptr<core::tabledata::Module> records;
  std::unique_ptr<core::archive::Module> archive;
};

core::Result<std::unique_ptr<World>> Open() {
  auto w = std::make_unique<World>();
  auto conf = bench::PgConf();
  if (std::getenv("ARCHIVE_BENCH_SQL_LOG") != nullptr) conf.LogLevel = 4;
  auto opened = core::sql::NewDB(conf, core::SystemClock());
  if (!opened) return core::Fail(opened.error());
  w->db = opened->client;
  w->cleanup = opened->cleanup;
  auto deps = std::make_shared<bench::NoDependencies>();
  w->tables = std::make_shared<core::schema::TableSchemaStore>(
      w->db, nullptr, deps, std::make_shared<core::schema::RowTypeCaches>(core::SystemClock()));
  core::tabledata::ModuleDeps md;
  md.clock = core::SystemClock();
  md.db = w->db;
  md.tables = w->tables;
  md.records = std::make_shared<core::tabledata::TableDataStore>(w->db, w->tables, deps, nullptr);
  md.root_user = "root";
  md.mq = std::make_shared<DroppingMQ>();
  md.pool = w->pool;
  auto auther = std::make_shared<core::auth::JWTAuth>(core::auth::Options{}, std::make_shared<bench::MemoryStorer>(),
                                                      core::SystemClock());
  w->records = std::make_unique<core::tabledata::Module>(auther, std::move(md));
  core::archive::ModuleDeps ad;
  ad.clock = core::SystemClock();
  ad.auther = auther;
  ad.db = w->db;
  ad.root_user = "root";
  ad.tables = w->tables;
  ad.reads = w->records->Service();
  ad.writer = w->records->Writer();
  ad.table_records = w->records->TableRecords();
  ad.pool = w->pool;
  w->archive = std::make_unique<core::archive::Module>(std::move(ad));
  return w;
}

std::string Columns(bool quoted_list) {
  std::string out = R"("id")";
  for (int i = 0; i < kProperties; ++i) out += fmt::format(R"(, "p{}")", i);
  (void)quoted_list;
  return out;
}

int Seed(World& w, const std::string& project, int n) {
  core::Ctx ctx;
  const auto def = Definition();
  if (auto st = w.db->CreateDB(ctx, project); !st) return bench::Fail("database", st.error());
  if (auto st = w.tables->ChangeTableStructStruct(ctx, project, def); !st) return bench::Fail("definition", st.error());
  Json map = def.ToJson();
  auto row = w.tables->GetTableStruct(project, map, def);
  if (!row) return bench::Fail("definition", row.error());
  auto item = row->Item();
  if (auto st = w.tables->CreateWrap(ctx, project, &item, def, core::schema::DashboardIdsOf(map), {}); !st) {
    return bench::Fail("definition", st.error());
  }
  if (auto st = w.tables->ChangeTableStruct(ctx, project, "T1", def); !st) return bench::Fail("table", st.error());
  if (auto st = w.tables->ChangeTableStruct(ctx, project, "T1_@archive", def); !st) {
    return bench::Fail("twin", st.error());
  }
  if (auto st = w.tables->ChangeTableRecordStruct(ctx, project, "table_record_archive", def); !st) {
    return bench::Fail("archived configuration table", st.error());
  }
  for (int b = 0; b < n; b += 1000) {
    auto docs = std::make_shared<std::vector<Json>>();
    for (int i = b; i < std::min(n, b + 1000); ++i) {
      Json d{{"id", fmt::format("r{:07}", i)}};
      for (int p = 0; p < kProperties; ++p) {
        d[fmt::format("p{}", p)] = p % 2 == 0 ? Json(fmt::format("text {} of {}", p, i)) : Json(i * 10 + p);
      }
      docs->push_back(std::move(d));
    }
    core::tabledata::InputParam in;
    in.project_id = project;
    in.user_id = "root";
    in.table_id = "T1";
    in.request_type = "service";
    in.docs = std::move(docs);
    if (auto r = w.records->Writer()->SaveMany(ctx, std::move(in)); !r) return bench::Fail("records", r.error());
  }
  const std::string s = fmt::format(R"("{}")", project);
  std::ofstream archive(project + ".archive.sql");
  archive << "BEGIN;\n"
          << fmt::format(R"(INSERT INTO {0}."T1_@archive" ({1}) SELECT {1} FROM {0}."T1";)", s, Columns(true)) << "\n"
          << fmt::format(R"(INSERT INTO {0}."table_record_archive" ("id", "tableInfo", "tableData") SELECT "id", )"
                         R"("tableInfo", "tableData" FROM {0}."table_record" WHERE "tableInfo" = 'T1';)",
                         s)
          << "\n"
          << fmt::format(R"(DELETE FROM {0}."table_record" WHERE "tableInfo" = 'T1';)", s) << "\n"
          << fmt::format(R"(DELETE FROM {0}."T1";)", s) << "\nCOMMIT;\n";
  std::ofstream clean(project + ".clean.sql");
  clean << "BEGIN;\n"
        << fmt::format(R"(DELETE FROM {0}."table_record" WHERE "tableInfo" = 'T1';)", s) << "\n"
        << fmt::format(R"(DELETE FROM {0}."T1";)", s) << "\nCOMMIT;\n";
  return 0;
}

int Timed(World& w, const std::string& project, bool archive) {
  core::Ctx ctx;
  auto before = w.db->Count(ctx, project, "T1", core::sql::QueryOption(), nullptr);
  if (!before) return bench::Fail("count", before.error());
  // Warm the definition caches and the pool's connections as a serving process has them.
  core::sql::QueryOption none;
  none.filter = Json{{"table", "T1"}, {"id", "none"}};
  if (archive) {
    w.archive->archive_run()->Run(ctx, project, "root", none);
  } else {
    w.archive->clean_run()->Run(ctx, project, "root", none);
  }
  const long rss = StatusKib("VmRSS");
  ResetPeak();
  core::sql::QueryOption q;
  q.filter = Json{{"table", "T1"}};
  const auto start = std::chrono::steady_clock::now();
  if (archive) {
    w.archive->archive_run()->Run(ctx, project, "root", std::move(q));
  } else {
    w.archive->clean_run()->Run(ctx, project, "root", std::move(q));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKib("VmHWM");
  auto after = w.db->Count(ctx, project, "T1", core::sql::QueryOption(), nullptr);
  if (!after) return bench::Fail("count", after.error());
  std::printf("seconds %.3f\nmoved %lld\nrss_growth_kib %ld\n", seconds, static_cast<long long>(*before - *after),
              peak - rss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 2 ? argv[1] : "";
  if (cmd.empty()) {
    std::fprintf(stderr, "usage: %s seed|archive|clean|drop <project> [records]\n", argv[0]);
    return 2;
  }
  core::log::Options lo;
  // Errors only: the runs' debug lines are not the work measured. ARCHIVE_BENCH_SQL_LOG=1 writes every statement
  // with its time instead (for finding where a run spends it, not for timing).
  lo.level = std::getenv("ARCHIVE_BENCH_SQL_LOG") != nullptr ? 4 : 2;
  (void)core::log::InitLogger(lo);
  auto w = Open();
  if (!w) return bench::Fail("open", w.error());
  const std::string project = argv[2];
  int rc = 2;
  if (cmd == "seed") rc = Seed(**w, project, argc > 3 ? std::stoi(argv[3]) : 100000);
  if (cmd == "archive") rc = Timed(**w, project, true);
  if (cmd == "clean") rc = Timed(**w, project, false);
  if (cmd == "drop") rc = (*w)->db->DropDB(core::Ctx(), project) ? 0 : 1;
  (*w)->pool->Shutdown();
  (*w)->archive.reset();
  (*w)->records.reset();
  (*w)->cleanup();
  return rc;
}
