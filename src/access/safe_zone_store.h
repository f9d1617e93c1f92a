// Reads and writes of the safe zones of a project (table "safezone").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/safe_zone.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::access {

class SafeZoneStore {
 public:
  explicit SafeZoneStore(std::shared_ptr<sql::Client> db);

  struct Page {
    int64_t count = 0;
    std::vector<entity::SafeZone> rows;
  };
  // 120010004 blank id; 120010005 "编号[%s]已被占用" when a safe zone has the id.
  Status CheckID(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // 120010002 blank name; 120010003 "名称[%s]已被占用" when a safe zone other than `id` has it.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;
  // The rows of the option, "id" and "name" always projected.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row; an id that no row has gives the empty row. A project without the table: 400 / 100030002.
  Result<entity::SafeZone> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The rows matching the option's filter; a project without the table counts 0.
  Result<int64_t> Count(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;

  Status Insert(const Ctx& ctx, std::string_view project, const entity::SafeZone& row) const;
  Status Update(const Ctx& ctx, std::string_view project, const entity::SafeZone& row) const;
  Status Replace(const Ctx& ctx, std::string_view project, const entity::SafeZone& row) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Creates or migrates the table, then inserts the rows in order in one transaction: all of them or none (a
  // failing insert: 400 / 120020016 with the insert's error as cause).
  Status Seed(const Ctx& ctx, std::string_view project, const std::vector<entity::SafeZone>& rows) const;

 private:
  Result<sql::Client*> Db() const;
  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::access
