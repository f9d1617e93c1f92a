/*
 * Builds field descriptions from a table schema and uses them to choose which filter values are
 * rewritten as times. The filter functions walk the documents and hand each value under a date key
 * to ExpandTimeText, which tries the word forms in a fixed order and parses a plain date last.
 * CurrentUnit, Aligned and Rolling do the calendar arithmetic for the relative forms. A result
 * replaces the value, an empty text or empty range replaces a recognised form with a bad shape or
 * unit, and nullopt leaves the value alone. The reference time is passed down unchanged, so one
 * call expands all its conditions against the same instant.
 */
#include "flow/time_condition.h"

#include <charconv>

#include "cache/caches.h"
#include "cache/table.h"
#include "frame/log/log.h"
#include "util/number_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::flow {

namespace {

using util::Time;
using util::TimeUnit;

// nullptr covers both a value that is no document and an absent key, so a null schema behaves like
// an empty one. The pointer leads into `doc` and must not outlive it or a change to it.
const Json* Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const std::string* TextOf(const Json& doc, const char* key) {
  const Json* v = Member(doc, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The text "key" of a list element that is a document holding one.
const std::string* FieldKey(const Json& element) { return TextOf(element, "key"); }

struct RelationKind {
  const char* relate_to;
  const char* relate_name;
};

// The match is case-sensitive. For any other name the result is nullopt, and FillRelation then
// leaves relate_to and relate_name empty.
std::optional<RelationKind> NamedRelation(std::string_view relate_to) {
  if (relate_to == "Node") return RelationKind{"node", "name"};
  if (relate_to == "Model") return RelationKind{"model", "name"};
  if (relate_to == "User") return RelationKind{"user", "name"};
  if (relate_to == "Department") return RelationKind{"dept", "name"};
  if (relate_to == "Role") return RelationKind{"role", "name"};
  if (relate_to == "Warning") return RelationKind{"warning", "desc"};
  return std::nullopt;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Three sources are tried in order and the first one present wins: a "relateTo" text, a "relate"
// document, then "fieldType". A "relate" document ends the search even when it has no id.
void FillRelation(const Json& prop, ExcelColNameTypeExt& col) {
  if (const std::string* to = TextOf(prop, "relateTo")) {
    if (auto kind = NamedRelation(*to)) {
      col.relate_to = kind->relate_to;
      col.relate_name = kind->relate_name;
    }
    // Set for unknown names too, and it can differ from relate_to: "Department" gives relate_to
    // "dept" but field_type "department".
    col.field_type = Lower(*to);
    return;
  }
  const Json* relate = Member(prop, "relate");
  if (relate != nullptr && relate->is_object()) {
    const Json* fields = Member(*relate, "fields");
    if (const std::string* id = TextOf(*relate, "id")) {
      col.relate_to = *id;
      col.field_type = *id;
      if (fields != nullptr && fields->is_array()) {
        for (const Json& f : *fields)
          if (const std::string* key = FieldKey(f)) col.relate_field = *key;
      }
    }
    if (const std::string* name = TextOf(*relate, "relateName")) {
      col.relate_name = *name;
    } else if (fields != nullptr && fields->is_array()) {
      // Without a "relateName" the first listed key names the record, while relate_field above
      // keeps the last: keys "a", "b" give relate_name "a" and, if the relation has an id,
      // relate_field "b".
      for (const Json& f : *fields) {
        if (const std::string* key = FieldKey(f)) {
          col.relate_name = *key;
          break;
        }
      }
    }
    return;
  }
  if (const std::string* ft = TextOf(prop, "fieldType")) col.special_obj = *ft;
}

// A described field is judged by its format alone, so a described "createTime" without a format is
// not a date key. The fixed names count only when the schema has no entry for them.
bool IsDateKey(const std::string& key, const ColsNameMap& cols) {
  auto it = cols.find(key);
  if (it != cols.end()) return !it->second.format.empty();
  return key == "createTime" || key == "modifyTime" || key == "createTime_default";
}

// Both inner lists are pairs starting with a text, which makes the JSON library build an object
// rather than an array.
Json Range(const Time& start, const Time& end) { return Json{{"$gte", start.Text()}, {"$lt", end.Text()}}; }
Json EmptyRange() { return Json{{"$gte", ""}, {"$lt", ""}}; }

// The unit that contains `r`, from its start to the start of the next. On a Wednesday w is 3, so
// the week runs from day -2 (Monday) to day +5 (next Monday). In May q is 1, so the quarter runs
// from month -1 (April) to month +2 (July).
Json CurrentUnit(TimeUnit unit, const Time& r) {
  const int w = r.IsoWeekday();
  const int q = (r.Fields().month - 1) % 3;
  switch (unit) {
    case TimeUnit::kDay: return Range(util::GetFutureDayTime(r, 0), util::GetFutureDayTime(r, 1));
    case TimeUnit::kWeek: return Range(util::GetFutureDayTime(r, 1 - w), util::GetFutureDayTime(r, 8 - w));
    case TimeUnit::kMonth: return Range(util::GetFutureMonthTime(r, 0), util::GetFutureMonthTime(r, 1));
    case TimeUnit::kYear: return Range(util::GetFutureYearTime(r, 0), util::GetFutureYearTime(r, 1));
    case TimeUnit::kQuarter: return Range(util::GetFutureMonthTime(r, -q), util::GetFutureMonthTime(r, 3 - q));
    case TimeUnit::kHour: return Range(util::GetFutureHourTime(r, 0), util::GetFutureHourTime(r, 1));
    case TimeUnit::kMinute: return Range(util::GetFutureMinuteTime(r, 0), util::GetFutureMinuteTime(r, 1));
    case TimeUnit::kSecond: return Range(r, r.AddSeconds(1));
  }
  return EmptyRange();
}

// Aligned forms start at a unit boundary: back covers the N whole units before the current one, forward the N
// units from the current one on. `n` is negated for forward, as the calendar helpers count backwards.
Json Aligned(TimeUnit unit, int64_t n, bool back, const Time& r) {
  const int w = r.IsoWeekday();
  const int64_t month = r.Fields().month;
  const int64_t q = (month - 1) % 3;
  const int64_t k = back ? n : -n;
  // Puts the earlier bound first in both directions. With n = 3 days, back gives day -3 to day 0,
  // and forward gives day 0 to day 3, so today is included only in the forward form.
  auto pair = [&](const Time& far, const Time& here) { return back ? Range(far, here) : Range(here, far); };
  switch (unit) {
    case TimeUnit::kDay:
      return pair(util::GetUnixToNewTimeDay(r, -k), util::GetUnixToNewTimeDay(r, 0));
    case TimeUnit::kWeek:
      // On a Wednesday (w = 3) with one week back, the bounds are days -9 and -2, both Mondays.
      // One week forward has k = -1 and gives days -2 and 5.
      return pair(util::GetUnixToNewTimeDay(r, 1 - 7 * k - w), util::GetUnixToNewTimeDay(r, 1 - w));
    case TimeUnit::kMonth:
      return pair(util::GetUnixToOldYearTime(r, 0, k), util::GetUnixToOldYearTime(r, 0, 0));
    case TimeUnit::kYear:
      // Going back month - 1 months reaches January, so in May both bounds move 4 months back
      // before the k years are counted.
      return pair(util::GetUnixToOldYearTime(r, k, month - 1), util::GetUnixToOldYearTime(r, 0, month - 1));
    case TimeUnit::kQuarter:
      // q months back is the first month of the current quarter. In May (q = 1), two quarters back
      // start 7 months earlier, in October, and end in April.
      return pair(util::GetUnixToOldYearTime(r, 0, 3 * k + q), util::GetUnixToOldYearTime(r, 0, q));
    case TimeUnit::kHour:
      return pair(util::GetLastServeralHoursFromZero(r, k), util::GetLastServeralHoursFromZero(r, 0));
    case TimeUnit::kMinute:
      return pair(util::GetLastServeralMinuteFromZero(r, k), util::GetLastServeralMinuteFromZero(r, 0));
    case TimeUnit::kSecond: return pair(r.AddSeconds(-k), r);
  }
  return EmptyRange();
}

// Rolling forms keep the clock time (and for months and years the day of the month) of the reference.
Json Rolling(TimeUnit unit, int64_t n, bool back, const Time& r) {
  const auto f = r.Fields();
  // These helpers count forwards, unlike the ones in Aligned, so here it is the backward direction
  // that is negated: "now - 2h" gives s = -2 and the range from two hours ago to `r`.
  const int64_t s = back ? -n : n;
  Time other = r;
  switch (unit) {
    case TimeUnit::kDay: other = util::GetFutureDayTimeSpecific(r, s, f.hour, f.minute, f.second); break;
    case TimeUnit::kWeek: other = util::GetFutureDayTimeSpecific(r, 7 * s, f.hour, f.minute, f.second); break;
    case TimeUnit::kMonth: other = util::GetFutureMonthTimeSpecific(r, s, f.day, f.hour, f.minute, f.second); break;
    case TimeUnit::kQuarter:
      other = util::GetFutureMonthTimeSpecific(r, 3 * s, f.day, f.hour, f.minute, f.second);
      break;
    case TimeUnit::kYear:
      other = util::GetFutureYearTimeSpecific(r, s, f.month, f.day, f.hour, f.minute, f.second);
      break;
    case TimeUnit::kHour: other = util::GetFutureHourTimeSpecific(r, s, f.minute, f.second); break;
    case TimeUnit::kMinute: other = util::GetFutureMinuteTimeSpecific(r, s, f.second); break;
    case TimeUnit::kSecond: other = r.AddSeconds(s); break;
  }
  return back ? Range(other, r) : Range(r, other);
}

// The search resumes at the point of removal, so a match formed across the join with earlier text
// stays: removing "ab" from "aabb" leaves "ab".
std::string RemoveAll(std::string text, std::string_view part) {
  if (part.empty()) return text;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check must come first, because the unsigned subtraction would wrap for a text shorter
// than the suffix.
bool EndsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// N of a relative form: the leftmost number of the text as a whole decimal number, or nullopt after logging why not.
std::optional<int64_t> NumberOf(const Ctx& ctx, const std::string& n_text, std::string_view read,
                                const std::string& flow_id) {
  int64_t n = 0;
  const char* first = n_text.data();
  const char* last = n_text.data() + n_text.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Comparing `ptr` with `last` rejects a number followed by other characters. The error code is
  // needed as well, since an overflowing number is consumed to its end and would pass that
  // comparison.
  if (n_text.empty() || ec != std::errc() || ptr != last) {
    std::string why = n_text.empty() ? "无效的数字: 空" : "无效的数字: " + n_text;
    if (ec == std::errc::result_out_of_range) why = "数值超出范围: " + n_text;
    log::WithContext(ctx).Error("流程 {} 时间 {} 周期转数字失败,{}", flow_id, read, why);
    return std::nullopt;
  }
  return n;
}

// Adjacent blanks give empty parts, so "now  - 2h" with two blanks yields four parts and
// NowExpression does not accept it. An empty text gives one empty part.
std::vector<std::string> SplitBlank(std::string_view text) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t at = text.find(' ', from);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(from));
      break;
    }
    parts.emplace_back(text.substr(from, at - from));
    from = at + 1;
  }
  return parts;
}

std::optional<Json> FixedWord(std::string_view text, const Time& now) {
  using util::GetUnixToNewTimeDay;
  using util::GetUnixToOldYearTime;
  if (text == "今天") return Range(GetUnixToNewTimeDay(now, 0), GetUnixToNewTimeDay(now, 1));
  if (text == "昨天") return Range(GetUnixToNewTimeDay(now, -1), GetUnixToNewTimeDay(now, 0));
  if (text == "明天") return Range(GetUnixToNewTimeDay(now, 1), GetUnixToNewTimeDay(now, 2));
  if (text == "本周" || text == "上周") {
    const int w = now.Local().IsoWeekday();
    if (text == "本周") return Range(GetUnixToNewTimeDay(now, 1 - w), GetUnixToNewTimeDay(now, 8 - w));
    // On a Wednesday (w = 3) this is day -9 to day -2, Monday to Monday.
    return Range(GetUnixToNewTimeDay(now, -(w + 6)), GetUnixToNewTimeDay(now, 1 - w));
  }
  // The year words count from the 1st of the current month.
  if (text == "今年") return Range(GetUnixToOldYearTime(now, 0, 0), GetUnixToOldYearTime(now, -1, 0));
  if (text == "去年") return Range(GetUnixToOldYearTime(now, 1, 0), GetUnixToOldYearTime(now, 0, 0));
  // The helper counts years backwards, so -1 and -2 reach one and two years ahead.
  if (text == "明年") return Range(GetUnixToOldYearTime(now, -1, 0), GetUnixToOldYearTime(now, -2, 0));
  return std::nullopt;
}

// Two parts mean the current unit, three mean an offset with a sign, and any other shape becomes
// an empty text. Only an unreadable number gives nullopt and so keeps the original value.
std::optional<Json> NowExpression(const Ctx& ctx, std::string_view text, const Time& now, const std::string& flow_id) {
  const auto parts = SplitBlank(text);
  if (parts.size() == 2) {
    auto unit = util::TimeUnitFromLetter(parts[1]);
    return unit ? CurrentUnit(*unit, now) : EmptyRange();
  }
  if (parts.size() != 3) return Json("");
  if (parts[1] != "-" && parts[1] != "+") return Json("");
  const bool back = parts[1] == "-";
  // Exactly "now" keeps the clock time; any other first word uses unit boundaries.
  const bool rolling = parts[0] == "now";
  const std::string n_text = util::GetNumberExp(parts[2]);
  auto n = NumberOf(ctx, n_text, parts[2], flow_id);
  if (!n) return std::nullopt;
  // What is left after the number is the unit: "2h" gives "h".
  auto unit = util::TimeUnitFromLetter(RemoveAll(parts[2], n_text));
  if (!unit) return EmptyRange();
  return rolling ? Rolling(*unit, *n, back, now) : Aligned(*unit, *n, back, now);
}

// The caller has checked that the text starts with "前" or "后", so not "前" means forward. "前3天"
// covers the three whole days before today; "前3天当前" covers the 72 hours or so up to the present
// clock time.
std::optional<Json> ChineseRelative(const Ctx& ctx, std::string text, const Time& now, const std::string& flow_id) {
  const bool back = StartsWith(text, "前");
  const bool rolling = EndsWith(text, "当前");
  // Must go before the unit is read, or "当前" would remain attached to the unit word.
  if (rolling) text = RemoveAll(std::move(text), "当前");
  const std::string n_text = util::GetNumberExp(text);
  auto n = NumberOf(ctx, n_text, text, flow_id);
  if (!n) return std::nullopt;
  // Direction and number are removed as one piece, so they must be adjacent: "前3天" leaves "天".
  auto unit = util::TimeUnitFromWord(RemoveAll(text, std::string(back ? "前" : "后") + n_text));
  if (!unit) return EmptyRange();
  return rolling ? Rolling(*unit, *n, back, now) : Aligned(*unit, *n, back, now);
}

// Handles a bare text and a document of operators, one level deep. Operands that are not texts,
// such as numbers or lists, are left alone.
void ExpandValue(const Ctx& ctx, Json& value, const Time& now, const std::string& flow_id) {
  if (value.is_string()) {
    if (auto r = ExpandTimeText(ctx, value.get_ref<const std::string&>(), now, flow_id)) value = std::move(*r);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [op, v] : value.items()) {
    if (!v.is_string()) continue;
    if (auto r = ExpandTimeText(ctx, v.get_ref<const std::string&>(), now, flow_id)) v = std::move(*r);
  }
}

void ExpandKeys(const Ctx& ctx, Json& doc, const ColsNameMap& cols, const Time& now, const std::string& flow_id) {
  if (!doc.is_object()) return;
  // Assigning to values keeps the iterators valid; adding or erasing keys inside this loop would
  // not be allowed.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (IsDateKey(it.key(), cols)) ExpandValue(ctx, it.value(), now, flow_id);
  }
}

}  // namespace

