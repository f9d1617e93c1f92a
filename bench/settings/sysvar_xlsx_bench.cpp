// The system variable import and export over PostgreSQL, as the app wires them: the variable service with its
// checks, the change log stored into the project's "log" table for every variable (an ordinary user imports), the
// import's own log entry, and no broker or cache.
//
//   sysvar_xlsx_bench <rows> <info-file>
//     seeds a project of its own with the users table, writes a workbook of <rows> variables, imports it and
//     writes to <info-file> the lines: project, rows imported, import seconds, the process's VmRSS in KiB before and
//     after the export of every variable (value included). The project stays for the caller to compare against
//     and to drop.
//
// The database comes from CORE_TEST_PG_* (127.0.0.1:55432, user core, database core by default).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "../tabledata/bench_support.h"
#include "entity/user.h"
#include "frame/xlsx/writer.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"
#include "settings/setting_store.h"
#include "settings/system_variable_excel.h"
#include "settings/system_variable_service.h"
#include "settings/system_variable_store.h"

namespace {

namespace bench = core::bench;

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

int Run(int rows, const std::string& info_path) {
  auto opened = core::sql::NewDB(bench::PgConf(), core::SystemClock());
  if (!opened) return bench::Fail("postgres", opened.error());
  auto db = opened->client;
  const std::string project = fmt::format("bench_sv_{}", getpid());
  core::Ctx ctx;
  core::entity::User u;
  u.id = "u1";
  u.name = "bench";
  static const core::sql::TableModel user_model = core::entity::User::Model();
  std::vector<core::sql::Row> users{u.ToRow()};
  if (auto n = db->Save(ctx, project, core::entity::User::TableName(), core::sql::Item(users, &user_model)); !n) {
    return bench::Fail("users", n.error());
  }

  core::settings::OperationOptions oo;
  oo.address = "http://127.0.0.1:1";
  oo.timeout = std::chrono::seconds(1);
  auto setting = core::settings::SettingStore::New(nullptr, db, nullptr, oo);
  if (!setting) return bench::Fail("settings", setting.error());
  core::oplog::LogStoreDeps ld;
  ld.db = db;
  ld.settings = *setting;
  ld.dependencies = std::make_shared<bench::NoDependencies>();
  auto log = std::make_shared<core::oplog::LogService>(std::make_shared<core::oplog::LogStore>(ld, core::SystemClock()),
                                                       core::SystemClock());
  auto store = std::make_shared<core::settings::SystemVariableStore>(db, nullptr);
  auto service = std::make_shared<core::settings::SystemVariableService>(store, log, nullptr, nullptr);
  const std::string work = fmt::format("/tmp/bench-sysvar-{}", getpid());
  core::settings::SystemVariableExcel excel(service, nullptr, log, core::SystemClock(), work + "/excel");

  std::filesystem::create_directories(work);
  const std::string book = work + "/import.xlsx";
  {
    auto w = core::xlsx::Writer::Create(book);
    if (!w) return bench::Fail("workbook", w.error());
    auto sheet = w->AddSheet("Sheet1");
    if (!sheet) return bench::Fail("workbook", sheet.error());
    using C = std::vector<core::xlsx::Cell>;
    (void)w->AppendRow(*sheet, C{std::string("系统变量名称"), std::string("系统变量编号"), std::string("系统变量类型"),
                                 std::string("系统变量值")});
    for (int i = 0; i < rows; ++i) {
      (void)w->AppendRow(*sheet, C{fmt::format("变量{}", i), fmt::format("uid{}", i), std::string("number"),
                                   static_cast<double>(i) + 0.5});
    }
    if (auto st = w->Close(); !st) return bench::Fail("workbook", st.error());
  }

  auto t0 = std::chrono::steady_clock::now();
  auto result = excel.ImportExcel(ctx, project, "127.0.0.1", "user", "u1", "false", book);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) return bench::Fail("import", result.error());

  core::sql::QueryOption all;
  all.project = core::Json{{"value", 1}};
  const int64_t rss_before = ResidentKiB();
  auto exported = excel.Export(ctx, project, all);
  const int64_t rss_after = ResidentKiB();
  if (!exported) return bench::Fail("export", exported.error());
  exported->Remove();
  std::filesystem::remove_all(work);
  {
    std::ofstream info(info_path);
    info << project << "\n"
         << result->value("successCount", 0) << "\n"
         << seconds << "\n"
         << rss_before << "\n"
         << rss_after << "\n";
  }
  opened->cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rows> <info-file>\n", argv[0]);
    return 2;
  }
  return Run(std::atoi(argv[1]), argv[2]);
}
