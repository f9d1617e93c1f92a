// The displayed text of a numeric spreadsheet cell: its stored value written through the cell's number format, the
// way a spreadsheet program shows it ("0.00" shows 12.5 as "12.50", a date format shows the serial day number as
// the date). Readers of uploads compare and convert what the person saw in the sheet, not the stored binary value.
#pragma once

#include <string>
#include <string_view>

namespace core::xlsx {

// The format code of a built-in number format id ("0.00" for 2, "yyyy-mm-dd"-like codes for the date ids);
// "General" for an id that has no built-in code.
std::string_view BuiltinNumberFormat(int id);

// The stored number `raw` (the text of the cell's value element) shown through `format`. "General" (and an empty or
// text-only format) shows integers as written and other numbers in their shortest plain decimal form rounded to 15
// significant digits; a value that is no number is returned unchanged. `date1904`: the workbook counts days from
// 1904-01-01 instead of 1899-12-30.
std::string FormatNumber(std::string_view raw, std::string_view format, bool date1904 = false);

}  // namespace core::xlsx
