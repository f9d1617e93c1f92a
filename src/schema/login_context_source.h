// The caller's login permission context as the table-definition reads need it: the list of tables granted to a
// user who is neither the root user nor an administrator. The permission services of the table data implement it
// (it is the first member of their seam); the schema services take it as a shared pointer, and tests hand in a
// fixed document.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::schema {

class LoginContextSource {
 public:
  virtual ~LoginContextSource() = default;

  // The caller's login permission context: the stored one, or computed on the spot when none is stored. A new
  // document every call; the caller may change it.
  virtual Result<Json> GetCurrentUserInfo(const Ctx& ctx, std::string_view project,
                                          const std::string& user_id) const = 0;
};

}  // namespace core::schema
