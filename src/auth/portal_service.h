// Sign-on from the platform portal: a person logged in to the portal opens a project without a password. Only the
// portal's own tokens (type "spm") are accepted, and only for projects the deployment's project list opens to
// password-less sign-on (`hasSSO`); the login is always that of the project's root user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::platform {
class Client;
}
namespace core::user {
class UserStore;
}
namespace core::sql {
class Client;
}

namespace core::auth {

class EntryLogin;

// The deployment's project list: the projects of the platform's project management, each with `id` and `hasSSO`.
class ProjectList {
 public:
  virtual ~ProjectList() = default;
  virtual Result<Json> GetProjects(const Ctx& ctx) const = 0;
};

// The ids of the projects `list` names (entries without a text id are skipped); without a list, the one project
// "default" (a deployment without the project-management service). Inline: the jobs that read it use the interface
// alone.
inline Result<std::vector<std::string>> ProjectIds(const ProjectList* list, const Ctx& ctx) {
  if (list == nullptr) return std::vector<std::string>{"default"};
  auto projects = list->GetProjects(ctx);
  if (!projects) return Fail(projects.error());
  std::vector<std::string> ids;
  for (const auto& p : *projects) {
    if (!p.is_object()) continue;
    auto id = p.find("id");
    if (id == p.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The projects registered in this deployment's own SQL store (those holding the user table), for a deployment that
// runs without the platform's project management (no `API.type` credentials): {"id"} each, none open to sign-on.
class LocalProjectList final : public ProjectList {
 public:
  explicit LocalProjectList(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}
  Result<Json> GetProjects(const Ctx& ctx) const override;

 private:
  std::shared_ptr<sql::Client> db_;
};

// The list as the project-management service answers GET "/spm/project": a JSON list of projects.
class PlatformProjectList final : public ProjectList {
 public:
  explicit PlatformProjectList(std::shared_ptr<platform::Client> client);
  Result<Json> GetProjects(const Ctx& ctx) const override;

 private:
  std::shared_ptr<platform::Client> client_;
};

struct PortalDeps {
  std::shared_ptr<const ProjectList> projects;  // null: sign-on answers a clear error
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const EntryLogin> login;      // null: sign-on answers a clear error
  std::string root_user;
};

class PortalService {
 public:
  explicit PortalService(PortalDeps deps);

  // The root user's login result for the project, when the project list admits sign-on to it.
  Result<Json> GetProjectTokenFromSpm(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                      const std::string& portal_user) const;

 private:
  PortalDeps d_;
};

}  // namespace core::auth
