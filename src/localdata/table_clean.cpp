#include "localdata/table_clean.h"

#include <vector>

#include "entity/base.h"

namespace core::localdata {
namespace {

bool TableCleanIsZeroTime(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 10 && s.rfind("0001-01-01", 0) == 0;
}

bool IsFixedKey(const std::string& k) {
  static const std::set<std::string> keys{"id",        "icon",       "draft",        "order",        "title",
                                          "schema",    "catalog",    "creator",      "i18nProp",     "dashboard",
                                          "showField", "permission", "dashboardIds", "languageType", "defaultProperties"};
  return keys.count(k) > 0;
}

bool IsEmpty(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

}  // namespace

Status CleanTableMap(Json& m, const std::set<std::string>* selected) {
  if (!m.is_object()) return Ok();

  // First pass: the function list, and the names it holds.
  std::set<std::string> functions;
  if (auto it = m.find("function"); it != m.end()) {
    if (it->is_null()) {
      m.erase(it);
    } else if (it->is_string()) {
      const std::string text = it->get<std::string>();
      if (text.empty()) {
        *it = Json::array();
      } else {
        auto parsed = entity::ParseJsonText(text);
        if (!parsed) return Fail(parsed.error());
        if (!parsed->is_array()) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
        for (const auto& f : *parsed) {
          if (!f.is_string()) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
          functions.insert(f.get<std::string>());
        }
        *it = std::move(*parsed);
      }
    }
  }

  // Second pass over a snapshot of the keys: removing a key never skips another.
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  for (const auto& k : keys) {
    auto it = m.find(k);
    if (it == m.end()) continue;
    if (selected != nullptr && selected->count(k) == 0) {
      m.erase(it);
      continue;
    }
    Json& v = *it;
    if (IsFixedKey(k)) {
      if (IsEmpty(v)) {
        m.erase(it);
        continue;
      }
    } else if (k == "function") {
      // the list of the first pass
    } else if (k == "createTime") {
      if (TableCleanIsZeroTime(v)) {
        m.erase(it);
        continue;
      }
    } else if (functions.count(k) == 0) {
      m.erase(it);
      continue;
    } else if (v.is_string()) {
      const std::string text = v.get<std::string>();
      functions.erase(k);
      if (text.empty()) {
        v = Json::object();
      } else if (k == "modifyTime" && TableCleanIsZeroTime(v)) {
        m.erase(it);
        continue;
      } else {
        auto parsed = entity::ParseJsonText(text);
        // An object first, then a list; any other text stays as it is.
        if (parsed && (parsed->is_object() || parsed->is_array())) v = std::move(*parsed);
      }
    }
    if (TableCleanIsZeroTime(v)) m.erase(k);
  }

  // Third pass: functions without a usable column answer an empty object.
  for (const auto& f : functions) {
    if (selected != nullptr && selected->count(f) == 0) continue;
    m[f] = Json::object();
  }
  return Ok();
}

}  // namespace core::localdata
