#include "frame/xlsx/writer.h"

#include <unistd.h>

#include <cstdio>

#include <xlsxwriter.h>

#include <fmt/format.h>

namespace core::xlsx {

namespace {

Error WriteError(std::string_view what, lxw_error e) {
  return Errorf(fmt::format("写入xlsx文件失败, {}: {}", what, lxw_strerror(e)));
}

}  // namespace

struct Writer::State {
  std::string path;
  std::string tmpdir;
  lxw_workbook* book = nullptr;
  std::vector<lxw_worksheet*> sheets;
  std::vector<lxw_row_t> next_row;

  ~State() {
    if (book != nullptr) {
      // Each sheet of a constant-memory workbook streams its rows to a temporary file that only workbook_close
      // closes; freeing the workbook leaves it open, one descriptor lost per abandoned export.
      for (lxw_worksheet* sheet : sheets) {
        if (sheet != nullptr && sheet->optimize_tmpfile != nullptr) {
          std::fclose(sheet->optimize_tmpfile);
          sheet->optimize_tmpfile = nullptr;
        }
      }
      lxw_workbook_free(book);
      ::unlink(path.c_str());
    }
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::Create(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  auto slash = path.rfind('/');
  state->tmpdir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  // Rows go to a temporary file as they are written: memory stays at one row whatever the sheet's length.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = state->tmpdir.data();
  options.use_zip64 = LXW_TRUE;
  state->book = workbook_new_opt(path.c_str(), &options);
  if (state->book == nullptr) return Fail(Errorf(fmt::format("创建xlsx文件失败: {}", path)));
  return Writer(std::move(state));
}

Result<size_t> Writer::AddSheet(const std::string& name) {
  if (!state_ || state_->book == nullptr) return Fail(Errorf("xlsx文件已关闭"));
  if (lxw_error e = workbook_validate_sheet_name(state_->book, name.c_str()); e != LXW_NO_ERROR) {
    return Fail(WriteError("工作表名称" + name, e));
  }
  lxw_worksheet* sheet = workbook_add_worksheet(state_->book, name.c_str());
  if (sheet == nullptr) return Fail(Errorf(fmt::format("写入xlsx文件失败, 无法添加工作表{}", name)));
  state_->sheets.push_back(sheet);
  state_->next_row.push_back(0);
  return state_->sheets.size() - 1;
}

Status Writer::AppendRow(size_t sheet, const std::vector<Cell>& cells, size_t* failed_column) {
  if (!state_ || state_->book == nullptr) return Fail(Errorf("xlsx文件已关闭"));
  if (sheet >= state_->sheets.size()) return Fail(Errorf(fmt::format("xlsx工作表序号{}不存在", sheet)));
  lxw_row_t& row = state_->next_row[sheet];
  if (row >= LXW_ROW_MAX) return Fail(Errorf(fmt::format("写入xlsx文件失败, 行数超过{}行", LXW_ROW_MAX)));
  if (cells.size() > LXW_COL_MAX) return Fail(Errorf(fmt::format("写入xlsx文件失败, 列数超过{}列", LXW_COL_MAX)));
  lxw_worksheet* ws = state_->sheets[sheet];
  for (size_t col = 0; col < cells.size(); ++col) {
    const auto c = static_cast<lxw_col_t>(col);
    lxw_error e = LXW_NO_ERROR;
    if (const auto* text = std::get_if<std::string>(&cells[col])) {
      // The library stops a text at NUL; what follows it could not be shown anyway.
      if (!text->empty()) e = worksheet_write_string(ws, row, c, text->c_str(), nullptr);
    } else if (const auto* number = std::get_if<double>(&cells[col])) {
      e = worksheet_write_number(ws, row, c, *number, nullptr);
    }
    if (e != LXW_NO_ERROR) {
      if (failed_column != nullptr) *failed_column = col;
      return Fail(WriteError(fmt::format("第{}行第{}列", row + 1, col + 1), e));
    }
  }
  ++row;
  return Ok();
}

Status Writer::Close() {
  if (!state_ || state_->book == nullptr) return Fail(Errorf("xlsx文件已关闭"));
  lxw_workbook* book = state_->book;
  state_->book = nullptr;
  // workbook_close frees the workbook whatever its outcome.
  if (lxw_error e = workbook_close(book); e != LXW_NO_ERROR) {
    ::unlink(state_->path.c_str());
    return Fail(WriteError(state_->path, e));
  }
  return Ok();
}

}  // namespace core::xlsx
