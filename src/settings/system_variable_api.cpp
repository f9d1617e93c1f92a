#include "settings/system_variable_api.h"

#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "frame/http/route_table.h"
#include "util/value_util.h"

namespace core::settings {

Result<sql::QueryOption> SystemVariableAPI::QueryParam(http::Context& c) {
  std::string text = c.Query("query");
  if (text.empty()) return sql::QueryOption{};
  auto parsed = sql::QueryOption::Parse(text);
  if (!parsed) {
    // A document nested too deep keeps its own refusal; any other shape is a plain bad request.
    if (parsed.error().IsResponse()) return Fail(parsed.error());
    return Fail(Errorf("解序列化查询数据失败:" + parsed.error().Text()));
  }
  return parsed;
}

SystemVariableAPI::SystemVariableAPI(std::shared_ptr<const SystemVariableService> service,
                                     std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

std::string SystemVariableAPI::RemoteAddr(const http::Context& c) {
  return http::ClientAddress(c);
}

std::string SystemVariableAPI::RequestType(const http::Context& c) {
  std::string type = c.Header("Request-Type");
  return type.empty() ? std::string("user") : type;
}

Result<auth::TokenUser> SystemVariableAPI::Caller(http::Context& c, const auth::Auther& auther) {
  auto user = auth::ParseUserID(c, auther);
  if (!user) return Fail(user.error());
  return user;
}

void SystemVariableAPI::Query(http::Context& c) {
  std::string project = http::GetProjectID(c);
  std::string format = c.Query("format");
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  // The spreadsheet export is served by the spreadsheet handlers, which are not part of this build yet.
  if (format == "xls") return http::AnswerNotBuilt(c, "SystemVariableAPI.Query(xls)");
  auto list = service_->Query(c.ctx(), project, *option);
  if (!list) return http::ResError(c, list.error());
  Json out = Json::array();
  for (const auto& item : list->items) out.push_back(item.ToJson());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, out);
}

void SystemVariableAPI::Get(http::Context& c) {
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void SystemVariableAPI::Create(http::Context& c) {
  // The caller first: nobody without a token makes the body be parsed.
  auto user = Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::SystemVariableSchema doc;
  if (auto st = http::ParseForm(c, doc); !st) return http::ResError(c, st.error());
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), RemoteAddr(c), RequestType(c), user->user_id, doc);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResInsertedID(c, doc.id);
}

void SystemVariableAPI::Update(http::Context& c) {
  auto user = Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json changes;
  if (auto st = http::ParseObject(c, changes); !st) return http::ResError(c, st.error());
  if (auto st = util::NestingUpdateMerge(changes); !st) return http::ResError(c, st.error());
  entity::SystemVariableSchema doc;
  if (auto st = doc.FromJson(changes); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), RemoteAddr(c), RequestType(c), c.Param("id"),
                                 user->user_id, doc);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void SystemVariableAPI::Replace(http::Context& c) {
  // The caller first: nobody without a token makes the body be parsed.
  auto user = Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::SystemVariableSchema doc;
  if (auto st = http::ParseForm(c, doc); !st) return http::ResError(c, st.error());
  if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), RemoteAddr(c), RequestType(c), c.Param("id"),
                                  user->user_id, doc);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void SystemVariableAPI::Delete(http::Context& c) {
  auto user = Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), RemoteAddr(c), RequestType(c), c.Param("id"),
                                 user->user_id);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::settings
