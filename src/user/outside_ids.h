// The seam to the outside directories that map a mobile number to a DingTalk or WeChat Work user id. Creating or
// updating a user with binddingtalk / bindwechat asks it; the implementation lives with the outside-service clients
// so the user folder never talks to those services itself. A null pointer means the lookup is not available.
#pragma once

#include <string>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::user {

class OutsideUserIds {
 public:
  virtual ~OutsideUserIds() = default;
  // The DingTalk / WeChat Work user id of the mobile number; an error when the outside service refuses.
  virtual Result<std::string> DingTalkUserID(const Ctx&, const std::string& project, const std::string& mobile) const = 0;
  virtual Result<std::string> WorkWechatUserID(const Ctx&, const std::string& project,
                                               const std::string& mobile) const = 0;
};

}  // namespace core::user
