// The records of refused API calls: who called which path, from where and when. The front end lists them by user
// ("userId") and by time; the texts of a time condition are read in the server's zone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/api_permission_store.h"
#include "entity/access.h"
#include "frame/base/codes.h"

namespace core::access {

// The list filter as the store reads it: user fields of the filter projected, "userId" conditions moved to the
// stored column "user" (with the user's id and name projected) and the text operands of a top-level "time"
// condition read as local times (a text that is none: 400 / 120050006).
Status RewriteAPIPermissionQuery(sql::QueryOption& option);

class APIPermissionService {
 public:
  using Form = entity::APIPermissionSchema;
  explicit APIPermissionService(std::shared_ptr<const APIPermissionStore> store);

  struct List {
    int64_t count = 0;
    std::vector<Form> items;
  };
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Status Create(const Ctx& ctx, std::string_view project, Form& form) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  std::shared_ptr<const APIPermissionStore> store_;
};

}  // namespace core::access
