/*
 * Checks a column list, makes it into an immutable row type, and converts rows between stored
 * values and JSON documents. Build decides once whether JSON keys and SQL columns are all
 * distinct. If so, rows and whole pages are converted in place, cell by cell through FormValue; if
 * not, ColumnWalk goes through the columns in their order and builds a new document. FromJson is
 * the way back, through StoredValue. RowPage holds many rows under one sorted key list, and its
 * methods rely on that sorting.
 */
#include "schema/row_type.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/codec.h"
#include "entity/row.h"

namespace core::schema {
namespace {

// Decodes one UTF-8 code point at `i`; 0xFFFD for a malformed byte (which is then no letter).
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // The lead byte's high bits give the length. The two bytes C3 A9 give len 2 and (0x03 << 6) |
  // 0x29 = 0xE9. Callers must pass `i` below the size.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Malformed or cut-off input moves on by one byte only, so the caller's loop still ends and
    // the next byte is tried as a fresh start.
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Letters of any script. Outside ASCII every code point counts as a letter except the punctuation, symbol and space
// blocks that identifiers never hold.
bool IsLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp == 0xFFFD) return false;
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;  // Latin-1 punctuation and signs
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // general punctuation, symbols, arrows, shapes
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xFF00 && cp <= 0xFF20) return false;  // full-width signs and digits
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

// ASCII digits only.
bool IsDigit(char32_t cp) { return cp >= '0' && cp <= '9'; }

// Folds ASCII letters alone and does not depend on the locale; bytes of multi-byte characters pass
// unchanged, so EqualFold compares those exactly.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The names appear in the text of Mismatch, so changing one changes an error message.
const char* KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kNone: return "none";
    case ValueKind::kText: return "string";
    case ValueKind::kInt: return "int64";
    case ValueKind::kReal: return "float64";
    case ValueKind::kBool: return "bool";
    case ValueKind::kTime: return "time";
    case ValueKind::kOptTime: return "optional time";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kJsonMap: return "map";
    case ValueKind::kRawJson: return "json";
  }
  return "none";
}

sql::Column SqlColumn(const RowColumn& c) {
  // A definition taken from an entity model wins over everything set on the RowColumn.
  if (c.fixed) return *c.fixed;
  sql::Column col;
  col.name = c.column;
  col.comment = c.comment;
  col.primary = c.primary;
  col.not_null = c.not_null || c.primary;
  SqlType t = c.sql;
  // Columns built without an SQL type get it from their kind. JSON kinds fall to the default and
  // become text.
  if (t == SqlType::kNone) {
    switch (c.kind) {
      case ValueKind::kInt: t = SqlType::kInt; break;
      case ValueKind::kReal: t = SqlType::kFloat; break;
      case ValueKind::kBool: t = SqlType::kBool; break;
      case ValueKind::kTime:
      case ValueKind::kOptTime: t = SqlType::kTime; break;
      case ValueKind::kBytes: t = SqlType::kBytes; break;
      default: t = SqlType::kString; break;
    }
  }
  switch (t) {
    case SqlType::kNone:
    case SqlType::kString:
      // Keyed texts need a bounded width for MySQL's indexes; the same width on every dialect keeps one column
      // definition per id wherever it is created first.
      if (c.primary || c.unique || c.index) {
        col.type = sql::ColType::kString;
        col.size = entity::kKeyedTextSize;
      } else {
        col.type = sql::ColType::kLongText;
      }
      break;
    case SqlType::kInt: col.type = sql::ColType::kBigInt; break;
    case SqlType::kFloat: col.type = sql::ColType::kFloat; break;
    case SqlType::kBool: col.type = sql::ColType::kBool; break;
    case SqlType::kTime: col.type = sql::ColType::kTime; break;
    case SqlType::kBytes: col.type = sql::ColType::kBytes; break;
  }
  return col;
}

// The values that omit_empty drops: "", 0, false, null for an optional time, and null or [] for
// bytes. A plain time and the JSON kinds are never empty here, so omit_empty has no effect on
// them.
bool IsEmptyJsonValue(const RowColumn& c, const Json& v) {
  switch (c.kind) {
    case ValueKind::kText: return v.is_string() && v.get_ref<const std::string&>().empty();
    case ValueKind::kInt:
    case ValueKind::kReal: return v.is_number() && v.get<double>() == 0;
    case ValueKind::kBool: return v.is_boolean() && !v.get<bool>();
    case ValueKind::kOptTime: return v.is_null();
    case ValueKind::kBytes: return v.is_null() || (v.is_array() && v.empty());
    default: return false;
  }
}

