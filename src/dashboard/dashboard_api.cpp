#include "dashboard/dashboard_api.h"

#include "dashboard/dashboard_service.h"
#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::dashboard {
namespace {

// The caller of a write: a claim to be a service counts only for the root user and application logins, so an
// ordinary user's header skips neither the rights check nor the change log.
Caller CallerOf(http::Context& c, const DashboardService& service, const std::string& project,
                const std::string& user_id) {
  Caller out;
  out.remote_addr = http::ClientAddress(c);
  out.user_id = user_id;
  out.request_type = http::EffectiveRequestType(http::RequestTypeOf(c), user_id, service.RootUser(),
                                                [&] { return service.IsApp(c.ctx(), project, user_id); });
  return out;
}

}  // namespace

DashboardAPI::DashboardAPI(std::shared_ptr<const DashboardService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void DashboardAPI::Create(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  // The caller first: nobody without a valid token makes the body be parsed.
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::DashboardSchema doc;
  if (auto st = http::ParseForm(c, doc); !st) return http::ResError(c, st.error());
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  auto done = service_->Create(c.ctx(), project, CallerOf(c, *service_, project, user->user_id), doc);
  if (!done.status) return http::ResError(c, done.status.error());
  http::ResInsertedID(c, doc.id);
}

void DashboardAPI::Update(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // A dotted key ("settings.color") also sets the nested value it names.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
  auto done = service_->Update(c.ctx(), project, CallerOf(c, *service_, project, user->user_id), c.Param("id"), doc);
  if (!done.status) return http::ResError(c, done.status.error());
  http::ResOK(c);
}

void DashboardAPI::Replace(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  auto done = service_->Replace(c.ctx(), project, CallerOf(c, *service_, project, user->user_id), c.Param("id"), doc);
  if (!done.status) return http::ResError(c, done.status.error());
  http::ResOK(c);
}

}  // namespace core::dashboard
