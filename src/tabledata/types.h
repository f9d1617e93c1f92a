// The value types that the table-data reads and writes pass around: the request bundle of a table-data operation,
// the entries of record filters and the column descriptors of a table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::tabledata {

// Who asked: a user through the front end, or another service of the platform.
using TriggerType = std::string;
inline constexpr const char* kTriggerUser = "user";
inline constexpr const char* kTriggerService = "service";

// The name and size of an uploaded file.
struct UploadedFile {
  std::string name;
  int64_t size = 0;
};

// The request of one table-data operation as the handlers and providers fill it. Fields a request does not fill
// stay empty.
struct InputParam {
  std::string project_id;
  std::string remote_addr;
  TriggerType request_type;
  std::string user_id;
  std::string table_id;
  Json id;  // the record id of a single-record request (text in practice)
  // The id this process made for a creation whose body had none: a new object id, which no stored record holds,
  // so the creation does not ask the table whether it is taken (the key's uniqueness still guards the insert).
  std::string fresh_id;
  std::string query_string;
  std::shared_ptr<sql::QueryOption> query;
  std::shared_ptr<Json> doc;
  std::shared_ptr<std::vector<Json>> docs;
  std::string not_skip;
  std::string replace_all;
  std::string file;  // the path of the uploaded file as the server stored it
  std::optional<UploadedFile> file_info;
  std::string prop_string;
  std::string index_string;
  std::string override_;
  std::string archive;
  std::string columns;
  std::string attachment;
  std::vector<std::string> repeat_field;
  // A creation that brings records back as they were (a backup's restore): a serial number the document holds is
  // kept, not counted afresh. The next creation still counts past the stored numbers.
  bool keep_serials = false;

  // Only the exact text "true" selects the archive twin.
  bool IsArchive() const { return archive == "true"; }
  // The bundle under its JSON keys (projectID, remoteAddr, requestType, ...).
  Json ToJson() const;
};

// The SQL table of a table's archived records.
std::string ArchiveTable(const std::string& table_id);

// One entry of a record or warning filter: the records of one table that a user may see.
struct FilterTableAndData {
  std::string table_id;
  Json data;  // a list of record ids, null when the entry holds no list
  bool all = false;

  // {"tableId", "data", "all"}: the three keys always written.
  Json ToJson() const;
  friend bool operator==(const FilterTableAndData&, const FilterTableAndData&) = default;
};

// What a table's column is: its type, relation, format and uniqueness, for reads and writes.
struct ExcelColNameTypeExt {
  std::string name;
  std::string data_type;
  std::string field_type;
  bool required = false;
  std::string relate_to;
  std::string db_type;
  std::string format;
  std::string layout;
  std::string relate_name;
  std::string special_obj;
  bool unique = false;
  bool is_foreign = false;
  std::string relate_field;
  std::vector<std::string> enum1;
  std::vector<std::string> enum_title1;

  Json ToJson() const;
  friend bool operator==(const ExcelColNameTypeExt&, const ExcelColNameTypeExt&) = default;
};

// Column key -> descriptor.
using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;
// The map as the SQL store's table reads take it (key -> descriptor document).
Json ColumnMapJson(const ColumnMap& cols);

// Field key of a table -> the target of its relation: "dept", "role", "user", "warning" or a SQL table of the
// project (another table's id, or the table of another built-in kind).
using RelateMapping = std::map<std::string, std::string>;

}  // namespace core::tabledata
