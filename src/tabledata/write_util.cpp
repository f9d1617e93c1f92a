/*
 * Gives the record writers their common steps: reading a table definition, tidying a document's
 * keys, filling in who wrote it and when, and checking tag times. The definition read tells an
 * absent row from a failed query, and the document helpers work on the caller's JSON in place.
 */
#include "tabledata/write_util.h"

#include <vector>

#include "entity/user.h"
#include "schema/row_type.h"
#include "schema/table_schema_store.h"
#include "schema/tag_check.h"
#include "util/time_util.h"

namespace core::tabledata::detail {

// An out-of-range number passes through without the wrapping, so it keeps its own code instead of
// taking `code`.
Error RowFailure(const Error& e, int64_t code) {
  if (schema::IsNumberOutOfRange(e)) return e;
  return Wrap400ErrResponse(e, code, Json(), "");
}

bool HasUniqueProperty(const entity::TableSchema& def) {
  if (!def.schema.is_object()) return false;
  auto props = def.schema.find("properties");
  if (props == def.schema.end() || !props->is_object()) return false;
  for (const auto& [key, p] : props->items()) {
    if (!p.is_object()) continue;
    auto u = p.find("unique");
    // Only a boolean true counts, and the first such property ends the search.
    if (u != p.end() && u->is_boolean() && u->get<bool>()) return true;
  }
  return false;
}

Result<std::optional<entity::TableSchema>> ReadDefinition(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                          std::string_view project, const std::string& table_id,
                                                          Json projection) {
  sql::QueryOption q;
  q.filter = Json{{"id", table_id}};
  q.project = std::move(projection);
  std::vector<entity::Table> rows;
  if (auto n = tables.Query(ctx, project, q, rows); !n) return Fail(n.error());
  // No row is a successful, empty result; a failed query or conversion is an error.
  if (rows.empty()) return std::optional<entity::TableSchema>();
  entity::TableSchema def;
  if (auto st = def.FromEntity(rows.front()); !st) return Fail(st.error());
  // The definition names its creator even when the user row is gone; the right to add tells the two apart.
  if (!def.creator && !rows.front().creator_id.empty()) {
    def.creator = std::make_shared<entity::UserSchema>();
    def.creator->id = rows.front().creator_id;
  }
  return std::optional(std::move(def));
}

Result<std::optional<entity::TableSchema>> ReadDefinition(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                          std::string_view project, const std::string& table_id) {
  return ReadDefinition(ctx, tables, project, table_id,
                        Json{{"schema", 1}, {"function", 1}, {"dataSource", 1}, {"permission", 1}, {"creator", 1}});
}

void CleanKeys(Json& doc) {
  // The keys are copied first because the loop below erases and inserts, which must not happen
  // while iterating over the document.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  for (const auto& k : keys) {
    std::string clean;
    for (char ch : k) {
      if (ch != ' ' && ch != '#') clean += ch;
    }
    if (clean == k) continue;
    // The value is moved out before its key is erased. "a b" and "a#b" both become "ab", and the
    // one handled later wins.
    Json v = std::move(doc[k]);
    doc.erase(k);
    doc[clean] = std::move(v);
  }
}

void CompleteStamp(Json& doc, const char* user_key, const char* time_key, const std::string& user_id, Clock& clock) {
  if (auto u = doc.find(user_key); u == doc.end()) {
    doc[user_key] = user_id;
  } else if (u->is_object() && u->contains("id")) {
    // {"id": "7"} becomes "7"; an object without an id, or a value of another kind, stays as sent.
    Json uid = (*u)["id"];
    *u = std::move(uid);
  }
  if (auto t = doc.find(time_key); t == doc.end()) {
    doc[time_key] = util::Now(clock).Rfc3339();
  } else if (t->is_string()) {
    const std::string text = t->get<std::string>();
    if (auto parsed = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local())) {
      *t = parsed->Rfc3339();
    }
  }
}

Result<bool> CheckTagTimes(Json& doc) {
  auto comp = doc.find("computed");
  // Without a tag list there is nothing to check, which counts as false and not as an error.
  if (comp == doc.end() || !comp->is_object() || !comp->contains("tags") || !(*comp)["tags"].is_array()) return false;
  bool timed = false;
  for (auto& tag : (*comp)["tags"]) {
    if (!tag.is_object()) continue;
    for (const char* k : {"startTime", "endTime"}) {
      auto t = tag.find(k);
      // Only an object is checked; a time given as plain text or null neither fails nor makes the
      // result true.
      if (t == tag.end() || !t->is_object()) continue;
      if (auto st = schema::TagTime(*t); !st) return Fail(st.error());
      timed = true;
    }
  }
  return timed;
}

}  // namespace core::tabledata::detail
