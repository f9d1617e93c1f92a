// What the InfluxQL, Flux, TDengine and Cassandra translations read alike from one history query of a request: its
// table, the refusal of the caller's input naming the query and the item, the ids of the department and permission
// lists, the checked select, condition and group items, whole numbers and the time bounds the `where` items state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/error.h"
#include "util/time_util.h"

namespace core::tsdb::request {

// A refusal of the caller's input, naming the query (from 1) and the item.
Error Refused(size_t query, std::string_view key, std::optional<size_t> item, const Error& why,
              std::string_view text = {});
// A plain refusal text (kind kInvalidInput).
Error Plainly(std::string text);

const Json* Member(const Json& q, const char* key);
const std::string* TextOf(const Json& q, const char* key);
const Json* ListOf(const Json& q, const char* key);
// `tablename` when it is a text, else `tableId`, else empty.
std::string TableOf(const Json& q);
// The text items of a list (others skipped); none for no list.
std::vector<std::string> TextItems(const Json* list);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The ids of a department or permission list by their text form; an item without one is refused.
Result<std::vector<std::string>> IdTexts(const Json& list, size_t query, std::string_view key);
// The ids as alternatives of one regular expression, each escaped to match only itself; `anchored` makes each
// match whole (^id$).
std::string Alternatives(const std::vector<std::string>& ids, bool anchored);

// The record the query names by "id" (its text form); nothing without one or for a null. Refused: an id that is
// no text or number, and (120170009) one of a query without a table.
Result<std::optional<std::string>> RecordOf(const Json& q, size_t query, const std::string& table);
// The ids of the query's "department": a list of ids, or a map of group -> list of ids where each id is written
// "<group>_<id>" (empty or non-list groups passed over); anything else names none. `shorten`, when given, writes
// each id (not its group) first.
Result<std::vector<std::string>> DepartmentIds(const Json& q, size_t query,
                                               std::string (*shorten)(const std::string&) = nullptr);
// The ids of a permission list ("andDeptId", "andDataId"): nothing without the list; an empty list is refused with
// 120170010 (nothing may be seen).
Result<std::optional<std::vector<std::string>>> PermittedIds(const Json& q, size_t query, const char* key);

// How a driver writes one caller's item into its statement: the text written, or the reason it is refused.
using ItemWriter = std::function<Result<std::string>(const std::string& item)>;
// The text items of the list `key` (other items passed over), each as `write` makes it; the first refusal names
// the item.
Result<std::vector<std::string>> WrittenItems(const Json& q, const char* key, size_t query, const ItemWriter& write);
// The text items of "group" (others passed over), each a tag name, "*" or time(n unit).
Result<std::vector<std::string>> GroupItems(const Json& q, size_t query);

// The query's "fields" as a select list: each item a text (else 120170007 naming it), `write` making its select
// item; the items as written and the texts as given (for the alias map). Without "fields" the list is `all`
// (every column); a value that is no list names no item.
struct SelectItems {
  bool all = false;
  std::vector<std::string> written;
  std::vector<std::string> raw;
};
Result<SelectItems> SelectList(const Json& q, size_t query, const ItemWriter& write);
// A select item of a function over a field, the field's name in double quotes: mean(v) -> mean("v").
std::string QuoteArguments(std::string_view item);

// Runs `run` on every query of a request in order (a request that is no list holds none); a query that is no map
// is refused, and the first failure ends the walk.
Status EachQuery(Json& queries, const std::function<Status(size_t index, Json& q)>& run);

// A number rounded to a whole one; refused when it does not fit.
Result<int64_t> WholeNumber(const Json& v, size_t query, std::string_view key);

// The query's "order", "limit" and "offset" appended to a statement's tail (" order by …", " limit n", " offset n");
// an order the statement text cannot carry is refused.
Status AppendOrderAndPaging(const Json& q, size_t query, std::string& tail);

// The offset of an interval grid of `interval` seconds that starts at the start the `where` item states (the start
// modulo the interval), written to `offset`; an item stating no start, or a start the first rule cannot read as a
// local time, leaves it. `group` names the group in a refusal.
Status StartOffset(const std::string& item, int64_t interval, size_t query, const std::string& group, int64_t& offset);

// The start or end a `where` item states, with its value text (apostrophes removed, blanks trimmed).
struct Bound {
  bool start = false;
  std::string value;
};
std::optional<Bound> BoundOf(const std::string& item);
// Whether the item speaks of the current time.
bool HasNow(const std::string& item);

// The UTC+8 zone of calendar windows.
const util::Zone& China();

// The layout of the first rule of reading a time value; a scheduled query carries it from one item to the next.
struct Layout {
  std::string pattern = "YYYY-MM-DD hh:mm:ss";
  bool offset_text = false;  // ends in a zone offset taken as literal text
};
// The first rule of reading a time value (plain and scheduled queries). A failure of a value read in the local
// zone comes back with kind kNotFound so that plain queries can pass over it; others carry code 120170012.
Result<util::Time> ReadFirstRule(std::string value, Layout& layout);
// The second rule (calendar queries): the layout guessed from the value; UTC when it holds "Z", else local.
Result<util::Time> ReadSecondRule(const std::string& value);
// A window bound of a scheduled query: the instant in UTC, in the layout the `where` items left, or as RFC 3339
// when that layout ends in an offset text (the text would otherwise name another instant).
std::string ScheduledBound(const util::Time& t, const Layout& layout);

// The seconds of a plain query's time group time(n unit) for the units s m h d w; 0 for the others. A count that is
// not a whole number fails with code 120170017.
struct PlainGroup {
  int64_t interval = 0;
};
Result<PlainGroup> PlainGroupOf(const std::string& g);

// The offset of the bucket grid of a plain query: the start the first `where` item stating one gives, modulo the
// interval of the first time group (whose interval is known and, when `eligible` is given, which it accepts); 0
// without such an item or group. Items speaking of the current time are passed over.
Result<int64_t> GridOffset(const std::vector<std::string>& where, const std::vector<std::string>& groups, size_t query,
                           bool (*eligible)(const std::string& group) = nullptr);
// " group by " and the groups, each time group moved by the grid offset (time(1h) -> time(1h,<offset>s)); empty
// without groups.
std::string GroupBy(const std::vector<std::string>& groups, int64_t offset);

// The calendar unit of a query: "mo", "y" or "q" when one of its group texts holds "time(" and one of them.
std::string CalendarUnit(const Json& q);
// Beginning of the calendar unit (UTC+8) that holds t, shifted by k units.
util::Time Boundary(std::string_view unit, const util::Time& t, int64_t k);

// The periods of scheduled queries, and one step of a period.
bool IsPeriod(std::string_view type);
util::Time StepPeriod(std::string_view type, const util::Time& t);

// A refusal of a scheduled or calendar query with more windows than `max`.
Error TooManyWindows(size_t index, int64_t max);

// The windows of a scheduled query ("type" a text and "startTime" a map, else nothing: the query is passed over).
// "hms" is split into "hour", "minute" and "second" of "startTime" in place. Refused: a type outside the six
// periods, a range without a start or an end, windows that do not advance, more than `max_windows`.
struct Schedule {
  Layout layout;  // of the last `where` value read; the bounds are written with it
  std::vector<std::pair<util::Time, util::Time>> windows;
};
Result<std::optional<Schedule>> ScheduledPlan(Json& q, size_t index, int64_t max_windows);

// The windows of a calendar query in `unit` ("mo", "q", "y"): whole units of the UTC+8 calendar from the start to
// the end the `where` items state (second rule), the count from its time group. Refused without a start or an end,
// with a count of 0, or with more than `max_windows`.
struct CalendarWindow {
  util::Time from, to;
  int64_t year = 0;
  int month = 0;
};
// `now` is the end a "now" item states.
Result<std::vector<CalendarWindow>> CalendarWindows(const Json& q, const std::vector<std::string>& groups,
                                                    std::string_view unit, size_t index, int64_t max_windows,
                                                    const util::Time& now);

// A calendar window's label: the year and month of its start in the UTC+8 calendar.
struct CalendarLabel {
  int64_t year = 0;
  int month = 0;
};
// Rebuilds the first series of `series_list` to one row per label: the first row of the label's month (or year),
// else the month's first instant followed by nulls.
Status FillCalendarRows(Json& series_list, const std::vector<CalendarLabel>& labels, std::string_view unit);
// Appends the result of a calendar query to `results` from the shaped answer of its windows: {"series": [...]}, the
// first series of the answer's first map filled to one row per window (FillCalendarRows).
Status AppendCalendarResult(Json& results, Json shaped, const std::vector<CalendarWindow>& windows,
                            std::string_view unit);

}  // namespace core::tsdb::request
