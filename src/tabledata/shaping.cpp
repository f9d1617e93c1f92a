// Turning store rows into the records the front end reads: the table and parent keys, labels, department keys,
// focus flags, zero dates removed, JSON texts of list and object columns decoded, the people inside warnings, and
// for a restricted caller whether he may edit and delete each record. The list form works on a page at once
// (focus flags and editable ids are read once per page); the single form decorates a record read by id.
#include <set>

#include "frame/log/log.h"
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
    if (v.contains("id") && v["id"].is_string()) out.push_back(table + "|" + v["id"].get<std::string>());
    else *matched = false;
  } else if (v.is_string()) {
    out.push_back(table + "|" + v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_object() && e.contains("id") && e["id"].is_string()) out.push_back(table + "|" + e["id"].get<std::string>());
    }
  } else {
    *matched = false;
  }
  return out;
}

// The JSON text of a list or object column decoded; anything else (or text that is no such JSON) unchanged.
void DecodeColumn(const ColumnMap& cols, const std::string& key, Json& v) {
  if (key == "id" || !v.is_string() || v.get_ref<const std::string&>().empty()) return;
  auto col = cols.find(key);
  if (col == cols.end()) return;
  const std::string& type = col->second.data_type;
  if (type != "array" && type != "object") return;
  auto parsed = util::ParseJson(v.get_ref<const std::string&>());
  if (!parsed) return;
  if ((type == "array" && parsed->is_array()) || (type == "object" && parsed->is_object())) v = std::move(*parsed);
}

