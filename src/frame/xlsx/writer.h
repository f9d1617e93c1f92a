// Writing XLSX workbooks row by row. Rows are streamed to a temporary file beside the workbook as they are added
// (only the current row is held in memory), so an export of many thousand rows stays small; the package is put
// together by Close. Cells are texts, numbers or empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "frame/base/error.h"

namespace core::xlsx {

// An empty cell, a text or a number.
using Cell = std::variant<std::monostate, std::string, double>;

class Writer {
 public:
  // A workbook to be written to `path`; its temporary files go to `path`'s folder, which must exist.
  static Result<Writer> Create(const std::string& path);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // Abandons a workbook that was not closed: whatever was written to `path` is removed.
  ~Writer();

  // Adds a sheet (names of 1 to 31 characters, without []:*?/\, unique) and returns its index.
  Result<size_t> AddSheet(const std::string& name);
  // Appends a row to the sheet; a sheet's rows are written in order from row 1. When a cell cannot be written,
  // `failed_column` (when given) receives its index from 0.
  Status AppendRow(size_t sheet, const std::vector<Cell>& cells, size_t* failed_column = nullptr);
  // Writes the package. The writer can do nothing more afterwards.
  Status Close();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace core::xlsx
