// The grouped road of the record query. Ordinary groups and column aggregates are left to SQL; aggregates over the
// latest value of a data point ("$param-<point>") cannot be, so the matching records are read plainly, grouped
// here by the list of their group-by values, and aggregated over the latest-value hashes that the drivers keep in
// Redis, all fetched in one pipelined exchange. Group values that are enum values, times or department relations
// are then turned into what a person reads.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>

#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "schema/table_schema_store.h"
#include "tabledata/table_data_service.h"
#include "tabledata/value_treatment.h"
#include "util/json_text.h"
#include "util/number_util.h"
#include "util/series_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

constexpr std::string_view kParamPrefix = "$param-";

struct PointAggregate {
  std::string key;     // group key of the answer
  std::string point;   // data-point id
  std::string method;  // "$avg", "$mean", "$sum", "$max", "$min", "$first", "$last"
};

// The group-by entries that name a field: group key -> field.
std::map<std::string, std::string> GroupFieldsByKey(const Json& group_by) {
  std::map<std::string, std::string> out;
  if (!group_by.is_object()) return out;
  for (const auto& [key, operand] : group_by.items()) {
    if (!operand.is_string()) continue;
    const auto& text = operand.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '$') out[key] = text.substr(1);
  }
  return out;
}

// The point id of an operand "$param-<point>[-...]": the text between the first and the second "-".
std::string PointOf(const std::string& operand) {
  const size_t first = operand.find('-');
  const size_t second = operand.find('-', first + 1);
  return operand.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Takes the data-point aggregates out of the group fields.
std::vector<PointAggregate> ScanPointAggregates(Json& group_fields) {
  std::vector<PointAggregate> out;
  if (!group_fields.is_object()) return out;
  for (auto& [key, ops] : group_fields.items()) {
    if (!ops.is_object()) continue;
    std::vector<std::string> taken;
    for (const auto& [method, operand] : ops.items()) {
      if (method.empty() || method.front() != '$' || !operand.is_string()) continue;
      const auto& text = operand.get_ref<const std::string&>();
      if (text.size() <= 6 || !text.starts_with(kParamPrefix)) continue;
      out.push_back({key, PointOf(text), method});
      taken.push_back(method);
    }
    for (const auto& m : taken) ops.erase(m);
  }
  return out;
}

// The ids a relation value holds: a JSON list of texts in a text, the text itself, or the texts of a list.
std::vector<std::string> RelationIds(const Json& v) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    auto doc = util::ParseJson(text);
    if (doc && doc->is_array() &&
        std::all_of(doc->begin(), doc->end(), [](const Json& e) { return e.is_string(); })) {
      return util::InterfaceListToStringList(*doc);
    }
    return {text};
  }
  if (v.is_array()) return util::InterfaceListToStringList(v);
  return {};
}

// A text that decodes as a JSON list of texts, or a list: its ids. Anything else: nullopt.
std::optional<std::vector<std::string>> RelationIdList(const Json& v) {
  if (v.is_array()) return util::InterfaceListToStringList(v);
  if (!v.is_string()) return std::nullopt;
  auto doc = util::ParseJson(v.get_ref<const std::string&>());
  if (!doc || !doc->is_array()) return std::nullopt;
  if (!std::all_of(doc->begin(), doc->end(), [](const Json& e) { return e.is_string(); })) return std::nullopt;
  return util::InterfaceListToStringList(*doc);
}

std::string GroupText(const Json& v) { return v.is_string() ? v.get<std::string>() : util::InterfaceTypeToString(v); }

// A stored time ("YYYY-MM-DD", optionally " HH:MM:SS" or "THH:MM:SS..."), in the column's display format: the
// fixed forms of "date", "time" and "datetime", or the column's own layout for "custom" (without a layout the
// value stays as stored). The fields are printed as stored, whatever zone the text names.
std::optional<std::string> TimeText(const Json& v, const ExcelColNameTypeExt& col) {
  const std::string& format = col.format;
  const bool custom = format == "custom" && !col.layout.empty();
  if (!v.is_string() || (format != "date" && format != "time" && format != "datetime" && !custom)) {
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string& text = v.get_ref<const std::string&>();
  char sep = 0;
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
  if (n != 3 && n != 7) return std::nullopt;
  if (n == 7 && sep != ' ' && sep != 'T') return std::nullopt;
  if (custom) {
    // Read in UTC and printed in UTC: the calendar fields come out as they were stored.
    const util::Time t = util::Time::Date(y, mo, d, h, mi, s, 0, util::Zone::Utc());
    return t.Format(ReferenceLayoutPattern(col.layout));
  }
  char date[16], clock[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, mo, d);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", h, mi, s);
  if (format == "date") return std::string(date);
  if (format == "time") return std::string(clock);
  return std::string(date) + " " + clock;
}

// One method over the values the group's records contribute, in record order. `first_record` is the value of the
// group's first record, when it contributes one. Nothing when no record contributes (or the method is unknown).
std::optional<double> Aggregate(const std::string& method, const std::vector<double>& values,
                                const std::optional<double>& first_record) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  if (method == "$sum") return sum;
  if (method == "$avg" || method == "$mean") return sum / static_cast<double>(values.size());
  if (method == "$max") return *std::max_element(values.begin(), values.end());
  if (method == "$min") return *std::min_element(values.begin(), values.end());
  if (method == "$first") return first_record.value_or(0);
  if (method == "$last") return values.back();
  return std::nullopt;
}