// Whether ColumnJson of a missing value is a value IsEmptyJsonValue calls empty.
bool MissingIsEmpty(ValueKind k) {
  // Must agree with ColumnJson and IsEmptyJsonValue: Build and ColumnWalk trust it to skip a
  // column without building its value. kTime is not listed, as its missing value is the zero
  // time's text.
  switch (k) {
    case ValueKind::kText:
    case ValueKind::kInt:
    case ValueKind::kReal:
    case ValueKind::kBool:
    case ValueKind::kOptTime:
    case ValueKind::kBytes: return true;
    default: return false;
  }
}

Result<Json> ParseStoredJson(const RowColumn& c, const Json& v) {
  if (v.is_null()) return Json();
  // A value that is already JSON and not text is passed on as it is.
  if (!v.is_string()) return v;
  const auto& text = v.get_ref<const std::string&>();
  // Empty text is no valid JSON, so it is read as null before the parser could fail on it.
  if (text.empty()) return Json();
  auto parsed = entity::ParseJsonText(text);
  if (!parsed) return Fail(Errorf(fmt::format("column {}: {}", c.column, parsed.error().Text())));
  return std::move(*parsed);
}

// One column of the row's JSON form from the stored value (absent: nullptr).
Result<Json> ColumnJson(const RowColumn& c, const Json* v) {
  // A column that was not read and one read as NULL give the same value here; callers that must
  // tell them apart do so before calling.
  bool missing = v == nullptr || v->is_null();
  switch (c.kind) {
    case ValueKind::kNone:
    case ValueKind::kText:
      if (missing) return Json("");
      if (v->is_string()) return *v;
      if (v->is_binary()) return Json(std::string(v->get_binary().begin(), v->get_binary().end()));
      return Json(entity::ToString(*v));
    case ValueKind::kInt:
      if (missing) return Json(0);
      if (v->is_number_integer() || v->is_number_unsigned()) return Json(v->get<int64_t>());
      // The cast cuts towards zero: a stored 2.9 answers 2.
      if (v->is_number_float()) return Json(static_cast<int64_t>(v->get<double>()));
      if (v->is_boolean()) return Json(v->get<bool>() ? 1 : 0);
      if (v->is_string()) {
        // std::stoll throws on text that does not start with a number or is out of range. The
        // empty catch lets control reach the failure below, which names the column and the value.
        try {
          return Json(static_cast<int64_t>(std::stoll(v->get<std::string>())));
        } catch (...) {
        }
      }
      return Fail(Errorf(fmt::format("column {}: stored value {} is not an integer", c.column, v->dump())));
    case ValueKind::kReal:
      if (missing) return Json(0.0);
      if (v->is_number()) return Json(v->get<double>());
      if (v->is_string()) {
        try {
          return Json(std::stod(v->get<std::string>()));
        } catch (...) {
        }
      }
      return Fail(Errorf(fmt::format("column {}: stored value {} is not a number", c.column, v->dump())));
    case ValueKind::kBool:
      if (missing) return Json(false);
      if (v->is_boolean()) return *v;
      if (v->is_number()) return Json(v->get<double>() != 0);
      if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        // Text outside these four spellings reads as false and is no error.
        return Json(s == "1" || s == "t" || s == "true" || s == "TRUE");
      }
      return Fail(Errorf(fmt::format("column {}: stored value {} is not a boolean", c.column, v->dump())));
    case ValueKind::kTime:
    case ValueKind::kOptTime: {
      // Empty text counts as no time: null for an optional time, the zero time in RFC 3339 form
      // for a plain one.
      if (missing || (v->is_string() && v->get_ref<const std::string&>().empty())) {
        if (c.kind == ValueKind::kOptTime) return Json();
        return Json(entity::FormatRfc3339(entity::Time{}));
      }
      if (!v->is_string()) return Fail(Errorf(fmt::format("column {}: stored value {} is not a time", c.column, v->dump())));
      const auto& text = v->get_ref<const std::string&>();
      // The quick conversion works on a copy, because `v` is const here. Text it does not take
      // goes through ParseLocal, whose failure is reported with the column name.
      if (std::string at_once = text; entity::StoreTextToRfc3339(at_once)) return Json(std::move(at_once));
      auto t = entity::ParseLocal(text);
      if (!t) return Fail(Errorf(fmt::format("column {}: {}", c.column, t.error().Text())));
      return Json(entity::FormatRfc3339(*t));
    }
    case ValueKind::kBytes: {
      if (missing) return Json();
      // Bytes are answered as an array of numbers, not as text: the stored bytes "AB" give
      // [65,66]. StoredValue accepts the same shape on the way back.
      Json out = Json::array();
      if (v->is_binary()) {
        for (auto b : v->get_binary()) out.push_back(static_cast<int>(b));
      } else if (v->is_string()) {
        for (unsigned char b : v->get<std::string>()) out.push_back(static_cast<int>(b));
      } else if (v->is_array()) {
        return *v;
      }
      return out;
    }
    case ValueKind::kJsonMap:
    case ValueKind::kRawJson:
      if (missing) return Json();
      return ParseStoredJson(c, *v);
  }
  return Json();
}

