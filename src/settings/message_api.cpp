#include "settings/message_api.h"

#include "frame/http/reply.h"
#include "settings/system_variable_api.h"
#include "util/value_util.h"

namespace core::settings {

MessageAPI::MessageAPI(std::shared_ptr<const MessageService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

Result<std::string> MessageAPI::Reader(http::Context& c) const {
  if (http::GetToken(c).empty()) return std::string();
  // A token that is sent is verified: a bad one, or one of another project, is refused rather than read as nobody.
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return Fail(user.error());
  return user->user_id;
}

void MessageAPI::Create(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::MessageSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), form); !st) return http::ResError(c, st.error());
  http::ResInsertedID(c, form.id);
}

void MessageAPI::Update(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json changes;
  if (auto st = http::ParseObject(c, changes); !st) return http::ResError(c, st.error());
  if (auto st = util::NestingUpdateMerge(changes); !st) return http::ResError(c, st.error());
  entity::MessageSchema form;
  if (auto st = form.FromJson(changes); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), user->user_id, c.Param("id"), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MessageAPI::Replace(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  entity::MessageSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), user->user_id, c.Param("id"), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MessageAPI::Get(http::Context& c) {
  auto user = Reader(c);
  if (!user) return http::ResError(c, user.error());
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), *user, c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void MessageAPI::Query(http::Context& c) {
  auto option = SystemVariableAPI::QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto user = Reader(c);
  if (!user) return http::ResError(c, user.error());
  auto list = service_->Query(c.ctx(), http::GetProjectID(c), *user, std::move(*option));
  if (!list) return http::ResError(c, list.error());
  Json out = Json::array();
  for (const auto& item : list->items) out.push_back(item.ToJson());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, out);
}

void MessageAPI::Delete(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), user->user_id, c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MessageAPI::Restore(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Restore(c.ctx(), http::GetProjectID(c), user->user_id, c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MessageAPI::Read(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Read(c.ctx(), http::GetProjectID(c), user->user_id, c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MessageAPI::ReadBatch(http::Context& c) {
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json body;
  if (auto st = http::ParseJSON(c, body); !st) return http::ResError(c, st.error());
  if (!body.is_array()) return http::ResError(c, http::BodyError("json: cannot unmarshal into []string"));
  std::vector<std::string> ids;
  ids.reserve(body.size());
  for (const auto& id : body) {
    if (!id.is_string()) return http::ResError(c, http::BodyError("json: cannot unmarshal into []string"));
    ids.push_back(id.get<std::string>());
  }
  if (auto st = service_->ReadBatch(c.ctx(), http::GetProjectID(c), user->user_id, ids); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MessageAPI::ReadQuery(http::Context& c) {
  auto option = SystemVariableAPI::QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto user = SystemVariableAPI::Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = service_->ReadQuery(c.ctx(), http::GetProjectID(c), user->user_id, std::move(*option));
  if (!list) return http::ResError(c, list.error());
  http::SetCount(c, list->count);
  http::ResOK(c);
}

}  // namespace core::settings
