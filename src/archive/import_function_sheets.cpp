/*
 * Turns the function sheets into one settings object per record and hands these to the queue.
 * CheckFunctionColumns needs only the column map, so it can refuse a name before any sheet is
 * read. ReadFunctionSheets needs `rows` complete, since it pairs by sheet position; it converts
 * cells through CellValue and gathers the values of all sheets under the record id.
 * SendFunctionSettings then consumes that map, so a refused cell in any sheet ends the work before
 * a message is built.
 */
#include "archive/import_function_sheets.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "frame/xlsx/reader.h"
#include "tabledata/table_data_writer.h"
#include "util/json_text.h"
#include "util/number_util.h"
#include "util/text_util.h"
#include "util/value_util.h"

namespace core::archive {
namespace {

// `row` is the sheet's own one-based number, as a user sees it in the spreadsheet, not the
// zero-based index used for pairing records.
Error CellRefusal(const Error& why, int64_t code, uint32_t row, const std::string& title) {
  return Wrap400ErrResponse(why, code, Json{{"index", row}, {"colTitle", title}}, "");
}

// One non-empty cell by its column's type: the value to store, nothing for a text the type does not take, or the
// refusal that ends the import.
Result<std::optional<Json>> CellValue(const tabledata::ExcelColNameTypeExt& col, const std::string& text, uint32_t row,
                                      const std::string& title) {
  using Out = std::optional<Json>;
  const std::string& type = col.data_type;
  if (type == "int" || type == "number") {
    auto n = util::FormatStringToNumber(text);
    if (!n) return Out();
    // An unreadable number is dropped and its key stays unset, while an array or object cell that
    // does not decode ends the import.
    return Out(std::move(*n));
  }
  if (type == "array") {
    auto v = util::ParseJson(text);
    if (!v) return Fail(CellRefusal(v.error(), kCodeFunctionArrayCell, row, title));
    if (!v->is_array()) {
      return Fail(CellRefusal(Errorf("json: cannot unmarshal into a list"), kCodeFunctionArrayCell, row, title));
    }
    return Out(std::move(*v));
  }
  if (type == "object") {
    auto v = util::ParseJson(text);
    if (!v) return Fail(CellRefusal(v.error(), kCodeFunctionObjectCell, row, title));
    if (!v->is_object()) {
      return Fail(CellRefusal(Errorf("json: cannot unmarshal into an object"), kCodeFunctionObjectCell, row, title));
    }
    return Out(std::move(*v));
  }
  if (type == "boolean") {
    // The words match exactly: "True" or "1" is neither true nor false and leaves the key unset.
    if (text == "是" || text == "TRUE" || text == "true") return Out(Json(true));
    if (text == "否" || text == "FALSE" || text == "false") return Out(Json(false));
    return Out();
  }
  return Out(Json(text));
}

}  // namespace

Status CheckFunctionColumns(const ImportFunctionColumnMap& sheets) {
  for (const auto& [sheet, columns] : sheets) {
    for (const auto& [title, col] : columns) {
      const auto dots = static_cast<size_t>(std::count(col.name.begin(), col.name.end(), '.'));
      // Segments are dots plus one: a name with 62 dots has 63 segments and passes, one with 63
      // dots has 64 and is refused.
      if (dots + 1 >= kMaxFunctionColumnSegments) return Fail(KindError(ErrorKind::kInvalidInput, "配置键层级过深"));
    }
  }
  return Ok();
}

Result<PendingSettings> ReadFunctionSheets(const Ctx& ctx, const xlsx::Workbook& book, const std::string& table_id,
                                           const ImportFunctionColumnMap& sheets,
                                           const std::map<int64_t, std::string>& rows) {
  PendingSettings pending;
  const auto& all = book.Sheets();
  // Sheet 0 is the record sheet, so the function sheets start at 1.
  for (size_t s = 1; s < all.size(); ++s) {
    const std::string& sheet_name = all[s].name;
    auto columns = sheets.find(sheet_name);
    if (columns == sheets.end()) {
      log::WithContext(ctx).Debug("未存在可以导入的表功能 {}", sheet_name);
      continue;
    }
    std::map<size_t, std::string> titles;
    std::optional<Error> failure;
    auto read = book.ForEachRow(s, [&](const xlsx::Row& row) {
      // Checked on each row, so a long sheet stops soon after the context ends.
      if (ctx.Done()) {
        failure = DoneError(ctx);
        return xlsx::Next::kStop;
      }
      if (row.number <= 1) return xlsx::Next::kContinue;
      if (row.number == 2) {
        for (size_t i = 0; i < row.cells.size(); ++i) titles[i] = util::TrimBlanks(row.cells[i]);
        return xlsx::Next::kContinue;
      }
      // Row numbers start at one and the keys of `rows` at zero. With keys 2 and 4, sheet row 3
      // pairs with key 2, row 4 (index 3) is skipped, and row 6 (index 5) ends the sheet.
      const auto index = static_cast<int64_t>(row.number) - 1;
      // No record-sheet row lies further down: every row from here on would pair with nothing.
      if (rows.empty() || index > rows.rbegin()->first) return xlsx::Next::kStop;
      auto record = rows.find(index);
      if (record == rows.end()) {
        log::WithContext(ctx).Debug("此记录未能存储入库 {}", index);
        return xlsx::Next::kContinue;
      }
      if (row.Empty()) {
        log::WithContext(ctx).Debug("此行为空 {}", index);
        return xlsx::Next::kContinue;
      }
      Json settings = Json::object();
      for (size_t i = 0; i < row.cells.size(); ++i) {
        const std::string text = util::TrimBlanks(row.cells[i]);
        // A blank cell adds no key at all, so it cannot blank out a value that an earlier sheet
        // gave the same record.
        if (text.empty()) continue;
        auto title = titles.find(i);
        if (title == titles.end() || title->second.empty()) continue;
        auto col = columns->second.find(title->second);
        if (col == columns->second.end()) continue;
        auto value = CellValue(col->second, text, row.number, title->second);
        if (!value) {
          failure = value.error();
          return xlsx::Next::kStop;
        }
        if (*value) settings[col->second.name] = std::move(**value);
      }
      // Tested before the two identifying keys go in; after them the object would never be empty,
      // and a row without usable values would still produce a message.
      if (settings.empty()) {
        log::WithContext(ctx).Debug("此行全为空值 {}", index);
        return xlsx::Next::kContinue;
      }
      // Written after the cells, so a column that happens to be named "tableInfo" or "tableData"
      // cannot displace the real ids.
      settings["tableInfo"] = table_id;
      settings["tableData"] = record->second;
      if (auto st = util::NestingUpdateMerge(settings); !st) {
        failure = st.error();
        return xlsx::Next::kStop;
      }
      // A later sheet's value of a key replaces an earlier sheet's; the other keys of both stay.
      Json& into = pending[record->second];
      if (!into.is_object()) into = Json::object();
      for (auto it = settings.begin(); it != settings.end(); ++it) into[it.key()] = std::move(it.value());
      return xlsx::Next::kContinue;
    });
    if (!read) return Fail(read.error());
    // The row callback can only ask to stop, so its error travels out through `failure`; without
    // this check a refused cell would look like the normal end of a sheet.
    if (failure) return Fail(*failure);
  }
  return pending;
}

Status SendFunctionSettings(const Ctx& ctx, const tabledata::RecordConfigQueue* queue, std::string_view project,
                            const std::string& table_id, PendingSettings pending) {
  // Comes before the queue check, so an import without function settings succeeds even where no
  // queue exists.
  if (pending.empty()) return Ok();
  if (queue == nullptr) return Fail(New400Response(kCodeConfigQueue, "设备类型配置队列未就绪"));
  // Records go out in the map's order, by id rather than by sheet row. `pending` is held by value,
  // so its settings can be given up to the messages.
  for (auto& [record_id, data] : pending) {
    Json message{{"tableDataID", record_id},
                 {"tableId", table_id},
                 {"projectID", std::string(project)},
                 {"data", std::move(data)}};
    if (auto st = queue->Push(ctx, std::move(message)); !st) {
      return Fail(Wrap400ErrResponse(st.error(), kCodeConfigQueue, Json(), ""));
    }
  }
  return Ok();
}

}  // namespace core::archive
