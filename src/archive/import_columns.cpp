/*
 * Builds the lookup maps that turn a sheet's column titles into record keys, from two JSON sources
 * read with opposite strictness. On the definition side, ImportColumnsOf goes through Member and
 * TextOf, which read a value of the wrong shape as absent, so an odd property loses a detail or is
 * skipped and the rest of the map stands. On the request side, FunctionColumnsOf fails as a whole
 * on the first value of the wrong type. AddModifyUserColumn works on a map that is already filled,
 * since it yields to a column holding its title. Nothing is kept between calls.
 */
#include "archive/import_columns.h"

#include <fmt/format.h>

#include "schema/table_schema_store.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::archive {
namespace {

// Null stands both for a missing key and for a `doc` that is no object, so callers can look up a
// member without checking the shape first. The result points into `doc` and is valid only while
// that document lives unchanged.
const Json* Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const std::string* TextOf(const Json& doc, const char* key) {
  const Json* v = Member(doc, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Changes ASCII letters only; the bytes of a multi-byte UTF-8 character lie outside A-Z and pass
// through untouched.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The built-in relation words: the resource a cell names and the field of it that the cell's text is.
struct RelationWord {
  const char* word;
  const char* relate_to;
  const char* field_type;
  const char* relate_name;
};
constexpr RelationWord kRelationWords[] = {
    {"Node", "node", "node", "name"}, {"Model", "model", "model", "name"},
    {"User", "user", "user", "name"}, {"Department", "dept", "department", "name"},
    {"Role", "role", "role", "name"}, {"Warning", "warning", "warning", ""},
};

// Tries three sources in order, and the first one present wins: the text "relateTo", the object
// "relate", then the plain "fieldType". The returns keep them exclusive, so a property with both
// "relateTo" and "relate" takes nothing from the latter. `special_obj` is set only when neither
// relation is given.
void FillRelation(const Json& prop, tabledata::ExcelColNameTypeExt& col) {
  if (const std::string* to = TextOf(prop, "relateTo")) {
    col.relate_to.clear();
    col.relate_name.clear();
    // The lowercased word is the fallback for a word outside the table, and the match below
    // respects case. "Department" ends as relate_to "dept" and field_type "department", while
    // "Asset" gets field_type "asset" and an empty relate_to.
    col.field_type = Lower(*to);
    for (const auto& w : kRelationWords) {
      if (*to == w.word) {
        col.relate_to = w.relate_to;
        col.field_type = w.field_type;
        col.relate_name = w.relate_name;
      }
    }
    return;
  }
  const Json* relate = Member(prop, "relate");
  if (relate != nullptr && relate->is_object()) {
    const Json* fields = Member(*relate, "fields");
    const bool listed = fields != nullptr && fields->is_array();
    if (const std::string* id = TextOf(*relate, "id")) {
      col.relate_to = *id;
      col.field_type = *id;
      if (listed) {
        for (const auto& f : *fields) {
          // No break here, unlike the loop below: the last key wins for `relate_field`, the first
          // for `relate_name`. Fields with the keys "id" and "name" give relate_field "name" and,
          // without a "relateName", relate_name "id".
          if (const std::string* key = TextOf(f, "key")) col.relate_field = *key;
        }
      }
    }
    if (const std::string* name = TextOf(*relate, "relateName")) {
      col.relate_name = *name;
    } else if (listed) {
      for (const auto& f : *fields) {
        if (const std::string* key = TextOf(f, "key")) {
          col.relate_name = *key;
          break;
        }
      }
    }
    return;
  }
  if (const std::string* ft = TextOf(prop, "fieldType")) col.special_obj = *ft;
}

}  // namespace

ImportColumnMap ImportColumnsOf(const entity::TableSchema& def) {
  ImportColumnMap out;
  const Json* props = Member(def.schema, "properties");
  if (props == nullptr || !props->is_object()) return out;
  for (const auto& [key, prop] : props->items()) {
    const std::string* type = TextOf(prop, "type");
    const std::string* title = TextOf(prop, "title");
    // The title is the map's key and the type steers the conversion, so a property lacking either
    // text cannot be matched to a sheet column and is left out.
    if (type == nullptr || title == nullptr) continue;
    tabledata::ExcelColNameTypeExt col;
    col.name = key;
    col.data_type = *type;
    if (const Json* need = Member(prop, "need"); need != nullptr && need->is_boolean())
      col.required = need->get<bool>();
    if (const std::string* ft = TextOf(prop, "fieldType")) {
      col.field_type = *ft;
      if (*ft == "select") {
        if (const Json* e = Member(prop, "enum1"); e != nullptr && e->is_array()) {
          col.enum1 = util::InterfaceListToStringList(*e);
        }
        if (const Json* e = Member(prop, "enum_title1"); e != nullptr && e->is_array()) {
          col.enum_title1 = util::InterfaceListToStringList(*e);
        }
      }
    }
    // A select column is described by its option lists alone, even when its type is "array" or
    // "object". Running FillRelation on it could overwrite the "select" in `field_type`. The test
    // uses the "fieldType" read just above, so that read has to come first.
    if (col.field_type != "select") {
      if (col.data_type == "array" || col.data_type == "object") {
        FillRelation(prop, col);
      } else if (col.data_type == "number") {
        if (const std::string* db = TextOf(prop, "dbType")) col.db_type = *db;
      } else if (col.data_type == "string") {
        if (const std::string* format = TextOf(prop, "format")) {
          col.format = *format;
          if (*format == "custom") {
            if (const std::string* layout = TextOf(prop, "layout")) col.layout = *layout;
          }
        }
      }
    }
    // Only a literal true marks the column; a text "true" or a number leaves the descriptor's
    // default.
    if (const Json* u = Member(prop, "unique"); u != nullptr && u->is_boolean() && u->get<bool>()) col.unique = true;
    out[*title] = std::move(col);
  }
  return out;
}

Result<ImportColumnMap> GetTableSchemaColsNameMapImport(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                        std::string_view project, const std::string& table_id) {
  sql::QueryOption q;
  q.filter = Json{{"id", table_id}};
  q.project = Json{{"schema", 1}};
  std::vector<entity::Table> rows;
  if (auto n = tables.Query(ctx, project, q, rows); !n) return Fail(n.error());
  if (rows.empty()) return ImportColumnMap{};
  entity::TableSchema def;
  if (auto st = def.FromEntity(rows.front()); !st) return Fail(st.error());
  return ImportColumnsOf(def);
}

void AddModifyUserColumn(ImportColumnMap& cols) {
  const std::string title(kModifyUserTitle);
  if (cols.contains(title)) return;
  tabledata::ExcelColNameTypeExt modify;
  modify.name = "modifyUser";
  modify.data_type = "modifyUser";
  cols[title] = std::move(modify);
}

Result<ImportFunctionColumnMap> FunctionColumnsOf(const std::string& columns) {
  ImportFunctionColumnMap out;
  if (columns.empty()) return out;
  auto list = util::ParseJson(columns);
  if (!list) return Fail(Errorf(list.error().Text()));
  // The text "null" counts as no groups, the same as an empty text, whereas a null element inside
  // the list is refused below.
  if (list->is_null()) return out;
  if (!list->is_array()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a list of column groups", list->type_name())));
  }
  // A text member that holds anything but a text (or null) is refused as the decoder of the groups refuses it.
  auto text = [](const Json& doc, const char* key, std::string& into) -> Status {
    const Json* v = Member(doc, key);
    // A missing or null member leaves `into` as it was, here always a fresh empty text, so a
    // column without "fieldType" is accepted with an empty one.
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) {
      return Fail(
          Errorf(fmt::format("json: cannot unmarshal {} into the field {} of type string", v->type_name(), key)));
    }
    into = v->get<std::string>();
    return Ok();
  };
  for (const auto& group : *list) {
    if (!group.is_object()) {
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a column group", group.type_name())));
    }
    std::string title;
    if (auto st = text(group, "title", title); !st) return Fail(st.error());
    ImportColumnMap inner;
    const Json* data = Member(group, "data");
    if (data != nullptr && !data->is_null()) {
      if (!data->is_array()) {
        return Fail(
            Errorf(fmt::format("json: cannot unmarshal {} into the field data of a column group", data->type_name())));
      }
      for (const auto& c : *data) {
        if (!c.is_object()) {
          return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a column", c.type_name())));
        }
        std::string col_title;
        tabledata::ExcelColNameTypeExt col;
        if (auto st = text(c, "title", col_title); !st) return Fail(st.error());
        if (auto st = text(c, "name", col.name); !st) return Fail(st.error());
        if (auto st = text(c, "type", col.data_type); !st) return Fail(st.error());
        if (auto st = text(c, "fieldType", col.field_type); !st) return Fail(st.error());
        // A column without a title lands under the empty title, which ReadFunctionSheets never
        // looks up because it skips cells whose title is empty. Of two columns with one title in a
        // group, the later replaces the earlier.
        inner[col_title] = std::move(col);
      }
    }
    // Groups of the same title are not merged: the later group's columns replace the earlier
    // group's entirely.
    out[title] = std::move(inner);
  }
  return out;
}

}  // namespace core::archive
