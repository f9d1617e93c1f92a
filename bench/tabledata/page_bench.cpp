// The raw page's forming in process, without a database: a grid of rows as the drivers read them (texts, numbers,
// local times, NULLs) turned into the flat page and written as JSON text, as QueryByDB does after the read on MySQL
// and SQLite; then the same rows written straight from a driver's answer, as it does on PostgreSQL. Prints the
// processor time per page of the forming alone, of the copy of the grid that every round starts from (the driver's
// share, which the forming's figure leaves out), and of the writing from the answer.
//
//   tabledata_page_bench [rows=100] [rounds=20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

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

// The same rows as the PostgreSQL driver keeps its answer: a text per cell (none for NULL), the integer column's
// cells as integers, every other one as text.
class TextCells final : public core::sql::Cells {
 public:
  TextCells(const core::sql::TableModel& model, size_t rows) : rows_(rows) {
    for (const auto& c : model.columns) {
      columns_.push_back(c.name);
      forms_.push_back(c.type == core::sql::ColType::kBigInt || c.type == core::sql::ColType::kInt ? Form::kInteger
                                                                                                   : Form::kText);
    }
    for (size_t r = 0; r < rows; ++r) {
      for (const auto& c : model.columns) {
        Json v = Cell(c, r);
        texts_.push_back(v.is_null()     ? std::optional<std::string>()
                         : v.is_string() ? std::optional<std::string>(v.get<std::string>())
                                         : std::optional<std::string>(std::to_string(v.get<int64_t>())));
      }
    }
    Bind(&model);
  }
  [[nodiscard]] size_t Rows() const override { return rows_; }
  [[nodiscard]] bool Null(size_t r, size_t c) const override { return !texts_[r * columns_.size() + c].has_value(); }
  [[nodiscard]] std::string_view Text(size_t r, size_t c) const override {
    const auto& t = texts_[r * columns_.size() + c];
    return t ? std::string_view(*t) : std::string_view();
  }

 protected:
  [[nodiscard]] Json Decoded(size_t r, size_t c) const override {
    const auto& t = texts_[r * columns_.size() + c];
    if (!t) return Json();
    if (forms_[c] == Form::kInteger) return Json(std::stoll(*t));
    return Json(*t);
  }

 private:
  size_t rows_;
  std::vector<std::optional<std::string>> texts_;
};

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

  // The page written from the driver's answer, as QueryByDB does on PostgreSQL: the same text, without the grid.
  const TextCells cells((*type)->Model(), rows);
  std::string expected;
  {
    core::sql::RowGrid grid = model_grid;
    auto page = (*type)->TakePage(std::move(grid), true);
    if (page) core::tabledata::PageText::Append(expected, *page);
  }
  double cells_s = 0;
  for (size_t i = 0; i < rounds; ++i) {
    const double t0 = CpuSeconds();
    std::string text;
    auto st = core::tabledata::PageText::AppendCells(text, *type, cells, true);
    const double t1 = CpuSeconds();
    if (!st || text != expected) {
      std::fprintf(stderr, "the page from the cells differs: %s\n", st ? text.substr(0, 200).c_str() : "failed");
      return 1;
    }
    cells_s += t1 - t0;
  }
  std::printf("from the driver's answer: %.2f us per page\n", cells_s * 1e6 / static_cast<double>(rounds));
  return 0;
}
