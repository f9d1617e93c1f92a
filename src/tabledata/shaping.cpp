// Turning store rows into the records the front end reads: the table and parent keys, labels, department keys,
// focus flags, zero dates removed, JSON texts of list and object columns decoded, the people inside warnings, and
// for a restricted caller whether he may edit and delete each record. The list form works on a page at once
// (focus flags and editable ids are read once per page); the single form decorates a record read by id.
#include <algorithm>
#include <optional>
#include <set>

#include "frame/log/log.h"
#include "tabledata/page_text.h"
#include "tabledata/table_data_service.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tabledata {

namespace {

constexpr const char* kFocusTable = "table_data_focus";

bool IsZeroDate(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 10 && s.compare(0, 10, "0001-01-01") == 0;
}

// The parent texts "<table>|<id>" of one field value; `matched` tells whether the value had a parent shape.
std::vector<std::string> ParentTexts(const std::string& table, const Json& v, bool* matched) {
  std::vector<std::string> out;
  *matched = true;
  if (v.is_object()) {
    if (v.contains("id") && v["id"].is_string())
      out.push_back(table + "|" + v["id"].get<std::string>());
    else
      *matched = false;
  } else if (v.is_string()) {
    out.push_back(table + "|" + v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_object() && e.contains("id") && e["id"].is_string())
        out.push_back(table + "|" + e["id"].get<std::string>());
    }
  } else {
    *matched = false;
  }
  return out;
}

// Which JSON a key's text values are decoded to: the list and object columns (never the id).
enum class DecodeKind { kNone, kArray, kObject };

DecodeKind DecodeKindOf(const ColumnMap& cols, const std::string& key) {
  if (key == "id") return DecodeKind::kNone;
  auto col = cols.find(key);
  if (col == cols.end()) return DecodeKind::kNone;
  const std::string& type = col->second.data_type;
  if (type == "array") return DecodeKind::kArray;
  if (type == "object") return DecodeKind::kObject;
  return DecodeKind::kNone;
}

// The JSON text of a list or object column decoded; anything else (or text that is no such JSON) unchanged.
void DecodeAs(DecodeKind kind, Json& v) {
  if (kind == DecodeKind::kNone || !v.is_string() || v.get_ref<const std::string&>().empty()) return;
  auto parsed = util::ParseJson(v.get_ref<const std::string&>());
  if (!parsed) return;
  if ((kind == DecodeKind::kArray && parsed->is_array()) || (kind == DecodeKind::kObject && parsed->is_object())) {
    v = std::move(*parsed);
  }
}

void DecodeColumn(const ColumnMap& cols, const std::string& key, Json& v) { DecodeAs(DecodeKindOf(cols, key), v); }

void AddDepartmentInfo(const std::string& table, const Json& v, Json& info) {
  if (!v.is_array()) return;
  for (const auto& e : v) {
    if (e.is_object() && e.contains("id") && e["id"].is_string())
      info.push_back(Json{{"id", e["id"]}, {"table", table}});
  }
}

