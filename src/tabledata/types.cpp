/*
 * Writes the table-data value types as JSON documents with fixed keys and names the SQL table of
 * archived records. ColumnMapJson builds on the descriptor's own ToJson, one entry per column.
 */
#include "tabledata/types.h"

namespace core::tabledata {

// For example, "t1" gives "t1_@archive".
std::string ArchiveTable(const std::string& table_id) { return table_id + "_@archive"; }

// `fresh_id` and `keep_serials` are not written, so a bundle rebuilt from this document would lack
// them. Documents are copied in.
Json InputParam::ToJson() const {
  Json j = Json::object();
  j["projectID"] = project_id;
  j["remoteAddr"] = remote_addr;
  j["requestType"] = request_type;
  j["userID"] = user_id;
  j["tableId"] = table_id;
  j["id"] = id;
  j["queryString"] = query_string;
  j["query"] = query ? query->ToJson() : Json();
  j["doc"] = doc ? *doc : Json();
  // An unset pointer gives null, while a set but empty list gives [].
  j["docs"] = docs ? Json(*docs) : Json();
  j["notSkip"] = not_skip;
  j["replaceAll"] = replace_all;
  j["file"] = file.empty() ? Json() : Json(file);
  j["fileInfo"] = file_info ? Json{{"name", file_info->name}, {"size", file_info->size}} : Json();
  j["propString"] = prop_string;
  j["indexString"] = index_string;
  j["override"] = override_;
  j["archive"] = archive;
  j["columns"] = columns;
  j["attachment"] = attachment;
  // Here an empty list is written as null, unlike `docs`.
  j["repeatField"] = repeat_field.empty() ? Json() : Json(repeat_field);
  return j;
}

Json FilterTableAndData::ToJson() const { return Json{{"tableId", table_id}, {"data", data}, {"all", all}}; }

Json ExcelColNameTypeExt::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = data_type;
  j["fieldType"] = field_type;
  j["required"] = required;
  j["relateTo"] = relate_to;
  j["dbType"] = db_type;
  j["format"] = format;
  j["layout"] = layout;
  j["relateName"] = relate_name;
  j["specialObj"] = special_obj;
  j["unique"] = unique;
  j["isForeign"] = is_foreign;
  j["relateField"] = relate_field;
  j["enum1"] = enum1;
  j["enum_title1"] = enum_title1;
  return j;
}

Json ColumnMapJson(const ColumnMap& cols) {
  // Starting from an object makes an empty map come out as {} instead of null.
  Json j = Json::object();
  for (const auto& [k, v] : cols) j[k] = v.ToJson();
  return j;
}

}  // namespace core::tabledata
