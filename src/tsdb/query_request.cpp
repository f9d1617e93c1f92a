/*
 * Reads the JSON of history queries, checks it, and turns it into pieces of InfluxQL text and into
 * time windows. `EachQuery` drives one callback per query, and the item helpers refuse bad input
 * with the position of the query and item. Time bounds are split by `BoundOf` and read by one of
 * two rules. Plain queries then go through `GridOffset` to `GroupBy`, scheduled ones through
 * `ScheduledPlan` to `ScheduledBound`, and calendar ones from `CalendarUnit` over
 * `CalendarWindows` to `AppendCalendarResult`. No state is kept between calls; the `Layout` that
 * carries the time pattern from one item to the next belongs to the caller.
 */
#include "tsdb/query_request.h"

#include <cmath>

#include <fmt/format.h>

#include "tsdb/influxql.h"
#include "tsdb/query_text.h"
#include "util/series_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tsdb::request {

namespace series = util::series;
using util::Time;
using util::Zone;

// Indexes come in from 0 and are shown from 1: query 0, key "fields", item 2 reads
// "第1个查询的fields第3项". Only the kind `kTooLarge` survives the wrapping, so a caller can still tell a
// limit from bad input; any other kind becomes `kInvalidInput`.
Error Refused(size_t query, std::string_view key, std::optional<size_t> item, const Error& why,
              std::string_view text) {
  std::string where = item ? fmt::format("第{}个查询的{}第{}项", query + 1, key, *item + 1)
                           : fmt::format("第{}个查询的{}", query + 1, key);
  std::string out = fmt::format("{}不可用: {}", where, why.Text());
  if (!text.empty()) out += fmt::format(" ({})", text);
  return WithKind(Errorf(std::move(out)), Is(why, ErrorKind::kTooLarge) ? ErrorKind::kTooLarge
                                                                       : ErrorKind::kInvalidInput);
}

Error Plainly(std::string text) { return WithKind(Errorf(std::move(text)), ErrorKind::kInvalidInput); }

// The pointer refers into `q` and is good only until `q` changes. A key holding JSON null still
// gives a pointer, so null and absent can be told apart, which `SelectList` relies on.
const Json* Member(const Json& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &*it;
}
const std::string* TextOf(const Json& q, const char* key) {
  const Json* v = Member(q, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
const Json* ListOf(const Json& q, const char* key) {
  const Json* v = Member(q, key);
  return v && v->is_array() ? v : nullptr;
}

// "tablename" wins whenever it is text, even empty text; "tableId" is looked at only when the
// first is absent or of another type.
std::string TableOf(const Json& q) {
  if (const auto* t = TextOf(q, "tablename")) return *t;
  if (const auto* t = TextOf(q, "tableId")) return *t;
  return {};
}

// Items that are not text are dropped silently, so positions in the result may differ from those
// in the list and must not be used in refusals.
std::vector<std::string> TextItems(const Json* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& v : *list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps one text per item, in order. An item whose text comes out empty is refused unless it was
// itself a string, so an empty string passes and a value with no text form does not.
Result<std::vector<std::string>> IdTexts(const Json& list, size_t query, std::string_view key) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& v = list[i];
    std::string text = util::InterfaceTypeToString(v);
    if (text.empty() && !v.is_string()) return Fail(Refused(query, key, i, Plainly("不是文本或数字")));
    out.push_back(std::move(text));
  }
  return out;
}

// The anchors go around each id because "|" binds weaker than they do: ids a and b give "^a$|^b$",
// while "^a|b$" would also match longer names. An empty list gives empty text, which as a pattern
// would match anything, so callers must handle that case.
std::string Alternatives(const std::vector<std::string>& ids, bool anchored) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '|';
    if (anchored) out += '^';
    out += RegexLiteral(ids[i]);
    if (anchored) out += '$';
  }
  return out;
}

// The order text goes into the statement as it was sent, so `CheckOrder` has to pass it first.
// Failure may leave `tail` partly extended.
Status AppendOrderAndPaging(const Json& q, size_t query, std::string& tail) {
  if (const auto* order = TextOf(q, "order")) {
    if (auto st = CheckOrder(*order); !st) return Fail(Refused(query, "order", std::nullopt, st.error(), *order));
    tail += " order by " + *order;
  }
  // InfluxQL wants these clauses in this order, after "order by". A value that is not a number is
  // ignored, and a fraction is rounded: limit 10.4 becomes " limit 10".
  for (const char* key : {"limit", "offset"}) {
    const Json* v = Member(q, key);
    if (v == nullptr || !v->is_number()) continue;
    auto n = WholeNumber(*v, query, key);
    if (!n) return Fail(n.error());
    tail += fmt::format(" {} {}", key, *n);
  }
  return Ok();
}

