// The data points of a record: those of its table's device and computed blocks, the table's stored properties,
// the points of its child tables when the table computes from them, and the record's own device and computed
// blocks, each point once, device points stamped with the device's time-out.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_service.h"

namespace core::tabledata {

// The time-out of a device that configures none.
inline constexpr int64_t kDefaultTagTimeout = 600;

class TagService {
 public:
  // `permissions` reads the table definitions; null refuses every call with a clear error.
  TagService(std::shared_ptr<const TableDataService> records, std::shared_ptr<const schema::TableSchemaStore> tables,
             std::shared_ptr<const PermissionService> permissions, std::string root_user);

  // The point list of one record; an empty list when the record does not exist or `user_id` may not see it.
  // Services inside the process pass the root user.
  Result<Json> FindTagByID(const Ctx& ctx, std::string_view project, const std::string& table_id,
                           const Json& record_id, const sql::QueryOption& option, const std::string& user_id) const;
  struct Counted {
    int64_t count = 0;
    Json points;
  };
  Result<Counted> FindQueryTagByID(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                   const Json& record_id, const sql::QueryOption& option,
                                   const std::string& user_id) const;
  // The point list of each record, keyed by the id's text form (a repeated id answers once). The first failure
  // ends the call.
  Result<Json> FindQueryTagByIDs(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                 const Json& record_ids, const std::string& user_id) const;

  // Adds the points of child tables to the list: device and computed points with a running time-out that starts
  // at 600 and carries from one child to the next, then the child's stored properties.
  static void HandleChildTagMerge(const std::vector<Json>& children, Json& points,
                                  const std::vector<std::string>& skip);
  // The device time-out of a device block: the whole part of settings.network.timeout, else three times
  // settings.interval; nothing when `settings` or `network` is no object or neither is a number.
  static std::optional<int64_t> DeviceTimeout(const Json& device);

  const std::string& RootUser() const { return root_user_; }

 private:
  std::shared_ptr<const TableDataService> records_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<const PermissionService> permissions_;
  std::string root_user_;
};

}  // namespace core::tabledata
