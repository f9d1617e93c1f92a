// Reading XLSX workbooks that people upload: the sheets in workbook order, each row's cells as the text the sheet
// shows (shared and inline strings, numbers through their built-in or custom number format, booleans as TRUE and
// FALSE, formula results as cached).
//
// Uploads are outside input, so the reader is bounded: every part is unpacked at most `max_part_bytes` far (what
// the zip directory claims is not trusted), a workbook with a row past `max_rows` or a column past `max_columns` is
// refused, any part that declares a DOCTYPE is refused (no entity expansion can happen), and a file that is no zip is
// refused. Sheets and shared strings are parsed one row (one string) at a time, so memory stays near the size of
// the unpacked part. A workbook also has one budget for all it yields, whichever sheets are read and how often: the
// cells of its rows (`max_cells`) and the bytes of their texts (`max_text_bytes`, a shared string counted at every
// cell that uses it, each kept shared string counted with its own size and its keep), and two sheets naming one part
// are refused, so a small package can neither copy a large shared string into every cell nor have one part parsed
// many times. Every refusal is a status 400 error with the reader's text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::xlsx {

struct ReadLimits {
  uint64_t max_part_bytes = uint64_t{64} << 20;  // one unpacked part (a sheet, the shared strings, the styles)
  uint32_t max_rows = 1048576;                    // the row numbers a sheet may use
  uint32_t max_columns = 16384;                   // the columns a row may use
  // For the whole workbook: cells its rows hold (every row counts one, a row's missing cells before its last count)
  // and bytes of the texts it yields (the shared strings kept, and every cell's text where it is used, each text
  // with the 32 bytes of its keep). The importers keep what they read until they write it, so the text budget is
  // about the memory an import may hold.
  uint64_t max_cells = 4000000;
  uint64_t max_text_bytes = uint64_t{32} << 20;
};

struct Row {
  uint32_t number = 0;             // 1-based, as in the sheet
  std::vector<std::string> cells;  // by column from A; missing cells are empty; no trailing empty cells
  bool Empty() const { return cells.empty(); }
};

// What a row callback tells the reader.
enum class Next { kContinue, kStop };

class Workbook {
 public:
  struct Sheet {
    std::string name;
    std::string part;  // the sheet's part inside the package ("xl/worksheets/sheet1.xml")
  };

  // Opens the package and reads its workbook, relationships, styles and shared strings.
  static Result<Workbook> Open(const std::string& path, const ReadLimits& limits = {});

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // The sheets in the workbook's order.
  const std::vector<Sheet>& Sheets() const;

  // Every row of the sheet in order from row 1 to its last row: rows the sheet leaves out come as rows without
  // cells. Ends early when `fn` answers kStop. Errors: the sheet's part cannot be read or parsed, a limit.
  Status ForEachRow(size_t sheet, const std::function<Next(const Row&)>& fn) const;
  // All rows of a sheet (as ForEachRow).
  Result<std::vector<Row>> Rows(size_t sheet) const;

 private:
  struct State;
  explicit Workbook(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The 0-based column of a cell reference ("A1" → 0, "AB7" → 27); -1 when it names no column.
int ColumnOf(std::string_view ref);

}  // namespace core::xlsx
