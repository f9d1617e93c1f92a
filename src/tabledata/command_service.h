// The commands a device record can be sent: those of its own device block, of its table's, and of its child
// records (sub-devices) and their tables, each with an id and a readable title built from the cached names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/base/codes.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_service.h"

namespace core::redis {
class Client;
}

namespace core::tabledata {

class CommandService {
 public:
  // `names` holds the name caches ("<id>_Cache"); null leaves every name empty. `permissions` reads the table
  // definitions; null refuses every call with a clear error.
  CommandService(std::shared_ptr<const TableDataService> records, std::shared_ptr<const TableDataStore> store,
                 std::shared_ptr<const PermissionService> permissions, std::shared_ptr<redis::Client> names,
                 std::string root_user);

  // The commands of the record as `user_id` may see it: an empty list when the record does not exist or cannot
  // be seen.
  Result<Json> FindQueryCommandsByID(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                     const std::string& user_id, const Json& record_id) const;

 private:
  // The display name kept for a table or record id; empty when the cache cannot be read or holds no name.
  std::string CachedName(const Ctx& ctx, const std::string& id) const;
  Result<std::vector<Json>> Records(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                    const std::string& user_id, Json filter, Json projection) const;

  std::shared_ptr<const TableDataService> records_;
  std::shared_ptr<const TableDataStore> store_;
  std::shared_ptr<const PermissionService> permissions_;
  std::shared_ptr<redis::Client> names_;
  std::string root_user_;
};

}  // namespace core::tabledata