// Properties without a "type" text are skipped. Only "string" properties receive a format, so
// IsDateKey never accepts a described field of another type.
ColsNameMap BuildColsNameMap(const Json& schema) {
  ColsNameMap out;
  const Json* props = Member(schema, "properties");
  if (props == nullptr || !props->is_object()) return out;
  for (const auto& [name, prop] : props->items()) {
    const std::string* type = TextOf(prop, "type");
    if (type == nullptr) continue;
    ExcelColNameTypeExt col;
    col.name = name;
    col.data_type = *type;
    if (const Json* need = Member(prop, "need"); need != nullptr && need->is_boolean()) col.required = need->get<bool>();
    if (*type == "number") {
      if (const std::string* db = TextOf(prop, "dbType")) col.db_type = *db;
    } else if (*type == "string") {
      if (const std::string* format = TextOf(prop, "format")) {
        col.format = *format;
        if (*format == "custom") {
          if (const std::string* layout = TextOf(prop, "layout")) col.layout = *layout;
        }
      }
      if (const std::string* ft = TextOf(prop, "fieldType")) {
        col.field_type = *ft;
        if (*ft == "select") {
          if (const Json* e = Member(prop, "enum1"); e != nullptr && e->is_array()) {
            col.enum1 = util::InterfaceListToStringList(*e);
          }
          if (const Json* e = Member(prop, "enum_title1"); e != nullptr && e->is_array()) {
            col.enum_title1 = util::InterfaceListToStringList(*e);
          }
        }
      }
    } else if (*type == "array" || *type == "object") {
      FillRelation(prop, col);
    }
    if (const Json* u = Member(prop, "unique"); u != nullptr && u->is_boolean()) col.unique = u->get<bool>();
    col.is_foreign = true;
    const std::string* key = TextOf(prop, "key");
    // Filters address a field by its "key" when it has one, while `name` keeps the property name.
    // If two properties share a key, the one visited later replaces the earlier.
    out[key != nullptr ? *key : name] = std::move(col);
  }
  return out;
}

