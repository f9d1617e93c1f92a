// The one write of a role that other subsystems make: a grant appended to its permission list (a dashboard's maker's
// roles get the dashboard's keys). A library of its own, header only, so that such a subsystem links this interface
// and not the organisation, which itself builds on it; `auth::RoleStore` is the implementation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::auth {

class RoleGrants {
 public:
  virtual ~RoleGrants() = default;

  // Appends to role `id`'s permission list what `additions` answers for the list as it stands (keys it already
  // holds are not added twice). A role without a row changes nothing.
  virtual Status AppendPermissionWrap(
      const Ctx& ctx, std::string_view project, const std::string& id,
      const std::function<std::vector<std::string>(const std::vector<std::string>&)>& additions) const = 0;
};

}  // namespace core::auth
