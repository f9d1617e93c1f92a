// Grouping and aggregates, projection narrowing, and the SELECT and count statements of the list reads.
#include <cctype>

#include "sql/store.h"
#include "util/number_text.h"

namespace core::sql {
namespace {

// "$last" and "$first" go by value, as the largest and smallest of the group, not by row order. A
// null answer makes the callers in Grouping leave the entry out.
const char* AggregateFunction(std::string_view word) {
  if (word == "$avg") return "avg";
  if (word == "$sum") return "sum";
  if (word == "$max" || word == "$last") return "max";
  if (word == "$min" || word == "$first") return "min";
  if (word == "$count") return "count";
  return nullptr;
}

// Needs a JSON number: Grouping checks is_number() first, because get<double>() throws on other
// types. Integers keep their exact digits and only fractions go through the float formatter.
std::string NumberText(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return util::FormatFloatG(v.get<double>());
}

// Drops one leading "$": "$amount" and "amount" both give "amount", and a lone "$" gives an empty
// name.
std::string FieldRef(const std::string& s) { return !s.empty() && s[0] == '$' ? s.substr(1) : s; }

// One time bucket written for to_char, DATE_FORMAT and strftime in turn. The same letter can
// differ between them: "%M" is the minute in SQLite but the month name in MySQL, which needs "%i"
// for minutes.
struct Formats {
  const char* pg;
  const char* mysql;
  const char* sqlite;
};

const Formats* DateWordFormat(std::string_view word) {
  static const Formats kHour{"HH24", "%H", "%H"}, kMinute{"MI", "%i", "%M"}, kDayOfMonth{"DD", "%d", "%d"},
      kDayOfWeek{"D", "%w", "%w"}, kDayOfYear{"MM-DD", "%m-%d", "%m-%d"}, kWeek{"WW", "%U", "%W"},
      kMonth{"MM", "%m", "%m"};
  if (word == "$hour") return &kHour;
  if (word == "$minute") return &kMinute;
  if (word == "$dayOfMonth") return &kDayOfMonth;
  if (word == "$dayOfWeek") return &kDayOfWeek;
  // The bucket is month and day, not a running number, so 1 March is "03-01" in leap years too.
  if (word == "$dayOfYear") return &kDayOfYear;
  if (word == "$week") return &kWeek;
  if (word == "$month") return &kMonth;
  return nullptr;
}

// Only these exact spellings are known; for any other text the null answer makes Grouping skip the
// group key.
const Formats* DateToStringFormat(std::string_view f, bool table_variant) {
  static const Formats kY{"YYYY", "%Y", "%Y"}, kYV{"YYYY-WW", "%Y-%U", "%Y-%W"}, kYVt{"YYYY-WW", "%Y-%u", "%Y-%W"},
      kYM{"YYYY-MM", "%Y-%m", "%Y-%m"}, kYMD{"YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
      kMin{"YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
      kHour{"YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"};
  if (f == "%Y") return &kY;
  // The variants differ on MySQL alone: "%u" starts the week on Monday, "%U" on Sunday.
  if (f == "%Y-%V") return table_variant ? &kYVt : &kYV;
  if (f == "%Y-%m") return &kYM;
  if (f == "%Y-%m-%d") return &kYMD;
  // Seconds are literal zeros and the "T" becomes a space: 14:37:52 on 5 March 2024 falls in
  // "2024-03-05 14:37:00".
  if (f == "%Y-%m-%dT%H:%M:00") return &kMin;
  if (f == "%Y-%m-%dT%H:00:00") return &kHour;
  return nullptr;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The operand of "$dateToString": members "format" and "date", matched without regard to case. False when a
// member holds anything but a text or null.
bool ReadDateToString(const Json& doc, std::string& format, std::string& date) {
  for (const auto& [k, v] : doc.items()) {
    std::string* target = EqualsFold(k, "format") ? &format : EqualsFold(k, "date") ? &date : nullptr;
    if (target == nullptr) continue;
    // Null leaves the output empty, and an empty format or date later makes Grouping drop the key.
    if (v.is_null()) continue;
    if (!v.is_string()) return false;
    *target = v.get<std::string>();
  }
  return true;
}

}  // namespace

// One step for both variants: aggregates, then group keys.
static void Grouping(const Store& s, SelectParts& parts, QueryOption& q, bool table_variant) {
  if (q.group_fields.is_object() && !q.group_fields.empty()) {
    // The aggregates replace the caller's projection, so this block has to run before the group
    // keys, which add to the same object. Each key of q.project becomes a whole select expression;
    // the value 1 is only a filler.
    q.project = Json::object();
    for (const auto& [alias, acc] : q.group_fields.items()) {
      if (!acc.is_object()) continue;
      std::string as = " AS " + s.GetField(alias);
      for (const auto& [word, operand] : acc.items()) {
        // {"total": {"$sum": "$amount"}} selects sum(amount) AS total, with both names passed
        // through GetField.
        if (operand.is_string()) {
          if (const char* fn = AggregateFunction(word)) {
            q.project[std::string(fn) + "(" + s.GetField(FieldRef(operand.get<std::string>())) + ")" + as] = 1;
          }
        } else if (operand.is_number()) {
          // A constant operand is how rows are counted: {"n": {"$sum": 1}} becomes sum(1) AS n.
          if (const char* fn = AggregateFunction(word)) {
            q.project[std::string(fn) + "(" + NumberText(operand) + ")" + as] = 1;
          }
        } else if (operand.is_object()) {
          // With a nested object the outer word is not looked at; the inner words choose the
          // function.
          for (const auto& [inner, v] : operand.items()) {
            const char* fn = AggregateFunction(inner);
            if (fn == nullptr) continue;
            if (v.is_number()) q.project[std::string(fn) + "(" + NumberText(v) + ")" + as] = 1;
            else if (v.is_string()) q.project[std::string(fn) + "(" + s.GetField(v.get<std::string>()) + ")" + as] = 1;
          }
        }
      }
    }
  }
  // Aggregates without group keys stop here, and parts.group_by stays empty, so the statement gets
  // no GROUP BY.
  if (!q.group_by.is_object() || q.group_by.empty()) return;
  if (!q.project.is_object()) q.project = Json::object();
  for (const auto& [alias, v] : q.group_by.items()) {
    std::string qa = s.GetField(alias);
    if (v.is_string()) {
      const std::string& ref = v.get_ref<const std::string&>();
      // An empty reference groups by the column that bears the alias itself: {"status": ""}
      // selects and groups by status.
      if (ref.empty()) {
        parts.group_by.push_back(qa);
        parts.group_select.push_back(qa);
        q.project[qa] = 1;
      } else {
        std::string f = s.GetField(FieldRef(ref));
        // Groups by the source column, while the select list renames it: {"owner": "$creator"}
        // gives GROUP BY creator and creator AS owner.
        parts.group_by.push_back(f);
        std::string expr = f + " AS " + qa;
        parts.group_select.push_back(expr);
        q.project[expr] = 1;
      }
      continue;
    }
    if (!v.is_object()) continue;
    for (const auto& [word, operand] : v.items()) {
      const Formats* fmts = nullptr;
      std::string field;
      std::string format_text;
      if (word == "$dateToString") {
        if (!operand.is_object()) continue;
        std::string date;
        if (!ReadDateToString(operand, format_text, date)) continue;
        fmts = DateToStringFormat(format_text, table_variant);
        field = FieldRef(date);
      } else if (!table_variant) {
        // Table variants never get here, so for them a word such as "$month" leaves fmts null and
        // is skipped below.
        fmts = DateWordFormat(word);
        if (!operand.is_string()) continue;
        field = FieldRef(operand.get<std::string>());
      }
      if (fmts == nullptr || field.empty()) continue;
      std::string f = s.GetField(field);
      std::string expr;
      switch (s.dialect()) {
        case Dialect::kPostgres:
          if (table_variant) {
            // User tables may keep times as text: convert first; a format with a time of day keeps it.
            bool clock = std::string_view(fmts->pg).find("HH24") != std::string_view::npos;
            expr = "to_char(" + f + (clock ? "::timestamp" : "::DATE") + ",'" + fmts->pg + "') AS " + qa;
          } else {
            expr = "to_char(" + f + ",'" + fmts->pg + "') AS " + qa;
          }
          break;
        case Dialect::kMySQL: expr = "DATE_FORMAT(" + f + ",'" + fmts->mysql + "') AS " + qa; break;
        case Dialect::kSqlite: expr = "strftime('" + std::string(fmts->sqlite) + "'," + f + ") AS " + qa; break;
      }
      // GROUP BY names the alias rather than repeating the expression, so a statement using
      // parts.group_by must also select parts.group_select, as CountSelect does.
      parts.group_by.push_back(qa);
      parts.group_select.push_back(expr);
      q.project[expr] = 1;
      // The groups come in the order of their first bucket unless the caller sorts.
      if (!table_variant && q.sort.empty()) q.sort[alias] = 1;
    }
  }
}

// The filter is built first, and if it fails q is returned without the grouping changes. On
// success q.project may hold finished select expressions. A non-null `columns` also chooses the
// table variant of Grouping.
Status Store::QueryOptionParts(SelectParts& s, const QueryOption& conditions, QueryOption& q, const Json* columns,
                               const TableModel* model) const {
  if (auto st = QueryFilter(s, conditions, columns, model); !st) return st;
  Grouping(*this, s, q, columns != nullptr);
  return Ok();
}

// The same object serves as conditions and as output, which works because QueryFilter has finished
// reading it before Grouping rewrites it.
Status Store::QueryOptionFilter(SelectParts& s, QueryOption& q, const TableModel* model) const {
  return QueryOptionParts(s, q, q, nullptr, model);
}

Status Store::QueryOptionFilterTable(SelectParts& s, const Json& columns, QueryOption& q) const {
  return QueryOptionParts(s, q, q, &columns, nullptr);
}

// --- projection, sorting and paging ---

void Store::FilterProject(const TableModel* model, Json& project) const {
  if (!project.is_object()) return;
  Json out = Json::object();
  for (const auto& [k, v] : project.items()) {
    if (model != nullptr) {
      // Kept names stay unquoted, since PageSelect quotes model columns itself. A built expression
      // is no model column and would be dropped here, so this belongs before Grouping. If nothing
      // is kept, PageSelect selects "*".
      if (model->Find(k) != nullptr) out[k] = v;
    } else {
      out[GetField(k)] = v;
    }
  }
  project = std::move(out);
}

// With a model, keys that are no column vanish, which would include a bucket alias set by
// Grouping.
void Store::FilterSort(const TableModel* model, SortMap& sort) const {
  SortMap out;
  for (const auto& [k, v] : sort) {
    if (model != nullptr) {
      if (model->Find(k) != nullptr) out[k] = v;
    } else {
      out[GetField(k)] = v;
    }
  }
  sort = std::move(out);
}

// Shared by PageSelect and CountSelect, so that a page and its count use the same conditions and
// groups.
static void AppendWhereGroup(SqlText& t, const SelectParts& s) {
  if (!s.where.empty()) {
    t.Add(" WHERE ");
    t.Add(s.where.Joined());
  }
  if (!s.group_by.empty()) {
    t.Add(" GROUP BY ");
    for (size_t i = 0; i < s.group_by.size(); ++i) {
      if (i > 0) t.Add(",");
      t.Add(s.group_by[i]);
    }
  }
}

SqlText Store::PageSelect(const std::string& table, const SelectParts& s, const QueryOption& q,
                          const TableModel* model) const {
  SqlText t("SELECT ");
  if (q.project.is_object() && !q.project.empty()) {
    bool first = true;
    // Only the keys count: a column listed with the value 0 is selected as well.
    for (const auto& [k, v] : q.project.items()) {
      if (!first) t.Add(",");
      first = false;
      // Bare column names of a row type are quoted here; anything else was quoted (or built) before.
      t.Add(model != nullptr && model->Find(k) != nullptr ? GetField(k) : k);
    }
  } else {
    t.Add("*");
  }
  t.Add(" FROM ").Add(table);
  AppendWhereGroup(t, s);
  std::vector<std::string> order;
  auto add_order = [&](const SortMap& m) {
    for (const auto& [k, v] : m) {
      // Directions other than 1 and -1 add no ordering.
      if (v == 1) order.push_back(GetField(k) + " asc");
      else if (v == -1) order.push_back(GetField(k) + " desc");
    }
  };
  // q.sort ranks first; the maps in q.sorts only break its ties, in their listed order.
  add_order(q.sort);
  for (const auto& m : q.sorts) add_order(m);
  if (!order.empty()) {
    t.Add(" ORDER BY ");
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0) t.Add(",");
      t.Add(order[i]);
    }
  }
  // A negative skip turns off the limit too, and an offset is written only together with a limit.
  // Limit 20 with skip 40 gives LIMIT 20 OFFSET 40; skip 40 alone gives neither.
  bool skip_ok = !q.skip || *q.skip >= 0;
  if (skip_ok && q.limit && *q.limit >= 0) {
    t.Add(" LIMIT " + std::to_string(*q.limit));
    if (q.skip && *q.skip > 0) t.Add(" OFFSET " + std::to_string(*q.skip));
  }
  return t;
}

SqlText Store::CountSelect(const std::string& table, const SelectParts& s) const {
  // Ungrouped, the answer is the number of matching rows. Grouped, 100 rows with three statuses
  // count as 3.
  if (s.group_by.empty()) {
    SqlText t("SELECT count(*) FROM " + table);
    AppendWhereGroup(t, s);
    return t;
  }
  // One row per group, counted around the grouped statement; its select list defines the bucket aliases that the
  // GROUP BY names.
  SqlText t("SELECT count(*) FROM (SELECT ");
  for (size_t i = 0; i < s.group_select.size(); ++i) {
    if (i > 0) t.Add(",");
    t.Add(s.group_select[i]);
  }
  t.Add(" FROM " + table);
  AppendWhereGroup(t, s);
  // The derived table needs a name because MySQL refuses one without an alias.
  t.Add(") " + GetField("count_groups"));
  return t;
}

}  // namespace core::sql
