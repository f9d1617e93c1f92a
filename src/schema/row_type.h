// Run-time row types: the column lists built from a table definition under which a table's records, its per-asset
// configuration rows and its definition row are read and written. A row type is data, not a C++ type: each column
// carries its value kind, the key of the row's JSON form with its omit rule, and the SQL settings from which the
// SQL store migrates the table. Built types are immutable and shared; callers take fresh empty rows of them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/error.h"
#include "sql/client.h"
#include "sql/model.h"

namespace core::schema {

// 400 / kCodeCustomInt naming the property `key` (as field and as data {"key": key}): a value outside int64, never
// stored wrapped. Writers answer it as it stands rather than wrapping it in their own row failure.
Error NumberOutOfRange(std::string_view key);
bool IsNumberOutOfRange(const Error& e);
// Whether the double is a whole number that an int64 holds exactly in range.
bool FitsInt64(double d);

enum class ValueKind {
  kNone,     // no kind given: the build fails
  kText,
  kInt,      // 64-bit signed
  kReal,     // 64-bit floating point
  kBool,
  kTime,     // always present (the zero time when nothing is stored)
  kOptTime,  // may be absent
  kBytes,    // a byte list whose JSON form is a list of numbers
  kJsonMap,  // a document kept as JSON text
  kRawJson,  // any JSON value kept as its text
};

// The generic SQL type of a column; the SQL store maps it to each dialect.
enum class SqlType { kNone, kString, kInt, kFloat, kBool, kTime, kBytes };

struct RowColumn {
  std::string field;  // identity inside the row type
  ValueKind kind = ValueKind::kNone;
  std::string json_key;
  bool omit_empty = false;
  std::string column;
  SqlType sql = SqlType::kNone;
  std::string comment;
  bool primary = false;
  bool not_null = false;
  bool unique = false;
  bool index = false;
  bool auto_create = false;  // filled with the present on insert when empty
  bool auto_update = false;  // filled with the present on every update
  // The exact SQL column (and the indexes it takes part in) when the column must match a fixed row form's.
  std::optional<sql::Column> fixed;
  std::vector<sql::Index> fixed_indexes;
  // Indexes over this column and others, taken into the table's model as they stand (once per name).
  std::vector<sql::Index> composite;
};

// The index of a record table's default order, the newest creation time first and then the id: the record list
// and the backup's record files page along it. The column that carries it is the creation time.
const sql::Index& RecordOrderIndex();

// The field-name rule: the key upper-cased with every "-" removed ("temp-max" gives "TEMPMAX").
std::string FieldName(std::string_view key);
// A field name is an identifier: a letter first (of any script), then letters, digits or "_".
bool ValidFieldName(std::string_view field);

// Rows in their JSON form kept flat, for readers that shape and answer a whole page at once: the keys once, in
// key order (the order a row's document keeps), and per row one value per key, the discarded value where the row
// has no such member. A row that is no object (documents from elsewhere may hold one) stands in `loose` instead.
struct RowPage {
  std::vector<std::string> keys;
  std::vector<Json> values;  // row-major: row i holds values[i * keys.size()] on
  size_t rows = 0;
  std::map<size_t, Json> loose;

  static bool Present(const Json& v) { return !v.is_discarded(); }
  static Json Absent() { return Json(Json::value_t::discarded); }
  Json* Row(size_t i) { return values.data() + i * keys.size(); }
  const Json* Row(size_t i) const { return values.data() + i * keys.size(); }
  bool IsLoose(size_t i) const { return !loose.empty() && loose.contains(i); }
  // The position of `key` among the keys, or npos.
  size_t KeyIndex(std::string_view key) const;
  // The position of `key`, made (absent on every row) when the page has no such key yet.
  size_t AddKey(const std::string& key);
  // The page of documents, and the documents of a page (the page is used up).
  static RowPage FromDocuments(std::vector<Json>&& docs);
  std::vector<Json> TakeDocuments();
};

// How the columns of a read go into a flat page (RowType::PlanPage): the page's keys, in key order; per column read
// its slot among them (npos: not on the page) and its row-type column; per slot the value the form gives a column
// read as NULL (discarded: the member is left out).
struct PagePlan {
  std::vector<std::string> keys;
  std::vector<size_t> slot_at;
  std::vector<const RowColumn*> column_at;
  std::vector<Json> null_value;
};

class RowType {
 public:
  // Builds the type; a column without kind, an empty, invalid or repeated field name fails (a plain error whose
  // text names the column, to be reported through RowTypeFault).
  static Result<std::shared_ptr<const RowType>> Build(std::vector<RowColumn> columns, std::string table_name = "");

