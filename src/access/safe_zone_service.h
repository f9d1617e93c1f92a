// The safe zones of a project: named zones, each with a numeric safety value. A list that meets an empty table
// stores the default set of 256 first, so a project always has zones to choose from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/safe_zone_store.h"
#include "entity/safe_zone.h"

namespace core::access {

// The default set: 256 zones in order, "A" to "Z" for 1 to 26 and the decimal number from 27 on, `num` the
// position, each under a fresh object id.
std::vector<entity::SafeZoneSchema> DefaultSafeZones();

class SafeZoneService {
 public:
  using Form = entity::SafeZoneSchema;
  explicit SafeZoneService(std::shared_ptr<const SafeZoneStore> store);

  struct List {
    int64_t count = 0;
    std::vector<Form> items;
  };
  // Seeds the default set when the table holds no zone (whatever the option asks), then lists. Two lists that seed
  // at once: one of them answers 400 / 120020016.
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The id rule (field "id") and the name rule (field "name"), then the insert.
  Status Create(const Ctx& ctx, std::string_view project, Form& form) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  std::shared_ptr<const SafeZoneStore> store_;
};

}  // namespace core::access
