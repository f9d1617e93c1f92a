/*
 * Turns HTTP requests into calls on the version service and its results into replies. The handlers
 * share one shape: project, caller, input, service call, reply, with a return at the first failure
 * so that a request gets a single answer. Nothing is kept between requests beyond the two shared
 * pointers, and who may see or change a version is decided in the service, not here.
 */
#include "dashboard/dashboard_draft_api.h"

#include "dashboard/catalog_api.h"
#include "dashboard/dashboard_draft_service.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "sql/query_option.h"
#include "util/value_util.h"

namespace core::dashboard {

// Both pointers must be set: the handlers dereference them without a check.
DashboardDraftAPI::DashboardDraftAPI(std::shared_ptr<const DashboardDraftService> service,
                                     std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void DashboardDraftAPI::Query(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  sql::QueryOption q;
  // Without a "query" parameter the option stays at its defaults, and the service fills in an
  // empty filter and projection.
  if (std::optional<std::string> text = c.GetQuery("query")) {
    auto parsed = sql::QueryOption::Parse(*text);
    if (!parsed) return http::ResError(c, parsed.error());
    q = std::move(*parsed);
  }
  auto page = service_->Query(c.ctx(), project, user->user_id, std::move(q));
  if (!page) return http::ResError(c, page.error());
  http::SetCount(c, page->total);
  // Starting from an array makes an empty page answer `[]` instead of null.
  Json out = Json::array();
  for (const auto& item : page->items) out.push_back(item.ToJson());
  http::ResJSON(c, 200, out);
}

void DashboardDraftAPI::Get(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto form = service_->Get(c.ctx(), project, user->user_id, c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  // A version the caller may not see, like an id that names none, is an empty object.
  if (form->id.empty()) return http::ResJSON(c, 200, Json::object());
  http::ResJSON(c, 200, form->ToJson());
}

void DashboardDraftAPI::Create(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::DashboardDraftSchema doc;
  if (auto st = http::ParseForm(c, doc); !st) return http::ResError(c, st.error());
  if (auto st = service_->Create(c.ctx(), project, user->user_id, doc); !st) return http::ResError(c, st.error());
  // The service takes `doc` by reference and fills an empty id, so the id can be read only after
  // Create has succeeded.
  http::ResInsertedID(c, doc.id);
}

void DashboardDraftAPI::Update(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The body stays raw JSON here, unlike in Create and Replace, because the dotted keys must be
  // unfolded before the form is decoded.
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  // A dotted key ("dashboard.id") also sets the nested value it names; keys the form lacks are dropped.
  if (auto st = util::NestingUpdateMerge(body); !st) return http::ResError(c, st.error());
  entity::DashboardDraftSchema doc;
  if (auto st = detail::DecodeForm(body, doc); !st) return http::ResError(c, st.error());
  // The id of the path travels beside the document and the service writes it over `doc.id`, so an
  // id in the body does not pick the version.
  if (auto st = service_->Update(c.ctx(), project, user->user_id, c.Param("id"), std::move(doc)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DashboardDraftAPI::Replace(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::DashboardDraftSchema doc;
  if (auto st = http::ParseForm(c, doc); !st) return http::ResError(c, st.error());
  if (auto st = service_->Replace(c.ctx(), project, user->user_id, c.Param("id"), std::move(doc)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DashboardDraftAPI::Delete(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Delete(c.ctx(), project, user->user_id, c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::dashboard