// Whether a value read is its column's JSON form as it stands (ColumnJson would answer the same value), or is made
// so in place: a text, a signed integer, a float or a boolean of its column's kind, a time text of the store's
// layout (rewritten into its RFC 3339 text without a new string). A page of records is mostly such values.
bool IsOwnForm(ValueKind kind, Json& v) {
  switch (kind) {
    case ValueKind::kNone:
    case ValueKind::kText:
      return v.is_string();
    case ValueKind::kInt:
      // Unsigned integers are left to ColumnJson, which answers them as signed ones.
      return v.is_number_integer() && !v.is_number_unsigned();
    case ValueKind::kReal:
      return v.is_number_float();
    case ValueKind::kBool:
      return v.is_boolean();
    case ValueKind::kTime:
    case ValueKind::kOptTime:
      // This call rewrites `v` when it succeeds, so IsOwnForm is no mere test: run it once per
      // value, and only on a value that may change. Empty text is kept away from it, since
      // ColumnJson must turn that into null or the zero time.
      return v.is_string() && !v.get_ref<const std::string&>().empty() &&
             entity::StoreTextToRfc3339(v.get_ref<std::string&>());
    // Bytes and JSON kinds always need ColumnJson, which builds the array or parses the text.
    default:
      return false;
  }
}

// One value read for the column turned into its JSON form in place; false when the form leaves it out (the empty
// value of a column that omits it).
Result<bool> FormValue(const RowColumn& c, Json& v) {
  // Only values that are not yet in their JSON form pay for a new one. On success `v` holds that
  // form even when the answer is false.
  if (!IsOwnForm(c.kind, v)) {
    auto j = ColumnJson(c, &v);
    if (!j) return Fail(j.error());
    v = std::move(*j);
  }
  // The emptiness test runs on the converted value, so a stored "0" in an integer column is empty
  // just like 0.
  return !(c.omit_empty && IsEmptyJsonValue(c, v));
}

Error Mismatch(const RowColumn& c, const Json& v) {
  return Errorf(fmt::format("json: cannot unmarshal {} into field {} of type {}", entity::JsonKindName(v), c.json_key,
                            KindName(c.kind)));
}

// One JSON value as the store keeps it for the column.
Result<Json> StoredValue(const RowColumn& c, const Json& v) {
  // Null does not get here as a whole value: FromJson skips it, so each kind below may treat it as
  // a mismatch.
  switch (c.kind) {
    case ValueKind::kNone:
    case ValueKind::kText:
      if (!v.is_string()) return Fail(Mismatch(c, v));
      return v;
    case ValueKind::kInt:
      if (v.is_number_unsigned()) {
        // Compared as unsigned, before the cast. 9223372036854775807 passes, 9223372036854775808
        // is refused as out of range.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail(NumberOutOfRange(c.json_key));
        }
        return Json(static_cast<int64_t>(v.get<std::uint64_t>()));
      }
      if (v.is_number_integer()) return Json(v.get<int64_t>());
      // The platform's decoder reads every number as a float: whole ones fit an integer column, when in range.
      if (v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>()) {
        if (!FitsInt64(v.get<double>())) return Fail(NumberOutOfRange(c.json_key));
        return Json(static_cast<int64_t>(v.get<double>()));
      }
      return Fail(Mismatch(c, v));
    case ValueKind::kReal:
      if (!v.is_number()) return Fail(Mismatch(c, v));
      return Json(v.get<double>());
    case ValueKind::kBool:
      if (!v.is_boolean()) return Fail(Mismatch(c, v));
      return v;
    case ValueKind::kTime:
    case ValueKind::kOptTime: {
      if (!v.is_string()) return Fail(Mismatch(c, v));
      const auto& s = v.get_ref<const std::string&>();
      // An empty text and the zero time both become null, which FromJson takes as an order to
      // erase the column from the row.
      if (s.empty()) return Json();
      auto t = entity::ParseRfc3339(s);
      if (!t) return Fail(Errorf(fmt::format("field {}: {}", c.json_key, t.error().Text())));
      if (t->IsZero()) return Json();
      return Json(entity::FormatLocal(*t));
    }
    case ValueKind::kBytes: {
      if (!v.is_array()) return Fail(Mismatch(c, v));
      std::vector<std::uint8_t> bytes;
      for (const auto& b : v) {
        // The message names the kind of the offending element, not of the array. An empty array is
        // stored as an empty byte string.
        if (!b.is_number() || b.get<double>() < 0 || b.get<double>() > 255) return Fail(Mismatch(c, b));
        bytes.push_back(static_cast<std::uint8_t>(b.get<double>()));
      }
      return Json::binary(std::move(bytes));
    }
    case ValueKind::kJsonMap: {
      if (!v.is_object()) return Fail(Mismatch(c, v));
      auto text = entity::EncodeJson(v);
      if (!text) return Fail(text.error());
      return Json(std::move(*text));
    }
    case ValueKind::kRawJson: {
      // Takes JSON of any kind, where kJsonMap insists on an object.
      auto text = entity::EncodeJson(v);
      if (!text) return Fail(text.error());
      return Json(std::move(*text));
    }
  }
  return v;
}

}  // namespace

