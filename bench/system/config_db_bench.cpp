// Peak resident memory of a configuration import and export of about 50 MB (SQLite in a temporary directory):
// the file is read twice and written row by row, so the peak should stay a small fraction of the file size.
// Prints the peak of each step and its ratio to the file size.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "system/config_db_bll.h"
#include "frame/config/config.h"
#include "sql/client.h"

namespace {

using namespace core;

long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resets the peak to the present resident size (Linux: "5" to clear_refs).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 50000;
  char dir_template[] = "/tmp/configdb-bench-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  config::GormConf c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = dir + "/core.db";
  auto opened = sql::NewDB(c, core::SystemClock());
  if (!opened) {
    std::cerr << opened.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<sql::Client> db(opened->client.get(), [](sql::Client*) {});
  system::ConfigDbOptions options;
  options.clock = core::SystemClock();
  options.max_size = int64_t{1} << 30;
  system::ConfigDbBll bll(std::make_shared<system::ConfigDbModel>(db), options);

  // The import file, written as text so that building it holds nothing.
  const std::string file = dir + "/import.json";
  {
    std::ofstream out(file);
    out << R"({"collections":{"role":[)";
    const std::string filler(1000, 'x');
    for (int i = 0; i < rows; ++i) {
      out << (i ? "," : "") << R"({"id":"r)" << i << R"(","name":"角色)" << i << R"(","description":")" << filler
          << R"(","permission":"[\"a.read\"]","disabled":false})";
    }
    out << R"(]},"format":"core-configdb","version":1})";
  }
  double size_mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  Ctx ctx;

  ResetPeak();
  long base = PeakKiB();
  std::ifstream in(file, std::ios::binary);
  if (auto st = bll.Upload(ctx, "bench", "root", {"role"}, in); !st) {
    std::cerr << "import: " << st.error().Text() << "\n";
    return 1;
  }
  double import_mib = static_cast<double>(PeakKiB() - base) / 1024;

  ResetPeak();
  base = PeakKiB();
  auto exported = bll.Download(ctx, "bench", {"role"});
  if (!exported) {
    std::cerr << "export: " << exported.error().Text() << "\n";
    return 1;
  }
  double export_mib = static_cast<double>(PeakKiB() - base) / 1024;
  double export_size = static_cast<double>(std::filesystem::file_size(exported->path)) / (1 << 20);

  std::cout << "import " << size_mib << " MiB: peak growth " << import_mib << " MiB, ratio " << import_mib / size_mib
            << "\n";
  std::cout << "export " << export_size << " MiB: peak growth " << export_mib << " MiB, ratio "
            << export_mib / export_size << "\n";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(exported->temp_dir, ec);
  return 0;
}
