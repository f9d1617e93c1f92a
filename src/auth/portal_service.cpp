/*
 * Decides whether a project may be opened from the portal and, if so, logs its root user in. The
 * project list comes through one interface with two sources: the platform service, or the local
 * database, whose entries all carry hasSSO false and so admit no sign-on. The list is consulted
 * before the user row is loaded, and the login service's result is returned unchanged.
 */
#include "auth/portal_service.h"

#include "auth/entry_login.h"
#include "frame/log/log.h"
#include "platform/calls/spm.h"
#include "sql/projects.h"
#include "user/user_store.h"

namespace core::auth {
namespace {

Error Unavailable(const char* what) { return KindError(ErrorKind::kUnavailable, std::string(what) + "未配置"); }

}  // namespace

PlatformProjectList::PlatformProjectList(std::shared_ptr<platform::Client> client) : client_(std::move(client)) {}

Result<Json> PlatformProjectList::GetProjects(const Ctx& ctx) const {
  if (!client_) return Fail(Unavailable("平台服务客户端"));
  Json list;
  if (auto st = platform::RestQueryProject(*client_, ctx, platform::Doc(), &list); !st) return Fail(st.error());
  // Readers of the list walk it as a list of entries, so an answer of another shape becomes an
  // error here and is not mistaken for a list without the project.
  if (!list.is_array()) return Fail(Errorf("项目列表不是 JSON 列表"));
  return list;
}

Result<Json> LocalProjectList::GetProjects(const Ctx& ctx) const {
  if (!db_) return Fail(Unavailable("数据库客户端"));
  auto ids = sql::ProjectsWithTable(ctx, *db_, "user");
  if (!ids) return Fail(ids.error());
  Json list = Json::array();
  for (auto& id : *ids) list.push_back(Json{{"id", std::move(id)}, {"hasSSO", false}});
  return list;
}

PortalService::PortalService(PortalDeps deps) : d_(std::move(deps)) {}

Result<Json> PortalService::GetProjectTokenFromSpm(const Ctx& ctx, std::string_view project,
                                                   const std::string& remote_addr,
                                                   const std::string& /*portal_user*/) const {
  // The three dependencies are checked before the first read, so the code below dereferences them
  // without further checks.
  if (!d_.projects) return Fail(Unavailable("项目列表"));
  if (!d_.users) return Fail(Unavailable("用户存储"));
  if (!d_.login) return Fail(Unavailable("登录服务"));
  auto list = d_.projects->GetProjects(ctx);
  if (!list) {
    log::WithContext(ctx).Error("查询项目错误,{}", list.error().Text());
    return Fail(list.error());
  }
  // The project stays closed until an entry has a text id equal to it and hasSSO as the boolean
  // true: {"id": "a", "hasSSO": "true"} does not open "a". A matching entry with false does not
  // end the search, so among duplicate ids one true is enough.
  bool open = false;
  for (const auto& p : *list) {
    if (!p.is_object()) continue;
    auto id = p.find("id");
    auto sso = p.find("hasSSO");
    if (id != p.end() && id->is_string() && id->get_ref<const std::string&>() == project && sso != p.end() &&
        sso->is_boolean() && sso->get<bool>()) {
      open = true;
      break;
    }
  }
  if (!open) return Fail(NewResponse(401, kCodeNoSSO, Json::object(), "当前项目不可免密登录"));
  // Whoever the portal token names, the sign-on is the root user's.
  auto row = d_.users->Get(ctx, project, d_.root_user);
  if (!row) return Fail(row.error());
  // A project that was never registered, or whose administrator has another id, has no one to sign on as.
  if (row->id.empty()) return Fail(New400Response(kCodeUserNotFound, "用户不存在，请重新输入"));
  return d_.login->Login(ctx, project, remote_addr, "service", *row);
}

}  // namespace core::auth
