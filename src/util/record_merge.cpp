/*
 * Merges and compares documents that arrive as loose JSON, without assuming their shape: a value
 * of the wrong kind is skipped, ends the call or becomes an error. The four tag functions are thin
 * settings of AppendTags, which walks the source tags once and checks them against the growing
 * target list. The two Generate functions take their keys from the submitted document and look
 * them up in the stored one.
 */
#include "util/record_merge.h"

#include <algorithm>

namespace core::util {
namespace {

const Json* Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

bool IsText(const Json* v) { return v && v->is_string(); }

// The tag's id when it is a document with a text id.
const std::string* TagId(const Json& tag) {
  const Json* id = Member(tag, "id");
  return IsText(id) ? &id->get_ref<const std::string&>() : nullptr;
}

// AppendTags needs `excluded` when exclude is set and `tags_mut` when stamp is set; the callers
// pass null for what they leave off.
struct Switches {
  bool exclude = false;
  bool stamp = false;
  bool update = false;
};

void AppendTags(Json& point_list, Json* tags_mut, const Json& tags, const std::vector<std::string>* excluded,
                int64_t timeout, Switches sw) {
  if (!tags.is_array()) return;
  if (point_list.is_null()) point_list = Json::array();
  if (!point_list.is_array()) return;
  for (size_t i = 0; i < tags.size(); ++i) {
    const Json& tag = tags[i];
    const std::string* id = TagId(tag);
    if (!id) continue;
    if (sw.exclude && std::find(excluded->begin(), excluded->end(), *id) != excluded->end()) continue;
    if (sw.update) {
      Json* found = nullptr;
      // Entries without a text id are passed over here, while the scan before adding stops at
      // them. An entry behind such a one can thus be updated, but no new tag is added.
      for (auto& entry : point_list) {
        const std::string* eid = TagId(entry);
        if (eid && *eid == *id) {
          found = &entry;
          break;
        }
      }
      if (found) {
        for (const auto& [k, v] : tag.items()) {
          // Blank values must not wipe stored ones. 0, false and empty lists do overwrite.
          if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
          (*found)[k] = v;
        }
        continue;
      }
    }
    // tags_mut and tags are the same list, so `tag` already carries the stamp when it is copied
    // into point_list below.
    if (sw.stamp) (*tags_mut)[i]["timeout"] = timeout;
    bool add = true;
    // point_list grows during the walk, so an id that occurs twice within tags is added once too.
    for (const auto& entry : point_list) {
      const std::string* eid = TagId(entry);
      if (!eid || *eid == *id) {
        add = false;
        break;
      }
    }
    if (add) point_list.push_back(tag);
  }
}

// Same kind and same content; the two integer kinds of the JSON reader count as one kind.
bool SameValue(const Json& a, const Json& b) {
  auto integral = [](const Json& v) { return v.is_number_integer(); };  // signed or unsigned
  if (integral(a) && integral(b)) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    // The sign is tested first: -1 would convert to 18446744073709551615 and match that unsigned
    // value.
    return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // With equal sizes, finding each key of a in b proves the key sets equal. Going down by
      // SameValue keeps the kinds strict at depth, where a plain == takes 1 and 1.0 as equal.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto jt = b.find(it.key());
        if (jt == b.end() || !SameValue(*it, *jt)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameValue(a[i], b[i])) return false;
      return true;
    }
    default: return a == b;
  }
}

Status CheckDocuments(const Json& old_data, const Json& ops_content) {
  if (!old_data.is_object()) return Fail(Errorf("旧数据不是文档"));
  if (!ops_content.is_object()) return Fail(Errorf("新内容不是文档"));
  return Ok();
}

}  // namespace

void MergeDataMapList(const Json& data, Json& list) {
  if (list.is_null()) list = Json::array();
  if (!list.is_array()) return;
  const Json* table = Member(data, "tableId");
  const Json* record = Member(data, "tableDataId");
  for (auto& entry : list) {
    const Json* entry_fields = Member(entry, "fields");
    // Tested for each entry in turn, so a match further up still merges, and with an empty list
    // the test does not run and the map is appended.
    if (!IsText(table) || !IsText(record) || !entry_fields || !entry_fields->is_object()) return;
    const Json* et = Member(entry, "tableId");
    const Json* er = Member(entry, "tableDataId");
    if (IsText(et) && IsText(er) && *et == *table && *er == *record) {
      const Json* fields = Member(data, "fields");
      if (fields && fields->is_object()) {
        // Merged one level deep: a nested document under k replaces the stored one whole.
        for (const auto& [k, v] : fields->items()) entry["fields"][k] = v;
      }
      return;
    }
  }
  list.push_back(data);
}

void NonRepTagAppend(Json& point_list, const Json& tags_list, const std::vector<std::string>& excluded_ids) {
  AppendTags(point_list, nullptr, tags_list, &excluded_ids, 0, {.exclude = true});
}

void NonRepTagAppendWithTimeout(Json& point_list, Json& tags_list, const std::vector<std::string>& excluded_ids,
                                int64_t timeout) {
  AppendTags(point_list, &tags_list, tags_list, &excluded_ids, timeout, {.exclude = true, .stamp = true});
}

void NonRepTagAppendNode(Json& point_list, const Json& tags_list) {
  AppendTags(point_list, nullptr, tags_list, nullptr, 0, {.update = true});
}

void NonRepTagAppendWithTimeoutNode(Json& point_list, Json& tags_list, int64_t timeout) {
  AppendTags(point_list, &tags_list, tags_list, nullptr, timeout, {.stamp = true, .update = true});
}

Result<Json> GenerateTotalMatchOldData(const Json& old_data, const Json& ops_content) {
  if (auto st = CheckDocuments(old_data, ops_content); !st) return Fail(st.error());
  Json out = Json::object();
  for (const auto& [k, _] : ops_content.items()) {
    auto it = old_data.find(k);
    if (it != old_data.end()) out[k] = *it;
  }
  return out;
}

Result<Json> GenerateTotalMatchOldDataMap(const Json& old_data, const Json& ops_content) {
  if (auto st = CheckDocuments(old_data, ops_content); !st) return Fail(st.error());
  Json out = Json::object();
  for (const auto& [k, v] : ops_content.items()) {
    auto it = old_data.find(k);
    // Old {"a":1,"b":2} with new {"a":1,"b":3,"c":4} gives {"b":3,"c":4}.
    if (it == old_data.end() || !SameValue(*it, v)) out[k] = v;
  }
  return out;
}

std::string GetDataQueryField(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '(') continue;
    size_t j = data.find_first_of(")\n", i + 1);
    // No ")" or line break is left, so no later "(" could close either.
    if (j == std::string_view::npos) break;
    if (data[j] == '\n') continue;
    std::string out;
    // The first ")" ends the stretch, so a(b(c)d) gives bc, and "()" gives the empty text and not
    // the whole input.
    for (char c : data.substr(i, j - i + 1))
      if (c != '(' && c != ')' && c != '"') out += c;
    return out;
  }
  return std::string(data);
}

}  // namespace core::util