Result<ColsNameMap> GetTableSchemaColsNameMap(const Ctx& ctx, cache::Caches& caches, redis::Client& redis,
                                              cache::DataAquisitionClient& data, const std::string& project_id,
                                              const std::string& table_id) {
  Json def;
  if (auto st = cache::table::Get(ctx, caches, redis, data, project_id, table_id, def); !st) {
    return Fail(Errorf(st.error().Text()));
  }
  const Json* schema = Member(def, "schema");
  // A missing schema is passed on as JSON null, which yields an empty map; then only the fixed
  // names in IsDateKey are treated as dates.
  return BuildColsNameMap(schema != nullptr ? *schema : Json());
}

// Fixed words come first, and date parsing is the last resort because its failure means the value
// stays as written.
std::optional<Json> ExpandTimeText(const Ctx& ctx, std::string_view text, const Time& now,
                                   const std::string& flow_id) {
  if (auto fixed = FixedWord(text, now)) return fixed;
  if (text.empty()) return Json("");
  // A text with "now" but without a blank, or with a parenthesis, falls through to the later
  // forms.
  if (text.find(' ') != std::string_view::npos && text.find("now") != std::string_view::npos &&
      text.find('(') == std::string_view::npos) {
    return NowExpression(ctx, text, now, flow_id);
  }
  if (StartsWith(text, "前") || StartsWith(text, "后")) return ChineseRelative(ctx, std::string(text), now, flow_id);
  if (StartsWith(text, "当前")) {
    auto unit = util::TimeUnitFromWord(RemoveAll(std::string(text), "当前"));
    return unit ? CurrentUnit(*unit, now) : EmptyRange();
  }
  auto parsed = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
  if (!parsed) return std::nullopt;
  return Json(parsed->Text());
}

void FormatTableDataFilterInMap(const Ctx& ctx, Json& filter, const ColsNameMap& cols, const std::string& flow_id,
                                const Time& now) {
  if (!filter.is_object()) return;
  ExpandKeys(ctx, filter, cols, now, flow_id);
  auto ors = filter.find("$or");
  if (ors == filter.end() || !ors->is_array()) return;
  for (Json& element : *ors) {
    if (!element.is_object()) continue;
    // The element's own date keys are expanded before its "$and" is looked for, so an element
    // without that list is still handled.
    ExpandKeys(ctx, element, cols, now, flow_id);
    auto ands = element.find("$and");
    if (ands == element.end() || !ands->is_array()) continue;
    for (Json& inner : *ands) ExpandKeys(ctx, inner, cols, now, flow_id);
  }
}

void FormatTableDataFilter(const Ctx& ctx, Json& query, const ColsNameMap& cols, const std::string& flow_id,
                           const Time& now) {
  if (!query.is_object()) return;
  auto it = query.find("filter");
  if (it == query.end() || !it->is_object()) return;
  FormatTableDataFilterInMap(ctx, *it, cols, flow_id, now);
}

}  // namespace core::flow
