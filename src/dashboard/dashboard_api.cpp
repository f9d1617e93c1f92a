#include "dashboard/dashboard_api.h"

#include <fmt/format.h>

#include "dashboard/archive_transfer.h"
#include "dashboard/dashboard_service.h"
#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "sql/query_option.h"
#include "user/request_type.h"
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
  out.request_type = user::TrustedRequestType(service.Callers(), c.ctx(), project, user_id, http::RequestTypeOf(c),
                                              service.RootUser());
  return out;
}

Status DashboardApiStringKey(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into OnlineInstallURL.{}", it->type_name(), key)));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Status OnlineInstallURL::Validate() const {
  if (url.empty())
    return Fail(Errorf("Key: 'OnlineInstallURL.Url' Error:Field validation for 'Url' failed on the 'required' tag"));
  return Ok();
}

Status FromJson(const Json& doc, OnlineInstallURL& out) {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal into OnlineInstallURL"));
  if (auto st = DashboardApiStringKey(doc, "url", out.url); !st) return st;
  if (auto st = DashboardApiStringKey(doc, "id", out.id); !st) return st;
  return DashboardApiStringKey(doc, "password", out.password);
}

DashboardAPI::DashboardAPI(std::shared_ptr<const DashboardService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void DashboardAPI::Query(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  sql::QueryOption q;
  if (std::optional<std::string> text = c.GetQuery("query")) {
    auto parsed = sql::QueryOption::Parse(*text);
    if (!parsed) return http::ResError(c, parsed.error());
    q = std::move(*parsed);
  }
  // No request token here: the caller's view right always applies to a list.
  auto page = service_->Query(c.ctx(), project, user->user_id, "", std::move(q));
  if (!page) return http::ResError(c, page.error());
  http::SetCount(c, page->total);
  Json out = Json::array();
  for (const auto& item : page->items) out.push_back(item.ToJson());
  http::ResJSON(c, 200, out);
}

void DashboardAPI::Get(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  // A page may be read without a token (the caller is then nobody); a token that does not parse counts as none.
  std::string user_id;
  if (auto user = auth::ParseUserID(c, *auther_)) user_id = user->user_id;
  auto form = service_->Get(c.ctx(), project, user_id, c.Param("id"), c.Header("Request-Token"));
  if (!form) return http::ResError(c, form.error());
  // A dashboard the caller may not see, like an id that names none, is an empty object.
  if (form->id.empty()) return http::ResJSON(c, 200, Json::object());
  http::ResJSON(c, 200, form->ToJson());
}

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

void DashboardAPI::Delete(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Delete(c.ctx(), project, CallerOf(c, *service_, project, user->user_id), c.Param("id"));
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DashboardAPI::CopyAndUpdateByID(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::DashboardSchema posted;
  if (auto st = http::ParseForm(c, posted); !st) return http::ResError(c, st.error());
  auto done = service_->CopyAndUpdateByID(c.ctx(), project, CallerOf(c, *service_, project, user->user_id),
                                          c.Param("id"), posted);
  if (!done.status) return http::ResError(c, done.status.error());
  http::ResJSON(c, 200, done.copy.ToJson());
}

void DashboardAPI::Export(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  const std::string password = c.Query("password");
  const std::string id = c.Param("id");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // No request token: the caller's view right always applies.
  auto writer = service_->Export(c.ctx(), project, user->user_id, id, password, "");
  if (!writer) return http::ResError(c, writer.error());
  // Named after the id as the caller sent it, not after its stored form.
  c.SetHeader("Content-Disposition", "attachment; filename=" + DownloadName(http::ParamAsSent(c, "id")));
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Cache-Control", "no-cache");
  c.WriteProducer(200, "application/octet-stream", std::move(*writer));
}

void DashboardAPI::OfflineImport(http::Context& c) const {
  const std::string password = c.Query("password");
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto upload = FormArchive(c, "file");
  if (!upload) return http::ResError(c, upload.error());
  auto form = service_->OfflineImport(c.ctx(), project, password, *upload->file, upload->size);
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void DashboardAPI::OnlineImport(http::Context& c) const {
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return http::ResError(c, st.error());
  OnlineInstallURL body;
  if (auto st = FromJson(doc, body); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  if (auto st = body.Validate(); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto form = service_->OnlineImport(c.ctx(), project, body.password, body.url);
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

}  // namespace core::dashboard
