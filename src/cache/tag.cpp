#include "cache/tag.h"

#include <array>
#include <optional>

#include "cache/caches.h"
#include "cache/read_path.h"
#include "cache/table.h"
#include "cache/table_data.h"

namespace core::cache::tag {

namespace {

ExpiringCache<Json>& TagCache(Caches& caches) { return caches.tags; }

// Texts: set when not empty.
constexpr std::array kTextKeys = {"id",      "dataType",     "type",        "name",     "policy",        "groupname",
                                  "unit",    "formulaLogic", "statsMethod", "statsTag", "statsInterval", "intervalType",
                                  "jsLogic", "remark"};
// Any value: set when present and not null.
constexpr std::array kValueKeys = {"value", "interval", "statsVal", "total", "timeBase", "filter", "itemid"};
// Objects: set when they have at least one key.
constexpr std::array kObjectKeys = {"logic", "mapping", "startTime", "endTime"};
// Switches: set when true; false never clears a true.
constexpr std::array kSwitchKeys = {"notExtend", "filterfl"};
// The limits block is taken whole when any of its limits is present.
constexpr std::array kLimitKeys = {"llow", "low", "hhigh", "high"};

bool Present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// The first data point with the id in doc.<block>.tags, block by block.
std::optional<Json> FindTag(const Json& doc, std::initializer_list<const char*> path_to_blocks, const std::string& id) {
  const Json* base = &doc;
  for (const char* step : path_to_blocks) {
    if (!base->is_object()) return std::nullopt;
    auto it = base->find(step);
    if (it == base->end()) return std::nullopt;
    base = &*it;
  }
  if (!base->is_object()) return std::nullopt;
  for (const char* block : {"device", "computed"}) {
    auto b = base->find(block);
    if (b == base->end() || !b->is_object()) continue;
    auto tags = b->find("tags");
    if (tags == b->end() || !tags->is_array()) continue;
    for (const auto& t : *tags) {
      if (!t.is_object()) continue;
      auto tid = t.find("id");
      if (tid != t.end() && tid->is_string() && tid->get<std::string>() == id) return t;
    }
  }
  return std::nullopt;
}

Result<Json> FindLocal(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                       const std::string& project_id, const std::string& table_id, const Json& record_id,
                       const std::string& tag_id) {
  Json model = Json::object();
  // The definition only supplies defaults: when it cannot be read the record's own data point must do.
  Json definition;
  if (table::Get(ctx, caches, redis, data, project_id, table_id, definition)) {
    if (auto t = FindTag(definition, {}, tag_id)) model = std::move(*t);
  }

  Json record;
  auto read = table_data::Get(ctx, caches, redis, data, project_id, table_id, record_id, record);
  const std::string record_key = table_data::RecordKey(record_id);
  if (!read) {
    return Fail(Errorf(fmt::format("工作表:{} 记录:{} 中未找到tag:{} 错误详情 {}", table_id, record_key, tag_id,
                                   read.error().Text())));
  }
  if (auto node = FindTag(record, {"_settings"}, tag_id)) {
    MergeModelNodeTag(model, *node);
    return model;
  }
  auto id = model.find("id");
  if (id != model.end() && id->is_string() && !id->get<std::string>().empty()) return model;
  return Fail(Errorf(fmt::format("工作表:{} 记录:{} 中未找到tag:{}", table_id, record_key, tag_id)));
}

}  // namespace

void MergeModelNodeTag(Json& model, const Json& node) {
  if (!model.is_object() || !node.is_object()) return;
  for (const char* k : kTextKeys) {
    auto it = node.find(k);
    if (it != node.end() && it->is_string() && !it->get<std::string>().empty()) model[k] = *it;
  }
  for (const char* k : kValueKeys) {
    if (Present(node, k)) model[k] = node[k];
  }
  for (const char* k : kObjectKeys) {
    auto it = node.find(k);
    if (it != node.end() && it->is_object() && !it->empty()) model[k] = *it;
  }
  for (const char* k : kSwitchKeys) {
    auto it = node.find(k);
    if (it != node.end() && it->is_boolean() && it->get<bool>()) model[k] = true;
  }
  if (auto it = node.find("fixed"); it != node.end() && it->is_number() && it->get<double>() != 0) model["fixed"] = *it;
  if (auto it = node.find("rules"); it != node.end() && it->is_object()) {
    for (const char* k : kLimitKeys) {
      if (Present(*it, k)) {
        model["rules"] = *it;
        break;
      }
    }
  }
}

Result<Shared<Json>> FindLocalCache(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                    const std::string& project_id, const std::string& table_id, const Json& record_id,
                                    const std::string& tag_id) {
  const std::string key = GetKey({project_id, table_id, table_data::RecordKey(record_id), tag_id});
  if (auto hit = TagCache(caches).Get(key)) {
    TagCache(caches).Set(key, hit);  // a hit extends the item's life
    return hit;
  }
  auto found = FindLocal(ctx, caches, redis, data, project_id, table_id, record_id, tag_id);
  if (!found) return Fail(Because("按类型查询事件错误,", found.error()));
  Shared<Json> out = std::make_shared<const Json>(std::move(*found));
  TagCache(caches).Set(key, out);
  return out;
}

}  // namespace core::cache::tag
