#include "tsdb/taos_query.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "tsdb/influxql.h"
#include "tsdb/query_request.h"
#include "tsdb/query_text.h"
#include "util/number_util.h"
#include "util/text_util.h"
#include "util/value_util.h"

namespace core::tsdb {

using namespace request;

namespace {

// Words TDengine reads as the start of another statement or clause; none of them belongs in a condition or a
// select item of a history query (the clauses the translation writes itself come from the query's own keys).
constexpr std::array<std::string_view, 22> kTaosWords = {
    "UNION",   "INSERT", "IMPORT",  "USE",          "DESCRIBE",     "TRUNCATE",    "INTERVAL", "PARTITION",
    "GROUP",   "ORDER",  "LIMIT",   "SLIMIT",       "SOFFSET",      "OFFSET",      "FILL",     "WINDOW",
    "SESSION", "HAVING", "SLIDING", "STATE_WINDOW", "EVENT_WINDOW", "COUNT_WINDOW"};

Result<std::vector<Token>> TaosTokens(std::string_view text, FragmentKind kind) {
  if (auto st = CheckFragment(text, kind); !st) return Fail(st.error());
  auto tokens = LexFragment(text);
  if (!tokens) return Fail(tokens.error());
  if (auto st = RefuseKeywords(*tokens, kTaosWords); !st) return Fail(st.error());
  return tokens;
}

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Beside the words above, what a written select item or condition may not hold outside a quote either: the words
// of a statement of its own.
constexpr std::array<std::string_view, 3> kTaosStatementWords = {"SELECT", "FROM", "WHERE"};

bool TaosWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The written text as TDengine reads it: `...` quotes a name (no escapes inside), '...' and "..." are strings with
// backslash escapes. The lexer of the request's language reads the text before it is rewritten; what TDengine is
// sent is read again here, so that a quote the rewrite turned into a backtick cannot open or close a name where the
// first reading saw none. Refused: ";", a comment, an unclosed quote, a ")" below depth 0 or a "(" left open, and
// a statement or clause word outside the quotes.
Status TaosWrittenText(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '`') {
      const size_t end = text.find('`', i + 1);
      if (end == std::string_view::npos) return Fail(Plainly("反引号未闭合"));
      i = end + 1;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) return Fail(Plainly("引号未闭合"));
      i = j + 1;
      continue;
    }
    if (c == ';') return Fail(Plainly("不能含有分号"));
    if (c == '#' || text.substr(i, 2) == "--" || text.substr(i, 2) == "/*" || text.substr(i, 2) == "*/") {
      return Fail(Plainly("含有注释"));
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return Fail(Plainly("括号不匹配"));
    if (TaosWordChar(c)) {
      size_t j = i;
      while (j < text.size() && TaosWordChar(text[j])) ++j;
      const std::string word = util::AsciiUpper(std::string(text.substr(i, j - i)));
      for (const auto& list :
           {std::span<const std::string_view>(kTaosWords), std::span<const std::string_view>(kTaosStatementWords)}) {
        if (std::find(list.begin(), list.end(), word) != list.end()) {
          return Fail(Plainly(fmt::format("不能含有关键字 {}", word)));
        }
      }
      i = j;
      continue;
    }
    ++i;
  }
  if (depth != 0) return Fail(Plainly("括号不匹配"));
  return Ok();
}

