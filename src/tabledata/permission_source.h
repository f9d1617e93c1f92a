// What the record reads need of the login permission context: the caller's context, the record permission filter
// computed from a table's permission object, and the caller's record filter. The permission services implement it;
// the record query and get services take it as a shared pointer so they never depend on how a context is stored or
// computed, and tests hand in a fixed answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "schema/login_context_source.h"
#include "tabledata/types.h"

namespace core::tabledata {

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
};

}  // namespace core::tabledata
