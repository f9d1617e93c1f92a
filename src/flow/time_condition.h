// Relative time conditions in the filters of record-event flows: before a changed record is matched against a
// flow's filter, every condition on a date or time field is rewritten in place, a relative word ("今天", "前3天",
// "now - 2h", "当前季度") into an explicit half-open range {"$gte": start, "$lt": end} of local date-time texts and a
// plain date into the one date-time text form, so that the matcher compares texts of one shape. Which keys hold dates
// is read from the table definition's field descriptions, which the record trigger also uses for the other kinds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::cache {
class Caches;
class DataAquisitionClient;
}  // namespace core::cache
namespace core::redis {
class Client;
}
namespace core::util {
class Time;
}

namespace core::flow {

// The description of one field of a table, built from its property in the definition.
struct ExcelColNameTypeExt {
  std::string name;
  std::string data_type;   // the property's "type"
  std::string field_type;  // a text field's kind ("select"), or a relation's target
  bool required = false;
  std::string relate_to;    // the related kind's short name, or the related table's id
  std::string db_type;      // a number field's storage type
  std::string format;       // a text field's display format; non-empty marks a date or time field
  std::string layout;       // the layout of a "custom" format
  std::string relate_name;  // the field of the related record that names it
  std::string special_obj;  // "fieldType" of a list or document field without a relation
  bool unique = false;
  bool is_foreign = true;
  std::string relate_field;  // the key of the last field a relation lists
  std::vector<std::string> enum1;
  std::vector<std::string> enum_title1;
};

// Field key to description.
using ColsNameMap = std::map<std::string, ExcelColNameTypeExt>;

// The descriptions of a definition's schema document ({"properties": {...}}); malformed parts are skipped.
ColsNameMap BuildColsNameMap(const Json& schema);

// The descriptions of the table, its definition read through the table cache. A cache failure is returned with the
// cache's text; a definition without properties gives an empty map.
Result<ColsNameMap> GetTableSchemaColsNameMap(const Ctx& ctx, cache::Caches& caches, redis::Client& redis,
                                              cache::DataAquisitionClient& data, const std::string& project_id,
                                              const std::string& table_id);

// Expands the time conditions of `query`'s "filter" (when it is a document) in place, against the present `now`.
void FormatTableDataFilter(const Ctx& ctx, Json& query, const ColsNameMap& cols, const std::string& flow_id,
                           const util::Time& now);

// Expands, in place, the conditions on date keys at the top level of the filter, in the documents of its "$or" list
// and in the documents of the "$and" lists inside those. Only values change; no key is added or removed. A value
// that cannot be expanded is logged or left as it is; nothing is reported to the caller.
void FormatTableDataFilterInMap(const Ctx& ctx, Json& filter, const ColsNameMap& cols, const std::string& flow_id,
                                const util::Time& now);

// The expansion of one text against the reference reading `now`: a range document, a text, or nullopt when the value
// is to stay as it is.
std::optional<Json> ExpandTimeText(const Ctx& ctx, std::string_view text, const util::Time& now,
                                   const std::string& flow_id);

}  // namespace core::flow
