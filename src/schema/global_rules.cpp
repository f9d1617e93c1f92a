// The merge of the warning service's global rules (rules whose range is of type "table") into the device data
// points of a definition document, so that a client sees per data point the same-value and no-data warnings that
// apply to it and that they are global.
#include "frame/log/log.h"
#include "platform/calls/warning.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"

namespace core::schema {
namespace {

// The data-point key a rule kind sets; empty for kinds the merge ignores.
std::string RuleKey(const Json& rule) {
  auto t = rule.find("type");
  if (t == rule.end() || !t->is_string()) return {};
  if (*t == "同数据报警") return "sameValueWarn";
  if (*t == "长时间不上数报警") return "timeoutWarn";
  return {};
}

const Json* RangeTags(const Json& rule) {
  auto range = rule.find("range");
  if (range == rule.end() || !range->is_object()) return nullptr;
  auto tags = range->find("tags");
  return tags != range->end() && tags->is_array() ? &*tags : nullptr;
}

std::string Text(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sets the rule's settings for its kind on the data point, marked as coming from a global rule.
void Apply(Json& rule, const std::string& key, Json& point) {
  Json* settings = rule.contains("settings") && rule["settings"].is_object() ? &rule["settings"] : nullptr;
  if (settings == nullptr || !settings->contains(key) || (*settings)[key].is_null()) {
    point[key] = nullptr;
    return;
  }
  Json& value = (*settings)[key];
  if (value.is_object()) value["isGlobal"] = true;
  point[key] = value;
}

Json* DeviceTags(Json& doc) {
  if (!doc.is_object()) return nullptr;
  auto device = doc.find("device");
  if (device == doc.end() || !device->is_object()) return nullptr;
  auto tags = device->find("tags");
  return tags != device->end() && tags->is_array() ? &*tags : nullptr;
}

// For every data point with a text id, for every rule of a known kind, for every range tag that `match` accepts
// and whose id is the data point's: the rule applies. Rules apply in list order, so the last one wins.
template <class Match>
void MergeInto(Json& tags, Json& rules, Match&& match) {
  for (auto& point : tags) {
    std::string id = Text(point, "id");
    if (!point.is_object() || !point["id"].is_string()) continue;
    for (auto& rule : rules) {
      if (!rule.is_object()) continue;
      std::string key = RuleKey(rule);
      if (key.empty()) continue;
      const Json* range = RangeTags(rule);
      if (range == nullptr) continue;
      for (const auto& tag : *range) {
        if (match(tag) && Text(tag, "id") == id) Apply(rule, key, point);
      }
    }
  }
}

class PlatformRuleSource final : public RuleSource {
 public:
  explicit PlatformRuleSource(std::shared_ptr<platform::Client> c) : client_(std::move(c)) {}
  Result<Json> QueryRule(const Ctx& ctx, const std::string& project_id, const Json& query) override {
    if (!client_) return Fail(KindError(ErrorKind::kUnavailable, "获取客户端错误,platform client not configured"));
    Json out = Json::array();
    auto r = platform::QueryRule(*client_, ctx, project_id, query, &out);
    if (!r) return Fail(r.error());
    return out;
  }

 private:
  std::shared_ptr<platform::Client> client_;
};

}  // namespace

std::shared_ptr<RuleSource> PlatformRules(std::shared_ptr<platform::Client> client) {
  return std::make_shared<PlatformRuleSource>(std::move(client));
}

void TableSchemaStore::MergeGlobalRule(const Ctx& ctx, Json& def_doc, const std::string& project,
                                       const std::string& table_id) const {
  if (!dependencies_ || !rules_ || !settings::ServiceDeployed(*dependencies_, "warning")) return;
  Json query{{"project", {{"id", 1}, {"name", 1}, {"settings", 1}, {"type", 1}, {"range", 1}}}};
  // The rule query is no part of the request: it runs on a context of its own.
  Ctx bg = NewTaskCtx(ctx);
  auto rules = rules_->QueryRule(bg, project, query);
  if (!rules) {
    log::WithContext(ctx).Error("全局规则接口查询错误,{}", rules.error().Text());
    return;
  }
  if (!rules->is_array()) return;
  Json kept = Json::array();
  for (auto& rule : *rules) {
    if (!rule.is_object() || !rule.contains("range") || Text(rule["range"], "type") != "table") continue;
    const Json* range = RangeTags(rule);
    if (range == nullptr) continue;
    bool covers = false;
    for (const auto& tag : *range) covers = covers || (tag.is_object() && Text(tag.value("table", Json()), "id") == table_id);
    if (covers) kept.push_back(std::move(rule));
  }
  if (kept.empty()) return;
  Json* tags = DeviceTags(def_doc);
  if (tags == nullptr) return;
  MergeInto(*tags, kept, [](const Json&) { return true; });
}

void TableSchemaStore::MergeGlobalRuleMulti(Json& def_doc, const Json& rules) {
  if (!rules.is_array() || rules.empty()) return;
  if (!def_doc.is_object() || !def_doc.contains("id") || !def_doc["id"].is_string()) {
    log::Error("模型ID字段不存在或类型错误");
    return;
  }
  Json* tags = DeviceTags(def_doc);
  if (tags == nullptr) return;
  const std::string table_id = def_doc["id"];
  // The rules belong to the caller, who shares them over a page of definitions: the settings the merge marks are
  // the merge's own copy.
  Json copy = rules;
  MergeInto(*tags, copy, [&](const Json& tag) {
    return tag.is_object() && Text(tag.contains("table") ? tag["table"] : Json(), "id") == table_id;
  });
}

}  // namespace core::schema