// Upper-cases ASCII letters and drops hyphens, leaving the rest as given: "connect-time" becomes
// "CONNECTTIME". Different keys can meet in one name, as "a-b" and "ab" both give "AB"; Build
// refuses such a pair as a duplicate field.
std::string FieldName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    if (ch == '-') continue;
    out.push_back((ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch);
  }
  return out;
}

// Must start with a letter and go on with letters, ASCII digits or underscores: "A1_B" is valid,
// "2D" and "_ID" are not. FieldName does not ensure this, so a key like "2d" is first stopped
// here.
bool ValidFieldName(std::string_view field) {
  if (field.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < field.size()) {
    char32_t cp = NextCodePoint(field, i);
    if (first) {
      if (!IsLetter(cp)) return false;
      first = false;
    } else if (!IsLetter(cp) && !IsDigit(cp) && cp != '_') {
      return false;
    }
  }
  return true;
}

const sql::Index& RecordOrderIndex() {
  // One shared object, so each type that uses it carries the same index name, by which Build
  // recognises duplicates.
  static const sql::Index ix{"idx_createTime_default_id", {{"createTime_default", true}, {"id", false}}, false};
  return ix;
}

Result<std::shared_ptr<const RowType>> RowType::Build(std::vector<RowColumn> columns, std::string table_name) {
  std::set<std::string> seen;
  // All checks run before anything is built: a refused list leaves no half-made type behind.
  for (const auto& c : columns) {
    if (c.field.empty()) return Fail(Errorf("reflect.StructOf: field has no name"));
    if (!ValidFieldName(c.field)) {
      return Fail(Errorf(fmt::format("reflect.StructOf: field \"{}\" is not a valid identifier", c.field)));
    }
    if (!seen.insert(c.field).second) {
      return Fail(Errorf(fmt::format("reflect.StructOf: duplicate field {}", c.field)));
    }
    if (c.kind == ValueKind::kNone) {
      return Fail(Errorf(fmt::format("reflect.StructOf: field {} has no type", c.field)));
    }
  }
  auto t = std::shared_ptr<RowType>(new RowType());
  t->model_.name = std::move(table_name);
  std::vector<sql::Index> single;
  for (const auto& c : columns) {
    sql::Column col = SqlColumn(c);
    // Two fields of one type may name the same SQL column (a property and a fixed column): the first one stands.
    if (t->model_.Find(col.name) == nullptr) t->model_.columns.push_back(col);
    if (c.auto_create) t->model_.create_time_column = col.name;
    if (c.auto_update) t->model_.update_time_column = col.name;
    // For a fixed column only the model's own indexes count; its unique and index flags are not
    // read.
    if (c.fixed) {
      for (const auto& ix : c.fixed_indexes) t->model_.indexes.push_back(ix);
    } else {
      if (c.unique) single.push_back(sql::Index{"", {{col.name, false}}, true});
      if (c.index) single.push_back(sql::Index{"", {{col.name, false}}, false});
    }
  }
  // Flag indexes follow the fixed ones, and composites come last, so that the name check below
  // sees the whole list.
  for (auto& ix : single) t->model_.indexes.push_back(std::move(ix));
  for (const auto& c : columns) {
    for (const auto& ix : c.composite) {
      auto& have = t->model_.indexes;
      if (std::none_of(have.begin(), have.end(), [&](const sql::Index& h) { return h.name == ix.name; })) {
        have.push_back(ix);
      }
    }
  }
  // Moved in before the loop below, since `keys` holds views into these strings.
  t->columns_ = std::move(columns);
  std::set<std::string_view> keys;
  // True when no two columns share a JSON key or an SQL column. Only then can a value be moved to
  // its key without regard to column order.
  t->by_value_ = true;
  for (size_t i = 0; i < t->columns_.size() && t->by_value_; ++i) {
    const RowColumn& c = t->columns_[i];
    t->by_value_ = keys.insert(c.json_key).second && t->column_of_.emplace(c.column, i).second;
    // What is left over goes to `missing_`: the ready-made value a NULL column answers. An integer
    // column that does not omit gets 0, one that omits gets no entry. Plain times are marked, as
    // callers may leave zero times out.
    if (c.omit_empty && MissingIsEmpty(c.kind)) continue;
    auto missing = ColumnJson(c, nullptr);
    if (!missing) {
      t->by_value_ = false;
    } else if (!(c.omit_empty && IsEmptyJsonValue(c, *missing))) {
      t->missing_.push_back({i, std::move(*missing), c.kind == ValueKind::kTime});
    }
  }
  if (!t->by_value_) {
    // The loop stopped midway, so both tables are incomplete; they are emptied so that nothing can
    // be looked up in them.
    t->column_of_.clear();
    t->missing_.clear();
  }
  return std::shared_ptr<const RowType>(std::move(t));
}