// Sets `offset` only when the item is a lower time bound that can be read; otherwise the value
// from an earlier item stays.
Status StartOffset(const std::string& item, int64_t interval, size_t query, const std::string& group,
                   int64_t& offset) {
  auto bound = BoundOf(item);
  if (!bound || !bound->start) return Ok();
  Layout layout;
  auto start = ReadFirstRule(bound->value, layout);
  // `kNotFound` marks a value that could not be read in the local zone, which a plain query passes
  // over; other failures end the query.
  if (!start && !Is(start.error(), ErrorKind::kNotFound)) return Fail(start.error());
  if (!start) return Ok();
  auto off = series::GetInfluxOffset(start->UnixSeconds(), interval);
  if (!off) return Fail(Refused(query, "group", std::nullopt, off.error(), group));
  offset = *off;
  return Ok();
}

// Has three outcomes: no value when "id" is absent or null, a refusal when an id comes without a
// table, and otherwise the id as text. An empty string is still a given id, not an absent one.
Result<std::optional<std::string>> RecordOf(const Json& q, size_t query, const std::string& table) {
  const Json* id = Member(q, "id");
  if (id == nullptr || id->is_null()) return std::optional<std::string>();
  std::string record = util::InterfaceTypeToString(*id);
  if (record.empty() && !id->is_string()) return Fail(Refused(query, "id", std::nullopt, Plainly("不是文本或数字")));
  if (table.empty()) {
    return Fail(New400ErrResponse(kCodeRecordWithoutTable, Json{{"id", *id}},
                                  fmt::format("未指定表记录ID {} 对应的表", record)));
  }
  return std::optional<std::string>(std::move(record));
}

// Accepts a plain list of ids or an object of lists. In the object form the key becomes a prefix:
// {"a": ["1", "2"]} gives "a_1" and "a_2". `shorten` may be null; when given it is applied to the
// id alone, before the prefix is added.
Result<std::vector<std::string>> DepartmentIds(const Json& q, size_t query,
                                               std::string (*shorten)(const std::string&)) {
  std::vector<std::string> ids;
  const Json* d = Member(q, "department");
  if (d == nullptr) return ids;
  auto add = [&](const Json& list, const std::string* group) -> Status {
    auto texts = IdTexts(list, query, "department");
    if (!texts) return Fail(texts.error());
    for (auto& t : *texts) {
      std::string id = shorten != nullptr ? shorten(t) : std::move(t);
      ids.push_back(group != nullptr ? *group + "_" + id : std::move(id));
    }
    return Ok();
  };
  if (d->is_array()) {
    if (auto st = add(*d, nullptr); !st) return Fail(st.error());
  } else if (d->is_object()) {
    for (const auto& [k, v] : d->items()) {
      // Groups that are empty or not lists add no ids and are no error.
      if (!v.is_array() || v.empty()) continue;
      if (auto st = add(v, &k); !st) return Fail(st.error());
    }
  }
  return ids;
}

// An absent list and an empty one differ: absent, or not a list, returns no value and leaves the
// decision to the caller, while empty means nothing may be seen and is refused instead of becoming
// a query without a condition.
Result<std::optional<std::vector<std::string>>> PermittedIds(const Json& q, size_t query, const char* key) {
  const Json* d = ListOf(q, key);
  if (d == nullptr) return std::optional<std::vector<std::string>>();
  if (d->empty()) return Fail(New400Response(kCodeNothingPermitted, "权限范围内没有可以查看的设备"));
  auto ids = IdTexts(*d, query, key);
  if (!ids) return Fail(ids.error());
  return std::optional<std::vector<std::string>>(std::move(*ids));
}

