// Value conversion and copying for documents in flight (core::Json).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::util {

// How InterfaceTypeToString writes floats.
enum class FloatText {
  kPlain,     // plain decimal, shortest round trip, never an exponent: 1e21 gives 1 and 21 zeros, 1e-7 "0.0000001"
  kExponent,  // exponent form, shortest round trip: "1.5E+00", "1E+02", "1E-03"
};

// The text of a scalar: a text itself, "true"/"false", integers in decimal, floats as `form` says ("NaN", "+Inf",
// "-Inf" for the values that have no digits). Null, documents, lists and bytes give the empty text.
std::string InterfaceTypeToString(const Json& v, FloatText form = FloatText::kPlain);

// The default text form of a plain value, the one that templates and script messages join values with: texts as
// they are, "true"/"false", null as "<nil>", integers in decimal, floats in the shortest general form (exponent form
// below 1e-4 and from 1e+06 on: "1.234567e+06"), lists as "[a b]", maps as "map[k:v k2:v2]" in ascending key order.
// Nesting deeper than the JSON reader allows is written as "..." (the walk is bounded).
std::string FormatValue(const Json& v);

// A copy that shares nothing with the source.
Json DeepCopy(const Json& v);

// Writes every dotted key of the document into the nested entries it names ({"a.b": 1} also gets {"a": {"b": 1}}),
// replacing what the nested entry held; the dotted keys stay. Leading dots of a key are left out of its path. The
// first error of the setter (BaseSet) is returned unchanged; what was written before stays.
Status NestingUpdateMerge(Json& doc);

// The list with the text appended when no entry equals it (exact comparison); the order never changes.
std::vector<std::string> AddNonRepByLoop(std::vector<std::string> list, std::string_view text);

// The texts of the list's elements: an empty text stays an empty entry; elements whose text is empty (null,
// documents, lists) are dropped. A value that is not a list gives an empty list.
std::vector<std::string> InterfaceListToStringList(const Json& list);

// Reduces the related object (or list of objects) under `key` to its id (or list of ids), read from `id_key`.
// Texts stay; null becomes the empty text; an empty document or list stays. On failure the document is unchanged:
// "<key>需要格式化的Key:<id_key>，不存在" when a document lacks the id, "<key>需要格式化的Key:<id_key>，数值格式错误" when
// the id or the value is of another kind, "需要格式化的Key:<id_key>，数值格式错误" for a list element of another kind.
Status FormatObjectToIDListMap(Json& doc, std::string_view key, std::string_view id_key);

}  // namespace core::util
