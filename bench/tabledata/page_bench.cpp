// The raw page's forming in process, without a database: a grid of rows as the PostgreSQL driver reads them (texts,
// numbers, local times, NULLs) turned into the flat page and written as JSON text, as QueryByDB does after the
// read. Prints the processor time per page of the forming alone and of the copy of the grid that every round
// starts from (the driver's share, which the forming's figure leaves out).
//
//   tabledata_page_bench [rows=100] [rounds=20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "entity/table.h"
#include "schema/row_forms.h"
#include "sql/client.h"
#include "tabledata/page_text.h"
#include "util/time_util.h"

namespace {

using core::Json;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The values the driver answers for a column of the model, row `r`: the records bench/tabledata/run.sh seeds (an
// id, a name, a number and a creation time; the other columns NULL).
Json Cell(const core::sql::Column& c, size_t r) {
  if (c.name == "id") return Json(fmt::format("r{:05d}", r));
  if (c.name == "name") return Json(fmt::format("record r{:05d}", r));
  if (c.name == "n") return Json(static_cast<double>(r));
  if (c.name == "createTime_default") {
    return Json(fmt::format("2024-01-01 {:02d}:{:02d}:{:02d}", r / 3600 % 24, r / 60 % 60, r % 60));
  }
  return Json();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  core::util::SetLocalZone("Asia/Shanghai");

  core::entity::TableSchema def;
  def.id = "T1";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}, {"n", {{"type", "number"}}}}}};
  auto type = core::schema::TableDataReadForm(def);
  if (!type) {
    std::fprintf(stderr, "row type: %s\n", type.error().Text().c_str());
    return 1;
  }
  core::sql::RowGrid model_grid;
  for (const auto& c : (*type)->Model().columns) model_grid.columns.push_back(c.name);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<Json> row;
    for (const auto& c : (*type)->Model().columns) row.push_back(Cell(c, r));
    model_grid.values.push_back(std::move(row));
  }

  size_t bytes = 0;
  double copy_s = 0, form_s = 0;
  for (size_t i = 0; i < rounds; ++i) {
    const double t0 = CpuSeconds();
    core::sql::RowGrid grid = model_grid;
    const double t1 = CpuSeconds();
    auto page = (*type)->TakePage(std::move(grid), true);
    if (!page) {
      std::fprintf(stderr, "page: %s\n", page.error().Text().c_str());
      return 1;
    }
    std::string text;
    core::tabledata::PageText::Append(text, *page);
    bytes += text.size();
    page = {};
    const double t2 = CpuSeconds();
    copy_s += t1 - t0;
    form_s += t2 - t1;
  }
  std::printf("columns %zu, rows %zu, text %zu bytes: forming %.2f us per page, grid copy %.2f us per page\n",
              model_grid.columns.size(), rows, bytes / rounds, form_s * 1e6 / static_cast<double>(rounds),
              copy_s * 1e6 / static_cast<double>(rounds));
  return 0;
}
