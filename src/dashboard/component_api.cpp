#include "dashboard/component_api.h"

#include <optional>

#include "dashboard/archive_transfer.h"
#include "dashboard/component_service.h"
#include "dashboard/dashboard_api.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "sql/query_option.h"
#include "util/value_util.h"

namespace core::dashboard {
namespace {

// The body of an export or a save: JSON read as it was sent (no project or apostrophe rewriting), its required
// keys checked; any failure is a plain bad request.
Status ReadInstall(http::Context& c, ComponentInstall& in) {
  Json doc;
  if (auto st = http::detail::DecodeBody(c, doc); !st) {
    if (st.error().status == 413) return st;
    return Fail(Errorf(st.error().message.empty() ? st.error().Text() : st.error().message));
  }
  if (auto st = FromJson(doc, in); !st) return st;
  return in.Validate();
}

}  // namespace

ComponentAPI::ComponentAPI(std::shared_ptr<const ComponentService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

Result<std::string> ComponentAPI::Owner(http::Context& c, const std::string& project) const {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return Fail(user.error());
  auto mine = service_->Get(c.ctx(), project, c.Param("id"), user->user_id);
  if (!mine) return Fail(mine.error());
  if (mine->id.empty()) return Fail(errs::NotFound());
  return user->user_id;
}

void ComponentAPI::Query(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  sql::QueryOption q;
  if (std::optional<std::string> text = c.GetQuery("query")) {
    auto parsed = sql::QueryOption::Parse(*text);
    if (!parsed) return http::ResError(c, parsed.error());
    q = std::move(*parsed);
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto page = service_->Query(c.ctx(), project, user->user_id, std::move(q));
  if (!page) return http::ResError(c, page.error());
  http::SetCount(c, page->total);
  Json out = Json::array();
  for (const auto& item : page->items) out.push_back(item.ToJson());
  http::ResJSON(c, 200, out);
}

void ComponentAPI::Get(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto form = service_->Get(c.ctx(), project, c.Param("id"), user->user_id);
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void ComponentAPI::Create(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  entity::ComponentSchema doc;
  if (auto st = http::ParseForm(c, doc); !st) return http::ResError(c, st.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Create(c.ctx(), project, user->user_id, doc); !st) return http::ResError(c, st.error());
  http::ResInsertedID(c, doc.id);
}

void ComponentAPI::Update(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // A dotted key ("params.size") also sets the nested value it names.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
  entity::ComponentSchema form;
  if (auto st = form.FromJson(doc); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  if (auto owner = Owner(c, project); !owner) return http::ResError(c, owner.error());
  if (auto st = service_->Update(c.ctx(), project, c.Param("id"), std::move(form)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void ComponentAPI::Replace(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  entity::ComponentSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  auto owner = Owner(c, project);
  if (!owner) return http::ResError(c, owner.error());
  // The replacement keeps its owner: a component without one would be listed, read, changed and deleted by
  // nobody while its name stays taken.
  form.user = std::make_shared<entity::UserSchema>();
  form.user->id = *owner;
  if (auto st = service_->Replace(c.ctx(), project, c.Param("id"), std::move(form)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void ComponentAPI::Delete(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  if (auto owner = Owner(c, project); !owner) return http::ResError(c, owner.error());
  if (auto st = service_->Delete(c.ctx(), project, c.Param("id")); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void ComponentAPI::Export(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  ComponentInstall in;
  if (auto st = ReadInstall(c, in); !st) return http::ResError(c, st.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto writer = service_->Export(c.ctx(), project, user->user_id, in);
  if (!writer) return http::ResError(c, writer.error());
  c.SetHeader("Content-Disposition", "attachment; filename=" + DownloadName(in.name));
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Cache-Control", "no-cache");
  c.WriteProducer(200, "application/octet-stream", std::move(*writer));
}

void ComponentAPI::SaveByData(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  ComponentInstall in;
  if (auto st = ReadInstall(c, in); !st) return http::ResError(c, st.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto form = service_->SaveData(c.ctx(), project, user->user_id, in);
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void ComponentAPI::OfflineImport(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  const std::string password = c.Query("password");
  const std::string name = c.Query("name");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto upload = FormArchive(c, "file");
  if (!upload) return http::ResError(c, upload.error());
  auto form = service_->OfflineImport(c.ctx(), project, user->user_id, name, password, *upload->file, upload->size);
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void ComponentAPI::OnlineImport(http::Context& c) const {
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return http::ResError(c, st.error());
  OnlineInstallURL body;
  if (auto st = FromJson(doc, body); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  if (auto st = body.Validate(); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto form = service_->OnlineImport(c.ctx(), project, user->user_id, body.id, body.password, body.url);
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

}  // namespace core::dashboard