// Passes the text items through `write` and skips the others. The index reported in a refusal
// counts skipped items too, so it matches the list the caller sent.
Result<std::vector<std::string>> WrittenItems(const Json& q, const char* key, size_t query, const ItemWriter& write) {
  std::vector<std::string> out;
  const Json* list = ListOf(q, key);
  for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
    if (!(*list)[i].is_string()) continue;
    const std::string& item = (*list)[i].get_ref<const std::string&>();
    auto written = write(item);
    if (!written) return Fail(Refused(query, key, i, written.error(), item));
    out.push_back(std::move(*written));
  }
  return out;
}

// The writer only checks: an accepted group item is returned unchanged.
Result<std::vector<std::string>> GroupItems(const Json& q, size_t query) {
  return WrittenItems(q, "group", query, [](const std::string& g) -> Result<std::string> {
    if (auto st = CheckGroupItem(g); !st) return Fail(st.error());
    return g;
  });
}

namespace {

// The refusal of the `index`th "fields" item (from 0) that is no text.
Error FieldTypeError(size_t index) {
  return New400ErrResponse(kCodeFieldType, Json{{"index", index + 1}},
                           fmt::format("fields字段中第 {} 个的值为空或者类型错误", index + 1));
}

}  // namespace

// `all` is true only when "fields" is absent; null or a value that is not a list gives `all` false
// with no items. Unlike `WrittenItems`, an item that is not text fails the query. `written` and
// `raw` grow together, so the same index names the same field in both.
Result<SelectItems> SelectList(const Json& q, size_t query, const ItemWriter& write) {
  SelectItems out;
  const Json* fields = Member(q, "fields");
  out.all = fields == nullptr;
  for (size_t i = 0; fields != nullptr && fields->is_array() && i < fields->size(); ++i) {
    const Json& f = (*fields)[i];
    if (!f.is_string()) return Fail(FieldTypeError(i));
    const std::string& raw = f.get_ref<const std::string&>();
    auto written = write(raw);
    if (!written) return Fail(Refused(query, "fields", i, written.error(), raw));
    out.written.push_back(std::move(*written));
    out.raw.push_back(raw);
  }
  return out;
}

