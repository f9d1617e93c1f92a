// What the department and role layers share: the codes of their refusals, the row reads by a filter, the request
// values their handlers read (remote address, request type, query option) and the place-aware filter rewrites.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/http/caller_meta.h"
#include "sql/client.h"
#include "sql/query_option.h"

namespace core::auth {

inline constexpr std::string_view kRequestTypeService = "service";

// Whether the text is empty once white space is removed from both ends.
bool IsBlankText(std::string_view s);
// The error naming `field` when it is a response error; a plain error stays as it is.
Error NamedField(Error e, std::string field);
// The failed write transaction: 400 / 120020016 with the cause kept.
Error TxFailed(const Error& cause);

// {"<column>": {"$in": values}}.
Json InList(std::string_view column, const std::vector<std::string>& values);

// Rows of a row type matching the filter (projection optional); a missing database or table reads as no rows.
template <class T>
Result<std::vector<T>> ReadRows(const Ctx& ctx, sql::Client& db, std::string_view project, Json filter,
                                Json projection = Json()) {
  static const sql::TableModel model = T::Model();
  sql::QueryOption q;
  q.filter = std::move(filter);
  q.project = std::move(projection);
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, T::TableName(), q, sql::Dest(rows, &model));
  if (!n) return Fail(n.error());
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    T row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(row));
  }
  return out;
}

// Whether the error calls for the repair of a write: a missing database, table or column.
bool NeedsRepair(const Error& e);

// The address a request came from and the request type it names, read as every write handler reads them.
inline std::string RemoteAddress(const http::Context& c) { return http::ClientAddress(c); }
using http::RequestTypeOf;
// The value of one cookie of the request ("" when absent).
std::string CookieValue(const http::Context& c, std::string_view name);
// The query parameter "query" as a query option (an empty option when absent). A document nested too deep keeps its
// own refusal; any other failure is a plain error with the decoder's text.
Result<sql::QueryOption> QueryParam(const http::Context& c);
// The `query` bytes of a gRPC query request: empty gives an empty option; a failure is "unmarshal query err,%s".
Result<sql::QueryOption> QueryBytes(std::string_view bytes);

// Whether an object holds a key containing "$".
bool HasDollarKey(const Json& v);
// The keys of an object, taken before a walk changes it.
std::vector<std::string> KeysOf(const Json& doc);

// The date texts of one time condition ({"$gte": "2024-01-02"}) parsed in the local zone into time values; a text
// that is no time fails with 400 / 120050006 wrapping the cause. Other values stay.
Status ParseTimeCondition(Json& condition);

// The id conditions the filter rewrites gather at the top level and in "$and"/"$or" items, merged into the filter
// once the walk over its places is done (merging while walking would move the lists being walked).
struct IdMerge {
  std::string merge_type;  // "and" or "or"
  std::string op;
  std::vector<std::string> ids;
};
Status ApplyIdMerges(Json& filter, const std::vector<IdMerge>& merges);
// Appends {"id": {op: ids}} to the "$or" list of a condition document (created when missing); a "$or" that is no
// list is left as it is.
void AppendOrCondition(Json& doc, const std::string& op, const std::vector<std::string>& ids);

}  // namespace core::auth
