// Numbers read out of dynamic values whatever form they were stored in, and numbers tested, parsed and found in text.
//
// Values are core::Json. Its integer kinds (signed and unsigned) are what the JSON reader gives for integral
// numbers, so both count as numbers for the strict readers; floats are truncated toward zero where an integer is
// asked for. Errors are plain errors with the message text only; callers wrap them with their own status and code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::util {

// The value type of a field: "string", "boolean", "integer" or "float".
struct FieldType {
  std::string value;
  // The word itself for the four known types, "UNKNOWN" for any other text.
  std::string String() const;
};
inline const FieldType kFieldTypeString{"string"};
inline const FieldType kFieldTypeBoolean{"boolean"};
inline const FieldType kFieldTypeInteger{"integer"};
inline const FieldType kFieldTypeFloat{"float"};

// Strict readers: numbers only (integers and floats). Null or absent: "该字段值为空"; any other kind (text, also
// numeric text, booleans, documents, lists): "该字段不是数字".
Result<double> GetFloatNumber(const Json& v);
Result<int64_t> GetIntNumberFromMap(const Json& doc, std::string_view key);
Result<int64_t> GetIntNumberFromMongoDB(const Json& doc, std::string_view key);
Result<double> GetFloat64NumberFromMap(const Json& doc, std::string_view key);
Result<double> GetFloat64NumberFromMongoDB(const Json& doc, std::string_view key);

// Lenient reader: numbers, booleans (1 or 0) and text holding a decimal float ("1e3" included, no blanks).
// Text that does not parse: "转换值 <text> 到 float 错误,<parser error>"; other kinds and null:
// "不能转浮点数,数据类型未知或错误".
Result<double> GetFloat(const Json& v);

// A spreadsheet cell as a number: blanks stripped; without "." a base-10 64-bit integer, with "." a float. Fails with
// the parser's error ("strconv.ParseInt: parsing \"x\": invalid syntax", "... value out of range").
Result<Json> FormatStringToNumber(std::string_view text);

// The whole text is "-?\d+(\.\d+)?" with ASCII digits.
bool IsNumber(std::string_view text);
// The leftmost run of that shape in the text ("前7天" gives "7", "1.2.3" gives "1.2"); empty when there is none.
std::string GetNumberExp(std::string_view text);

}  // namespace core::util