const RowColumn* RowType::FindField(std::string_view field) const {
  for (const auto& c : columns_)
    if (c.field == field) return &c;
  return nullptr;
}

const RowColumn* RowType::FindJsonKey(std::string_view key) const {
  // An exact match anywhere in the list beats a case-blind one, so the folded search starts only
  // after a full exact pass. Among several folded matches the first column wins.
  for (const auto& c : columns_)
    if (c.json_key == key) return &c;
  for (const auto& c : columns_)
    if (EqualFold(c.json_key, key)) return &c;
  return nullptr;
}

Result<Json> RowType::ToJson(const sql::Row& values, bool zero_times) const {
  if (by_value_ && values.is_object()) {
    // The values read, each to its column's key, then the columns not read (or read as NULL) that the form keeps:
    // the used-up form of a copy.
    std::vector<bool> seen;
    // TakeRow uses up its row, hence the copy; `values` stays as it was. With fill_unread true,
    // columns the row lacks answer their missing value too.
    return TakeRow(sql::Row(values), zero_times, seen, true);
  }
  return ColumnWalk(values, zero_times, true);
}

Result<Json> RowType::ColumnWalk(const sql::Row& values, bool zero_times, bool fill_unread) const {
  Json out = Json::object();
  for (const auto& c : columns_) {
    const Json* v = nullptr;
    if (values.is_object()) {
      auto it = values.find(c.column);
      if (it != values.end()) v = &*it;
    }
    // A column the row does not have is skipped here, while one read as NULL goes on to its zero
    // value. This is the difference fill_unread makes.
    if (v == nullptr && !fill_unread) continue;
    // A column the read did not bring (or NULL) whose zero value is left out: nothing to build.
    if (c.omit_empty && (v == nullptr || v->is_null()) && MissingIsEmpty(c.kind)) continue;
    // Touches plain times only; an optional time without a value still answers null unless it is
    // omitted.
    if (!zero_times && c.kind == ValueKind::kTime && (v == nullptr || v->is_null())) continue;
    auto j = ColumnJson(c, v);
    if (!j) return Fail(j.error());
    if (c.omit_empty && IsEmptyJsonValue(c, *j)) continue;
    // When two columns share a JSON key, the later one that yields a value overwrites the earlier:
    // the column order is part of the result.
    out[c.json_key] = std::move(*j);
  }
  return out;
}

// `seen` is working memory that the caller may pass again for the next row, which saves an
// allocation each time. Its content on entry does not matter.
Result<Json> RowType::TakeJson(sql::Row&& values, bool zero_times, std::vector<bool>& seen) const {
  return TakeRow(std::move(values), zero_times, seen, false);
}

