/*
 * Parses the bytes as JSON and moves the document into QueryOption::FromJson, so a long filter is
 * not copied; no bytes at all give the default option.
 */
#include "sql/query_bytes.h"

#include "util/json_text.h"

namespace core::sql {

Result<QueryOption> QueryOptionOfBytes(std::string_view bytes) {
  if (bytes.empty()) return QueryOption{};
  auto doc = util::ParseJson(bytes);
  if (!doc) return Fail(Errorf("unmarshal query err," + doc.error().Text()));
  auto parsed = QueryOption::FromJson(std::move(*doc));
  if (!parsed) {
    if (parsed.error().IsResponse()) return Fail(parsed.error());
    return Fail(Errorf("unmarshal query err," + parsed.error().Text()));
  }
  return parsed;
}

}  // namespace core::sql