Json MapJson(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

void TableDataService::ResolveWarning(const Ctx& ctx, std::string_view project, Json& warning,
                                      bool has_dept_field) const {
  if (!d_.people) return;
  auto user = [&](const char* key, const char* line) {
    if (!warning.contains(key) || !warning[key].is_string() || warning[key].get_ref<const std::string&>().empty()) {
      return;
    }
    auto u = d_.people->User(ctx, project, warning[key].get<std::string>());
    if (!u) {
      log::WithContext(ctx).Error(fmt::runtime(line), u.error().Text());
      warning[key] = nullptr;
      return;
    }
    warning[key] = std::move(*u);
  };
  user("confirmUser", "确认用户缓存数组从Redis获取失败:{}");
  user("handleUser", "处理用户缓存数组从Redis获取失败:{}");
  if (!has_dept_field && warning.contains("department") && warning["department"].is_array()) {
    auto depts = d_.people->Departments(ctx, project, util::InterfaceListToStringList(warning["department"]));
    if (!depts) {
      log::WithContext(ctx).Error("部门缓存数组从Redis获取失败:{}", depts.error().Text());
      warning["department"] = nullptr;
      return;
    }
    warning["department"] = std::move(*depts);
  }
}

namespace {

// What shaping does with one key of the page, worked out once per page rather than once per record.
struct ShapingKeyPlan {
  bool warning = false;                 // a warning field: the people inside are resolved
  const std::string* parent = nullptr;  // the parent table of a parent-link field
  bool replaced = false;                // the record's own "_parent" and "_table", which shaping's replace
  bool label = false;                   // the display field
  bool drop = false;                    // taken off the record after shaping
  DecodeKind decode = DecodeKind::kNone;
  const std::string* dept = nullptr;  // the department-type table of a department field
};

// The keys shaping adds to every record; kNone is a key of the page.
enum class ShapingAdded {
  kNone,
  kDepartment,
  kDepartmentInfo,
  kDeptTableAndField,
  kLabel,
  kParent,
  kTable,
  kDelete,
  kEdit
};

// One member of a shaped record, in the order of the record's keys: a key of the page, or one shaping adds (which
// takes the place of the page's key of the same name; for the flags only when the record has them).
struct ShapingPlace {
  std::string_view name;
  size_t key = std::string_view::npos;
  ShapingAdded added = ShapingAdded::kNone;
};

constexpr size_t kNoKey = std::string_view::npos;
const std::string kFocus = "focus", kEdit = "editPermission", kDelete = "deletePermission", kParent = "_parent",
                  kTable = "_table", kLabel = "_label", kDepartment = "_department",
                  kDepartmentInfo = "_departmentInfo", kDeptTableAndField = "_deptTableAndField";
const Json kJsonTrue = true, kJsonFalse = false, kNoObject = Json::object(), kNoArray = Json::array();

std::string KeyText(std::string_view key) {
  std::string out;
  util::AppendJsonString(out, key);
  out += ':';
  return out;
}

// The record's id as read, or null for a loose record or one without an id.
const Json* IdOf(schema::RowPage& page, size_t id_key, size_t r) {
  if (id_key == kNoKey || page.IsLoose(r)) return nullptr;
  const Json& v = page.Row(r)[id_key];
  return schema::RowPage::Present(v) ? &v : nullptr;
}

// What each key of the page needs, once for the page (`in` holds the service's shaping inputs).
std::vector<ShapingKeyPlan> PlanKeys(const auto& in, const schema::RowPage& page) {
  const QueryDigest& digest = *in.digest;
  const std::string display = digest.display_fields.empty() ? "" : *digest.display_fields.begin();
  std::vector<ShapingKeyPlan> plan(page.keys.size());
  for (size_t k = 0; k < page.keys.size(); ++k) {
    const std::string& key = page.keys[k];
    ShapingKeyPlan& p = plan[k];
    p.warning = digest.warning_fields.count(key) > 0;
    if (auto it = in.parents.find(key); it != in.parents.end()) p.parent = &it->second;
    p.replaced = key == kParent || key == kTable;
    // The label keeps the value as read; a label field the caller did not ask for leaves the record again.
    p.label = !display.empty() && key == display;
    p.drop = p.label && !in.query_project_origin->contains(key) && key != "id";
    p.decode = DecodeKindOf(*in.cols, key);
    if (auto it = in.dept_fields.find(key); it != in.dept_fields.end()) p.dept = &it->second;
    p.drop = p.drop || std::find(in.read_only.begin(), in.read_only.end(), key) != in.read_only.end();
  }
  return plan;
}

// The members of a shaped record in key order; "_" sorts after capitals and before small letters. A page key and
// an added key of one name share a place (the page's key first after the sort).
std::vector<ShapingPlace> MemberPlaces(const std::vector<std::string>& keys, bool restricted) {
  std::vector<ShapingPlace> places;
  places.reserve(keys.size() + 8);
  for (size_t k = 0; k < keys.size(); ++k) places.push_back({keys[k], k, ShapingAdded::kNone});
  auto add = [&](const std::string& name, ShapingAdded what) { places.push_back({name, kNoKey, what}); };
  add(kDepartment, ShapingAdded::kDepartment);
  add(kDepartmentInfo, ShapingAdded::kDepartmentInfo);
  add(kDeptTableAndField, ShapingAdded::kDeptTableAndField);
  add(kLabel, ShapingAdded::kLabel);
  add(kParent, ShapingAdded::kParent);
  add(kTable, ShapingAdded::kTable);
  if (restricted) {
    add(kDelete, ShapingAdded::kDelete);
    add(kEdit, ShapingAdded::kEdit);
  }
  std::stable_sort(places.begin(), places.end(),
                   [](const ShapingPlace& a, const ShapingPlace& b) { return a.name < b.name; });
  std::vector<ShapingPlace> merged;
  merged.reserve(places.size());
  for (const auto& p : places) {
    if (!merged.empty() && merged.back().name == p.name) {
      merged.back().added = p.added;
      continue;
    }
    merged.push_back(p);
  }
  return merged;
}

// The texts of the added keys, and of the added members whose value is the same on every record.
struct AddedTexts {
  std::string department, department_info, label, parent;
  std::string dept_table_fields, table, no_department, no_department_info, no_label, no_parent;
  std::string may_delete, may_not_delete, may_edit, may_not_edit;
};

AddedTexts MakeAddedTexts(const Json& dept_table_fields, const Json& table) {
  auto member = [](const std::string& key, const Json& v) {
    std::string out = KeyText(key);
    util::AppendJson(out, v);
    return out;
  };
  AddedTexts t;
  t.department = KeyText(kDepartment);
  t.department_info = KeyText(kDepartmentInfo);
  t.label = KeyText(kLabel);
  t.parent = KeyText(kParent);
  t.dept_table_fields = member(kDeptTableAndField, dept_table_fields);
  t.table = member(kTable, table);
  t.no_department = member(kDepartment, kNoObject);
  t.no_department_info = member(kDepartmentInfo, kNoArray);
  t.no_label = member(kLabel, kNoObject);
  t.no_parent = member(kParent, kNoArray);
  t.may_delete = member(kDelete, kJsonTrue);
  t.may_not_delete = member(kDelete, kJsonFalse);
  t.may_edit = member(kEdit, kJsonTrue);
  t.may_not_edit = member(kEdit, kJsonFalse);
  return t;
}

// One member of the text road: a place, or (place null) a run of members that are the same on every record (added
// members no key of the page can fill) written once as one text: most pages add nothing of their own to any record.
struct TextPlace {
  const ShapingPlace* place = nullptr;
  std::string run;
};

std::vector<TextPlace> TextPlaces(const std::vector<ShapingPlace>& places, const std::vector<ShapingKeyPlan>& plan,
                                  const AddedTexts& t, bool all_flags) {
  auto any = [&](auto has) { return std::any_of(plan.begin(), plan.end(), has); };
  const bool no_dept = !any([](const ShapingKeyPlan& p) { return p.dept != nullptr; });
  const bool no_label = !any([](const ShapingKeyPlan& p) { return p.label; });
  const bool no_parent = !any([](const ShapingKeyPlan& p) { return p.parent != nullptr; });
  std::vector<TextPlace> out;
  for (const auto& pl : places) {
    const std::string* fixed = nullptr;
    switch (pl.added) {
      case ShapingAdded::kNone:
        break;
      case ShapingAdded::kDepartment:
        fixed = no_dept ? &t.no_department : nullptr;
        break;
      case ShapingAdded::kDepartmentInfo:
        fixed = no_dept ? &t.no_department_info : nullptr;
        break;
      case ShapingAdded::kDeptTableAndField:
        fixed = &t.dept_table_fields;
        break;
      case ShapingAdded::kLabel:
        fixed = no_label ? &t.no_label : nullptr;
        break;
      case ShapingAdded::kParent:
        fixed = no_parent ? &t.no_parent : nullptr;
        break;
      case ShapingAdded::kTable:
        fixed = &t.table;
        break;
      case ShapingAdded::kDelete:
        fixed = all_flags ? &t.may_delete : nullptr;
        break;
      case ShapingAdded::kEdit:
        fixed = all_flags ? &t.may_edit : nullptr;
        break;
    }
    if (fixed == nullptr) {
      out.push_back({&pl, {}});
    } else if (!out.empty() && out.back().place == nullptr) {
      out.back().run += ',';
      out.back().run += *fixed;
    } else {
      out.push_back({nullptr, *fixed});
    }
  }
  return out;
}

// What shaping adds to one record besides its own members. Null until something goes in (most records add nothing).
struct RecordParts {
  Json parents;
  Json label;
  Json department;
  Json department_info;
  const Json* flag = nullptr;  // the edit and delete flags of a restricted caller; null: the record's own
};

// One walk of a record in key order: warnings (through `resolve`), zero dates, parents; then, for what stays, the
// label, JSON columns and the department keys. A value's own steps keep their order (the label is the value as
// read, the department keys see it resolved and decoded).
template <class Resolve>
RecordParts WalkRecord(const std::vector<ShapingKeyPlan>& plan, const std::vector<std::string>& keys, Json* row,
                       Resolve&& resolve) {
  using schema::RowPage;
  RecordParts parts;
  for (size_t k = 0; k < plan.size(); ++k) {
    Json& v = row[k];
    if (!RowPage::Present(v)) continue;
    const ShapingKeyPlan& p = plan[k];
    if (p.warning && v.is_object()) resolve(v);
    if (IsZeroDate(v)) {
      v = RowPage::Absent();
      continue;
    }
    if (p.parent != nullptr) {
      bool matched = false;
      for (auto& pt : ParentTexts(*p.parent, v, &matched)) parts.parents.push_back(std::move(pt));
    }
    if (!p.replaced) {
      if (p.label) parts.label[keys[k]] = v;
      DecodeAs(p.decode, v);
      if (p.dept != nullptr) {
        AddDepartmentInfo(*p.dept, v, parts.department_info);
        parts.department[*p.dept] = v;
      }
    }
    if (p.drop) v = RowPage::Absent();
  }
  return parts;
}

// The shaped record written as a JSON object at the end of `out`.
void WriteRecordText(std::string& out, const std::vector<TextPlace>& text_places, const AddedTexts& t,
                     const PageText& members, Json* row, const RecordParts& parts) {
  out += '{';
  bool first = true;
  auto fixed = [&](const std::string& member) {
    if (!first) out += ',';
    first = false;
    out += member;
  };
  // A member shaping adds: its value once the record gave it one, else the text for none.
  auto own = [&](const Json& v, const std::string& key_text, const std::string& when_none) {
    if (v.is_null()) return fixed(when_none);
    fixed(key_text);
    util::AppendJson(out, v);
  };
  // The page's own member of key `k`, when the record has it.
  auto page_member = [&](size_t k) { members.AppendMember(out, row, k, first); };
  auto flag_or_key = [&](const ShapingPlace& pl, const std::string& yes, const std::string& no) {
    if (parts.flag != nullptr) {
      fixed(parts.flag == &kJsonTrue ? yes : no);
    } else if (pl.key != kNoKey) {
      page_member(pl.key);
    }
  };
  for (const auto& tp : text_places) {
    if (tp.place == nullptr) {
      fixed(tp.run);
      continue;
    }
    const ShapingPlace& pl = *tp.place;
    switch (pl.added) {
      case ShapingAdded::kNone:
        page_member(pl.key);
        break;
      case ShapingAdded::kDepartment:
        own(parts.department, t.department, t.no_department);
        break;
      case ShapingAdded::kDepartmentInfo:
        own(parts.department_info, t.department_info, t.no_department_info);
        break;
      case ShapingAdded::kDeptTableAndField:
        fixed(t.dept_table_fields);
        break;
      case ShapingAdded::kLabel:
        own(parts.label, t.label, t.no_label);
        break;
      case ShapingAdded::kParent:
        own(parts.parents, t.parent, t.no_parent);
        break;
      case ShapingAdded::kTable:
        fixed(t.table);
        break;
      case ShapingAdded::kDelete:
        flag_or_key(pl, t.may_delete, t.may_not_delete);
        break;
      case ShapingAdded::kEdit:
        flag_or_key(pl, t.may_edit, t.may_not_edit);
        break;
    }
  }
  out += '}';
}

// The shaped record as a document; the record's values are moved into it.
Json RecordDoc(const std::vector<ShapingPlace>& places, Json* row, RecordParts& parts, const Json& dept_table_fields,
               const Json& table) {
  using schema::RowPage;
  Json doc = Json::object();
  auto& m = doc.get_ref<Json::object_t&>();
  auto put = [&](std::string_view name, Json v) { m.emplace_hint(m.end(), std::string(name), std::move(v)); };
  auto or_empty = [](Json& v, const Json& none) -> Json {
    if (v.is_null()) return none;
    return std::move(v);
  };
  for (const auto& pl : places) {
    switch (pl.added) {
      case ShapingAdded::kNone:
        if (RowPage::Present(row[pl.key])) put(pl.name, std::move(row[pl.key]));
        break;
      case ShapingAdded::kDepartment:
        put(pl.name, or_empty(parts.department, kNoObject));
        break;
      case ShapingAdded::kDepartmentInfo:
        put(pl.name, or_empty(parts.department_info, kNoArray));
        break;
      case ShapingAdded::kDeptTableAndField:
        put(pl.name, dept_table_fields);
        break;
      case ShapingAdded::kLabel:
        put(pl.name, or_empty(parts.label, kNoObject));
        break;
      case ShapingAdded::kParent:
        put(pl.name, or_empty(parts.parents, kNoArray));
        break;
      case ShapingAdded::kTable:
        put(pl.name, table);
        break;
      case ShapingAdded::kDelete:
      case ShapingAdded::kEdit:
        if (parts.flag != nullptr) {
          put(pl.name, *parts.flag);
        } else if (pl.key != kNoKey && RowPage::Present(row[pl.key])) {
          put(pl.name, std::move(row[pl.key]));
        }
        break;
    }
  }
  return doc;
}

}  // namespace

Result<std::set<std::string>> TableDataService::ReadPageFlags(const Ctx& ctx, const ShapeInputs& in,
                                                              schema::RowPage& page, bool edit_read) const {
  const entity::TableSchema& def = *in.def;
  const bool focus_flags = in.has_focus && in.is_device;
  // The members put in before the walk take part in it as the record's own.
  if (focus_flags) page.AddKey(kFocus);
  if (!in.restricted) {
    page.AddKey(kEdit);
    page.AddKey(kDelete);
  }
  const size_t id_key = page.KeyIndex("id");
  // The page's ids as read, before shaping: only the two reads below need them.
  Json ids = Json::array();
  if (focus_flags || edit_read) {
    for (size_t r = 0; r < page.rows; ++r) {
      if (const Json* id = IdOf(page, id_key, r)) ids.push_back(*id);
    }
  }
  std::map<std::string, bool> focus_of;
  if (focus_flags && !ids.empty()) {
    sql::QueryOption fq;
    fq.filter = Json{{"userId", in.user_id}, {"tableId", def.id}, {"tableDataId", ids}};
    std::vector<sql::Row> focus_rows;
    auto n = d_.db->FindFilter(ctx, in.project, kFocusTable, fq, sql::Dest(focus_rows));
    if (!n && !Is(n.error(), ErrorKind::kNotFound)) {
      return Fail(WrapResponse(n.error(), 400, kCodeFocusRead, Json(), n.error().Text()));
    }
    for (const auto& f : focus_rows) {
      if (f.contains("focus") && !f["focus"].is_null() && f.contains("tableDataId")) {
        const Json& flag = f["focus"];
        focus_of[util::InterfaceTypeToString(f["tableDataId"])] =
            flag.is_boolean() ? flag.get<bool>() : (flag.is_number() && flag.get<double>() != 0);
      }
    }
  }
  // Edit and delete flags of a restricted caller under a permission object: one store read for the whole page.
  std::set<std::string> editable;
  if (edit_read) {
    auto found = EditableIds(ctx, in, ids);
    if (!found) return Fail(found.error());
    editable = std::move(*found);
  }
  if (focus_flags) {
    const size_t at = page.KeyIndex(kFocus);
    for (size_t r = 0; r < page.rows; ++r) {
      const Json* id = IdOf(page, id_key, r);
      if (id == nullptr) continue;
      auto it = focus_of.find(util::InterfaceTypeToString(*id));
      page.Row(r)[at] = Json(it != focus_of.end() && it->second);
    }
  }
  if (!in.restricted) {
    const size_t edit = page.KeyIndex(kEdit), del = page.KeyIndex(kDelete);
    for (size_t r = 0; r < page.rows; ++r) {
      if (page.IsLoose(r)) continue;
      page.Row(r)[edit] = true;
      page.Row(r)[del] = true;
    }
  }
  return editable;
}

Status TableDataService::ShapeRows(const Ctx& ctx, const ShapeInputs& in, schema::RowPage& page, std::string* text,
                                   std::vector<Json>* docs) const {
  // The flags of a restricted caller come from one more read when the table has a permission object; otherwise
  // every record may be edited and deleted.
  const bool edit_read = in.restricted && !in.def->permission.is_null();
  auto editable = ReadPageFlags(ctx, in, page, edit_read);
  if (!editable) return Fail(editable.error());
  const size_t id_key = page.KeyIndex("id");
  const std::vector<ShapingKeyPlan> plan = PlanKeys(in, page);
  const std::vector<ShapingPlace> places = MemberPlaces(page.keys, in.restricted);
  const Json dept_table_fields = MapJson(in.dept_table_fields);
  const Json table = in.table_id;
  // The text road: the page's own members written as the raw page writes them, the added ones from their texts.
  std::optional<PageText> members;
  AddedTexts t;
  std::vector<TextPlace> text_places;
  if (text != nullptr) {
    members.emplace(page.keys);
    t = MakeAddedTexts(dept_table_fields, table);
    text_places = TextPlaces(places, plan, t, in.restricted && !edit_read);
    text->clear();
    text->reserve(PageText::Estimate(page, 160));
    *text += '[';
  }
  if (docs != nullptr) {
    docs->clear();
    docs->reserve(page.rows);
  }
  auto resolve = [&](Json& warning) { ResolveWarning(ctx, in.project, warning, in.has_department_table); };
  for (size_t r = 0; r < page.rows; ++r) {
    if (text != nullptr && r > 0) *text += ',';
    if (auto it = page.loose.find(r); it != page.loose.end()) {
      if (text != nullptr) util::AppendJson(*text, it->second);
      if (docs != nullptr) docs->push_back(std::move(it->second));
      continue;
    }
    Json* row = page.Row(r);
    RecordParts parts = WalkRecord(plan, page.keys, row, resolve);
    // The flags of a restricted caller: every record's, or those the edit read found.
    if (in.restricted && !edit_read) {
      parts.flag = &kJsonTrue;
    } else if (edit_read) {
      if (const Json* id = IdOf(page, id_key, r); id != nullptr && id->is_string()) {
        parts.flag = editable->count(id->get_ref<const std::string&>()) > 0 ? &kJsonTrue : &kJsonFalse;
      }
    }
    if (text != nullptr) {
      WriteRecordText(*text, text_places, t, *members, row, parts);
    } else {
      docs->push_back(RecordDoc(places, row, parts, dept_table_fields, table));
    }
  }
  if (text != nullptr) *text += ']';
  page = schema::RowPage();
  return Ok();
}

Result<std::set<std::string>> TableDataService::EditableIds(const Ctx& ctx, const ShapeInputs& in,
                                                            const Json& ids) const {
  if (!d_.permissions) return Fail(Errorf("permission source missing"));
  const entity::TableSchema& def = *in.def;
  const std::string q_text = util::JsonEncode(Json{{"filter", {{"id", {{"$in", ids}}}}}});
  auto info = d_.permissions->GetCurrentUserInfo(ctx, in.project, in.user_id);
  if (!info) return Fail(info.error());
  auto answer =
      d_.permissions->FilterPermissionDataSQLV2(ctx, in.project, q_text, *info, Json::array({def.permission}), "edit");
  if (!answer) return Fail(answer.error());
  sql::QueryOption edit;
  edit.project = Json::object();
  edit.filter = answer->is_object() && answer->contains("filter") && (*answer)["filter"].is_object()
                    ? (*answer)["filter"]
                    : Json::object();
  if (!edit.filter.empty()) {
    if (auto st = NormalizeEditFilter(edit.filter, edit.project, *in.digest); !st) return Fail(st.error());
  }
  std::vector<Json> editable_rows;
  auto n = d_.records->Query(ctx, in.project, in.collection, edit, in.digest->relate_mapping, def, editable_rows);
  if (!n) return Fail(n.error());
  std::set<std::string> editable;
  for (const auto& r : editable_rows) {
    if (r.is_object() && r.contains("id") && r["id"].is_string()) editable.insert(r["id"].get<std::string>());
  }
  return editable;
}

Status TableDataService::DecorateRecord(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                        const Json& id, const entity::TableSchema& def, const QueryDigest& digest,
                                        Json& record) const {
  if (!record.is_object()) return Ok();
  const auto parents = TableDataStore::GetParentRecordFieldMap(def);
  auto cols = GetTableSchemaColsNameMap(ctx, *d_.tables, project, def.id);
  if (!cols) return Fail(Errorf("获取表 " + def.id + " 的字段信息失败:" + cols.error().Text()));
  bool has_department_table = false;
  auto dept_tables = DeptTables(ctx, project, &has_department_table);
  if (!dept_tables) return Fail(dept_tables.error());
  const auto dept_fields = TableDataStore::GetNewTableDeptFieldMap(def, *dept_tables);

  if (def.function && std::find(def.function->begin(), def.function->end(), "device") != def.function->end()) {
    sql::QueryOption fq;
    fq.filter = Json{{"userId", user_id}, {"tableId", def.id}, {"tableDataId", id}};
    std::vector<sql::Row> rows;
    auto n = d_.db->FindFilter(ctx, project, kFocusTable, fq, sql::Dest(rows));
    if (!n && !Is(n.error(), ErrorKind::kNotFound)) {
      return Fail(WrapResponse(n.error(), 400, kCodeFocusRead, Json(), n.error().Text()));
    }
    bool focus = false;
    if (!rows.empty() && rows.front().contains("focus") && rows.front()["focus"].is_boolean()) {
      focus = rows.front()["focus"].get<bool>();
    } else if (!rows.empty() && rows.front().contains("focus") && rows.front()["focus"].is_number()) {
      focus = rows.front()["focus"].get<double>() != 0;
    }
    record["focus"] = focus;
  }

  const std::string display = digest.display_fields.empty() ? "" : *digest.display_fields.begin();
  std::optional<Json> parent_list;
  Json label = Json::object();
  Json department = Json::object();
  Json department_info = Json::array();
  std::vector<std::string> zero;
  for (auto& [k, v] : record.items()) {
    if (digest.warning_fields.count(k) && v.is_object()) ResolveWarning(ctx, project, v, has_department_table);
    const Json seen = v;
    if (IsZeroDate(seen)) zero.push_back(k);
    if (auto p = parents.find(k); p != parents.end()) {
      bool matched = false;
      auto texts = ParentTexts(p->second, seen, &matched);
      if (matched) {
        if (!parent_list) parent_list = Json::array();
        for (auto& t : texts) parent_list->push_back(std::move(t));
      }
    }
    DecodeColumn(*cols, k, v);
    if (!display.empty() && k == display) label[k] = seen;
    if (auto d = dept_fields.find(k); d != dept_fields.end()) {
      AddDepartmentInfo(d->second, seen, department_info);
      department[d->second] = seen;
    }
  }
  for (const auto& k : zero) record.erase(k);
  if (parent_list) {
    if (record.contains("_parent") && record["_parent"].is_array()) {
      for (auto& t : *parent_list) record["_parent"].push_back(std::move(t));
    } else {
      record["_parent"] = std::move(*parent_list);
    }
  }
  record["_label"] = std::move(label);
  record["_table"] = def.id;
  record["_department"] = std::move(department);
  record["_departmentInfo"] = std::move(department_info);
  record["_deptTableAndField"] = MapJson(TableDataStore::GetNewDeptIDTableDeptFieldMap(def, *dept_tables));
  return Ok();
}

}  // namespace core::tabledata