Result<Json> RowType::TakeRow(sql::Row&& values, bool zero_times, std::vector<bool>& seen, bool fill_unread) const {
  // The column walk only reads, so on this path the row keeps its values.
  if (!by_value_ || !values.is_object()) return ColumnWalk(values, zero_times, fill_unread);
  // The row is left null: a used-up row is only let go of (an empty object would cost an allocation a row).
  Json out = std::move(values);
  values = sql::Row();
  auto& members = out.get_ref<Json::object_t&>();
  // Per column: read with a value (first half), read as NULL (second half). A column a list did not select is
  // neither, and its document leaves it out: answering its zero would say the record holds one.
  const size_t nc = columns_.size();
  // With 3 columns, column 1 read with a value sets seen[1], read as NULL it sets seen[4].
  seen.assign(2 * nc, false);
  // Values whose column has another JSON key move to it once the walk is over: as long as they wait, no key of
  // the row can meet them (the type's keys and columns are all distinct, and a column kept in place is its key).
  std::vector<Json::object_t::node_type> moved;
  for (auto it = members.begin(); it != members.end();) {
    auto at = column_of_.find(it->first);
    // Values of columns the type does not know are dropped. A NULL is removed as well and noted,
    // so that the loop over `missing_` can put its form value in.
    if (at == column_of_.end() || it->second.is_null()) {
      if (at != column_of_.end()) seen[nc + at->second] = true;
      it = members.erase(it);
      continue;
    }
    // Set before the value is judged: a value dropped as empty must not come back through
    // `missing_`.
    seen[at->second] = true;
    const RowColumn& c = columns_[at->second];
    auto keep = FormValue(c, it->second);
    if (!keep) return Fail(keep.error());
    if (!*keep) {
      it = members.erase(it);
      continue;
    }
    if (c.json_key != it->first) {
      // The iterator steps on before its node is taken out, since extract invalidates iterators to
      // that node. The value itself is not copied.
      auto node = members.extract(it++);
      node.key() = c.json_key;
      moved.push_back(std::move(node));
      continue;
    }
    ++it;
  }
  for (auto& node : moved) members.insert(std::move(node));
  for (const auto& m : missing_) {
    if (!zero_times && m.zero_time) continue;
    // Filled when the column was read as NULL, or was not read at all and fill_unread asks for it.
    // A column that had a value is never touched.
    if (!seen[m.column] && (fill_unread || seen[nc + m.column])) members.emplace(columns_[m.column].json_key, m.value);
  }
  return out;
}

std::optional<PagePlan> RowType::PlanPage(const std::vector<std::string>& columns, bool zero_times) const {
  // A page has one slot per key, which works only when keys and columns are distinct; TakePage
  // then falls back to documents.
  if (!by_value_) return std::nullopt;
  constexpr size_t kNoSlot = std::string_view::npos;
  const size_t nc = columns.size();
  // The page's keys: those of the columns read and of the missing columns the form keeps, each once, in order.
  std::vector<size_t> column_at(nc, kNoSlot);
  std::vector<std::string_view> keys;
  for (size_t i = 0; i < nc; ++i) {
    auto at = column_of_.find(columns[i]);
    // A column the type does not know keeps kNoSlot, and its cells are ignored.
    if (at == column_of_.end()) continue;
    column_at[i] = at->second;
    keys.push_back(columns_[at->second].json_key);
  }
  std::vector<const MissingValue*> defaults;
  for (const auto& m : missing_) {
    if (!zero_times && m.zero_time) continue;
    // A column the read did not select is left out: its zero would be a value the record does not hold.
    if (std::find(column_at.begin(), column_at.end(), m.column) == column_at.end()) continue;
    defaults.push_back(&m);
    keys.push_back(columns_[m.column].json_key);
  }
  // Sorted and without repeats, because slots are found by binary search, here and later in
  // RowPage. Where JSON keys equal column names, reading title, id, creator gives the keys
  // creator, id, title and the slots 2, 1, 0.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Meant only for keys in the list: for another one it would answer a neighbour's place.
  auto slot = [&](std::string_view key) {
    return static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
  };
  PagePlan plan;
  // Copied into strings of the plan's own; the views point into this type's columns.
  plan.keys.assign(keys.begin(), keys.end());
  plan.slot_at.assign(nc, kNoSlot);
  plan.column_at.assign(nc, nullptr);
  for (size_t i = 0; i < nc; ++i) {
    if (column_at[i] == kNoSlot) continue;
    plan.slot_at[i] = slot(columns_[column_at[i]].json_key);
    plan.column_at[i] = &columns_[column_at[i]];
  }
  // Absent stays where the form omits an empty column, so a NULL there leaves the key out of the
  // document.
  plan.null_value.assign(keys.size(), RowPage::Absent());
  for (const auto* d : defaults) plan.null_value[slot(columns_[d->column].json_key)] = d->value;
  return plan;
}

// FormValue for callers that go through cells themselves. False means the cell is to be left out.
Result<bool> RowType::FormCell(const RowColumn& c, Json& v) { return FormValue(c, v); }

