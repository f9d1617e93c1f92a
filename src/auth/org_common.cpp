/*
 * Small helpers without state of their own that serve the department and role code: some read
 * cookies and the query from a request, some build or extend JSON filters, and the rest sort or
 * wrap errors. The filter helpers change the document passed in, so a caller that needs the
 * original must copy it first.
 */
#include "auth/org_common.h"

#include "frame/http/context.h"
#include "rpc/reply.h"
#include "sql/query_bytes.h"
#include "sql/time_operands.h"
#include "sql/value.h"
#include "util/filter_build.h"
#include "util/time_util.h"

namespace core::auth {

// Empty text is blank too, since the search then finds nothing.
bool IsBlankText(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Only a response error takes the field name; other errors pass through unchanged.
Error NamedField(Error e, std::string field) {
  if (e.IsResponse()) e.field = std::move(field);
  return e;
}

Error TxFailed(const Error& cause) { return Wrap400Err(cause, kCodeTxFailed); }

// For "id" and the values a and b this gives {"id": {"$in": ["a", "b"]}}.
Json InList(std::string_view column, const std::vector<std::string>& values) {
  return Json{{std::string(column), Json{{"$in", values}}}};
}

bool NeedsRepair(const Error& e) {
  return Is(e, ErrorKind::kMissingDatabase) || Is(e, ErrorKind::kMissingTable) || Is(e, ErrorKind::kMissingColumn);
}

// The first cookie with the exact name wins. A missing cookie and an empty one both give "".
std::string CookieValue(const http::Context& c, std::string_view name) {
  for (const std::string& header : c.Req().headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      // Splitting at the first '=' keeps later ones in the value: token="x=y" gives x=y.
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // The size test keeps a lone quote from being taken as both ends of a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

Result<sql::QueryOption> QueryParam(const http::Context& c) {
  std::string text = c.Query("query");
  if (text.empty()) return sql::QueryOption{};
  auto parsed = sql::QueryOption::Parse(text);
  if (!parsed) {
    // A response error keeps its code; any other is reduced to its text.
    if (parsed.error().IsResponse()) return Fail(parsed.error());
    return Fail(Errorf(parsed.error().Text()));
  }
  return parsed;
}

Result<sql::QueryOption> QueryBytes(std::string_view bytes) { return sql::QueryOptionOfBytes(bytes); }

// Looks at the top level only: {"a$b": 1} is true, {"a": {"$in": []}} is false.
bool HasDollarKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items()) {
    if (k.find('$') != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> KeysOf(const Json& doc) {
  std::vector<std::string> keys;
  if (!doc.is_object()) return keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  return keys;
}

Status ParseTimeCondition(Json& condition) {
  if (auto st = sql::TimeOperandsToTimes(condition); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

Status ApplyIdMerges(Json& filter, const std::vector<IdMerge>& merges) {
  // Merges apply in order; after a failure the earlier ones remain in the filter.
  for (const auto& m : merges) {
    if (auto st = util::RelateFieldQueryToIDQuery(filter, m.merge_type, m.op, m.ids); !st) return st;
  }
  return Ok();
}

void AppendOrCondition(Json& doc, const std::string& op, const std::vector<std::string>& ids) {
  Json condition = Json{{"id", Json{{op, ids}}}};
  auto it = doc.find("$or");
  // A first condition creates "$or"; later ones join it as further alternatives, so each call
  // widens the match.
  if (it == doc.end()) {
    doc["$or"] = Json::array({std::move(condition)});
    return;
  }
  if (it->is_array()) it->push_back(std::move(condition));
}

}  // namespace core::auth
