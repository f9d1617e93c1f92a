// What the record writers share: a table definition's functions, its kind and its read, and the completion of a
// written document.
// Private to src/tabledata.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "entity/table.h"
#include "frame/base/clock.h"
#include "frame/base/error.h"
#include "tabledata/types.h"

namespace core::schema {
class TableSchemaStore;
}

namespace core::tabledata::detail {

// The table of the records' configuration rows (one per record of a configuration table).
inline constexpr const char* kConfigTable = "table_record";

// A row value that could not be built, answered under `code`; a number outside its integer column is the caller's
// own error (400 / 120210013 naming the field) and is answered as it stands.
Error RowFailure(const Error& e, int64_t code);

inline bool HasFunction(const entity::TableSchema& def, std::string_view name) {
  if (!def.function) return false;
  for (const auto& f : *def.function) {
    if (f == name) return true;
  }
  return false;
}

// The first of "device" and "dataAuth" in the function list decides; a table is never both.
enum class TableKind { kPlain, kDevice, kDept };
inline TableKind KindOf(const entity::TableSchema& def) {
  if (def.function) {
    for (const auto& f : *def.function) {
      if (f == "device") return TableKind::kDevice;
      if (f == "dataAuth") return TableKind::kDept;
    }
  }
  return TableKind::kPlain;
}

// Whether a property of the definition is marked unique (checked against the stored records on every write).
bool HasUniqueProperty(const entity::TableSchema& def);

// The first definition row of the id read with `projection` (the store adds id and title); none when no row has
// the id. The creator's id stays known when his user row is gone.
Result<std::optional<entity::TableSchema>> ReadDefinition(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                          std::string_view project, const std::string& table_id,
                                                          Json projection);
// The same with the schema, functions, data source, permissions and creator.
Result<std::optional<entity::TableSchema>> ReadDefinition(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                          std::string_view project, const std::string& table_id);

// Keys lose their blanks and "#" characters; a cleaned key overwrites what was there.
void CleanKeys(Json& doc);

// Who wrote and when, as the writes complete them: the user's id under `user_key` where the document has none (a
// user object there becomes its id), and the time under `time_key`: now where absent, a time text re-written in
// RFC 3339 in the server's zone (one that does not parse stays as sent). The clock gives the present.
void CompleteStamp(Json& doc, const char* user_key, const char* time_key, const std::string& user_id, Clock& clock);

// Property key -> relation kind ("node", "model", "user", "dept", "role", "warning" or the related table) of
// the definition's object and array properties with a text "relateTo"; with `relate_ids`, properties without one
// map to the text "id" of their "relate".
RelateMapping RelateKinds(const entity::TableSchema& def, bool relate_ids);

// Checks the start and end times of the data points under the document's "computed" tags (schema::TagTime);
// true when any of them carries one, so that the scheduled tasks are told.
Result<bool> CheckTagTimes(Json& doc);

// The value passed once through JSON text, as the readers of stored records see it.
Result<Json> RoundTrip(const Json& v);

}  // namespace core::tabledata::detail