// Puts double quotes just inside the parentheses, so mean(a) becomes mean("a"). Text without
// parentheses comes back as it was.
std::string QuoteArguments(std::string_view item) {
  std::string out;
  out.reserve(item.size() + 4);
  for (char c : item) {
    if (c == '(') {
      out += "(\"";
    } else if (c == ')') {
      out += "\")";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Something other than a list runs nothing and succeeds. The first failure stops the loop, so
// later queries are not touched. `run` gets the element itself, and what it changes stays in
// `queries`.
Status EachQuery(Json& queries, const std::function<Status(size_t index, Json& q)>& run) {
  if (!queries.is_array()) return Ok();
  for (size_t i = 0; i < queries.size(); ++i) {
    Json& q = queries[i];
    if (!q.is_object()) return Fail(Refused(i, "内容", std::nullopt, Plainly("应为对象")));
    if (auto st = run(i, q); !st) return Fail(st.error());
  }
  return Ok();
}

// The value must be a JSON number, as `get` throws on other types. Halves round away from zero:
// 2.5 gives 3 and -2.5 gives -3.
Result<int64_t> WholeNumber(const Json& v, size_t query, std::string_view key) {
  const double d = v.get<double>();
  const double r = std::round(d);
  // The bound lies a little below 2^63, about 9.223e18, because converting a double outside the
  // int64 range is undefined. The finite test also catches NaN, which would pass the comparison.
  if (!std::isfinite(r) || std::fabs(r) > 9.2e18) return Fail(Refused(query, key, std::nullopt, Plainly("数字过大")));
  return static_cast<int64_t>(r);
}

// Splits a condition into its side and its value: time >= '2024-01-01' gives a start bound with
// 2024-01-01. Whether the bound was strict is not kept, and an item without a comparison sign
// gives no value.
std::optional<Bound> BoundOf(const std::string& item) {
  auto value = [&](size_t at, size_t len) {
    std::string v = item.substr(at + len);
    // Quotes are removed before trimming, so blanks inside them go too. A value of blanks alone
    // becomes empty text.
    std::erase(v, '\'');
    const auto b = v.find_first_not_of(" \t");
    const auto e = v.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  };
  // The two-character sign is tried before its one-character form; otherwise ">=" would match as
  // ">" and leave "=" at the front of the value.
  if (auto at = item.find(">="); at != std::string::npos) return Bound{true, value(at, 2)};
  if (auto at = item.find('>'); at != std::string::npos) return Bound{true, value(at, 1)};
  if (auto at = item.find("<="); at != std::string::npos) return Bound{false, value(at, 2)};
  if (auto at = item.find('<'); at != std::string::npos) return Bound{false, value(at, 1)};
  return std::nullopt;
}

bool HasNow(const std::string& item) { return item.find("now") != std::string::npos; }

// A fixed offset of eight hours without daylight saving, made once on first use. Calendar units
// and row labels are computed in this zone whatever the server's local zone is.
const util::Zone& China() {
  static const util::Zone z = util::Zone::Fixed("CST", 8 * 3600);
  return z;
}

// The first rule of reading a time value (plain and scheduled queries). A failure of a value read in the local
// zone comes back with kind kNotFound so that plain queries can pass over it.
Result<Time> ReadFirstRule(std::string value, Layout& layout) {
  if (value.find('+') != std::string::npos) {
    // Without this check `size() - 6` would wrap around and `substr` would throw.
    if (value.size() < 6) return Fail(Wrap400Err(Errorf(fmt::format("时间值 {} 无法读取", value)), kCodeTsdbTimeValue));
    // The last six characters are taken as the offset and become part of the pattern, as "+08:00"
    // does in 2024-01-01T00:00:00+08:00.
    layout.pattern = "YYYY-MM-DDThh:mm:ss" + value.substr(value.size() - 6);
    layout.offset_text = true;
    auto t = util::ConvertStringToTime(layout.pattern, value, Zone::Local());
    if (!t) return Fail(WithKind(t.error(), ErrorKind::kNotFound));
    return t;
  }
  if (value.find('Z') != std::string::npos && value.find('T') != std::string::npos) {
    if (const auto dot = value.find('.'); dot != std::string::npos) {
      // Counts the characters after the dot, the Z included, so 2 to 4 means one to three fraction
      // digits: ".123Z" counts 4 and gives "fff". Other lengths leave the pattern as it was.
      const size_t after = value.size() - dot - 1;
      if (after >= 2 && after <= 4) layout.pattern = "YYYY-MM-DDThh:mm:ss." + std::string(after - 1, 'f') + "Z";
    } else {
      layout.pattern = "YYYY-MM-DDThh:mm:ssZ";
    }
    // The layout is reused from item to item, so the flag set by an earlier value with an offset
    // has to be cleared.
    layout.offset_text = false;
    auto t = util::ConvertStringToTime(layout.pattern, value, Zone::Utc());
    if (!t) return Fail(Wrap400Err(t.error(), kCodeTsdbTimeValue));
    return t;
  }
  // The rest is read with the pattern `layout` already holds, after the T and Z marks are brought
  // to the form with a blank.
  std::replace(value.begin(), value.end(), 'T', ' ');
  std::erase(value, 'Z');
  auto t = util::ConvertStringToTime(layout.pattern, value, Zone::Local());
  if (!t) return Fail(WithKind(t.error(), ErrorKind::kNotFound));
  return t;
}

// A window bound of a scheduled query: the instant in UTC, in the layout the `where` items left, or as RFC 3339
// when that layout ends in an offset text (the text would otherwise name another instant).
std::string ScheduledBound(const Time& t, const Layout& layout) {
  const Time utc = util::GetUTCTimeNow(t);
  if (layout.offset_text) return utc.Rfc3339();
  return utc.Format(layout.pattern);
}

// The whole number of a time group of a plain query: the text between "time(" and the unit before ")".
Result<PlainGroup> PlainGroupOf(const std::string& g) {
  // The text must have the form time(...) with something between the parentheses; `GridOffset`
  // asks `IsTimeGroup` first. For time(5m) the inner part is "5m", the unit 'm', the digits "5",
  // and the result 300 seconds.
  const std::string inner = g.substr(5, g.size() - 6);
  const char unit = inner.back();
  const std::string digits = inner.substr(0, inner.size() - 1);
  int64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    // The limit is tested before multiplying: with n at most (INT64_MAX - 9) / 10, n * 10 plus any
    // digit still fits.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (!ok)
    return Fail(
        Wrap400Err(Errorf(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", digits)), kCodeGroupNumber));
  int64_t per = 0;
  switch (unit) {
    case 's':
      per = 1;
      break;
    case 'm':
      per = 60;
      break;
    case 'h':
      per = 3600;
      break;
    case 'd':
      per = 86400;
      break;
    case 'w':
      per = 604800;
      break;
    default:
      // Another unit is no error here; `GridOffset` passes over a group whose interval is 0.
      return PlainGroup{};
  }
  // The seconds of the group must fit the signed product (time(9999999999999999w) does not).
  if (n > INT64_MAX / per) {
    return Fail(Wrap400Err(Errorf(fmt::format("time group \"{}\" is too long", g)), kCodeGroupNumber));
  }
  return PlainGroup{n * per};
}

// The calendar unit of a query: "mo", "y" or "q" when one of its group texts holds "time(" and one of them.
Result<int64_t> GridOffset(const std::vector<std::string>& where, const std::vector<std::string>& groups, size_t query,
                           bool (*eligible)(const std::string& group)) {
  // Finds the shift in seconds that lines the time groups up with the start of the query. 0 means
  // no shift, and when several lower bounds can be read the last one decides. Without `where`
  // items the groups are not examined at all.
  int64_t offset = 0;
  for (const auto& item : where) {
    for (const auto& g : groups) {
      if (!series::IsTimeGroup(g)) continue;
      if (eligible != nullptr && !eligible(g)) continue;
      auto group = PlainGroupOf(g);
      if (!group) return Fail(group.error());
      // An interval of 0 would be useless as a grid, so the next group is tried.
      if (group->interval == 0) continue;
      // An item relative to now holds no fixed instant to align to.
      if (HasNow(item)) continue;
      if (auto st = StartOffset(item, group->interval, query, g, offset); !st) return Fail(st.error());
      // One group is enough for an item: the first with a usable interval sets the offset.
      break;
    }
  }
  return offset;
}

// Writes the shift as the second argument of time(): time(5m) with offset 120 becomes
// time(5m,120s). With offset 0 the groups are joined unchanged, and without groups there is no
// clause.
std::string GroupBy(const std::vector<std::string>& groups, int64_t offset) {
  if (groups.empty()) return {};
  std::vector<std::string> out;
  for (std::string g : groups) {
    if (offset != 0 && g.find("time(") != std::string::npos) {
      // Cannot come back as npos, because the text holds "time(".
      const auto b = g.find_first_not_of(" \t");
      const auto e = g.find_last_not_of(" \t");
      g = g.substr(b, e - b + 1);
      std::erase(g, ')');
      g += fmt::format(",{}s)", offset);
    }
    out.push_back(std::move(g));
  }
  return " group by " + Join(out, ",");
}

// The first group holding "time(" and one of the units decides; empty text means the query is not
// a calendar one. The units are searched for in the whole group text, not only at its end.
std::string CalendarUnit(const Json& q) {
  for (const auto& g : TextItems(ListOf(q, "group"))) {
    if (g.find("time(") == std::string::npos) continue;
    for (const char* u : {"mo", "y", "q"}) {
      if (g.find(u) != std::string::npos) return u;
    }
  }
  return {};
}

// Beginning of the calendar unit (UTC+8) that holds t, shifted by k units.
Time Boundary(std::string_view unit, const Time& t, int64_t k) {
  const Time local = t.In(China());
  if (unit == "y") return series::GetFutureYearTimeUTC(local, k);
  if (unit == "q") {
    const int m = local.Fields().month;
    // Steps back to the first month of the quarter, then on by 3 * k months. For May, m = 5: (4 /
    // 3) * 3 + 1 - 5 = -1 leads to April, and with k = 1 the shift is +2, which is July.
    return series::GetFutureMonthTimeUTC(local, ((m - 1) / 3) * 3 + 1 - m + 3 * k);
  }
  return series::GetFutureMonthTimeUTC(local, k);
}

// The second rule: the layout guessed from the value; UTC when it holds "Z", else the local zone.
Result<Time> ReadSecondRule(const std::string& value) {
  // Unlike the first rule, no layout is carried between items, and a value that cannot be read
  // always fails the query.
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(value), value,
                                     value.find('Z') != std::string::npos ? Zone::Utc() : Zone::Local());
  if (!t) return Fail(Errorf("UTC时间转time.Time失败:" + t.error().Text()));
  return t;
}

// `StepPeriod` treats an unknown type as a year, so a type must pass here before it gets there.
bool IsPeriod(std::string_view t) {
  return t == "minute" || t == "hour" || t == "day" || t == "week" || t == "month" || t == "year";
}

Time StepPeriod(std::string_view type, const Time& t) {
  if (type == "minute") return series::GetFutureMinuteTime(t, 1);
  if (type == "hour") return series::GetFutureHourTime(t, 1);
  if (type == "day") return series::GetFutureDayTime(t, 1);
  if (type == "week") return series::GetFutureDayTime(t, 7);
  if (type == "month") return series::GetFutureMonthTime(t, 1);
  return series::GetFutureYearTime(t, 1);
}

// Gives `kTooLarge` as the reason, the one kind `Refused` keeps.
Error TooManyWindows(size_t index, int64_t max) {
  return Refused(index, "时间窗口", std::nullopt,
                 KindError(ErrorKind::kTooLarge, fmt::format("超过 {} 个 (App.TSDB.MaxWindows)", max)));
}

// Returns no value when the query is not a scheduled one, that is without a text "type" and an
// object "startTime". Otherwise it cuts the `where` range into back-to-back windows that begin at
// the period's point. It changes `q`: the parts of "hms" are written into "startTime" for the
// series functions to read.
Result<std::optional<Schedule>> ScheduledPlan(Json& q, size_t index, int64_t max_windows) {
  const Json* type_v = Member(q, "type");
  auto st_it = q.find("startTime");
  if (type_v == nullptr || !type_v->is_string() || st_it == q.end() || !st_it->is_object())
    return std::optional<Schedule>();
  const std::string type = type_v->get<std::string>();
  if (!IsPeriod(type)) {
    return Fail(Refused(index, "type", std::nullopt, Plainly("应为 minute、hour、day、week、month 或 year"), type));
  }
  Json& point = *st_it;
  if (auto hms = point.find("hms"); hms != point.end() && hms->is_string()) {
    std::vector<std::string> parts;
    std::string s = hms->get<std::string>();
    for (size_t at = 0;;) {
      const size_t colon = s.find(':', at);
      parts.push_back(s.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    // Two parts mean minute and second, so "08:30" sets minute 8 and second 30, while "08:30:00"
    // sets hour, minute and second. A single part is the hour, and parts after the third are
    // ignored.
    const std::vector<std::string> keys = parts.size() == 2 ? std::vector<std::string>{"minute", "second"}
                                                            : std::vector<std::string>{"hour", "minute", "second"};
    for (size_t i = 0; i < parts.size() && i < keys.size(); ++i) {
      int64_t n = 0;
      const std::string& d = parts[i];
      // At most 11 digits, so `stoll` cannot overflow.
      bool ok = !d.empty() && d.size() < 12;
      for (char c : d) ok = ok && c >= '0' && c <= '9';
      if (!ok) return Fail(Plainly(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", d)));
      n = std::stoll(d);
      point[keys[i]] = n;
    }
  }
  // One layout serves all items, and what the last one read leaves in it is later used to write
  // the window bounds.
  Layout layout;
  std::optional<Time> start, end;
  for (const auto& item : TextItems(ListOf(q, "where"))) {
    if (HasNow(item)) continue;
    auto bound = BoundOf(item);
    if (!bound) continue;
    auto t = ReadFirstRule(bound->value, layout);
    // A plain query passes over `kNotFound`, but a schedule cannot be built without its bounds, so
    // here it becomes a refusal.
    if (!t) return Fail(Is(t.error(), ErrorKind::kNotFound) ? Wrap400Err(t.error(), kCodeTsdbTimeValue) : t.error());
    (bound->start ? start : end) = *t;
  }
  if (!start || !end) return Fail(Refused(index, "where", std::nullopt, Plainly("定时查询须有开始和结束时间")));
  auto s = series::GetSpecificStartTime(type, point, *start);
  if (!s) return Fail(Wrap400Err(s.error(), kCodeStartPoint));
  Time first_point = *s, next_point;
  // When the point found lies before the requested start, the schedule begins one point later, so
  // that the first window does not reach back before the range.
  if (s->UnixSeconds() < start->UnixSeconds()) {
    auto p1 = series::GetSpecificTime(type, point, *s);
    if (!p1) return Fail(Wrap400Err(p1.error(), kCodeFirstPointAfter));
    auto p2 = series::GetSpecificTime(type, point, *p1);
    if (!p2) return Fail(Wrap400Err(p2.error(), kCodeNextPoint));
    first_point = *p1;
    next_point = *p2;
  } else {
    auto p2 = series::GetSpecificTime(type, point, *s);
    if (!p2) return Fail(Wrap400Err(p2.error(), kCodeFirstPoint));
    next_point = *p2;
  }
  Schedule plan;
  plan.layout = layout;
  // `prev_end` keeps the uncut end of the last window, so steps are taken from the period's own
  // points. Daily from day 1 08:00, with the next point at day 2 08:00 and the end at day 3 00:00,
  // gives day 1 08:00 to day 2 08:00, then day 2 08:00 to day 3 00:00. A first point at or after
  // the end gives a plan without windows.
  Time ws = first_point, prev_end;
  int64_t count = 0;
  while (ws.UnixSeconds() < end->UnixSeconds()) {
    // Checked before the window is added, so exactly `max_windows` windows are still allowed.
    if (++count > max_windows) return Fail(TooManyWindows(index, max_windows));
    Time we = count == 1 ? next_point : StepPeriod(type, prev_end);
    prev_end = we;
    if (end->UnixSeconds() < we.UnixSeconds()) we = *end;
    // A step that does not move (a point the period cannot reach again) would never end.
    if (we.UnixSeconds() <= ws.UnixSeconds()) {
      return Fail(Refused(index, "startTime", std::nullopt, Plainly("时间窗口不前进")));
    }
    plan.windows.emplace_back(ws, we);
    ws = we;
  }
  return std::optional<Schedule>(std::move(plan));
}

// Cuts the range at calendar boundaries in UTC+8. From 15 January to 20 March by one month the
// windows are 15 January to 1 February, 1 February to 1 March, and 1 March to 20 March: only the
// first and last may be partial. Each window keeps the year and month of its start as the label
// for its row.
Result<std::vector<CalendarWindow>> CalendarWindows(const Json& q, const std::vector<std::string>& groups,
                                                    std::string_view unit, size_t index, int64_t max_windows,
                                                    const util::Time& now) {
  const auto where = TextItems(ListOf(q, "where"));
  std::optional<int64_t> n;
  std::optional<Time> start, end;
  for (const auto& item : where) {
    for (const auto& g : groups) {
      if (!g.starts_with("time(") || !g.ends_with(")")) continue;
      const std::string inner = g.substr(5, g.size() - 6);
      // "mo" is looked for first, because the last character alone would be "o". For time(3mo) the
      // unit is "mo" and the digits are "3".
      const std::string u = inner.find("mo") != std::string::npos ? "mo" : inner.substr(inner.size() - 1);
      const std::string digits = inner.substr(0, inner.size() - u.size());
      bool ok = !digits.empty() && digits.size() < 12;
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      if (!ok) return Fail(Plainly(fmt::format("InfluxDB SQL时间分组参数的数字部分不是整数:{}", digits)));
      // Groups in other units are passed over, but only after their digits were checked, so a
      // malformed number fails the query in any case.
      if (u != "mo" && u != "q" && u != "y" && u != "w" && u != "d" && u != "h") continue;
      n = std::stoll(digits);
      // A start relative to now is not read; if no other item gives a start, the query is refused
      // below.
      if (!HasNow(item)) {
        if (auto bound = BoundOf(item); bound && bound->start) {
          auto t = ReadSecondRule(bound->value);
          if (!t) return Fail(t.error());
          start = *t;
        }
      }
      break;
    }
  }
  for (const auto& item : where) {
    auto bound = BoundOf(item);
    if (!bound || bound->start) continue;
    // An end written with now takes the instant the caller passed, as such text is no date to
    // parse.
    if (HasNow(item)) {
      end = now;
      continue;
    }
    auto t = ReadSecondRule(bound->value);
    if (!t) return Fail(t.error());
    end = *t;
  }
  if (!start || !end) return Fail(Refused(index, "where", std::nullopt, Plainly("日历分组查询须有开始和结束时间")));
  // With 0 the boundary would be the beginning of the current unit, at or before the window's
  // start, and the loop would not advance.
  if (!n || *n <= 0) return Fail(Refused(index, "group", std::nullopt, Plainly("日历分组的数字须大于 0")));

  std::vector<CalendarWindow> windows;
  for (Time ws = *start; ws.UnixSeconds() < end->UnixSeconds();) {
    if (static_cast<int64_t>(windows.size()) >= max_windows) {
      return Fail(TooManyWindows(index, max_windows));
    }
    Time we = Boundary(unit, ws, *n);
    // Besides cutting at the end, this joins a remainder that ends on the boundary's own day to
    // the window before it: with the end at 1 February 10:00, January runs to 10:00 and no
    // ten-hour window follows.
    if (we.UnixSeconds() > end->UnixSeconds() ||
        (we.UnixSeconds() < end->UnixSeconds() && series::IsSameDay(we, *end))) {
      we = *end;
    }
    const auto f = ws.In(China()).Fields();
    // Years compare by year alone, so the month is fixed at 1, which also puts a placeholder row
    // on 1 January.
    windows.push_back({ws, we, f.year, unit == "y" ? 1 : f.month});
    ws = we;
  }
  return windows;
}

// Rebuilds the rows of the first series so that there is exactly one per label, in label order.
// The first row in the label's month, or year for "y", is taken; a label without one gets a row of
// nulls, and rows matching no label are dropped. Without a series nothing is filled in.
Status FillCalendarRows(Json& series_list, const std::vector<CalendarLabel>& labels, std::string_view unit) {
  if (!series_list.is_array() || series_list.empty() || !series_list[0].is_object()) return Ok();
  Json& s = series_list[0];
  const Json columns = s.value("columns", Json::array());
  // Starts one past the last column, which marks "time" as not found; rows no longer than the
  // column list then match no label.
  size_t time_col = columns.size();
  for (size_t j = 0; j < columns.size(); ++j) {
    if (columns[j] == "time") {
      time_col = j;
      break;
    }
  }
  Json rows = s.value("values", Json::array());
  Json out = Json::array();
  for (const auto& w : labels) {
    const Json* found = nullptr;
    for (const auto& row : rows) {
      if (!row.is_array() || time_col >= row.size() || !row[time_col].is_string()) continue;
      const std::string& t = row[time_col].get_ref<const std::string&>();
      auto at = util::ConvertStringToTime(util::FormatTimeFormat(t), t, Zone::Local());
      if (!at) return Fail(Errorf("时间补空时转换错误:" + at.error().Text()));
      // Labels were made in UTC+8, so the row's instant is moved there before its month is
      // compared; near midnight another zone could name the neighbouring month.
      const auto f = at->In(China()).Fields();
      if (f.year == w.year && (unit == "y" || f.month == w.month)) {
        found = &row;
        break;
      }
    }
    // The time goes first and the other values keep their order, which gives found rows the same
    // shape as the placeholders below.
    Json row = Json::array();
    if (found != nullptr) {
      row.push_back((*found)[time_col]);
      for (size_t j = 0; j < found->size(); ++j) {
        if (j != time_col) row.push_back((*found)[j]);
      }
    } else {
      // The pattern writes no offset, so it is added as text to match the zone used: year 2024,
      // month 2 gives 2024-02-01T00:00:00.000+08:00.
      row.push_back(Time::Date(w.year, w.month, 1, 0, 0, 0, 0, China()).Format("YYYY-MM-DDThh:mm:ss.fff") + "+08:00");
      for (size_t j = 1; j < columns.size(); ++j) row.push_back(nullptr);
    }
    out.push_back(std::move(row));
  }
  s["values"] = std::move(out);
  return Ok();
}

// Adds one result for the query, built from the series of the first shaped result alone. With no
// series there the result is still added, with an empty list, so later results keep their place.
Status AppendCalendarResult(Json& results, Json shaped, const std::vector<CalendarWindow>& windows,
                            std::string_view unit) {
  Json series_list = Json::array();
  if (shaped.is_array() && !shaped.empty() && shaped[0].is_object()) {
    if (auto it = shaped[0].find("series"); it != shaped[0].end() && it->is_array()) series_list = std::move(*it);
  }
  std::vector<CalendarLabel> labels;
  labels.reserve(windows.size());
  for (const auto& w : windows) labels.push_back({w.year, w.month});
  // Filling comes before the append, so a row time that cannot be read leaves `results` unchanged.
  if (auto st = FillCalendarRows(series_list, labels, unit); !st) return st;
  results.push_back(Json{{"series", std::move(series_list)}});
  return Ok();
}

}  // namespace core::tsdb::request
