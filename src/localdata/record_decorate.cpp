#include "localdata/record_decorate.h"

#include "frame/log/log.h"
#include "tabledata/table_data_service.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::localdata {
namespace {

bool IsZeroTime(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 10 && s.compare(0, 10, "0001-01-01") == 0;
}

bool HasTextId(const Json& v) { return v.is_object() && v.contains("id") && v["id"].is_string(); }

// The parent references one field value gives, or nothing when the value has no parent shape (a map without a text
// id, a number, null...). A list always has the shape, even an empty one.
std::optional<std::vector<std::string>> ParentRefs(const std::string& table, const Json& v) {
  std::vector<std::string> out;
  if (v.is_object()) {
    if (!HasTextId(v)) return std::nullopt;
    out.push_back(table + "|" + v["id"].get<std::string>());
  } else if (v.is_string()) {
    out.push_back(table + "|" + v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      // Parents already written as references ("<table>|<id>") are kept as they are.
      if (e.is_string()) out.push_back(e.get<std::string>());
      else if (HasTextId(e)) out.push_back(table + "|" + e["id"].get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  return out;
}

void AddParents(Json& record, std::vector<std::string> refs) {
  auto it = record.find("_parent");
  if (it != record.end() && it->is_array()) {
    for (auto& r : refs) it->push_back(std::move(r));
    return;
  }
  record["_parent"] = Json(std::move(refs));
}

// The JSON text of a list or object column decoded; anything else (or text that is not such JSON) stays.
void DecodeColumn(const tabledata::ColumnMap& cols, const std::string& key, Json& v) {
  if (key == "id" || !v.is_string() || v.get_ref<const std::string&>().empty()) return;
  auto col = cols.find(key);
  if (col == cols.end()) return;
  const std::string& type = col->second.data_type;
  if (type != "array" && type != "object") return;
  auto parsed = util::ParseJson(v.get_ref<const std::string&>());
  if (!parsed) return;
  if ((type == "array" && parsed->is_array()) || (type == "object" && parsed->is_object())) v = std::move(*parsed);
}

Json MapJson(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

std::string LabelKey(const RecordShape& shape) {
  return shape.digest.display_fields.empty() ? std::string() : *shape.digest.display_fields.begin();
}

// The department keys of one field value.
void DepartmentRule(const RecordShape& shape, const std::string& key, const Json& v, Json& department,
                    Json& department_info) {
  auto d = shape.dept_fields.find(key);
  if (d == shape.dept_fields.end()) return;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (HasTextId(e)) department_info.push_back(Json{{"id", e["id"]}, {"table", d->second}});
    }
  }
  department[d->second] = v;
}

std::vector<std::string> KeysOf(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

void ResolveWarningPeople(const Ctx& ctx, std::string_view project, const tabledata::PeopleSource* people,
                          bool has_department_table, Json& warning) {
  if (people == nullptr || !warning.is_object()) return;
  auto user = [&](const char* key, const char* line) {
    auto it = warning.find(key);
    if (it == warning.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    auto u = people->User(ctx, project, it->get<std::string>());
    if (!u) {
      log::WithContext(ctx).Error(fmt::runtime(line), u.error().Text());
      *it = nullptr;
      return;
    }
    *it = std::move(*u);
  };
  user("confirmUser", "确认用户缓存数组从Redis获取失败:{}");
  user("handleUser", "处理用户缓存数组从Redis获取失败:{}");
  auto dept = warning.find("department");
  if (has_department_table || dept == warning.end() || !dept->is_array()) return;
  auto depts = people->Departments(ctx, project, util::InterfaceListToStringList(*dept));
  if (!depts) {
    log::WithContext(ctx).Error("部门缓存数组从Redis获取失败:{}", depts.error().Text());
    *dept = nullptr;
    return;
  }
  *dept = std::move(*depts);
}

void DecorateRecord(const Ctx& ctx, std::string_view project, const RecordShape& shape,
                    const tabledata::PeopleSource* people, Json& record) {
  if (!record.is_object()) return;
  const std::string label_key = LabelKey(shape);
  Json label = Json::object();
  Json department = Json::object();
  Json department_info = Json::array();
  std::vector<std::string> zero;
  for (const auto& k : KeysOf(record)) {
    Json& v = record[k];
    if (shape.digest.warning_fields.count(k) > 0 && v.is_object()) {
      ResolveWarningPeople(ctx, project, people, shape.has_department_table, v);
    }
    // The value as it stands now feeds every later rule, even when the key leaves the record.
    const Json seen = v;
    if (IsZeroTime(seen)) zero.push_back(k);
    if (auto p = shape.parents.find(k); p != shape.parents.end()) {
      if (auto refs = ParentRefs(p->second, seen)) AddParents(record, std::move(*refs));
    }
    DecodeColumn(shape.columns, k, record[k]);
    if (!label_key.empty() && k == label_key) label[k] = seen;
    DepartmentRule(shape, k, seen, department, department_info);
  }
  for (const auto& k : zero) record.erase(k);
  record["_label"] = std::move(label);
  record["_table"] = shape.def.id;
  record["_department"] = std::move(department);
  record["_departmentInfo"] = std::move(department_info);
  record["_deptTableAndField"] = MapJson(shape.dept_table_fields);
}

void DecorateListRecord(const Ctx& ctx, std::string_view project, const RecordShape& shape,
                        const tabledata::PeopleSource* people, const std::string& table_id,
                        const Json& requested_project, Json& record) {
  if (!record.is_object()) return;
  record["editPermission"] = true;
  record["deletePermission"] = true;

  // First pass: warnings, zero times, parents.
  for (const auto& k : KeysOf(record)) {
    if (!record.contains(k)) continue;
    Json& v = record[k];
    if (shape.digest.warning_fields.count(k) > 0 && v.is_object()) {
      ResolveWarningPeople(ctx, project, people, shape.has_department_table, v);
    }
    const Json seen = v;
    if (IsZeroTime(seen)) record.erase(k);
    if (auto p = shape.parents.find(k); p != shape.parents.end()) {
      if (auto refs = ParentRefs(p->second, seen)) AddParents(record, std::move(*refs));
    }
  }
  record["_table"] = table_id;

  // Second pass over what remains: JSON columns, the label, departments.
  const std::string label_key = LabelKey(shape);
  const bool keep_label = requested_project.is_object() && requested_project.contains(label_key);
  Json label = Json::object();
  Json department = Json::object();
  Json department_info = Json::array();
  bool drop_label = false;
  for (const auto& k : KeysOf(record)) {
    Json& v = record[k];
    const Json seen = v;
    DecodeColumn(shape.columns, k, v);
    if (!label_key.empty() && k == label_key) {
      label[k] = seen;
      drop_label = !keep_label && k != "id";
    }
    DepartmentRule(shape, k, seen, department, department_info);
  }
  if (drop_label) record.erase(label_key);
  record["_label"] = std::move(label);
  record["_department"] = std::move(department);
  record["_departmentInfo"] = std::move(department_info);
  record["_deptTableAndField"] = MapJson(shape.dept_table_fields);
}

}  // namespace core::localdata
