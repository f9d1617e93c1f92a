#include "auth/dept_api.h"

#include "auth/org_common.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::auth {
namespace {

// The text without the first occurrence of `part`.
std::string WithoutFirst(std::string text, std::string_view part) {
  if (auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
  return text;
}

Result<DeptDoc> ReadDeptDoc(http::Context& c, bool nested) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return Fail(st.error());
  if (nested) {
    if (auto st = util::NestingUpdateMerge(doc); !st) return Fail(http::BodyError(st.error().Text()));
  }
  DeptDoc out;
  if (auto st = out.form.FromJson(doc); !st) return Fail(http::BodyError(st.error().Text()));
  auto users = doc.find("users");
  out.users_given = users != doc.end() && !users->is_null();
  return out;
}

}  // namespace

DeptAPI::DeptAPI(std::shared_ptr<const DeptService> service, std::shared_ptr<const Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

std::optional<std::string> DeptAPI::Caller(http::Context& c) const {
  if (!auther_) {
    http::ResError(c, errs::InternalServer());
    return std::nullopt;
  }
  auto user = ParseUserID(c, *auther_);
  if (!user) {
    http::ResError(c, user.error());
    return std::nullopt;
  }
  return user->user_id;
}

void DeptAPI::Query(http::Context& c) {
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto caller = Caller(c);
  if (!caller) return;
  auto list = service_->Query(c.ctx(), http::GetProjectID(c), *caller, std::move(*option));
  if (!list) return http::ResError(c, list.error());
  Json out = Json::array();
  for (const auto& f : list->items) out.push_back(f.ToJson());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, out);
}

void DeptAPI::Get(http::Context& c) {
  auto caller = Caller(c);
  if (!caller) return;
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), *caller, c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void DeptAPI::Create(http::Context& c) {
  auto doc = ReadDeptDoc(c, false);
  if (!doc) return http::ResError(c, doc.error());
  if (!Caller(c)) return;
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), *doc); !st) return http::ResError(c, st.error());
  http::ResInsertedID(c, doc->form.id);
}

void DeptAPI::GetHandler(http::Context& c) {
  const std::string wildcard = c.Param("id");
  if (wildcard.find("change/") != std::string::npos) return Change(c, wildcard);
  Update(c, wildcard);
}

void DeptAPI::Update(http::Context& c, const std::string& wildcard) {
  auto doc = ReadDeptDoc(c, true);
  if (!doc) return http::ResError(c, doc.error());
  auto caller = Caller(c);
  if (!caller) return;
  // The department's id as it was stored (the engine leaves a catch-all as sent).
  const std::string id = http::LookupText(c, WithoutFirst(wildcard, "/"));
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), *caller, id, *doc); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DeptAPI::Change(http::Context& c, const std::string& wildcard) {
  Json change;
  if (auto st = http::ParseObject(c, change); !st) return http::ResError(c, st.error());
  auto caller = Caller(c);
  if (!caller) return;
  const std::string id = http::LookupText(c, WithoutFirst(wildcard, "/change/"));
  if (auto st = service_->Change(c.ctx(), http::GetProjectID(c), id, *caller, change); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DeptAPI::Replace(http::Context& c) {
  auto doc = ReadDeptDoc(c, false);
  if (!doc) return http::ResError(c, doc.error());
  auto caller = Caller(c);
  if (!caller) return;
  if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), *caller, WithoutFirst(c.Param("id"), "/"), *doc);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DeptAPI::Delete(http::Context& c) {
  if (!Caller(c)) return;
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id"), c.Header("Request-ChangeNode")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DeptAPI::RecursionFindDept(http::Context& c) {
  Json body;
  if (auto st = http::ParseJSON(c, body); !st) return http::ResError(c, st.error());
  if (!body.is_array()) return http::ResError(c, http::BodyError("json: cannot unmarshal into []string"));
  std::vector<std::string> ids;
  for (const auto& v : body) {
    if (!v.is_string()) return http::ResError(c, http::BodyError("json: cannot unmarshal into []string"));
    ids.push_back(v.get<std::string>());
  }
  if (!Caller(c)) return;
  auto answer = service_->RecursionFindDept(c.ctx(), http::GetProjectID(c), ids);
  if (!answer) return http::ResError(c, answer.error());
  http::ResJSON(c, 200, *answer);
}

}  // namespace core::auth