Result<RowPage> RowType::TakePage(sql::RowGrid&& grid, bool zero_times) const {
  const size_t nc = grid.columns.size();
  auto plan = PlanPage(grid.columns, zero_times);
  if (!plan) {
    std::vector<Json> docs;
    docs.reserve(grid.values.size());
    for (auto& r : grid.values) {
      sql::Row row = sql::Row::object();
      // A row shorter than the column list simply lacks the last columns, which ColumnWalk then
      // leaves out.
      for (size_t i = 0; i < nc && i < r.size(); ++i) row.emplace(grid.columns[i], std::move(r[i]));
      auto j = ColumnWalk(row, zero_times, false);
      if (!j) return Fail(j.error());
      docs.push_back(std::move(*j));
    }
    grid.values.clear();
    return RowPage::FromDocuments(std::move(docs));
  }
  constexpr size_t kNoSlot = std::string_view::npos;
  RowPage page;
  page.keys = std::move(plan->keys);
  const size_t width = page.keys.size();
  page.rows = grid.values.size();
  // One block for the whole page, row after row. With 4 keys, row 2 starts at value 8. Slots that
  // nothing fills stay absent.
  page.values.assign(page.rows * width, RowPage::Absent());
  // The slots a column read as NULL fills with the form's value for it.
  std::vector<std::pair<size_t, size_t>> defaults;  // (column read, slot)
  for (size_t i = 0; i < nc; ++i) {
    const size_t k = plan->slot_at[i];
    if (k != kNoSlot && RowPage::Present(plan->null_value[k])) defaults.emplace_back(i, k);
  }
  for (size_t r = 0; r < page.rows; ++r) {
    std::vector<Json>& row = grid.values[r];
    Json* out = page.Row(r);
    for (const auto& [i, k] : defaults) {
      // Here a cell beyond the end of a short row counts as NULL and gets the form's value.
      if (i >= row.size() || row[i].is_null()) out[k] = plan->null_value[k];
    }
    // Runs after the NULL values are in place, so a real value has the last word on its slot.
    for (size_t i = 0; i < nc && i < row.size(); ++i) {
      const size_t k = plan->slot_at[i];
      if (k == kNoSlot || row[i].is_null()) continue;
      auto keep = FormValue(*plan->column_at[i], row[i]);
      // By now cells of earlier rows have been moved out, so after a failure the grid cannot be
      // used again.
      if (!keep) return Fail(keep.error());
      if (*keep) {
        out[k] = std::move(row[i]);
      } else {
        // Written explicitly, as the slot may hold a value from an earlier cell of the same
        // column.
        out[k] = RowPage::Absent();
      }
    }
  }
  grid.values.clear();
  return page;
}

size_t RowPage::KeyIndex(std::string_view key) const {
  // The keys must be sorted; npos means that the page does not have the key.
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  return it != keys.end() && *it == key ? static_cast<size_t>(it - keys.begin()) : std::string_view::npos;
}

// Answers the key's place, adding it with absent values when it is new. Adding moves later keys up
// by one, so places looked up before are stale from there on. With keys a, c and a row [1,3],
// adding "b" gives [1,absent,3] and answers 1.
size_t RowPage::AddKey(const std::string& key) {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  const auto at = static_cast<size_t>(it - keys.begin());
  if (it != keys.end() && *it == key) return at;
  const size_t width = keys.size();
  std::vector<Json> wider;
  wider.reserve(rows * (width + 1));
  // The rows are moved out while the old width still holds; the key goes into the list only
  // afterwards, which also keeps `it` valid until its use.
  for (size_t r = 0; r < rows; ++r) {
    Json* row = Row(r);
    for (size_t k = 0; k < at; ++k) wider.push_back(std::move(row[k]));
    wider.push_back(Absent());
    for (size_t k = at; k < width; ++k) wider.push_back(std::move(row[k]));
  }
  values = std::move(wider);
  keys.insert(it, key);
  return at;
}

RowPage RowPage::FromDocuments(std::vector<Json>&& docs) {
  RowPage page;
  // The union of the keys of all objects, sorted by the set itself.
  std::set<std::string> seen;
  for (const auto& d : docs) {
    if (!d.is_object()) continue;
    for (const auto& [k, v] : d.items()) seen.insert(k);
  }
  page.keys.assign(seen.begin(), seen.end());
  page.rows = docs.size();
  page.values.assign(page.rows * page.keys.size(), Absent());
  for (size_t r = 0; r < page.rows; ++r) {
    Json& d = docs[r];
    if (!d.is_object()) {
      // A document that is no object has no keys to spread. It waits in `loose` under its row
      // number, so row count and order are kept, and TakeDocuments puts it back there.
      page.loose.emplace(r, std::move(d));
      continue;
    }
    Json* out = page.Row(r);
    // Both in key order: one walk.
    size_t k = 0;
    // `k` only moves forward and needs no bound, as each key of the document is in the page's
    // list. With keys a, b, c and a document holding a and c, it stops at 0 and 2, and slot 1
    // stays absent.
    for (auto& [key, v] : d.get_ref<Json::object_t&>()) {
      while (page.keys[k] != key) ++k;
      out[k] = std::move(v);
    }
  }
  docs.clear();
  return page;
}

