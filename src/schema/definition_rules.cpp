/*
 * Reworks the JSON of a table definition in place, in three steps that share no state.
 * SyncShowInTableColumns turns data points shown in the table into columns of the default
 * properties, MergeDefaultProperties carries those properties into "schema" and "draft", and
 * FormatSchemaProperties cleans and checks the property keys there and makes the translated
 * copies. New columns reach the two documents only when the steps run in this order on the same
 * document. The write kind decides what is compared with the stored state and what may be removed.
 */
#include "schema/definition_rules.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "util/checks.h"
#include "util/value_util.h"

namespace core::schema {
namespace {

constexpr std::string_view kColumnPrefix = "tags_";

// Only the boolean true counts; a missing key, 1 or "true" reads as false.
bool IsTrue(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-string member reads as empty text, which the loops over data points skip as
// having no id.
std::string TextOf(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool NonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

// The reference points into `tag` or at a shared null, so `tag` must outlive its use.
const Json& ShowSetting(const Json& tag) {
  static const Json kNone;
  if (!tag.is_object()) return kNone;
  auto it = tag.find("showInTableSetting");
  return it == tag.end() ? kNone : *it;
}

bool Shown(const Json& tag) { return IsTrue(ShowSetting(tag), "showInTable"); }

// Data points by id, in list order; a later one replaces an earlier one with the same id.
void IndexTags(const Json& tags, std::map<std::string, const Json*>& out) {
  if (!tags.is_array()) return;
  for (const auto& t : tags) {
    std::string id = TextOf(t, "id");
    // Holds a pointer into `tags`, so the list must stay alive and unchanged while the map is in
    // use.
    if (!id.empty()) out[id] = &t;
  }
}

// The last entry with an id wins, also across calls that fill the same map.
void IndexFlags(const Json& tags, std::map<std::string, bool>& out) {
  if (!tags.is_array()) return;
  for (const auto& t : tags) {
    std::string id = TextOf(t, "id");
    if (!id.empty()) out[id] = Shown(t);
  }
}

std::string ColumnKey(const std::string& id) { return std::string(kColumnPrefix) + id; }

void RemoveColumn(Json& default_properties, const std::string& id) {
  // The type test is needed because erasing by key throws on a value that is not an object.
  if (default_properties.is_object()) default_properties.erase(ColumnKey(id));
}

bool HasTags(const Json& tags) { return tags.is_array() && !tags.empty(); }

bool TagsHold(const Json& tags, const std::string& id) {
  if (!tags.is_array()) return false;
  for (const auto& t : tags)
    if (TextOf(t, "id") == id) return true;
  return false;
}

bool IsText(const Json& v, const std::string& s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// The init lists of the default properties that are new: "name" first, then "id", then the others.
struct InitLists {
  Json form = Json::array();
  Json required = Json::array();
  Json fields = Json::array();
  Json properties = Json::object();
};

// "name" and "id" enter all the lists whatever their flags say; other keys need "need" for
// `required` and "listFields" for `fields`. With "a" (need true), "id" and "name", `form` and
// `required` are name, id, a, and `fields` is name, id.
InitLists BuildInitLists(const Json& new_props) {
  InitLists l;
  for (const char* first : {"name", "id"}) {
    auto it = new_props.find(first);
    if (it == new_props.end()) continue;
    l.form.push_back(first);
    l.required.push_back(first);
    l.fields.push_back(first);
    l.properties[first] = *it;
  }
  for (const auto& [k, v] : new_props.items()) {
    if (k == "name" || k == "id" || v.is_null()) continue;
    l.form.push_back(k);
    if (IsTrue(v, "need")) l.required.push_back(k);
    if (IsTrue(v, "listFields")) l.fields.push_back(k);
    l.properties[k] = v;
  }
  return l;
}

// The init list followed by the items of the existing list not yet in it; documents and lists are never repeats.
Json MergeList(const Json& init, const Json* existing) {
  Json out = init;
  if (existing == nullptr || !existing->is_array()) return out;
  std::set<std::string> seen;
  for (const auto& v : init)
    if (v.is_string()) seen.insert(v.get<std::string>());
  for (const auto& v : *existing) {
    // The insert fails for a string already seen, so repeats within the existing list go too: init
    // [name, a] and existing [a, b, b] give [name, a, b].
    if (v.is_string() && !seen.insert(v.get<std::string>()).second) continue;
    out.push_back(v);
  }
  return out;
}

// The items of the list that are no removed key, without repeats.
Json PruneList(const Json* existing, const std::set<std::string>& removed) {
  Json out = Json::array();
  // A missing list comes back as an empty array, so RemoveProps leaves all three lists in place as
  // arrays.
  if (existing == nullptr || !existing->is_array()) return out;
  std::set<std::string> seen;
  for (const auto& v : *existing) {
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (removed.count(s) || !seen.insert(s).second) continue;
    }
    out.push_back(v);
  }
  return out;
}

const Json* Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Extends a document that has content, with the new keys ahead of the existing ones in each list
// and new values replacing old ones under the same key. A missing or empty document is built whole
// from the init lists.
void AddProps(Json& doc, const char* which, const Json& new_props) {
  InitLists l = BuildInitLists(new_props);
  Json target = doc.contains(which) ? doc[which] : Json();
  if (NonEmptyObject(target)) {
    if (auto it = target.find("properties"); it != target.end() && it->is_object()) {
      for (const auto& [k, v] : new_props.items()) (*it)[k] = v;
    }
    target["form"] = MergeList(l.form, Member(target, "form"));
    target["listFields"] = MergeList(l.fields, Member(target, "listFields"));
    target["required"] = MergeList(l.required, Member(target, "required"));
  } else {
    target = Json{{"form", l.form},          {"listFields", l.fields},   {"properties", l.properties},
                  {"required", l.required},  {"type", "object"},         {"name", "modelProperties"},
                  {"title", "模型属性"},     {"key", "modelProperties"}};
  }
  doc[which] = std::move(target);
}

void RemoveProps(Json& doc, const char* which, const std::set<std::string>& removed) {
  auto it = doc.find(which);
  // A missing or empty document is left as it is; removal does not create one.
  if (it == doc.end() || !NonEmptyObject(*it)) return;
  Json& target = *it;
  if (auto p = target.find("properties"); p != target.end() && p->is_object()) {
    for (const auto& k : removed) p->erase(k);
  }
  target["form"] = PruneList(Member(target, "form"), removed);
  target["listFields"] = PruneList(Member(target, "listFields"), removed);
  target["required"] = PruneList(Member(target, "required"), removed);
}

// "a b#1" becomes "ab1".
std::string CleanKey(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key)
    if (ch != ' ' && ch != '#') out += ch;
  return out;
}

// Works in two passes: the first drops old translated copies and cleans keys, the second checks
// the keys and makes new copies. A failure returns at the first bad key with the earlier changes
// still in `target`, so the caller must not use the document then.
Status FormatOne(Json& target, bool is_schema, const std::vector<std::string>& languages, WriteKind kind) {
  auto pit = target.find("properties");
  if (pit == target.end() || !pit->is_object()) return Ok();
  Json& props = *pit;
  // Translated copies are made afresh from the current language list, and keys lose blanks and "#".
  std::vector<std::string> keys;
  // The keys are collected first because the loop erases and inserts properties, which must not
  // happen under a running iteration.
  for (const auto& [k, _] : props.items()) keys.push_back(k);
  for (const auto& k : keys) {
    auto it = props.find(k);
    if (it == props.end() || !it->is_object()) continue;
    // Dropping the old copies here is what makes those of a language no longer listed disappear.
    if (IsTrue(*it, "isI18n")) {
      props.erase(it);
      continue;
    }
    std::string clean = CleanKey(k);
    if (clean == k) continue;
    // The value is moved out before the erase destroys it.
    Json moved = std::move(*it);
    props.erase(k);
    props[clean] = std::move(moved);
  }
  // Collected again because keys have changed; copies added below under new keys are not in this
  // list and so are not visited.
  keys.clear();
  for (const auto& [k, _] : props.items()) keys.push_back(k);
  for (const auto& k : keys) {
    if (util::HasOnlyNumTagID(k)) {
      return Fail(NewResponseWithField(400, "", kCodeNumericPropertyKey, Json{{"id", k}}, ""));
    }
    if (util::HasIllegealSchema(k)) {
      return Fail(NewResponseWithField(400, "", kCodeIllegalPropertyKey, Json{{"id", k}}, ""));
    }
    Json& prop = props[k];
    if (!prop.is_object()) continue;
    // The rule holds for "schema" alone, not "draft", and not on create. A property without a
    // "type" reads as null and is refused as well.
    if (is_schema && kind != WriteKind::kCreate && k == "id" && !IsText(prop.value("type", Json()), "string")) {
      return Fail(New400Response(kCodeIdPropertyType, "表id字段不存在或非字符串"));
    }
    const std::string config = TextOf(prop, "config");
    // Byte arrays are kept as strings with their own database type and get no translated copies.
    if (config == "字节数组") {
      prop["type"] = "string";
      prop["dbType"] = "bytes";
      continue;
    }
    // The flag can still turn up here: "a" with language "en" writes "a_en", and if that key was
    // already in the list it is visited later as a copy, which must not give "a_en_en".
    if (languages.empty() || IsTrue(prop, "isI18n")) continue;
    if (config != "文本" && config != "表格" && config != "选择器") continue;
    // Taken before the inserts, so each copy starts from the untranslated property.
    const Json source = prop;
    for (const auto& lang : languages) {
      // Key "title" with languages "en" and "fr" gives "title_en" and "title_fr".
      std::string copy_key = fmt::format("{}_{}", k, lang);
      Json copy = util::DeepCopy(source);
      copy["key"] = copy_key;
      copy["need"] = false;
      copy["createShow"] = false;
      copy["editShow"] = false;
      // The mark by which the next run finds and drops this copy.
      copy["isI18n"] = true;
      props[copy_key] = std::move(copy);
    }
  }
  return Ok();
}

}  // namespace

// The column of a data point that brings no field schema of its own. `key` is stored as given, so
// the caller adds the prefix. With "listFields" true and "need" false, the merge puts it in the
// form and the list fields but not among the required ones.
Json DefaultShowColumn(const std::string& key, const Json& title) {
  return Json{{"canOrder", false},       {"config", "文本"},     {"createShow", false}, {"descriptionType", "tooltip"},
              {"editShow", false},       {"field", Json::object()}, {"fieldType", "input"}, {"fixedField", false},
              {"invalid", false},        {"isShowField", true},  {"key", key},          {"listFields", true},
              {"need", false},           {"textContent", "text"}, {"textType", "input"}, {"title", title},
              {"type", "string"},        {"schemaHide", true}};
}

// Acts on changes of the shown flag: a data point that becomes shown gets a column, one that stops
// being shown loses it, and one that stays shown keeps its column untouched, edits included.
// Columns of data points that are gone are handled afterwards, by write kind.
void SyncShowInTableColumns(const Json& device_tags, const Json& computed_tags, const Json& old_device_tags,
                            const Json& old_computed_tags, Json& default_properties, WriteKind kind) {
  std::map<std::string, const Json*> now;
  IndexTags(device_tags, now);
  IndexTags(computed_tags, now);
  std::map<std::string, bool> before;
  // On create `before` stays empty, so each shown data point counts as newly shown.
  if (kind != WriteKind::kCreate) {
    IndexFlags(old_device_tags, before);
    IndexFlags(old_computed_tags, before);
  }
  for (const auto& [id, tag] : now) {
    auto b = before.find(id);
    const bool was_shown = b != before.end() && b->second;
    const bool shown = Shown(*tag);
    if (shown && !was_shown) {
      const Json& setting = ShowSetting(*tag);
      const Json* field_schema = Member(setting, "fieldSchema");
      const Json title = tag->value("name", Json());
      Json column = field_schema != nullptr && NonEmptyObject(*field_schema) ? *field_schema
                                                                             : DefaultShowColumn(ColumnKey(id), title);
      // Key and title come from the data point even when its field schema sets its own, since
      // removal finds the column by this key.
      column["key"] = ColumnKey(id);
      column["title"] = title;
      if (!default_properties.is_object()) default_properties = Json::object();
      default_properties[ColumnKey(id)] = std::move(column);
    } else if (!shown && was_shown) {
      RemoveColumn(default_properties, id);
    }
  }
  if (kind == WriteKind::kUpdate) {
    // A request that carries no data points of a kind leaves the columns of that kind alone.
    auto drop_removed = [&](const Json& old_tags, const Json& new_tags) {
      // With old device point t1 and computed point c1 both shown, a request carrying only device
      // point t2 drops "tags_t1" and keeps "tags_c1".
      if (!old_tags.is_array() || !HasTags(new_tags)) return;
      for (const auto& t : old_tags) {
        std::string id = TextOf(t, "id");
        if (!id.empty() && Shown(t) && !TagsHold(new_tags, id)) RemoveColumn(default_properties, id);
      }
    };
    drop_removed(old_device_tags, device_tags);
    drop_removed(old_computed_tags, computed_tags);
  } else if (kind == WriteKind::kReplace) {
    // A replace takes missing lists as empty: in the same case "tags_c1" goes too. `now` joins
    // both kinds, so a data point that moved from one to the other keeps its column.
    for (const Json* old_tags : {&old_device_tags, &old_computed_tags}) {
      if (!old_tags->is_array()) continue;
      for (const auto& t : *old_tags) {
        std::string id = TextOf(t, "id");
        if (!id.empty() && Shown(t) && now.count(id) == 0) RemoveColumn(default_properties, id);
      }
    }
  }
}

void MergeDefaultProperties(Json& doc, const Json& stored_default, WriteKind kind) {
  if (!doc.is_object()) return;
  auto dit = doc.find("defaultProperties");
  if (dit == doc.end() || !dit->is_object()) return;
  // A copy, because `doc` is written to below while these values are still read.
  const Json defaults = *dit;
  Json new_props = Json::object();
  std::set<std::string> removed;
  // An update compares keys, not values. Stored {a, b} against {b, c} adds c and removes a, while
  // b keeps what "schema" and "draft" hold for it. Without a stored object, all keys are new.
  if (kind == WriteKind::kUpdate) {
    for (const auto& [k, v] : defaults.items())
      if (!stored_default.is_object() || !stored_default.contains(k)) new_props[k] = v;
    if (stored_default.is_object()) {
      for (const auto& [k, _] : stored_default.items())
        if (!defaults.contains(k)) removed.insert(k);
    }
  } else {
    // Other kinds carry over all defaults and remove nothing.
    if (defaults.empty()) return;
    new_props = defaults;
  }
  if (!new_props.empty()) {
    AddProps(doc, "schema", new_props);
    AddProps(doc, "draft", new_props);
  }
  if (!removed.empty()) {
    RemoveProps(doc, "schema", removed);
    RemoveProps(doc, "draft", removed);
  }
  doc["defaultProperties"] = defaults;
}

// "schema" goes first and its failure ends the run before "draft" is touched; a missing or empty
// document is skipped.
Status FormatSchemaProperties(Json& doc, const std::vector<std::string>& languages, WriteKind kind) {
  if (!doc.is_object()) return Ok();
  for (const char* which : {"schema", "draft"}) {
    auto it = doc.find(which);
    if (it == doc.end() || !NonEmptyObject(*it)) continue;
    // Compared as string_view because `==` on two char pointers would compare addresses, not text.
    if (auto st = FormatOne(*it, std::string_view(which) == "schema", languages, kind); !st) return st;
  }
  return Ok();
}

}  // namespace core::schema
