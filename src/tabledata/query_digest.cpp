/*
 * Turns a table definition's schema properties into lookup data and uses it to rewrite a query's
 * filter and projection in place. DigestDefinition collects relations, shown fields and labels and
 * already types some time operands of the filter; ColumnMapOf builds the column descriptors from
 * the same properties. NormalizeQuery and NormalizeEditFilter then need that digest: each sets up
 * a Pass, which holds references to the digest and the projection, and runs its steps over the
 * filter. Projection fields are collected from the filter before its keys are renamed, and that
 * order affects the result.
 */
#include "tabledata/query_digest.h"

#include "entity/table.h"
#include "schema/table_schema_store.h"
#include "sql/value.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

// The pointer refers into `doc`, so it holds only while that member stays in place. A document
// that is not an object answers null, just as a missing key does, so callers need no type check of
// their own.
const Json* Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}
bool IsText(const Json& doc, const char* key) {
  const Json* v = Member(doc, key);
  return v != nullptr && v->is_string();
}
// Missing and non-text members both give an empty string. Where the difference matters, callers
// ask IsText first.
std::string DigestText(const Json& doc, const char* key) {
  const Json* v = Member(doc, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

const Json* PropertiesOf(const entity::TableSchema& def) {
  const Json* props = Member(def.schema, "properties");
  return props != nullptr && props->is_object() ? props : nullptr;
}

// Keeps the order of first appearance. The search is linear.
void AddOnce(std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return;
  list.push_back(v);
}

// The keys of a list of {"key": ...} documents.
void AddKeys(std::vector<std::string>& list, const Json* docs) {
  if (docs == nullptr || !docs->is_array()) return;
  for (const auto& d : *docs) {
    if (IsText(d, "key")) AddOnce(list, DigestText(d, "key"));
  }
}

// Maps the kind written in "relateTo" to the table it is stored in. A "relateTo" that is not
// listed here is taken by DigestDefinition as the table id itself.
const std::map<std::string, std::string>& KindTables() {
  static const std::map<std::string, std::string> m{{"Node", "node"},       {"Model", "model"}, {"User", "user"},
                                                    {"Department", "dept"}, {"Role", "role"},   {"Warning", "warning"}};
  return m;
}

// The front end writes custom layouts with the letters of its date library (YYYY-MM-DD HH:mm:ss); the time
// helpers read hours as "hh".
std::string LayoutPattern(std::string layout) {
  for (auto [from, to] : {std::pair{"HH", "hh"}, std::pair{"yyyy", "YYYY"}, std::pair{"dd", "DD"}}) {
    for (size_t at = layout.find(from); at != std::string::npos; at = layout.find(from, at + 2)) {
      layout.replace(at, 2, to);
    }
  }
  return layout;
}

// The text is read as local time. A parse failure comes back as an ordinary error, and the caller
// decides whether it is fatal: BuiltInTime fails on it, ColumnTime and DigestDefinition leave the
// text alone.
Result<Json> TimeOf(const std::string& pattern, const std::string& text) {
  auto t = util::ConvertStringToTime(pattern, text, util::Zone::Local());
  if (!t) return Fail(t.error());
  return sql::TimeValue(t->SysTime());
}

Result<Json> GuessedTime(const std::string& text) { return TimeOf(util::FormatTimeFormat(text), text); }

}  // namespace

QueryDigest DigestDefinition(const entity::TableSchema& def, Json& filter) {
  QueryDigest d;
  if (const Json* props = PropertiesOf(def)) {
    for (const auto& [key, p] : props->items()) {
      if (!p.is_object()) continue;
      const std::string type = DigestText(p, "type");
      if (type == "array" || type == "object") {
        if (IsText(p, "relateTo")) {
          const std::string to = DigestText(p, "relateTo");
          // Warning relations are also recorded apart. Without a "showField" they get no shown
          // field, while the other listed kinds fall back to "name".
          if (to == "Warning") d.warning_fields.insert(key);
          if (auto kind = KindTables().find(to); kind != KindTables().end()) {
            d.relate_mapping[key] = kind->second;
            if (IsText(p, "showField")) {
              d.show_fields[key] = {DigestText(p, "showField")};
            } else if (to != "Warning") {
              d.show_fields[key] = {"name"};
            }
          } else {
            d.relate_mapping[key] = to;
          }
        } else {
          const Json* rel = Member(p, "relate");
          if (rel != nullptr && rel->is_object()) {
            if (IsText(*rel, "id")) d.relate_mapping[key] = DigestText(*rel, "id");
            if (IsText(*rel, "relateName")) {
              d.show_fields[key] = {DigestText(*rel, "relateName")};
            } else {
              // The subscript creates an empty list even when no key is found, as does the one for
              // "relateShowFields" below; the erase after them removes such entries, so a field
              // present in show_fields has at least one key.
              AddKeys(d.show_fields[key], Member(*rel, "fields"));
            }
          }
          // These keys join those from "relate". With relateName "title" and relateShowFields keys
          // "code" and "title", the list becomes "title", "code".
          AddKeys(d.show_fields[key], Member(p, "relateShowFields"));
          if (d.show_fields[key].empty()) d.show_fields.erase(key);
        }
      }
      if (type == "string" && IsText(p, "format") && filter.is_object()) {
        // Only a top-level condition under the property's member name is typed here, and only in
        // operator form such as {"$gte": "2024-01-01"}. Conditions inside "$and" or "$or", and
        // plain text values, are left for Pass::ColumnTime.
        auto it = filter.find(key);
        if (it != filter.end() && it->is_object()) {
          const std::string format = DigestText(p, "format");
          for (auto& [op, operand] : it->items()) {
            if (!operand.is_string()) continue;
            const std::string text = operand.get<std::string>();
            // Starts as a failure so that a format without a branch below, or a custom one without
            // a layout, leaves the operand as it was.
            Result<Json> t = Fail(Errorf("no layout"));
            if (format == "date") {
              t = TimeOf("YYYY-MM-DD", text);
            } else if (format == "time") {
              t = TimeOf("hh:mm:ss", text);
            } else if (format == "custom" && IsText(p, "layout")) {
              t = TimeOf(LayoutPattern(DigestText(p, "layout")), text);
            } else if (format == "datetime") {
              t = GuessedTime(text);
            }
            if (t) operand = std::move(*t);
          }
        }
      }
      if (const Json* lf = Member(p, "listFields"); lf != nullptr && lf->is_boolean() && lf->get<bool>()) {
        d.list_fields.insert(key);
      }
    }
  }
  // The definition's own show field wins. Otherwise the first entry of "form" that is also a list
  // field is taken, so the form's order decides and the set never holds more than one name.
  if (!def.show_field.empty()) {
    d.display_fields.insert(def.show_field);
  } else if (const Json* form = Member(def.schema, "form"); form != nullptr && form->is_array()) {
    for (const auto& f : util::InterfaceListToStringList(*form)) {
      if (d.list_fields.count(f) > 0) {
        d.display_fields.insert(f);
        break;
      }
    }
  }
  return d;
}

ColumnMap ColumnMapOf(const entity::TableSchema& def) {
  // Each kind gives the related table and the field that names its records; Warning uses "desc"
  // where the others use "name".
  static const std::map<std::string, std::pair<std::string, std::string>> kKinds{
      {"Node", {"node", "name"}},       {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}},   {"Warning", {"warning", "desc"}}};
  ColumnMap out;
  const Json* props = PropertiesOf(def);
  if (props == nullptr) return out;
  for (const auto& [name, p] : props->items()) {
    if (!p.is_object() || !IsText(p, "type")) continue;
    ExcelColNameTypeExt c;
    c.name = name;
    c.data_type = DigestText(p, "type");
    if (const Json* need = Member(p, "need"); need != nullptr && need->is_boolean()) c.required = need->get<bool>();
    if (IsText(p, "fieldType")) {
      c.field_type = DigestText(p, "fieldType");
      // A select column keeps its choices and skips the whole relation, number and string part
      // below, so it carries no relate_to, db_type or format.
      if (c.field_type == "select") {
        if (const Json* e = Member(p, "enum1"); e != nullptr && e->is_array()) {
          c.enum1 = util::InterfaceListToStringList(*e);
        }
        if (const Json* e = Member(p, "enum_title1"); e != nullptr && e->is_array()) {
          c.enum_title1 = util::InterfaceListToStringList(*e);
        }
      }
    }
    if (c.field_type != "select") {
      if (c.data_type == "array" || c.data_type == "object") {
        const Json* rel = Member(p, "relate");
        if (IsText(p, "relateTo")) {
          const std::string k = DigestText(p, "relateTo");
          auto kind = kKinds.find(k);
          // "Department" gives relate_to "dept", relate_name "name" and field_type "department". A
          // kind that is not in the table leaves the first two empty but still sets field_type.
          c.relate_to = kind != kKinds.end() ? kind->second.first : "";
          c.relate_name = kind != kKinds.end() ? kind->second.second : "";
          c.field_type = k;
          for (auto& ch : c.field_type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (rel != nullptr && rel->is_object()) {
          const Json* fields = Member(*rel, "fields");
          if (IsText(*rel, "id")) {
            c.relate_to = DigestText(*rel, "id");
            c.field_type = c.relate_to;
            if (fields != nullptr && fields->is_array()) {
              // The last text key wins here, while relate_name below takes the first one when
              // there is no "relateName". Fields with keys "a" and "b" give relate_field "b" and
              // relate_name "a".
              for (const auto& f : *fields) {
                if (IsText(f, "key")) c.relate_field = DigestText(f, "key");
              }
            }
          }
          if (IsText(*rel, "relateName")) {
            c.relate_name = DigestText(*rel, "relateName");
          } else if (fields != nullptr && fields->is_array()) {
            for (const auto& f : *fields) {
              if (IsText(f, "key")) {
                c.relate_name = DigestText(f, "key");
                break;
              }
            }
          }
        } else if (IsText(p, "fieldType")) {
          c.field_type = DigestText(p, "fieldType");
          c.special_obj = c.field_type;
        }
      } else if (c.data_type == "number") {
        if (IsText(p, "dbType")) c.db_type = DigestText(p, "dbType");
      } else if (c.data_type == "string") {
        if (IsText(p, "format")) {
          c.format = DigestText(p, "format");
          if (c.format == "custom" && IsText(p, "layout")) c.layout = DigestText(p, "layout");
        }
      }
    }
    if (const Json* u = Member(p, "unique"); u != nullptr && u->is_boolean() && u->get<bool>()) c.unique = true;
    // Descriptors are stored under the property's "key", so two properties sharing one leave only
    // the one visited later.
    const std::string key = IsText(p, "key") ? DigestText(p, "key") : name;
    out[key] = std::move(c);
  }
  return out;
}

Result<ColumnMap> GetTableSchemaColsNameMap(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                            std::string_view project, const std::string& table_id) {
  sql::QueryOption q;
  q.filter = Json{{"id", table_id}};
  // Only the schema is read, which is enough because ColumnMapOf looks at nothing else in the
  // definition.
  q.project = Json{{"schema", 1}};
  std::vector<entity::Table> rows;
  auto n = tables.Query(ctx, project, q, rows);
  if (!n) return Fail(n.error());
  if (rows.empty()) return ColumnMap{};
  entity::TableSchema def;
  if (auto st = def.FromEntity(rows.front()); !st) return Fail(st.error());
  return ColumnMapOf(def);
}

// ---- normalisation ----

namespace {

// State of one normalisation. It owns nothing: the digest, the columns and the projection must
// outlive it, and what Project adds lands directly in the caller's document.
struct Pass {
  const QueryDigest& d;
  const ColumnMap* cols;  // null in the reduced form: no column times
  Json& project;
  bool reduced;

  const std::vector<std::string>* Shows(const std::string& field) const {
    auto it = d.show_fields.find(field);
    return it == d.show_fields.end() ? nullptr : &it->second;
  }
  bool IsRelation(const std::string& field) const { return d.relate_mapping.count(field) > 0; }

  // A key without a dot is returned whole, since substr accepts npos as the length: "dept.name"
  // and "dept" both give "dept".
  static std::string FirstSegment(const std::string& key) { return key.substr(0, key.find('.')); }
  // Removes each "Id" found on the way, not just a trailing one: "deptId" gives "dept". A key
  // without it comes back unchanged, so RelationId also recognises a plain relation key.
  static std::string StripId(std::string key) {
    for (size_t at = key.find("Id"); at != std::string::npos; at = key.find("Id", at)) key.erase(at, 2);
    return key;
  }
  static bool HasOperator(const Json& v) {
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.items()) {
      if (k.find('$') != std::string::npos) return true;
    }
    return false;
  }

  void Project(const std::string& key, const Json& v = 1) { project[key] = v; }

  // P2's rule on one filter key.
  void FirstSegmentRule(const std::string& key) {
    const std::string r = FirstSegment(key);
    if (IsRelation(r)) {
      Project(r);
      if (auto* shows = Shows(r)) {
        for (const auto& s : *shows) {
          if (!s.empty()) Project(r + "." + s);
        }
      }
    } else if (r == "creator" || r == "modifyUser") {
      // Creator and modifier keys are projected as written, for example "creator.name", whereas a
      // relation key brings in the relation and its shown fields.
      Project(key);
    }
  }

  // Reads the filter's top level, the members of "$and" with an "$or" inside them, and the members
  // of a top-level "$or"; deeper nesting adds nothing. The filter is not changed here.
  void P2(const Json& filter) {
    for (const auto& [k, v] : filter.items()) {
      FirstSegmentRule(k);
      if (k == "$and" && v.is_array()) {
        for (const auto& m : v) {
          if (!m.is_object()) continue;
          for (const auto& [mk, mv] : m.items()) {
            FirstSegmentRule(mk);
            if (mk.find("$or") != std::string::npos && mv.is_array()) {
              for (const auto& om : mv) {
                if (!om.is_object()) continue;
                for (const auto& [ok, ov] : om.items()) FirstSegmentRule(ok);
              }
            }
          }
        }
      } else if (k == "$or" && v.is_array()) {
        for (const auto& m : v) {
          if (!m.is_object()) continue;
          for (const auto& [mk, mv] : m.items()) FirstSegmentRule(mk);
        }
      }
    }
  }

  static void Move(Json& doc, const std::string& from, const std::string& to) {
    if (from == to) return;
    // The value is taken out before the erase, which would destroy it. A value already stored
    // under `to` is replaced.
    Json v = std::move(doc[from]);
    doc.erase(from);
    doc[to] = std::move(v);
  }

  // F1; true when the key was handled (moved or left on a relation).
  bool RelationId(Json& doc, const std::string& key, bool top) {
    const std::string stripped = StripId(key);
    if (!IsRelation(stripped)) return false;
    Project(stripped + ".id");
    // Shown fields are added for top-level keys of a full query only. Inside "$and" and "$or", and
    // in the reduced form, a key such as "deptId" adds just "dept.id".
    if (top && !reduced) {
      if (auto* shows = Shows(stripped)) {
        for (const auto& s : *shows) {
          if (!s.empty()) Project(stripped + "." + s);
        }
      }
    }
    const Json& v = doc[key];
    // {"deptId": "7"} and {"deptId": {"$in": [...]}} move to "dept"; a bare number or array stays
    // under its key. True is returned either way, so the caller runs no further step on it.
    if (v.is_string() || HasOperator(v)) Move(doc, key, stripped);
    return true;
  }

  // F2.
  bool CreatorId(Json& doc, const std::string& key) {
    if (key != "creatorId" && key != "modifyUserId") return false;
    const std::string base = key == "creatorId" ? "creator" : "modifyUser";
    Project(base + ".id");
    Project(base + ".name");
    const Json& v = doc[key];
    if (v.is_string() || HasOperator(v)) Move(doc, key, base);
    return true;
  }

  // F3: the built-in times must parse.
  Status BuiltInTime(Json& v) {
    // Operands that are not text pass unchanged. The first one that does not parse ends the walk,
    // with earlier operands already converted.
    for (auto& [op, operand] : v.items()) {
      if (!operand.is_string()) continue;
      auto t = GuessedTime(operand.get<std::string>());
      if (!t) return Fail(New400Response(kCodeTimeParse, t.error().Text()));
      operand = std::move(*t);
    }
    return Ok();
  }

  // F6: the table's time columns, typed where they parse.
  void ColumnTime(Json& doc, const std::string& key) {
    if (cols == nullptr) return;
    auto c = cols->find(key);
    // The column's format only marks it as a time column; the pattern itself is guessed from the
    // text. Elements of an array operand are not converted.
    if (c == cols->end() || c->second.format.empty()) return;
    Json& v = doc[key];
    auto typed = [](Json& x) {
      if (!x.is_string()) return;
      if (auto t = GuessedTime(x.get<std::string>())) x = std::move(*t);
    };
    if (v.is_object()) {
      for (auto& [op, operand] : v.items()) typed(operand);
    } else {
      typed(v);
    }
  }

  // F1, F2 and F6 on every key of a member document.
  void Member(Json& doc) {
    if (!doc.is_object()) return;
    // The keys are copied first because moving a condition erases and inserts members, which must
    // not happen while iterating over the document.
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    for (const auto& k : keys) {
      if (!doc.contains(k)) continue;
      if (RelationId(doc, k, false)) continue;
      if (CreatorId(doc, k)) continue;
      ColumnTime(doc, k);
    }
  }

  Status F(Json& filter) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : filter.items()) keys.push_back(k);
    for (const auto& k : keys) {
      if (!filter.contains(k)) continue;
      if (RelationId(filter, k, true)) continue;
      if (CreatorId(filter, k)) continue;
      // Only these top-level operator documents can make the pass fail. The same keys inside
      // "$and" or "$or" go through Member, where text that does not parse simply stays text.
      if ((k == "createTime" || k == "modifyTime" || k == "createTime_default") && filter[k].is_object()) {
        if (auto st = BuiltInTime(filter[k]); !st) return st;
        continue;
      }
      Json& v = filter[k];
      if (k == "$and" && v.is_array()) {
        for (auto& m : v) {
          Member(m);
          if (!m.is_object()) continue;
          for (auto& [mk, mv] : m.items()) {
            if (mk.find("$or") != std::string::npos && mv.is_array()) {
              for (auto& om : mv) Member(om);
            }
          }
        }
        continue;
      }
      if (k == "$or" && v.is_array()) {
        for (auto& m : v) Member(m);
        continue;
      }
      ColumnTime(filter, k);
    }
    return Ok();
  }

  void P1() {
    // Works on a copy because Project writes to the document being walked. With "name" shown for
    // "dept", {"dept.code": 1} gains "dept" and "dept.name"; the shown field takes the caller's
    // value, the relation itself gets 1.
    const Json given = project;
    for (const auto& [k, v] : given.items()) {
      const std::string r = FirstSegment(k);
      if (!IsRelation(r)) continue;
      Project(r);
      if (auto* shows = Shows(r)) {
        for (const auto& s : *shows) {
          if (!s.empty()) Project(r + "." + s, v);
        }
      }
    }
  }
};

}  // namespace

Status NormalizeQuery(sql::QueryOption& q, const QueryDigest& digest, const ColumnMap& cols) {
  if (!q.project.is_object()) q.project = Json::object();
  Pass pass{digest, &cols, q.project, false};
  // Runs before the filter is looked at, so a query without conditions still gets its relations
  // completed, and only the fields already in the projection are expanded here.
  pass.P1();
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  // Must come before F. Once F has moved a nested "deptId" to "dept", this step would take it for
  // a relation key and project the relation with its shown fields too.
  pass.P2(q.filter);
  return pass.F(q.filter);
}

Status NormalizeEditFilter(Json& filter, Json& edit_project, const QueryDigest& digest) {
  if (!edit_project.is_object()) edit_project = Json::object();
  if (!filter.is_object() || filter.empty()) return Ok();
  // Without columns ColumnTime does nothing, but creation and modification times are still parsed
  // and can fail. P1 is left out, so fields already in the edit projection are not expanded. On
  // failure, filter and projection may be partly rewritten.
  Pass pass{digest, nullptr, edit_project, true};
  pass.P2(filter);
  return pass.F(filter);
}

}  // namespace core::tabledata