// A select item in TDengine's quoting. Outside the item's string literals: its names in double quotes become names
// in backticks (a name holding a backtick cannot be written so and is refused), or else the argument of each
// function is put in backticks, or else the item itself; mean() is TDengine's avg(). The text is then read again.
Result<std::string> TaosSelectItem(const std::string& raw) {
  if (auto t = TaosTokens(raw, FragmentKind::kSelectItem); !t) return Fail(t.error());
  // A select item names fields and functions: it never needs a backtick, which TDengine reads as a name's quote.
  if (Contains(raw, "`")) return Fail(Plainly("不能含有反引号"));
  bool names = false, calls = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\'') {
      for (++i; i < raw.size() && raw[i] != '\''; ++i) i += raw[i] == '\\' ? 1 : 0;
      continue;
    }
    if (raw[i] == '"') names = true;
    if (raw[i] == '(') calls = true;
  }
  std::string w;
  w.reserve(raw.size() + 8);
  if (!names && !calls) {
    if (auto as = raw.find(" as "); as != std::string::npos) {
      w = "`" + raw.substr(0, as) + "`" + raw.substr(as);
    } else {
      w = "`" + raw + "`";
    }
  } else {
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\'' || (c == '"' && names)) {
        // A literal or a name: copied whole (a name with its quotes turned into backticks and its escapes read).
        size_t j = i + 1;
        std::string inner;
        while (j < raw.size() && raw[j] != c) {
          if (raw[j] == '\\' && j + 1 < raw.size()) {
            if (c == '\'') inner += raw[j];
            ++j;
          }
          inner += raw[j++];
        }
        if (c == '\'') {
          w += "'" + inner + "'";
        } else {
          w += "`" + inner + "`";
        }
        i = j;
        continue;
      }
      if ((raw.compare(i, 5, "MEAN(") == 0 || raw.compare(i, 5, "mean(") == 0) &&
          (i == 0 || !TaosWordChar(raw[i - 1]))) {
        w += "avg";
        i += 3;
        continue;
      }
      if (!names && c == '(') {
        w += "(`";
      } else if (!names && c == ')') {
        w += "`)";
      } else {
        w += c;
      }
    }
  }
  if (auto st = TaosWrittenText(w); !st) return Fail(st.error());
  return w;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The last 18 characters of an id (its whole text when shorter).
std::string Tail(const std::string& id) {
  size_t chars = 0, at = id.size();
  while (at > 0 && chars < 18) {
    --at;
    if ((static_cast<unsigned char>(id[at]) & 0xC0) != 0x80) ++chars;
  }
  return id.substr(at);
}

Result<std::string> BackQuoted(std::string_view name) {
  if (name.empty() || Contains(name, "`") || Contains(name, std::string_view("\0", 1))) {
    return Fail(Plainly(fmt::format("名称 {} 为空或含有反引号", name)));
  }
  return fmt::format("`{}`", name);
}

// What the statements of one query share.
struct Parts {
  std::string table;
  std::string from;  // `<project>`.`<table>`
  std::string record;
  std::string select;
  std::vector<std::string> fields;  // the "fields" items as given, for the alias map
  bool has_no_group = true;
  bool has_no_ploy = true;
  bool has_time = false;
  bool without_other_group = true;
  std::vector<std::string> filters;  // record, department, permitted departments, permitted records
  std::string other;                 // the other conditions in one pair of parentheses
  std::vector<std::string> groups;   // the text items of "group"
  std::vector<std::string> group_without_time;
  std::string group_by;
  std::string tail;  // fill, order, limit, offset
};

