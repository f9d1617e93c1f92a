// The files of an operation-log export: a workbook (one sheet "Sheet1", a header row and one text row per entry)
// and a PDF report (A4 portrait, one table of ten equal columns over 415 points, long texts wrapped over lines and
// pages). Both are written into a file as the entries come, one entry at a time: the spreadsheet keeps one row in
// memory, the PDF writer keeps the pages it has drawn until it saves them.
#pragma once

#include <memory>
#include <string>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::oplog {

// The font the PDF writes with: a TrueType font or collection (its first face), registered for the report under
// `family` and embedded in the document.
struct ExportFont {
  std::string family = "微软雅黑";
  std::string path;
};

// The name of the setting that holds the font file, for the messages that refuse an unusable one.
inline constexpr std::string_view kExportFontSetting = "OperationLog.ExportFont";
// The font when the setting is empty: the collection of the distribution's WenQuanYi Micro Hei package.
inline constexpr std::string_view kDefaultExportFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Adds the row of one entry (its API form).
  virtual Status Row(const Ctx& ctx, const Json& entry) = 0;
  // Completes the file; nothing can be added afterwards.
  virtual Status Finish() = 0;
};

// The workbook at `path` with its header row written. Its failures carry the export's texts ("设置列名错误:",
// "写入操作时间错误:" ... "写入操作内容错误:", "解析时间字符串错误:", "读取文件错误:").
Result<std::unique_ptr<ExportWriter>> NewSheetExport(const std::string& path);

// The PDF report saved to `path` by Finish, with its header row drawn. A font file that is missing, unreadable or
// no TrueType font answers 400 naming the font setting. Rows never fail on their texts: a time that does not read
// prints the zero time and a text that cannot be wrapped is drawn on one line, both logged.
Result<std::unique_ptr<ExportWriter>> NewPdfExport(const std::string& path, const ExportFont& font);

}  // namespace core::oplog
