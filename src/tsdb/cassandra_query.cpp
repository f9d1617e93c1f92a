#include "tsdb/cassandra_query.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "tsdb/cassandra.h"
#include "tsdb/influxql.h"
#include "tsdb/query_request.h"
#include "util/series_util.h"
#include "util/value_util.h"

namespace core::tsdb {

namespace series = util::series;
using namespace request;

struct CassandraQuery::Request {
  Json results = Json::array();
  AliasMap aliases;
};

namespace {

// Words CQL reads as the start of another statement or of a later clause; the clauses the translation writes itself
// come from the query's own keys.
constexpr std::array<std::string_view, 14> kCqlWords = {"INSERT", "UPDATE", "TRUNCATE", "USE",   "BATCH",
                                                        "APPLY",  "BEGIN",  "USING",    "GROUP", "ORDER",
                                                        "LIMIT",  "PER",    "ALLOW",    "DESCRIBE"};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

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
  if (const Json* fields = Member(q, "fields"); fields == nullptr) {
    p.select = "*";
  } else if (fields->is_array()) {
    std::vector<std::string> items;
    bool aggregate = false;
    for (size_t i = 0; i < fields->size(); ++i) {
      const Json& f = (*fields)[i];
      if (!f.is_string()) {
        return Fail(New400ErrResponse(kCodeFieldType, Json{{"index", i + 1}},
                                      fmt::format("fields字段中第 {} 个的值为空或者类型错误", i + 1)));
      }
      const std::string& raw = f.get_ref<const std::string&>();
      if (auto st = CassandraFragment(raw, FragmentKind::kSelectItem); !st) {
        return Fail(Refused(index, "fields", i, st.error(), raw));
      }
      std::string w = raw;
      ReplaceAll(w, "MEAN(", "avg(");
      ReplaceAll(w, "mean(", "avg(");
      std::string written;
      if (Contains(w, "\"")) {
        written = w;
      } else if (Contains(w, "(")) {
        aggregate = true;
        for (char c : w) {
          if (c == '(') {
            written += "(\"";
          } else if (c == ')') {
            written += "\")";
          } else {
            written.push_back(c);
          }
        }
      } else {
        written = "\"" + w + "\"";
      }
      aggregate = aggregate || Contains(w, "(");
      if (auto st = CassandraFragment(written, FragmentKind::kSelectItem); !st) {
        return Fail(Refused(index, "fields", i, st.error(), raw));
      }
      items.push_back(std::move(written));
      p.fields.push_back(raw);
    }
    // Cassandra answers only the columns asked for: rows of plain values carry their time too.
    if (!aggregate && !items.empty()) items.insert(items.begin(), "time");
    p.select = Join(items, ", ");
  }
  // Record.
  if (const Json* id = Member(q, "id"); id != nullptr && !id->is_null()) {
    p.record = util::InterfaceTypeToString(*id);
    if (p.record.empty() && !id->is_string()) return Fail(Refused(index, "id", std::nullopt, Plainly("不是文本或数字")));
    if (p.table.empty()) {
      return Fail(New400ErrResponse(kCodeRecordWithoutTable, Json{{"id", *id}},
                                    fmt::format("未指定表记录ID {} 对应的表", p.record)));
    }
    std::string lit = CqlString(p.record);
    p.filters.push_back({" where id = ", " and id = ", lit});
  }
  auto name = Cassandra::TableName(project, p.table);
  if (!name) return Fail(Refused(index, "tableId", std::nullopt, name.error(), p.table));
  p.from = *name;
  // Departments.
  bool department = false;
  if (const Json* d = Member(q, "department"); d != nullptr) {
    std::vector<std::string> ids;
    if (d->is_array()) {
      auto texts = IdTexts(*d, index, "department");
      if (!texts) return Fail(texts.error());
      ids = std::move(*texts);
    } else if (d->is_object()) {
      for (const auto& [k, v] : d->items()) {
        if (!v.is_array() || v.empty()) continue;
        auto texts = IdTexts(v, index, "department");
        if (!texts) return Fail(texts.error());
        for (const auto& t : *texts) ids.push_back(k + "_" + t);
      }
    }
    if (!ids.empty()) {
      p.filters.push_back({" where  department IN ( ", " and  department IN ( ", Literals(ids) + " ) "});
      department = true;
    }
  }
  // Permitted departments (records without a department pass when the query names none) and records.
  if (const Json* d = ListOf(q, "andDeptId")) {
    if (d->empty()) return Fail(New400Response(kCodeNothingPermitted, "权限范围内没有可以查看的设备"));
    auto ids = IdTexts(*d, index, "andDeptId");
    if (!ids) return Fail(ids.error());
    p.filters.push_back(
        {" where  department IN ( ", " and department IN ( ", Literals(*ids) + (department ? " ) " : " ,'' ) ")});
  }
  if (const Json* d = ListOf(q, "andDataId")) {
    if (d->empty()) return Fail(New400Response(kCodeNothingPermitted, "权限范围内没有可以查看的设备"));
    auto ids = IdTexts(*d, index, "andDataId");
    if (!ids) return Fail(ids.error());
    p.filters.push_back({" where  id IN ( ", " and  id IN ( ", Literals(*ids) + " ) "});
  }
  // The caller's own fragments, each kept inside its clause.
  if (const Json* where = ListOf(q, "where")) {
    for (size_t i = 0; i < where->size(); ++i) {
      if (!(*where)[i].is_string()) continue;
      const std::string& w = (*where)[i].get_ref<const std::string&>();
      if (auto st = CassandraFragment(w, FragmentKind::kCondition); !st) {
        return Fail(Refused(index, "where", i, st.error(), w));
      }
      p.where.push_back(w);
    }
  }
  if (const Json* other = ListOf(q, "otherCondition"); other != nullptr) {
    p.other = TextItems(other);
    if (!p.other.empty()) {
      const std::string joined = Join(p.other, " ");
      if (auto st = CassandraFragment(joined, FragmentKind::kCondition); !st) {
        return Fail(Refused(index, "otherCondition", std::nullopt, st.error(), joined));
      }
    }
  }
  if (const Json* group = ListOf(q, "group")) {
    for (size_t i = 0; i < group->size(); ++i) {
      if (!(*group)[i].is_string()) continue;
      const std::string& g = (*group)[i].get_ref<const std::string&>();
      if (auto st = CheckGroupItem(g); !st) return Fail(Refused(index, "group", i, st.error(), g));
      p.groups.push_back(g);
    }
  }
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
  for (const auto& t : *tokens) {
    if (t.kind != TokenKind::kWord) continue;
    const std::string word = Upper(t.text);
    for (auto k : kCqlWords) {
      if (word == k) return Fail(Plainly(fmt::format("不能含有关键字 {}", k)));
    }
  }
  return Ok();
}

Result<Json> CassandraQuery::Run(const Ctx& ctx, const std::string& statement) const {
  auto answer = driver_->Query(ctx, options_.db_name, statement);
  if (!answer) return Fail(Wrap400Err(answer.error(), kCodeDriver));
  return answer;
}

Status CassandraQuery::Plain(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto parts = BuildParts(q, index, project);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  // The offset of the bucket grid: the start of the range modulo the group's interval.
  int64_t offset = 0;
  for (const auto& item : p.where) {
    for (const auto& g : p.groups) {
      if (!series::IsTimeGroup(g)) continue;
      auto group = PlainGroupOf(g);
      if (!group) return Fail(group.error());
      if (group->interval == 0) continue;
      if (HasNow(item)) continue;
      if (auto st = StartOffset(item, group->interval, index, g, offset); !st) return Fail(st.error());
      break;
    }
  }
  Clauses c = Filters(p);
  for (const auto& w : p.where) c.Add(" where ", " and ", w);
  Other(p, c);
  std::string grouping;
  if (!p.groups.empty()) {
    std::vector<std::string> groups;
    for (std::string g : p.groups) {
      if (offset != 0 && Contains(g, "time(")) {
        const auto b = g.find_first_not_of(" \t");
        const auto e = g.find_last_not_of(" \t");
        g = g.substr(b, e - b + 1);
        std::erase(g, ')');
        g += fmt::format(",{}s)", offset);
      }
      groups.push_back(std::move(g));
    }
    grouping = " group by " + Join(groups, ",");
  }
  const std::string stmt = Statement(p, c, grouping);
  Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
  log::WithContext(ctx).Debug("tsdb查询sql: {}", stmt);
  auto answer = Run(ctx, stmt);
  if (!answer) return Fail(answer.error());
  StatementLists lists;
  lists.Add(p.record, p.table);
  auto maps = shaper_->InfluxResultConvertMap(ctx, project, std::move(*answer), lists, r.aliases);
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
    const std::string stmt = Statement(p, c, "");
    Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
    log::WithContext(ctx).Debug("sqlString:{}", stmt);
    auto answer = Run(ctx, stmt);
    if (!answer) return Fail(answer.error());
    StatementLists one;
    one.Add(p.record, p.table);
    auto maps = shaper_->InfluxResultConvertMapMoAndY(ctx, project, std::move(*answer), one, r.aliases);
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
  auto windows = CalendarWindows(q, p.groups, unit, index, options_.max_windows);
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
  Json series_list = Json::array();
  if (shaped->is_array() && !shaped->empty() && (*shaped)[0].is_object()) {
    if (auto it = (*shaped)[0].find("series"); it != (*shaped)[0].end() && it->is_array()) {
      series_list = std::move(*it);
    }
  }
  std::vector<CalendarLabel> labels;
  for (const auto& w : *windows) labels.push_back({w.year, w.month});
  if (auto st = FillCalendarRows(series_list, labels, unit); !st) return st;
  r.results.push_back(Json{{"series", std::move(series_list)}});
  return Ok();
}

Result<Json> CassandraQuery::cassandraFindFilter(const Ctx& ctx, Json& queries, std::string_view project) const {
  Request r;
  if (!queries.is_array()) return Json{{"results", Json::array()}};
  for (size_t i = 0; i < queries.size(); ++i) {
    Json& q = queries[i];
    if (!q.is_object()) return Fail(Refused(i, "内容", std::nullopt, Plainly("应为对象")));
    Status st;
    if (q.contains("type")) {
      st = Scheduled(ctx, r, i, q, project);
    } else if (auto unit = CalendarUnit(q); !unit.empty()) {
      st = Calendar(ctx, r, i, q, project, unit);
    } else {
      st = Plain(ctx, r, i, q, project);
    }
    if (!st) return Fail(st.error());
  }
  return Json{{"results", std::move(r.results)}};
}

}  // namespace core::tsdb