Result<Parts> BuildParts(const Json& q, size_t index, std::string_view project, bool scheduled) {
  Parts p;
  p.table = TableOf(q);
  if (const Json* group = Member(q, "group"); group != nullptr && group->is_array()) {
    p.has_no_group = false;
    for (size_t i = 0; i < group->size(); ++i) {
      if (!(*group)[i].is_string()) return Fail(Refused(index, "group", i, Plainly("不是文本")));
      const std::string& g = (*group)[i].get_ref<const std::string&>();
      if (auto st = CheckGroupItem(g); !st) return Fail(Refused(index, "group", i, st.error(), g));
      p.groups.push_back(g);
    }
  }
  // Aggregates, then the select list.
  const Json* fields = Member(q, "fields");
  if (fields != nullptr && fields->is_array()) {
    for (size_t i = 0; i < fields->size(); ++i) {
      const Json& f = (*fields)[i];
      if (!f.is_string()) return Fail(New400ErrResponse(kCodeFieldType, Json{{"index", i + 1}}, ""));
      if (Contains(f.get_ref<const std::string&>(), "(")) {
        p.has_no_ploy = false;
        break;
      }
    }
  }
  if (fields == nullptr) {
    p.select = "*";
  } else if (fields->is_array()) {
    auto written = SelectList(q, index, TaosSelectItem);
    if (!written) return Fail(written.error());
    std::vector<std::string> items;
    if (scheduled ? p.has_no_ploy : (p.has_no_group && p.has_no_ploy)) items.push_back("time");
    items.insert(items.end(), written->written.begin(), written->written.end());
    p.fields = std::move(written->raw);
    for (size_t i = 0; i < items.size(); ++i) p.select += (i ? ", " : " ") + items[i];
  }
  auto pq = BackQuoted(project);
  if (!pq) return Fail(Refused(index, "project", std::nullopt, pq.error()));
  auto tq = BackQuoted(p.table);
  if (!tq) return Fail(Refused(index, "tableId", std::nullopt, tq.error()));
  p.from = *pq + "." + *tq;
  // Record.
  if (const Json* id = Member(q, "id"); id != nullptr && !id->is_null()) {
    p.record = util::InterfaceTypeToString(*id);
    if (p.table.empty()) return Fail(New400ErrResponse(kCodeRecordWithoutTable, Json{{"id", *id}}, ""));
    p.filters.push_back("id = " + StringLiteral(p.record));
  }
  // The caller's departments: each by the tail of its id, all of them in one pair of parentheses so that the
  // conditions after them still narrow every alternative.
  auto departments = DepartmentIds(q, index, Tail);
  if (!departments) return Fail(departments.error());
  const bool department = !departments->empty();
  if (department) {
    std::string c = "(";
    for (size_t i = 0; i < departments->size(); ++i) {
      c += (i ? " or " : " ") + std::string("department like ") + StringLiteral("%" + (*departments)[i] + "%");
    }
    p.filters.push_back(c + " )");
  }
  // Permitted departments and records: exactly the listed ids.
  auto in_list = [](const std::vector<std::string>& ids) {
    std::string out = "(";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + StringLiteral(ids[i]);
    return out + ")";
  };
  auto dept = PermittedIds(q, index, "andDeptId");
  if (!dept) return Fail(dept.error());
  if (*dept) p.filters.push_back("( department IN " + in_list(**dept) + (department ? " )" : " or department = '' )"));
  auto data = PermittedIds(q, index, "andDataId");
  if (!data) return Fail(data.error());
  if (*data) p.filters.push_back("( id IN " + in_list(**data) + " )");
  if (const Json* other = ListOf(q, "otherCondition"); other != nullptr && !other->empty()) {
    const std::string joined = Join(TextItems(other), " ");
    auto c = TaosCondition(joined);
    if (!c) return Fail(Refused(index, "otherCondition", std::nullopt, c.error(), joined));
    p.other = "( " + *c + " )";
  }
  for (const auto& g : p.groups) {
    if (Contains(g, "time")) continue;
    p.group_without_time.push_back(g);
    p.group_by += (p.group_by.empty() ? " group by " : ",") + g;
  }
  if (const auto* fill = TextOf(q, "fill")) {
    if (util::IsNumber(*fill)) {
      p.tail += " fill(value," + *fill + ")";
    } else {
      if (auto st = CheckFill(*fill); !st) return Fail(Refused(index, "fill", std::nullopt, st.error(), *fill));
      p.tail += " fill(" + *fill + ")";
    }
  }
  if (auto st = request::AppendOrderAndPaging(q, index, p.tail); !st) return Fail(st.error());
  return p;
}

// The statement over the conditions in order: the first after " where ", the later ones after " and ".
std::string Statement(const Parts& p, const std::vector<std::string>& conditions, const std::string& interval,
                      bool group_by) {
  std::string s = "select " + (p.select.starts_with(' ') ? p.select.substr(1) : p.select) + " from " + p.from;
  for (size_t i = 0; i < conditions.size(); ++i) s += (i ? " and " : " where ") + conditions[i];
  if (!interval.empty()) s += " " + interval;
  if (group_by) s += p.group_by;
  s += p.tail + " ;";
  return s;
}

std::vector<std::string> Filters(const Parts& p) { return p.filters; }

// The interval clause of a time group: time(1h) -> interval(1h), months written n; a quarter is three months.
std::string IntervalOf(std::string g) {
  ReplaceAll(g, "time", "");
  if (g.find("mo") == std::string::npos && g.size() > 2 && g.ends_with("q)")) {
    const std::string digits = g.substr(1, g.size() - 3);
    int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return fmt::format("interval({}n)", n * 3);
  }
  ReplaceAll(g, "mo", "n");
  return "interval" + g;
}

}  // namespace

