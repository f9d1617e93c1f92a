// What the record reads need of the login permission context: the caller's context, the record permission filter
// computed from a table's permission object, and the caller's record filter. The permission services implement it;
// the record query and get services take it as a shared pointer so they never depend on how a context is stored or
// computed, and tests hand in a fixed answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "schema/login_context_source.h"
#include "sql/query_option.h"
#include "tabledata/types.h"

namespace core::tabledata {

// The caller's record filter entry of one table, ready for a read.
struct TableGrant {
  bool found = false;  // an entry names the table; none: he sees no record of it
  bool all = false;    // every record
  // The granted ids as texts, each once in the order listed (never null when found and not all).
  std::shared_ptr<const sql::TextList> ids;
};

// `GetCurrentUserInfo` comes from the schema seam: the caller's context, stored or computed.
class PermissionSource : public schema::LoginContextSource {
 public:
  // The record permission filter for `operation` ("view" or "edit"): a query document whose `filter` (an object,
  // or absent) becomes the filter of the caller's record read. `query_text` is the caller's query document as JSON
  // text (may be empty), `user_info` the context read above, `permissions` a list of permission objects.
  virtual Result<Json> FilterPermissionDataSQLV2(const Ctx& ctx, std::string_view project,
                                                 const std::string& query_text, const Json& user_info,
                                                 const Json& permissions, std::string_view operation) const = 0;

  // The caller's record filter: the tables and records he may see.
  virtual Result<std::vector<FilterTableAndData>> GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                               const std::string& user_id) const = 0;

  // The entry of `table_id` in the caller's record filter. The first entry naming the table counts; its ids are
  // its list's values as texts (numbers in their digits, values of no text form left out). This form reads
  // GetFilterIDs; a source that keeps the grant may answer the same list to every read while it holds.
  virtual Result<TableGrant> GetTableGrant(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                           const std::string& table_id) const;
};

}  // namespace core::tabledata
