#include "tsdb/cassandra_query.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "tsdb/cassandra.h"
#include "tsdb/influxql.h"
#include "tsdb/query_request.h"
#include "util/value_util.h"

namespace core::tsdb {

using namespace request;

namespace {

// Words CQL reads as the start of another statement or of a later clause; the clauses the translation writes itself
// come from the query's own keys.
constexpr std::array<std::string_view, 14> kCqlWords = {"INSERT", "UPDATE", "TRUNCATE", "USE",   "BATCH",
                                                        "APPLY",  "BEGIN",  "USING",    "GROUP", "ORDER",
                                                        "LIMIT",  "PER",    "ALLOW",    "DESCRIBE"};

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The clauses of one statement: the first begins with "where", every later one with "and".
struct Clauses {
  std::string text;
  bool first = true;
  void Add(std::string_view opener_first, std::string_view opener_later, std::string_view body) {
    text += first ? opener_first : opener_later;
    text += body;
    first = false;
  }
};

std::string Literals(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + CqlString(ids[i]);
  return out;
}

// What every statement of one query shares.
struct Parts {
  std::string table;
  std::string from;  // "s_<project>_<table>" in double quotes
  std::string record;
  std::string select;
  std::vector<std::string> fields;  // the raw select texts, for the alias map
  // The record, department, permitted-department and permitted-record clauses in their order, each with both
  // openers: written by Filters once the statement's first clause is known.
  struct Filter {
    std::string first, later, body;
  };
  std::vector<Filter> filters;
  std::vector<std::string> where;  // the `where` texts, checked
  std::vector<std::string> other;  // the `otherCondition` text items
  std::vector<std::string> groups;
  std::string order;
  std::string limit;
};

Result<Parts> BuildParts(const Json& q, size_t index, std::string_view project) {
  Parts p;
  p.table = TableOf(q);
  // Select list.
  auto items = SelectList(q, index, [](const std::string& raw) -> Result<std::string> {
    if (auto st = CassandraFragment(raw, FragmentKind::kSelectItem); !st) return Fail(st.error());
    std::string w = raw;
    ReplaceAll(w, "MEAN(", "avg(");
    ReplaceAll(w, "mean(", "avg(");
    std::string written = Contains(w, "\"") ? w : Contains(w, "(") ? QuoteArguments(w) : "\"" + w + "\"";
    if (auto st = CassandraFragment(written, FragmentKind::kSelectItem); !st) return Fail(st.error());
    return written;
  });
  if (!items) return Fail(items.error());
  // Cassandra answers only the columns asked for: rows of plain values carry their time too.
  auto& written = items->written;
  const bool aggregate = std::any_of(written.begin(), written.end(), [](const auto& w) { return Contains(w, "("); });
  if (!aggregate && !written.empty()) written.insert(written.begin(), "time");
  p.select = items->all ? "*" : Join(written, ", ");
  p.fields = std::move(items->raw);
  // Record.
  auto record = RecordOf(q, index, p.table);
  if (!record) return Fail(record.error());
  if (*record) {
    p.record = std::move(**record);
    p.filters.push_back({" where id = ", " and id = ", CqlString(p.record)});
  }
  auto name = Cassandra::TableName(project, p.table);
  if (!name) return Fail(Refused(index, "tableId", std::nullopt, name.error(), p.table));
  p.from = *name;
  // Departments.
  auto departments = DepartmentIds(q, index);
  if (!departments) return Fail(departments.error());
  const bool department = !departments->empty();
  if (department) {
    p.filters.push_back({" where  department IN ( ", " and  department IN ( ", Literals(*departments) + " ) "});
  }
  // Permitted departments (records without a department pass when the query names none) and records.
  auto dept = PermittedIds(q, index, "andDeptId");
  if (!dept) return Fail(dept.error());
  if (*dept) {
    p.filters.push_back(
        {" where  department IN ( ", " and department IN ( ", Literals(**dept) + (department ? " ) " : " ,'' ) ")});
  }
  auto data = PermittedIds(q, index, "andDataId");
  if (!data) return Fail(data.error());
  if (*data) p.filters.push_back({" where  id IN ( ", " and  id IN ( ", Literals(**data) + " ) "});
  // The caller's own fragments, each kept inside its clause.
  auto where = WrittenItems(q, "where", index, [](const std::string& w) -> Result<std::string> {
    if (auto st = CassandraFragment(w, FragmentKind::kCondition); !st) return Fail(st.error());
    return w;
  });
  if (!where) return Fail(where.error());
  p.where = std::move(*where);
  if (const Json* other = ListOf(q, "otherCondition"); other != nullptr) {
    p.other = TextItems(other);
    if (!p.other.empty()) {
      const std::string joined = Join(p.other, " ");
      if (auto st = CassandraFragment(joined, FragmentKind::kCondition); !st) {
        return Fail(Refused(index, "otherCondition", std::nullopt, st.error(), joined));
      }
    }
  }
  auto groups = GroupItems(q, index);
  if (!groups) return Fail(groups.error());
  p.groups = std::move(*groups);
  if (const auto* order = TextOf(q, "order")) {
    if (auto st = CheckOrder(*order); !st) return Fail(Refused(index, "order", std::nullopt, st.error(), *order));
    p.order = "order by " + *order;
  }
  if (const Json* limit = Member(q, "limit"); limit != nullptr && limit->is_number()) {
    auto n = WholeNumber(*limit, index, "limit");
    if (!n) return Fail(n.error());
    p.limit = fmt::format("limit {}", *n);
  }
  return p;
}

// The statement: "select <list> from <table>", the clauses (record, departments, permitted departments, permitted
// records, conditions), then grouping, order and limit.
std::string Statement(const Parts& p, const Clauses& c, const std::string& grouping) {
  return fmt::format("select {} from {} {} {} {} {};", p.select, p.from, c.text, grouping, p.order, p.limit);
}

// The filter clauses in order, then the given conditions.
Clauses Filters(const Parts& p) {
  Clauses c;
  for (const auto& f : p.filters) c.Add(f.first, f.later, f.body);
  return c;
}

void Other(const Parts& p, Clauses& c) {
  if (p.other.empty()) return;
  c.Add(" where ( ", " and ( ", Join(p.other, " ") + " ) ");
}

void Window(Clauses& c, const std::string& from, const std::string& to) {
  c.Add(" where ", " and ", fmt::format("time >= {} and time < {} ", CqlString(from), CqlString(to)));
}

}  // namespace

Status CassandraFragment(std::string_view text, FragmentKind kind) {
  if (auto st = CheckFragment(text, kind); !st) return st;
  if (Contains(text, "\\")) return Fail(Plainly("不能含有反斜杠"));
  if (Contains(text, "//")) return Fail(Plainly("含有注释"));
  auto tokens = LexFragment(text);
  if (!tokens) return Fail(tokens.error());
  return RefuseKeywords(*tokens, kCqlWords);
}

Status CassandraQuery::Plain(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto parts = BuildParts(q, index, project);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  // The offset of the bucket grid: the start of the range modulo the group's interval.
  auto offset = GridOffset(p.where, p.groups, index);
  if (!offset) return Fail(offset.error());
  Clauses c = Filters(p);
  for (const auto& w : p.where) c.Add(" where ", " and ", w);
  Other(p, c);
  const std::string grouping = GroupBy(p.groups, *offset);
  auto maps = RunShaped(ctx, r, project, Statement(p, c, grouping), Logged::kQuery, {p.table, p.record, p.fields},
                        &Shaper::InfluxResultConvertMap);
  if (!maps) return Fail(maps.error());
  for (auto& m : *maps) r.results.push_back(std::move(m));
  return Ok();
}

Status CassandraQuery::Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const {
  auto plan = ScheduledPlan(q, index, options_.max_windows);
  if (!plan) return Fail(plan.error());
  if (!*plan) return Ok();
  auto parts = BuildParts(q, index, project);
  if (!parts) return Fail(parts.error());
  const Parts& p = *parts;
  for (const auto& [ws, we] : (*plan)->windows) {
    Clauses c = Filters(p);
    Window(c, ScheduledBound(ws, (*plan)->layout), ScheduledBound(we, (*plan)->layout));
    Other(p, c);
    auto maps = RunShaped(ctx, r, project, Statement(p, c, ""), Logged::kWindow, {p.table, p.record, p.fields},
                          &Shaper::InfluxResultConvertMapMoAndY);
    if (!maps) return Fail(maps.error());
    for (auto& m : *maps) r.results.push_back(std::move(m));
  }
  return Ok();
}

Status CassandraQuery::Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project,
                                std::string_view unit) const {
  auto parts = BuildParts(q, index, project);
  if (!parts) return Fail(parts.error());
  const Parts& p = *parts;
  auto windows = CalendarWindows(q, p.groups, unit, index, options_.max_windows, util::Now(*options_.clock));
  if (!windows) return Fail(windows.error());
  if (windows->empty()) {
    r.results.push_back(Json{{"series", Json::array()}});
    return Ok();
  }
  std::vector<std::string> statements;
  StatementLists lists;
  for (const auto& w : *windows) {
    Clauses c = Filters(p);
    // Both bounds in UTC, so the texts of one statement read alike.
    Window(c, util::GetUTCTimeNow(w.from).Rfc3339(), util::GetUTCTimeNow(w.to).Rfc3339());
    Other(p, c);
    statements.push_back(Statement(p, c, ""));
    Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
    lists.Add(p.record, p.table);
  }
  Json results = Json::array();
  for (const auto& stmt : statements) {
    log::WithContext(ctx).Debug("tsdb查询sql: {}", stmt);
    auto answer = Run(ctx, stmt);
    if (!answer) return Fail(answer.error());
    if (answer->is_array()) {
      for (auto& one : *answer) results.push_back(std::move(one));
    }
  }
  auto shaped = shaper_->InfluxResultConvertMapMoAndY(ctx, project, std::move(results), lists, r.aliases);
  if (!shaped) return Fail(shaped.error());
  // Every window gets a row: the first row of its month (or year), else the beginning of the window with nulls.
  return AppendCalendarResult(r.results, std::move(*shaped), *windows, unit);
}

Result<Json> CassandraQuery::cassandraFindFilter(const Ctx& ctx, Json& queries, std::string_view project) const {
  Request r;
  auto walked = EachQuery(queries, [&](size_t i, Json& q) {
    if (q.contains("type")) return Scheduled(ctx, r, i, q, project);
    if (auto unit = CalendarUnit(q); !unit.empty()) return Calendar(ctx, r, i, q, project, unit);
    return Plain(ctx, r, i, q, project);
  });
  if (!walked) return Fail(walked.error());
  return Json{{"results", std::move(r.results)}};
}

}  // namespace core::tsdb