Result<std::string> TaosCondition(std::string_view text) {
  auto tokens = TaosTokens(text, FragmentKind::kCondition);
  if (!tokens) return Fail(tokens.error());
  auto& t = *tokens;
  // time compared with nanoseconds: the same instant in milliseconds.
  if (t.size() == 3 && t[0].kind == TokenKind::kWord && t[0].text == "time" && t[1].kind == TokenKind::kOperator &&
      (t[1].text == ">=" || t[1].text == ">" || t[1].text == "<=" || t[1].text == "<") &&
      t[2].kind == TokenKind::kNumber && util::IsNumber(t[2].text) && t[2].text.size() > 6) {
    t[2].text.resize(t[2].text.size() - 6);
  }
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!out.empty()) out += ' ';
    if (t[i].kind == TokenKind::kWord && util::AsciiUpper(t[i].text) == "NOW" && i + 2 < t.size() &&
        t[i + 1].kind == TokenKind::kOpen && t[i + 2].kind == TokenKind::kClose) {
      out += "now";
      i += 2;
      continue;
    }
    out += t[i].text;
  }
  if (auto st = TaosWrittenText(out); !st) return Fail(st.error());
  return out;
}

Status TaosQuery::Plain(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto parts = BuildParts(q, index, project, false);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  // The offset of the interval grid for day, hour and week groups: the range's start modulo the interval.
  auto offset = GridOffset(TextItems(ListOf(q, "where")), p.groups, index, [](const std::string& g) {
    return !Contains(g, "mo") && (g.ends_with("d)") || g.ends_with("h)") || g.ends_with("w)"));
  });
  if (!offset) return Fail(offset.error());
  std::string interval;
  for (const auto& g : p.groups) {
    if (!Contains(g, "time")) {
      p.without_other_group = false;
      continue;
    }
    p.has_time = true;
    interval = IntervalOf(g);
    if (*offset != 0) {
      std::erase(interval, ')');
      interval += fmt::format(",{}s)", *offset);
    }
  }
  std::vector<std::string> conditions = Filters(p);
  auto written = WrittenItems(q, "where", index, [](const std::string& w) -> Result<std::string> {
    auto c = TaosCondition(w);
    if (!c) return Fail(c.error());
    return "(" + *c + ")";
  });
  if (!written) return Fail(written.error());
  conditions.insert(conditions.end(), written->begin(), written->end());
  if (!p.other.empty()) conditions.push_back(p.other);
  // Raw rows: only those where each asked field has a value.
  if (p.has_no_group && p.has_no_ploy && Member(q, "fields") != nullptr && Member(q, "fields")->is_array()) {
    for (size_t i = 0; i < p.fields.size(); ++i) {
      std::string f = p.fields[i];
      std::erase(f, '\\');
      std::erase(f, '"');
      if (auto as = f.find(" as "); as != std::string::npos) f.resize(as);
      // One name in backticks, read again as TDengine reads it: nothing of it may reach past the name.
      std::string c = "`" + f + "` IS NOT NULL";
      if (Contains(f, "`")) return Fail(Refused(index, "fields", i, Plainly("不能含有反引号"), p.fields[i]));
      if (auto st = TaosWrittenText(c); !st) return Fail(Refused(index, "fields", i, st.error(), p.fields[i]));
      conditions.push_back(std::move(c));
    }
  }
  const std::string stmt = Statement(p, conditions, interval, true);
  log::WithContext(ctx).Debug("tsdb查询sql: {}", stmt);
  auto answer = driver_->Query(ctx, options_.db_name, stmt);
  if (!answer) return Fail(answer.error());
  Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
  StatementLists lists;
  lists.Add(p.record, p.table);
  auto converted = shaper_->InfluxResultConvertMapTaos(ctx, project, std::move(*answer), lists, r.aliases);
  if (!converted) return Fail(converted.error());
  Json columns = Json::array(), rows = Json::array();
  if (converted->is_array() && !converted->empty() && (*converted)[0].is_object()) {
    const Json& first = (*converted)[0];
    if (auto s = first.find("series"); s != first.end() && s->is_array() && !s->empty() && (*s)[0].is_object()) {
      columns = (*s)[0].value("columns", Json::array());
      rows = (*s)[0].value("values", Json::array());
    }
  }
  Json list = Json::array();
  if (p.without_other_group) {
    list.push_back(Shaper::FormatSelectData(std::move(columns), std::move(rows), p.table));
  } else if (p.has_time) {
    list = Shaper::FormatGroupData(columns, rows, p.table, p.group_without_time);
  } else {
    list = Shaper::FormatGroupWithStartTimeData(columns, rows, p.table, "", p.group_without_time);
  }
  r.results.push_back(Shaper::FormatSeriesData(std::move(list)));
  return Ok();
}