std::vector<Json> RowPage::TakeDocuments() {
  std::vector<Json> out;
  out.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    if (auto it = loose.find(r); it != loose.end()) {
      out.push_back(std::move(it->second));
      continue;
    }
    Json doc = Json::object();
    auto& m = doc.get_ref<Json::object_t&>();
    Json* row = Row(r);
    for (size_t k = 0; k < keys.size(); ++k) {
      // The keys come in sorted order, so each insertion at the end hint is right and needs no
      // search. An absent value gives no key, whereas a null one is kept as null.
      if (Present(row[k])) m.emplace_hint(m.end(), keys[k], std::move(row[k]));
    }
    out.push_back(std::move(doc));
  }
  // The page is used up: it has no rows left, though its key list remains.
  values.clear();
  loose.clear();
  rows = 0;
  return out;
}

// Merges the document into `values`; columns it does not name keep what they hold. On a failure
// the keys handled before it are already written, so a caller that needs all or nothing must work
// on a copy.
Status RowType::FromJson(const Json& doc, sql::Row& values) const {
  if (!doc.is_object()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into the row", entity::JsonKindName(doc))));
  }
  if (!values.is_object()) values = sql::Row::object();
  for (const auto& [k, v] : doc.items()) {
    const RowColumn* c = FindJsonKey(k);
    // Unknown keys are ignored, and a null leaves the column as it is; it does not clear it.
    if (c == nullptr || v.is_null()) continue;
    auto stored = StoredValue(*c, v);
    if (!stored) return Fail(stored.error());
    // Only an empty or zero time gets here. So for a time column "" removes the value, while null
    // keeps it.
    if (stored->is_null()) {
      values.erase(c->column);
    } else {
      values[c->column] = std::move(*stored);
    }
  }
  return Ok();
}

std::string RowType::DebugText(const sql::Row& values) const {
  std::string out = "{";
  for (size_t i = 0; i < columns_.size(); ++i) {
    const auto& c = columns_[i];
    if (i > 0) out += " ";
    out += c.field + ":";
    auto it = values.is_object() ? values.find(c.column) : values.end();
    // Values are printed as JSON and a missing one as nothing: a row with only an id gives {ID:"a"
    // TITLE:}.
    out += (values.is_object() && it != values.end()) ? it->dump() : "";
  }
  return out + "}";
}

// Leaves the rows intact and answers zero values for columns the read did not bring, unlike
// TakeJson, which leaves those out. The first row that fails ends the whole conversion.
Result<std::vector<Json>> RecordList::ToJson(bool zero_times) const {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto j = type->ToJson(r, zero_times);
    if (!j) return Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

Result<std::vector<Json>> RecordList::TakeJson(bool zero_times) {
  std::vector<Json> out;
  out.reserve(rows.size());
  std::vector<bool> seen;
  for (auto& r : rows) {
    // After a failure the list still has its entries, but those already converted may have been
    // used up.
    auto j = type->TakeJson(std::move(r), zero_times, seen);
    if (!j) return Fail(j.error());
    out.push_back(std::move(*j));
  }
  rows.clear();
  return out;
}

Error NumberOutOfRange(std::string_view key) {
  const Error cause = Errorf(fmt::format("field {}: number out of the int64 range", key));
  // IsNumberOutOfRange recognises this error by its code and kind, so the two functions must
  // change together.
  return WithKind(WrapResponseWithField(&cause, 400, std::string(key), kCodeCustomInt, Json{{"key", key}}, ""),
                  ErrorKind::kInvalidInput);
}

bool IsNumberOutOfRange(const Error& e) {
  return e.response && e.code == kCodeCustomInt && e.kind == ErrorKind::kInvalidInput;
}

// Has to be asked before a double is cast to int64_t, because C++ leaves the cast of an
// out-of-range value undefined. Infinities and NaN are refused too.
bool FitsInt64(double d) {
  // 2^63 is exact as a double; every whole double below it (and from -2^63 up) converts without overflow.
  return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Keeps the failed build's error as the cause, while the overload below makes a new error from a
// text. Both carry the same code, so callers see one kind of fault.
Error RowTypeFault(const Error& fault) { return WrapResponse(fault, 400, kRowTypeFault, Json(), ""); }

Error RowTypeFault(std::string_view what) {
  return NewResponse(400, kRowTypeFault, Json(), fmt::format("动态建表失败 {}", what));
}

}  // namespace core::schema