  const std::vector<RowColumn>& Columns() const { return columns_; }
  const sql::TableModel& Model() const { return model_; }
  const RowColumn* FindField(std::string_view field) const;
  const RowColumn* FindJsonKey(std::string_view key) const;  // exact match first, else ignoring ASCII case

  // The row's JSON form from the row as the store holds it (column name -> value): a column the row lacks or holds
  // as NULL stands as the form's zero value (a record's form, a missing record's empty form). Without
  // `zero_times`, a time
  // column the row has no value for is left out instead of standing as the zero time (for readers that drop zero
  // times from what they answer).
  Result<Json> ToJson(const sql::Row& values, bool zero_times = true) const;
  // The form of a row of a list, made from the row itself, which is used up (left null): the values read stay
  // where they are instead of being copied into a new document. A column the read did not select is left out (its
  // zero would be a value the record does not hold); one read as NULL stands as the form's zero value. `seen` is
  // scratch space a caller may keep from row to row.
  Result<Json> TakeJson(sql::Row&& values, bool zero_times, std::vector<bool>& seen) const;
  // The JSON forms of a whole read in one flat page (`zero_times` as for ToJson): the same members each row's
  // TakeJson would have (the columns read), without a map per row. The grid is used up.
  Result<RowPage> TakePage(sql::RowGrid&& grid, bool zero_times) const;
  // The plan TakePage follows for a read of these columns; none for a type whose SQL columns and JSON keys are not
  // all distinct (its rows go through a document each).
  std::optional<PagePlan> PlanPage(const std::vector<std::string>& columns, bool zero_times) const;
  // A value read for column `c` (as the grid holds it, not null) turned into its JSON form in place; false when
  // the form leaves it out.
  static Result<bool> FormCell(const RowColumn& c, Json& v);
  // Fills the store row from a JSON object: keys matched to JSON keys (exactly, else ignoring case), unmatched keys
  // ignored, null leaves a column as it was, a value of the wrong kind fails.
  Status FromJson(const Json& doc, sql::Row& values) const;
  // The text "{FIELD:value ...}" of a row for debug lines.
  std::string DebugText(const sql::Row& values) const;

 private:
  // The forms above; `fill_unread`: a column the row lacks stands as the form's zero value.
  Result<Json> ColumnWalk(const sql::Row& values, bool zero_times, bool fill_unread) const;
  Result<Json> TakeRow(sql::Row&& values, bool zero_times, std::vector<bool>& seen, bool fill_unread) const;

  std::vector<RowColumn> columns_;
  sql::TableModel model_;
  // For a type whose SQL columns and JSON keys are all distinct (each stored value goes to one key of its own),
  // the column of each SQL name, and the JSON form of every missing column that the form does not leave out.
  // A read brings only some columns: the JSON form then costs a lookup per value read, not per column.
  struct MissingValue {
    size_t column;
    Json value;
    bool zero_time;
  };
  bool by_value_ = false;
  std::unordered_map<std::string, size_t> column_of_;
  std::vector<MissingValue> missing_;
};

using RowTypePtr = std::shared_ptr<const RowType>;

// One empty row of a type, then filled by a read or by FromJson; and a list of rows.
struct Record {
  RowTypePtr type;
  sql::Row values = sql::Row::object();

  sql::Dest Dest() { return sql::Dest(values, &type->Model()); }
  sql::Item Item() const { return sql::Item(values, &type->Model()); }
  Result<Json> ToJson() const { return type->ToJson(values); }
  Status FromJson(const Json& doc) { return type->FromJson(doc, values); }
};

struct RecordList {
  RowTypePtr type;
  std::vector<sql::Row> rows;

  sql::Dest Dest() { return sql::Dest(rows, &type->Model()); }
  sql::Item Item() const { return sql::Item(rows, &type->Model()); }
  // The rows' JSON forms, in order (`zero_times` as for RowType::ToJson).
  [[nodiscard]] Result<std::vector<Json>> ToJson(bool zero_times = true) const;
  // The same, the rows used up (left empty) to make them.
  [[nodiscard]] Result<std::vector<Json>> TakeJson(bool zero_times = true);
};

inline Record EmptyRecord(RowTypePtr t) { return Record{std::move(t), sql::Row::object()}; }
inline RecordList EmptyList(RowTypePtr t) { return RecordList{std::move(t), {}}; }

// A build or fill fault as the row-type operations answer it: 400 / 120200029 with the fault as cause.
Error RowTypeFault(const Error& fault);
Error RowTypeFault(std::string_view what);

// Runs a row-type operation so that a stray exception (a fault of the JSON library, a bad access) is answered as
// 120200029 "动态建表失败 <what>" instead of leaving the operation.
template <class F>
auto RecoverRowType(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(RowTypeFault(e.what()));
  } catch (...) {
    return Fail(RowTypeFault("unknown fault"));
  }
}

}  // namespace core::schema