Status TaosQuery::Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const {
  auto plan = ScheduledPlan(q, index, options_.max_windows);
  if (!plan) return Fail(plan.error());
  if (!*plan) return Ok();
  auto parts = BuildParts(q, index, project, true);
  if (!parts) return Fail(parts.error());
  const Parts& p = *parts;
  for (const auto& [ws, we] : (*plan)->windows) {
    std::vector<std::string> conditions = Filters(p);
    conditions.push_back(fmt::format("time >= {} and time < {}", StringLiteral(ScheduledBound(ws, (*plan)->layout)),
                                     StringLiteral(ScheduledBound(we, (*plan)->layout))));
    if (!p.other.empty()) conditions.push_back(p.other);
    auto merged = RunShaped(ctx, r, project, Statement(p, conditions, "", false), Logged::kWindow,
                            {p.table, p.record, p.fields}, &Shaper::InfluxResultConvertMapMoAndY);
    if (!merged) return Fail(merged.error());
    r.results.push_back(merged->is_array() && !merged->empty() ? std::move((*merged)[0])
                                                               : Json{{"series", Json::array()}});
  }
  return Ok();
}

Status TaosQuery::Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto parts = BuildParts(q, index, project, false);
  if (!parts) return Fail(parts.error());
  const Parts& p = *parts;
  auto windows = CalendarWindows(q, p.groups, "q", index, options_.max_windows, util::Now(*options_.clock));
  if (!windows) return Fail(windows.error());
  std::string interval;
  for (const auto& g : p.groups) {
    if (Contains(g, "time")) interval = IntervalOf(g);
  }
  for (const auto& w : *windows) {
    std::vector<std::string> conditions = Filters(p);
    // Both bounds in UTC, so the texts of one statement read alike.
    conditions.push_back(fmt::format("time >= {} and time < {}", StringLiteral(util::GetUTCTimeNow(w.from).Rfc3339()),
                                     StringLiteral(util::GetUTCTimeNow(w.to).Rfc3339())));
    if (!p.other.empty()) conditions.push_back(p.other);
    auto merged = RunShaped(ctx, r, project, Statement(p, conditions, interval, true), Logged::kQuery,
                            {p.table, p.record, p.fields}, &Shaper::InfluxResultConvertMapMoAndYTaos);
    if (!merged) return Fail(merged.error());
    if (auto st = AppendCalendarResult(r.results, std::move(*merged), *windows, "q"); !st) return st;
  }
  return Ok();
}

Result<Json> TaosQuery::taosFindFilterV2(const Ctx& ctx, Json& queries, std::string_view project) const {
  Request r;
  auto walked = EachQuery(queries, [&](size_t i, Json& q) {
    // The kind: scheduled with "type"; quarter groups make a calendar query; everything else is plain.
    bool quarter = false;
    for (const auto& g : TextItems(ListOf(q, "group"))) {
      if (Contains(g, "time(") && Contains(g, "q") && !Contains(g, "mo")) quarter = true;
    }
    if (q.contains("type")) return Scheduled(ctx, r, i, q, project);
    if (quarter) return Calendar(ctx, r, i, q, project);
    return Plain(ctx, r, i, q, project);
  });
  if (!walked) return Fail(walked.error());
  return Json{{"results", std::move(r.results)}};
}

}  // namespace core::tsdb
