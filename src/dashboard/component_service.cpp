#include "dashboard/component_service.h"

#include <utility>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/user.h"

namespace core::dashboard {
namespace {

Status StringKey(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into Go struct field ComponentInstall.{} of type string",
                                   it->type_name(), key)));
  }
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Status ComponentInstall::Validate() const {
  if (data.empty()) {
    return Fail(Errorf("Key: 'ComponentInstall.Data' Error:Field validation for 'Data' failed on the 'required' tag"));
  }
  if (name.empty()) {
    return Fail(Errorf("Key: 'ComponentInstall.Name' Error:Field validation for 'Name' failed on the 'required' tag"));
  }
  return Ok();
}

Status FromJson(const Json& doc, ComponentInstall& out) {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal into ComponentInstall"));
  if (auto st = StringKey(doc, "data", out.data); !st) return st;
  if (auto st = StringKey(doc, "name", out.name); !st) return st;
  if (auto st = StringKey(doc, "password", out.password); !st) return st;
  if (auto st = StringKey(doc, "cutUrl", out.cut_url); !st) return st;
  return StringKey(doc, "componentDir", out.component_dir);
}

ComponentService::ComponentService(ComponentDeps deps) : d_(std::move(deps)) {}

Status ComponentService::Create(const Ctx& ctx, std::string_view project, const std::string& user_id, Form& doc) const {
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  if (auto st = d_.store->CheckName(ctx, project, doc.id, doc.name); !st) return Fail(WithField(st.error(), "name"));
  doc.user = std::make_shared<entity::UserSchema>();
  doc.user->id = user_id;
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  return d_.store->Save(ctx, project, *row);
}

Status ComponentService::Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
  doc.id = id;
  if (!doc.name.empty()) {
    if (auto st = d_.store->CheckName(ctx, project, id, doc.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  return d_.store->UpdateModel(ctx, project, *row);
}

Status ComponentService::Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
  doc.id = id;
  if (!doc.name.empty()) {
    // Unlike the other writes, the failure names no request field.
    if (auto st = d_.store->CheckName(ctx, project, id, doc.name); !st) return Fail(WithField(st.error(), ""));
  }
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  return d_.store->ReplaceModel(ctx, project, *row);
}

Result<ComponentService::Form> ComponentService::Get(const Ctx& ctx, std::string_view project, const std::string& id,
                                                     const std::string& user_id) const {
  sql::QueryOption q;
  q.filter = Json{{"id", id}, {"user", user_id}};
  auto page = d_.store->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  Form out;
  if (page->rows.empty()) return out;
  if (auto st = out.FromEntity(page->rows.front()); !st) return Fail(st.error());
  return out;
}

Result<Page<ComponentService::Form>> ComponentService::Query(const Ctx& ctx, std::string_view project,
                                                             const std::string& user_id, sql::QueryOption q) const {
  // Whatever owner the caller names, the list holds his own components only.
  if (!q.filter.is_object()) q.filter = Json::object();
  q.filter["user"] = user_id;
  auto page = d_.store->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  Page<Form> out;
  out.total = page->total;
  out.items.reserve(page->rows.size());
  for (const auto& r : page->rows) {
    Form f;
    if (auto st = f.FromEntity(r); !st) return Fail(st.error());
    out.items.push_back(std::move(f));
  }
  return out;
}

Status ComponentService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto stored = d_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  return d_.store->DeleteByID(ctx, project, id);
}

}  // namespace core::dashboard
