// The texts an operation-log export shows for one entry, shared by the spreadsheet and the PDF: the operation time,
// the acting user, the content and object names and the description without its markup. Pure functions of the
// entry in its API form (the JSON document a list answers).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::util {
class Time;
}

namespace core::oplog {

// The column headers of both formats, in column order.
inline constexpr std::array<std::string_view, 7> kExportHeaders = {"操作时间", "操作人",   "操作类型", "操作IP",
                                                                   "内容",     "操作对象", "操作内容"};
// The name shown when an entry names nothing.
inline constexpr std::string_view kExportNoName = "空";

// The clock time of an RFC 3339 text as "YYYY-MM-DD hh:mm:ss", in the offset the text carries (whatever the
// server's zone). Text that is no RFC 3339 time fails with the parser's message.
Result<std::string> ExportTime(std::string_view rfc3339);
// The zero time as the PDF prints a time it cannot read.
inline constexpr std::string_view kExportZeroTime = "0001-01-01 00:00:00";

// `user.name`; empty when the entry names no user.
std::string ExportUser(const Json& entry);
// The first non-empty of `data.name`, `oldData.name`, `tableData.name` (texts only), `table.title`,
// `dashboard.name` and `ext.name`; "空" when there is none.
std::string ExportContent(const Json& entry);
// The object of the entry's type group (table, event, dashboard or record) when the entry holds it. The spreadsheet
// starts from the content name and takes the group's object over it; the PDF starts empty. Either then falls back
// to `data.name`, `oldData.name` and "空" when the name is empty.
std::string ExportSheetObject(const Json& entry);
std::string ExportPdfObject(const Json& entry);
// The change description without markup: every run from "<" to the nearest ">" with at least one character
// between (line ends included) removed, white space trimmed at both ends, no-break spaces made plain ones.
// Character references stay as written. Linear in the text's length.
std::string ExportDescription(std::string_view diff);

// A value in the platform's default text form: objects as map[key:value ...] with their keys sorted, lists as
// their elements between brackets, numbers as the platform's floats print, null as <nil>, times with their zone.
std::string DefaultText(const Json& v);

// "YYYYMMDD-hhmmss" of the time in its zone, followed by the ending (".xlsx", ".pdf").
std::string ExportFileName(const util::Time& now, std::string_view ending);

}  // namespace core::oplog
