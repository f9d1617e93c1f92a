#include "tabledata/point_count.h"

#include <map>
#include <set>

#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

int64_t DistinctUnion(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> ids(a.begin(), a.end());
  ids.insert(b.begin(), b.end());
  return static_cast<int64_t>(ids.size());
}

}  // namespace

Json TagCountInfo::ToJson() const {
  Json out = counts.ToJson();
  out["devPointCounts"] = dev_point_counts;
  out["comPointCounts"] = com_point_counts;
  return out;
}

PointCountService::PointCountService(std::shared_ptr<const TableDataService> records,
                                     std::shared_ptr<cache::DataAquisitionClient> tables, std::string root_user)
    : records_(std::move(records)), tables_(std::move(tables)), root_user_(std::move(root_user)) {}

Result<TagCountInfo> PointCountService::GetTagCountInfo(const Ctx& ctx, std::string_view project) const {
  if (!tables_) {
    return Fail(WithKind(NewResponse(400, 400, Json(), "本地数据服务未配置,无法统计数据点"), ErrorKind::kUnavailable));
  }
  sql::QueryOption tq;
  tq.filter = Json{{"function", {{"$regex", "device"}}}};
  tq.project = Json{{"id", 1}, {"device", 1}, {"computed", 1}};
  auto found = tables_->Query(ctx, "table", std::string(project), tq);
  if (!found) return Fail(found.error());
  std::vector<entity::TagCountTable> tables;
  if (found->data.is_array()) {
    for (const auto& doc : found->data) {
      auto t = entity::TagCountTable::FromJson(doc);
      if (!t) return Fail(t.error());
      tables.push_back(std::move(*t));
    }
  } else if (!found->data.is_null()) {
    return Fail(Errorf("设备表数据格式错误"));
  }

  std::vector<entity::TagCountRecord> records;
  for (const auto& t : tables) {
    InputParam in;
    in.project_id = std::string(project);
    in.user_id = root_user_;
    in.table_id = t.id;
    in.query = std::make_shared<sql::QueryOption>();
    in.query->project = Json{{"_settings.device", 1}, {"_settings.computed", 1}};
    in.query_string = util::JsonEncode(in.query->ToJson());
    auto page = records_->Query(ctx, in);
    if (!page) return Fail(page.error());
    for (const auto& doc : page->records) {
      auto r = entity::TagCountRecord::FromJson(doc);
      if (!r) return Fail(r.error());
      records.push_back(std::move(*r));
    }
  }

  auto counts = entity::GenerateTagCount(tables, records);
  if (!counts) return Fail(counts.error());
  TagCountInfo info;
  info.counts = *counts;
  // The same keying as the shared count: the last definition of a table id, the last record of a pair of table
  // id and record id, records without a table id left out.
  std::map<std::string, const entity::TagCountTable*> by_id;
  for (const auto& t : tables) by_id[t.id] = &t;
  std::map<std::string, const entity::TagCountRecord*> by_key;
  for (const auto& r : records) {
    if (r.table.empty()) continue;
    by_key[r.table + "|" + util::InterfaceTypeToString(r.id)] = &r;
  }
  static const std::vector<std::string> kNone;
  for (const auto& [key, r] : by_key) {
    auto t = by_id.find(r->table);
    info.dev_point_counts += DistinctUnion(r->device_tags, t == by_id.end() ? kNone : t->second->device_tags);
    info.com_point_counts += DistinctUnion(r->computed_tags, t == by_id.end() ? kNone : t->second->computed_tags);
  }
  return info;
}

}  // namespace core::tabledata