std::string Args(const std::string& key) { return "[HGETALL " + key + "]"; }

}  // namespace

Result<TableDataService::Page> TableDataService::QueryGrouped(const Ctx& ctx, const GroupInputs& in,
                                                              sql::QueryOption& q) const {
  const entity::TableSchema& def = *in.def;
  const ColumnMap& cols = *in.cols;

  // Scan.
  const std::map<std::string, std::string> group_keys = GroupFieldsByKey(q.group_by);
  std::map<std::string, const ExcelColNameTypeExt*> relation_groups;
  for (const auto& [key, field] : group_keys) {
    auto it = cols.find(field);
    if (it != cols.end() && (!it->second.relate_field.empty() || !it->second.relate_to.empty())) {
      relation_groups[key] = &it->second;
    }
  }
  const std::vector<PointAggregate> points = ScanPointAggregates(q.group_fields);
  // Group-by fields with their group keys, in the map's order.
  std::vector<std::pair<std::string, std::string>> by_fields;
  if (!points.empty()) {
    if (!d_.redis) {
      return Fail(WithKind(NewResponse(400, 400, Json(), "数据点聚合需要Redis,但Redis未配置"), ErrorKind::kUnavailable));
    }
    q.group_fields = Json::object();
    for (const auto& [key, field] : group_keys) by_fields.emplace_back(field, key);
    q.group_by = Json::object();
  }

  // Store read.
  q.project = in.query_project_origin->is_object() ? *in.query_project_origin : Json::object();
  if (!points.empty()) {
    for (const auto& [field, key] : by_fields) q.project[field] = 1;
    q.project["id"] = 1;
  }
  q.sort.clear();
  Page page;
  auto n = d_.records->QueryGroup(ctx, in.project, in.collection, def, q, page.records);
  if (!n) return Fail(n.error());
  page.count = *n;

  // Relation group values.
  for (auto& row : page.records) {
    if (!row.is_object()) continue;
    for (const auto& [key, col] : relation_groups) {
      if (!row.contains(key) || row[key].is_null()) continue;
      const std::vector<std::string> ids = RelationIds(row[key]);
      if (ids.empty()) continue;
      sql::QueryOption rq;
      rq.filter = Json{{"id", ids}};
      rq.project = Json::object();
      auto shown = in.digest->show_fields.find(col->name);
      if (shown == in.digest->show_fields.end()) shown = in.digest->show_fields.find(group_keys.at(key));
      if (shown != in.digest->show_fields.end()) {
        for (const auto& f : shown->second) rq.project[f] = 1;
      }
      std::vector<Json> related;
      auto rn = d_.records->Query(ctx, in.project, col->relate_to, rq, in.digest->relate_mapping, def, related);
      if (!rn) return Fail(rn.error());
      const std::string& member = !col->relate_field.empty() ? col->relate_field : col->relate_name;
      Json values = Json::array();
      for (const auto& r : related) values.push_back(r.is_object() && r.contains(member) ? r[member] : Json());
      row[key] = std::move(values);
    }
  }

  // Data-point aggregation.
  if (!points.empty()) {
    // Groups keyed by the list of their values, in first-seen order; a field the record lacks is null in its place.
    std::map<std::vector<Json>, size_t> index;
    std::vector<std::pair<std::vector<Json>, std::vector<std::string>>> groups;
    for (const auto& r : page.records) {
      std::vector<Json> values;
      for (const auto& [field, key] : by_fields) {
        values.push_back(r.is_object() && r.contains(field) ? r[field] : Json());
      }
      auto [it, added] = index.emplace(values, groups.size());
      if (added) groups.emplace_back(std::move(values), std::vector<std::string>{});
      if (r.is_object() && r.contains("id") && r["id"].is_string()) groups[it->second].second.push_back(r["id"]);
    }

    // One pipelined exchange; each record's hash once. The hash is named by the table id: archived records keep
    // the latest values of the live record.
    auto hash_key = [&](const std::string& id) { return in.project + ":" + def.id + ":" + id + ":data"; };
    std::map<std::string, size_t> position;
    auto pipe = d_.redis->Pipeline();
    for (const auto& [values, ids] : groups) {
      for (const auto& id : ids) {
        if (!position.contains(id)) position[id] = pipe->HGetAll(hash_key(id));
      }
    }
    std::vector<redis::Reply> replies;
    std::optional<Error> exchange_failed;
    if (pipe->Len() > 0) {
      auto sent = pipe->Exec(ctx);
      if (sent) {
        replies = std::move(*sent);
      } else {
        exchange_failed = sent.error();
      }
    }
    auto log = log::WithContext(ctx);
    // The latest value of a point of a record, when it has a usable one.
    auto latest = [&](const std::string& id, const std::string& point) -> std::optional<double> {
      const size_t at = position[id];
      if (exchange_failed || at >= replies.size() || replies[at].IsError() ||
          replies[at].type != redis::Reply::Type::kArray) {
        log.Warn("Redis批量查询中查询条件为{}的查询结果出现错误", Args(hash_key(id)));
        return std::nullopt;
      }
      const auto& e = replies[at].elements;
      const redis::Reply* found = nullptr;
      for (size_t i = 0; i + 1 < e.size(); i += 2) {
        if (e[i].str == point) found = &e[i + 1];
      }
      if (found == nullptr || found->str.empty()) {
        log.Debug("redis查询结果未包含数据点 {} 的数据", point);
        return std::nullopt;
      }
      auto doc = util::ParseJson(found->str);
      if (!doc) {
        log.Error("Redis批量查询中查询条件为{}的查询结果解序列化失败:{}", Args(hash_key(id)), doc.error().Text());
        return std::nullopt;
      }
      // Drivers write numbers, some as numeric text.
      const Json v = doc->is_object() && doc->contains("value") ? (*doc)["value"] : Json();
      auto number = v.is_string() ? util::GetFloat(v) : util::GetFloat64NumberFromMongoDB(*doc, "value");
      if (!number) {
        log.Error("Redis批量查询中查询条件为{}的查询结果不是数字:{}", Args(hash_key(id)), number.error().Text());
        return std::nullopt;
      }
      return *number;
    };

    std::vector<Json> rows;
    for (const auto& [values, ids] : groups) {
      Json row = Json::object();
      for (size_t i = 0; i < by_fields.size(); ++i) {
        if (!values[i].is_null()) row[by_fields[i].second] = GroupText(values[i]);
      }
      for (const auto& p : points) {
        if (ids.empty()) continue;
        std::vector<double> contributed;
        std::optional<double> first;
        for (size_t i = 0; i < ids.size(); ++i) {
          auto v = latest(ids[i], p.point);
          if (!v) continue;
          if (i == 0) first = v;
          contributed.push_back(*v);
        }
        auto result = Aggregate(p.method, contributed, first);
        if (result) row[p.key] = util::series::FormatFloatThreeDigit(*result);
      }
      rows.push_back(std::move(row));
    }
    page.records = std::move(rows);
  }

  // Display form of the group values.
  bool has_department = false;
  auto dept_tables = DeptTables(ctx, in.project, &has_department);
  if (!dept_tables) return Fail(dept_tables.error());
  for (auto& row : page.records) {
    if (!row.is_object()) continue;
    for (const auto& [key, field] : group_keys) {
      auto c = cols.find(field);
      if (c == cols.end() || !row.contains(key)) continue;
      const ExcelColNameTypeExt& col = c->second;
      Json& v = row[key];
      if (!col.enum1.empty() && v.is_string()) {
        auto at = std::find(col.enum1.begin(), col.enum1.end(), v.get_ref<const std::string&>());
        const size_t i = static_cast<size_t>(at - col.enum1.begin());
        if (at != col.enum1.end() && i < col.enum_title1.size()) v = col.enum_title1[i];
      }
      if (auto t = TimeText(v, col)) v = *t;
      if (col.relate_to.empty() || v.is_null() || !TableDataStore::IsTableDeptField(def, field, *dept_tables)) continue;
      if (auto ids = RelationIdList(v)) {
        InputParam sub;
        sub.project_id = in.project;
        sub.user_id = d_.root_user;
        sub.table_id = col.relate_to;
        sub.query = std::make_shared<sql::QueryOption>();
        sub.query->filter = Json{{"id", *ids}};
        sub.query->project = Json{{"name", 1}};
        sub.query_string = util::JsonEncode(Json{{"filter", sub.query->filter}, {"project", sub.query->project}});
        auto names = Query(ctx, sub);
        if (!names) return Fail(names.error());
        Json list = Json::array();
        for (const auto& r : names->records) {
          if (r.is_object() && r.contains("name") && r["name"].is_string()) list.push_back(r["name"]);
        }
        v = std::move(list);
      } else if (v.is_string()) {
        auto doc = Get(ctx, in.project, "", v, d_.root_user, col.relate_to);
        if (!doc) return Fail(doc.error());
        if (doc->is_object() && doc->contains("name") && (*doc)["name"].is_string()) v = (*doc)["name"];
      }
    }
  }
  return page;
}

}  // namespace core::tabledata
