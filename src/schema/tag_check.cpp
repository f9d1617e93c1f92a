#include "schema/tag_check.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "entity/codec.h"
#include "util/checks.h"

namespace core::schema {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(const std::string& a, const char* b) {
  std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(bv[i])) return false;
  return true;
}

// The device block's member matched without regard to case, as its record decoding does.
const Json* DeviceMember(const Json& device, const char* key) {
  if (auto it = device.find(key); it != device.end()) return &*it;
  for (const auto& [k, v] : device.items())
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

Error DecodeError(const std::string& why) { return Errorf("设备配置转换结构体错误: " + why); }

struct DevicePoint {
  std::string id, name;
};

// Decodes the device block into its record's shape: driver text, tags a list of data points, commands a list,
// settings a document; null members stay empty.
Result<std::vector<DevicePoint>> DecodeDevice(const Json& device) {
  if (!device.is_object()) {
    return Fail(DecodeError(fmt::format("json: cannot unmarshal {} into Go value of type entitys.Device",
                                        entity::JsonKindName(device))));
  }
  auto wrong = [](const Json& v, const char* field, const char* type) {
    return DecodeError(fmt::format("json: cannot unmarshal {} into Go struct field Device.{} of type {}",
                                   entity::JsonKindName(v), field, type));
  };
  if (const Json* d = DeviceMember(device, "driver"); d != nullptr && !d->is_null() && !d->is_string()) {
    return Fail(wrong(*d, "driver", "string"));
  }
  if (const Json* c = DeviceMember(device, "commands"); c != nullptr && !c->is_null() && !c->is_array()) {
    return Fail(wrong(*c, "commands", "[]entitys.Command"));
  }
  if (const Json* s = DeviceMember(device, "settings"); s != nullptr && !s->is_null() && !s->is_object()) {
    return Fail(wrong(*s, "settings", "map[string]interface {}"));
  }
  std::vector<DevicePoint> out;
  const Json* tags = DeviceMember(device, "tags");
  if (tags == nullptr || tags->is_null()) return out;
  if (!tags->is_array()) return Fail(wrong(*tags, "tags", "[]entitys.Tag"));
  for (const auto& t : *tags) {
    DevicePoint p;
    if (t.is_null()) {
      out.push_back(p);
      continue;
    }
    if (!t.is_object()) return Fail(wrong(t, "tags", "entitys.Tag"));
    for (auto [key, target] : {std::pair{"id", &p.id}, std::pair{"name", &p.name}}) {
      const Json* v = DeviceMember(t, key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return Fail(wrong(*v, key, "string"));
      *target = v->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string TextOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status TagTime(Json& time_doc) {
  if (!time_doc.is_object()) return Ok();
  auto hms = time_doc.find("hms");
  if (hms == time_doc.end() || !hms->is_string()) return Ok();
  const std::string text = *hms;
  std::vector<int64_t> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(':', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string_view digits = part;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (part.empty() || digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
        (part[0] == '+' && digits[0] == '-')) {
      return Fail(Errorf(fmt::format("时分秒字符串转数字失败:strconv.Atoi: parsing \"{}\": invalid syntax", part)));
    }
    parts.push_back(n);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() == 1) {
    time_doc["second"] = parts[0];
  } else if (parts.size() == 2) {
    time_doc["minute"] = parts[0];
    time_doc["second"] = parts[1];
  } else {
    time_doc["hour"] = parts[0];
    time_doc["minute"] = parts[1];
    time_doc["second"] = parts[2];
  }
  return Ok();
}

Result<bool> CheckTags(const Json* device, Json* computed, TagSets& sets) {
  if (device != nullptr && !device->is_null() && !(device->is_object() && device->empty())) {
    auto points = DecodeDevice(*device);
    if (!points) return Fail(points.error());
    for (const auto& p : *points) {
      if (p.id.empty() || p.name.empty()) return Fail(Errorf("数据点标识或名称为空"));
      if (util::HasOnlyNumTagID(p.id)) return Fail(Errorf(fmt::format("数据点标识[{}]不符合规则，是纯数字", p.id)));
      if (sets.device_ids.count(p.id)) return Fail(Errorf(fmt::format("数据点标识[{}]重复", p.id)));
      if (sets.device_names.count(p.name)) return Fail(Errorf(fmt::format("数据点名称[{}]重复", p.name)));
      sets.device_ids.insert(p.id);
      sets.device_names.insert(p.name);
    }
  }
  bool scheduled = false;
  if (computed == nullptr || !computed->is_object()) return scheduled;
  auto tags_it = computed->find("tags");
  if (tags_it == computed->end() || !tags_it->is_array()) return scheduled;
  Json tags = *tags_it;
  // The list is stored back whatever happens, so that the times already rewritten stay with the block.
  struct StoreBack {
    Json& block;
    Json& tags;
    ~StoreBack() { block["tags"] = std::move(tags); }
  } store_back{*computed, tags};
  for (auto& t : tags) {
    if (!t.is_object()) return Fail(Errorf("数据点格式解析错误"));
    std::string id = TextOf(t, "id"), name = TextOf(t, "name");
    if (id.empty() || name.empty()) return Fail(Errorf("数据点标识或名称为空"));
    if (util::HasOnlyNumTagID(id)) return Fail(Errorf(fmt::format("数据点标识[{}]不符合规则，是纯数字", id)));
    if (sets.computed_ids.count(id)) return Fail(Errorf(fmt::format("计算数据点之间标识[{}]重复", id)));
    if (sets.device_ids.count(id)) return Fail(Errorf(fmt::format("计算数据点与设备数据点标识[{}]重复", id)));
    if (sets.computed_names.count(name)) return Fail(Errorf(fmt::format("数据点之间名称[{}]重复", name)));
    if (sets.device_names.count(name)) return Fail(Errorf(fmt::format("计算数据点与设备数据点名称[{}]重复", name)));
    for (const char* key : {"startTime", "endTime"}) {
      auto it = t.find(key);
      if (it == t.end() || !it->is_object()) continue;
      if (auto st = TagTime(*it); !st) return Fail(st.error());
      scheduled = true;
    }
    sets.computed_ids.insert(id);
    sets.computed_names.insert(name);
  }
  return scheduled;
}

}  // namespace core::schema
