// Each case runs in a child process of its own, so that its peak resident size (ru_maxrss) and CPU time are its
// own; the growth printed is the child's peak less that of a child that only started. Every hostile input runs
// beside its honest twin (the same amount of input, or the same request shape) and the ratio is printed.
//
//   build/bench/bounds/bounds_bench [work-folder]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dashboard/dashboard_service.h"
#include "frame/xlsx/reader.h"
#include "frame/xlsx/writer.h"
#include "media/local_file_server.h"
#include "media/media_library_chunk.h"

namespace {

namespace fs = std::filesystem;
using namespace core;

struct Usage {
  double peak_mib = 0;
  double cpu_s = 0;
  int status = 0;
};

// Runs `fn` in a child; its exit status is what `fn` answers (0: the input was taken, 1: refused).
Usage InChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    const int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  u.cpu_s = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

// The hostile case, then its honest twin, each against a child that only started at the same moment (a child's
// resident size includes what it shares with this process).
void Pair(const char* bound, const char* hostile_name, const std::function<int()>& hostile_fn, const char* honest_name,
          const std::function<int()>& honest_fn) {
  const double base = InChild([] { return 0; }).peak_mib;
  const Usage hostile = InChild(hostile_fn);
  const Usage honest = InChild(honest_fn);
  const double hg = hostile.peak_mib - base, og = honest.peak_mib - base;
  std::printf("%-18s hostile %-38s %s  peak +%8.1f MiB  cpu %7.3f s\n", bound, hostile_name,
              hostile.status == 0   ? "taken  "
              : hostile.status == 1 ? "refused"
                                    : "FAILED ",
              hg, hostile.cpu_s);
  std::printf("%-18s honest  %-38s %s  peak +%8.1f MiB  cpu %7.3f s   ratio peak %.2f cpu %.2f\n", "", honest_name,
              honest.status == 0   ? "taken  "
              : honest.status == 1 ? "refused"
                                   : "FAILED ",
              og, honest.cpu_s, og > 0.1 ? hg / og : 0.0, honest.cpu_s > 0 ? hostile.cpu_s / honest.cpu_s : 0.0);
}

// A workbook of our own writer with the parts replaced.
std::string Workbook(const fs::path& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& parts) {
  const std::string base = (dir / "base.xlsx").string();
  if (!fs::exists(base)) {
    auto w = xlsx::Writer::Create(base);
    auto s = w->AddSheet("Sheet1");
    (void)w->AppendRow(*s, {std::string("a")});
    (void)w->Close();
  }
  const std::string p = (dir / name).string();
  fs::copy_file(base, p, fs::copy_options::overwrite_existing);
  int err = 0;
  zip_t* z = zip_open(p.c_str(), 0, &err);
  std::vector<std::string*> kept;
  for (const auto& [part, content] : parts) {
    kept.push_back(new std::string(content));
    zip_source_t* src = zip_source_buffer(z, kept.back()->data(), kept.back()->size(), 0);
    zip_file_add(z, part.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  for (auto* k : kept) delete k;
  return p;
}

int ReadAll(const std::string& path) {
  auto book = xlsx::Workbook::Open(path);
  if (!book) return 1;
  std::vector<std::vector<xlsx::Row>> sheets;
  for (size_t s = 0; s < book->Sheets().size(); ++s) {
    auto rows = book->Rows(s);  // kept, as the importers keep what they read
    if (!rows) return 1;
    sheets.push_back(std::move(*rows));
  }
  return 0;
}

constexpr std::string_view kRels =
    "<Relationships><Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId9\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"sharedStrings.xml\"/></Relationships>";

void Spreadsheets(const fs::path& dir) {
  // 600 cells of a row that all use one shared string of 1 MiB, beside 600 cells that each have their own 16 bytes.
  std::string row = "<worksheet><sheetData><row r=\"1\">";
  std::string own = "<sst>";
  for (int i = 0; i < 600; ++i) {
    row += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
    own += "<si><t>" + std::string(12, 'a' + i % 26) + std::to_string(1000 + i) + "</t></si>";
  }
  own += "</sst>";
  std::string copied_row = "<worksheet><sheetData><row r=\"1\">";
  for (int i = 0; i < 600; ++i) copied_row += "<c t=\"s\"><v>0</v></c>";
  copied_row += "</row></sheetData></worksheet>";
  row += "</row></sheetData></worksheet>";
  const std::string copied =
      Workbook(dir, "copied.xlsx",
               {{"xl/_rels/workbook.xml.rels", std::string(kRels)},
                {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>"},
                {"xl/worksheets/sheet1.xml", copied_row}});
  const std::string honest = Workbook(dir, "honest.xlsx",
                                      {{"xl/_rels/workbook.xml.rels", std::string(kRels)},
                                       {"xl/sharedStrings.xml", own},
                                       {"xl/worksheets/sheet1.xml", row}});
  std::printf("  (the copied-string workbook is %ju bytes)\n", static_cast<uintmax_t>(fs::file_size(copied)));
  Pair(
      "xlsx budget", "one 1 MiB shared string in 600 cells", [&] { return ReadAll(copied); },
      "600 cells of their own 16 bytes", [&] { return ReadAll(honest); });

  std::string empties = "<sst>";
  for (int i = 0; i < 1200000; ++i) empties += "<si/>";
  empties += "</sst>";
  const std::string empty_book = Workbook(
      dir, "empties.xlsx", {{"xl/_rels/workbook.xml.rels", std::string(kRels)}, {"xl/sharedStrings.xml", empties}});
  const std::string small =
      Workbook(dir, "small.xlsx",
               {{"xl/_rels/workbook.xml.rels", std::string(kRels)}, {"xl/sharedStrings.xml", "<sst><si/></sst>"}});
  empties.clear();
  empties.shrink_to_fit();
  Pair(
      "", "1.2 million empty shared strings", [&] { return ReadAll(empty_book); }, "one empty shared string",
      [&] { return ReadAll(small); });

  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 20000; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\"><c t=\"inlineStr\"><is><t>cell" + std::to_string(r) +
             "</t></is></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  std::string twenty = "<workbook xmlns:r=\"urn:r\"><sheets>";
  for (int i = 1; i <= 20; ++i) {
    twenty += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  }
  twenty += "</sheets></workbook>";
  const std::string repeated =
      Workbook(dir, "repeated.xlsx", {{"xl/worksheets/sheet1.xml", sheet}, {"xl/workbook.xml", twenty}});
  const std::string once = Workbook(dir, "once.xlsx", {{"xl/worksheets/sheet1.xml", sheet}});
  sheet.clear();
  sheet.shrink_to_fit();
  Pair(
      "", "one sheet part named 20 times", [&] { return ReadAll(repeated); }, "the sheet named once",
      [&] { return ReadAll(once); });
}

void Prepares(const fs::path& dir) {
  // 60 prepares naming a folder of 1 MiB, beside 60 naming a folder of 20 characters (no database: the folder is
  // remembered and nothing is read).
  const fs::path root = dir / "files";
  fs::create_directories(root / "media/p");
  auto run = [&](size_t catalog) {
    return [&root, catalog] {
      media::MediaLibraryRecycled rec(
          media::LibraryLayout(media::MediaLibraryConf{root.string(), "media", "userFiles"}), nullptr,
          core::SystemClock());
      int refused = 0;
      for (int i = 0; i < 60; ++i) {
        std::string folder(catalog, 'c');
        refused += rec.VerifyContentHash(Ctx{}, "p", "u", folder, "hash" + std::to_string(i), 10) ? 0 : 1;
      }
      return refused == 60 ? 1 : 0;
    };
  };
  Pair("chunk prepares", "60 prepares with a 1 MiB folder", run(1 << 20), "60 prepares with a 20-character folder",
       run(20));
}

size_t Descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void Writers(const fs::path& dir) {
  // 100 exports abandoned after a cell the library refuses, beside 100 that close.
  auto run = [&dir](bool fail) {
    return [&dir, fail] {
      const size_t before = Descriptors();
      for (int i = 0; i < 100; ++i) {
        auto w = xlsx::Writer::Create((dir / ("w" + std::to_string(i) + ".xlsx")).string());
        auto s = w->AddSheet("Sheet1");
        (void)w->AppendRow(*s, {std::string("ok")});
        if (fail) {
          (void)w->AppendRow(*s, {std::string(40000, 'x')});
        } else {
          (void)w->Close();
        }
      }
      const size_t after = Descriptors();
      std::printf("  (%s: %zu descriptors before, %zu after)\n", fail ? "failed exports" : "closed exports", before,
                  after);
      return after == before ? 0 : 2;
    };
  };
  Pair("xlsx descriptors", "100 failed exports", run(true), "100 exports that close", run(false));
}

// A zip of `entries` written with libzip (deflated).
std::string Zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 9);
  }
  zip_close(z);
  return path.string();
}

uintmax_t FolderBytes(const fs::path& dir) {
  uintmax_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

void DashboardImports(const fs::path& dir) {
  // 512 MiB of zeros beside the document (about 500 KB of archive), and its twin: an archive of the same size
  // holding incompressible bytes.
  const std::string doc = R"({"name":"bench","data":"{}"})";
  std::string bytes(size_t{512} << 20, '\0');
  const std::string bomb = Zip(dir / "bomb.zip", {{"dashboard.json", doc}, {"zeros.bin", bytes}});
  bytes.assign(static_cast<size_t>(fs::file_size(bomb)), '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& ch : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const std::string honest = Zip(dir / "honest.zip", {{"dashboard.json", doc}, {"noise.bin", bytes}});
  bytes.clear();
  bytes.shrink_to_fit();
  std::printf("  (archives: %ju and %ju bytes)\n", static_cast<uintmax_t>(fs::file_size(bomb)),
              static_cast<uintmax_t>(fs::file_size(honest)));
  auto run = [&dir](const std::string& zip, const char* project) {
    return [&dir, zip, project] {
      dashboard::DashboardDeps deps;
      deps.archive.file_server = (dir / "files").string();
      deps.archive.media_library_path = "media";
      const dashboard::DashboardService service(std::move(deps));
      auto file = media::OpenFile(zip);
      if (!file) return 2;
      auto got = service.OfflineImport(Ctx{}, project, "", **file, static_cast<int64_t>(fs::file_size(zip)));
      std::printf("  (%s: %ju bytes left in the media folder)\n", project, FolderBytes(dir / "files/media" / project));
      return got ? 0 : 1;
    };
  };
  Pair("dashboard import", "512 MiB of zeros in a small archive", run(bomb, "bomb"),
       "incompressible bytes, the same archive size", run(honest, "honest"));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("bounds-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Spreadsheets(dir);
  Prepares(dir);
  Writers(dir);
  DashboardImports(dir);
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