void AddDepartmentInfo(const std::string& table, const Json& v, Json& info) {
  if (!v.is_array()) return;
  for (const auto& e : v) {
    if (e.is_object() && e.contains("id") && e["id"].is_string()) info.push_back(Json{{"id", e["id"]}, {"table", table}});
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

// A key shaping adds to a row, with its value; or, for a value that is the same on every row of the page, the
// member's text made once ("key":value).
struct AddedMember {
  const std::string* key;
  const Json* value;
  const std::string* text;
};

// Appends the member's text "key":value.
void AppendMember(std::string& out, const std::string& key, const Json& value) {
  util::AppendJsonString(out, key);
  out += ':';
  util::AppendJson(out, value);
}

std::string MemberText(const std::string& key, const Json& value) {
  std::string out;
  AppendMember(out, key, value);
  return out;
}

// One shaped row written as JSON text: the row's own members and the keys shaping adds, in the order of their keys
// (the order the row's document keeps), an added key taking the place of a member of the same name.
// `front` is the text of members that sort before all of them, or empty.
void AppendShapedRow(std::string& out, const Json::object_t& m, const std::vector<AddedMember>& added,
                     const std::string& front) {
  out += '{';
  out += front;
  bool first = front.empty();
  auto member = [&](const std::string& k, const Json& v) {
    if (!first) out += ',';
    first = false;
    AppendMember(out, k, v);
  };
  auto it = m.begin();
  for (const auto& a : added) {
    for (; it != m.end() && it->first < *a.key; ++it) member(it->first, it->second);
    if (it != m.end() && it->first == *a.key) ++it;
    if (a.text == nullptr) {
      member(*a.key, *a.value);
    } else {
      if (!first) out += ',';
      first = false;
      out += *a.text;
    }
  }
  for (; it != m.end(); ++it) member(it->first, it->second);
  out += '}';
}

}  // namespace

Status TableDataService::ShapeRows(const Ctx& ctx, const ShapeInputs& in, std::vector<Json>& rows,
                                   std::string* text) const {
  const entity::TableSchema& def = *in.def;
  const QueryDigest& digest = *in.digest;
  const bool focus_flags = in.has_focus && in.is_device;
  // The flags of a restricted caller come from one more read when the table has a permission object; otherwise
  // every record may be edited and deleted.
  const bool edit_read = in.restricted && !def.permission.is_null();
  // The page's ids as read, before shaping: only the two reads below need them.
  Json ids = Json::array();
  if (focus_flags || edit_read) {
    for (const auto& r : rows) {
      if (r.is_object() && r.contains("id")) ids.push_back(r["id"]);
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

  const std::string display = digest.display_fields.empty() ? "" : *digest.display_fields.begin();
  const Json dept_table_fields = MapJson(in.dept_table_fields);
  const Json table = in.table_id;
  static const std::string kFocus = "focus", kEdit = "editPermission", kDelete = "deletePermission",
                           kParent = "_parent", kTable = "_table", kLabel = "_label", kDepartment = "_department",
                           kDepartmentInfo = "_departmentInfo", kDeptTableAndField = "_deptTableAndField";
  static const Json json_true = true, json_false = false, no_object = Json::object(), no_array = Json::array();
  // The members whose value is the same on every row, written once for the page.
  struct PageMembers {
    std::string table, dept_table_fields, no_department, no_department_info, no_label, no_parent, may_delete,
        may_not_delete, may_edit, may_not_edit;
    // The six added members of a row without parents, label or departments, in their order.
    std::string plain_front;
  };
  PageMembers page;
  static const std::string no_front;
  if (text != nullptr) {
    page = PageMembers{MemberText(kTable, table),          MemberText(kDeptTableAndField, dept_table_fields),
                       MemberText(kDepartment, no_object), MemberText(kDepartmentInfo, no_array),
                       MemberText(kLabel, no_object),      MemberText(kParent, no_array),
                       MemberText(kDelete, json_true),     MemberText(kDelete, json_false),
                       MemberText(kEdit, json_true),       MemberText(kEdit, json_false)};
    page.plain_front = page.no_department + ',' + page.no_department_info + ',' + page.dept_table_fields + ',' +
                       page.no_label + ',' + page.no_parent + ',' + page.table;
  }

  using Members = Json::object_t;
  std::vector<Members::iterator> zero;
  std::vector<Members::iterator> drop;
  std::vector<AddedMember> added;
  if (text != nullptr) {
    text->clear();
    text->reserve(rows.size() * (page.plain_front.size() + 128) + 2);
    *text += '[';
  }
  bool first_row = true;
  for (auto& row : rows) {
    if (text != nullptr && !first_row) *text += ',';
    first_row = false;
    if (!row.is_object()) {
      if (text != nullptr) util::AppendJson(*text, row);
      continue;
    }
    Members& m = row.get_ref<Members&>();
    if (focus_flags && row.contains("id")) {
      auto it = focus_of.find(util::InterfaceTypeToString(row["id"]));
      m.insert_or_assign(kFocus, Json(it != focus_of.end() && it->second));
    }
    if (!in.restricted) {
      m.insert_or_assign(kEdit, Json(true));
      m.insert_or_assign(kDelete, Json(true));
    }
    // One walk: warnings, zero dates, parents; then, for what stays, JSON columns, the label and the department
    // keys. A value's own steps keep their order (the label and the department keys see it resolved and decoded).
    // Null until something goes in (most rows add nothing to them).
    Json parents;
    Json label;
    Json department;
    Json department_info;
    zero.clear();
    drop.clear();
    for (auto it = m.begin(); it != m.end(); ++it) {
      const std::string& k = it->first;
      Json& v = it->second;
      if (digest.warning_fields.count(k) && v.is_object()) ResolveWarning(ctx, in.project, v, in.has_department_table);
      if (IsZeroDate(v)) {
        zero.push_back(it);
        continue;
      }
      if (auto p = in.parents.find(k); p != in.parents.end()) {
        bool matched = false;
        for (auto& t : ParentTexts(p->second, v, &matched)) parents.push_back(std::move(t));
      }
      // The record's own "_parent" and "_table" are replaced below.
      if (k == kParent || k == kTable) continue;
      // The label keeps the value as read: copied before decoding, and only for the display field (copying every
      // value of every row cost more than the rest of the walk).
      if (!display.empty() && k == display) {
        label[k] = v;
        if (!in.query_project_origin->contains(k) && k != "id") drop.push_back(it);
      }
      DecodeColumn(*in.cols, k, v);
      if (auto d = in.dept_fields.find(k); d != in.dept_fields.end()) {
        AddDepartmentInfo(d->second, v, department_info);
        department[d->second] = v;
      }
    }
    for (auto it : zero) m.erase(it);
    for (auto it : drop) m.erase(it);
    for (const auto& f : in.read_only) m.erase(f);
    // The flags of a restricted caller: every record's, or those the edit read found.
    const Json* flag = nullptr;
    if (in.restricted && !edit_read) {
      flag = &json_true;
    } else if (edit_read) {
      auto id = m.find("id");
      if (id != m.end() && id->second.is_string()) {
        flag = editable.count(id->second.get_ref<const std::string&>()) > 0 ? &json_true : &json_false;
      }
    }

    if (text != nullptr) {
      // In key order; "_" sorts after capitals and before small letters.
      auto add = [&](const std::string& key, const Json& value, const std::string& when_none) {
        if (value.is_null()) {
          added.push_back({&key, nullptr, &when_none});
        } else {
          added.push_back({&key, &value, nullptr});
        }
      };
      added.clear();
      // Most rows: nothing of their own in the six, and every column sorting after them: the six go as one text.
      const bool plain = department.is_null() && department_info.is_null() && label.is_null() && parents.is_null() &&
                         (m.empty() || m.begin()->first > kTable);
      if (!plain) {
        add(kDepartment, department, page.no_department);
        add(kDepartmentInfo, department_info, page.no_department_info);
        added.push_back({&kDeptTableAndField, nullptr, &page.dept_table_fields});
        add(kLabel, label, page.no_label);
        add(kParent, parents, page.no_parent);
        added.push_back({&kTable, nullptr, &page.table});
      }
      if (flag != nullptr) {
        added.push_back({&kDelete, nullptr, flag == &json_true ? &page.may_delete : &page.may_not_delete});
        added.push_back({&kEdit, nullptr, flag == &json_true ? &page.may_edit : &page.may_not_edit});
      }
      AppendShapedRow(*text, m, added, plain ? page.plain_front : no_front);
      continue;
    }
    // The keys go in from the last to the first: each sorts before the row's own keys (columns start with a
    // letter), so it goes in at the front without a search.
    auto put = [&m](const std::string& key, Json v) {
      if (m.empty() || key < m.begin()->first) {
        m.emplace_hint(m.begin(), key, std::move(v));
      } else {
        m.insert_or_assign(key, std::move(v));
      }
    };
    auto or_empty = [](Json& v, const Json& none) -> Json {
      if (v.is_null()) return none;
      return std::move(v);
    };
    put(kTable, table);
    put(kParent, or_empty(parents, no_array));
    put(kLabel, or_empty(label, no_object));
    put(kDeptTableAndField, dept_table_fields);
    put(kDepartmentInfo, or_empty(department_info, no_array));
    put(kDepartment, or_empty(department, no_object));
    if (flag != nullptr) {
      m.insert_or_assign(kEdit, *flag);
      m.insert_or_assign(kDelete, *flag);
    }
  }
  if (text != nullptr) *text += ']';
  return Ok();
}

Result<std::set<std::string>> TableDataService::EditableIds(const Ctx& ctx, const ShapeInputs& in,
                                                            const Json& ids) const {
  if (!d_.permissions) return Fail(Errorf("permission source missing"));
  const entity::TableSchema& def = *in.def;
  const std::string q_text = util::JsonEncode(Json{{"filter", {{"id", {{"$in", ids}}}}}});
  auto info = d_.permissions->GetCurrentUserInfo(ctx, in.project, in.user_id);
  if (!info) return Fail(info.error());
  auto answer = d_.permissions->FilterPermissionDataSQLV2(ctx, in.project, q_text, *info,
                                                         Json::array({def.permission}), "edit");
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
