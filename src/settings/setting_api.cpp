#include "settings/setting_api.h"

#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::settings {
namespace {

// The "query" parameter; absent: the empty option.
Result<sql::QueryOption> QueryParam(http::Context& c) {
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

}  // namespace

SettingAPI::SettingAPI(std::shared_ptr<const SettingService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

Result<auth::TokenUser> SettingAPI::Caller(http::Context& c) const {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) {
    // A token of another project keeps its refusal; any other token failure is the settings' own.
    if (user.error().code == kCodeTokenProjectMismatch) return Fail(user.error());
    return Fail(Wrap400ErrResponse(user.error(), kCodeUnnumbered, Json(), user.error().Text()));
  }
  return user;
}

void SettingAPI::Create(http::Context& c) {
  // The caller first: nobody without a token makes the body be parsed.
  auto user = Caller(c);
  if (!user) return http::ResError(c, user.error());
  Json body;
  if (auto st = http::ParseJSON(c, body); !st) return http::ResError(c, st.error());
  if (!body.is_object()) {
    return http::ResError(c, http::BodyError("json: cannot unmarshal into the settings document"));
  }
  entity::SettingSchemaNoStruct doc;
  if (auto st = doc.FromJson(body); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  std::string project = http::GetProjectID(c);
  if (auto st = service_->CreateFor(c.ctx(), project, user->user_id, body, doc); !st) {
    return http::ResError(c, st.error());
  }
  http::ResInsertedID(c, doc.id);
}

void SettingAPI::Update(http::Context& c) {
  auto user = Caller(c);
  if (!user) return http::ResError(c, user.error());
  Json changes;
  if (auto st = http::ParseObject(c, changes); !st) return http::ResError(c, st.error());
  if (auto st = util::NestingUpdateMerge(changes); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  if (auto st = service_->UpdateFor(c.ctx(), project, user->user_id, changes); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void SettingAPI::Query(http::Context& c) {
  // Only a caller with a token reads the whole document; anyone else gets the empty one.
  if (http::GetToken(c).empty()) {
    http::SetCount(c, 0);
    return http::ResJSON(c, 200, Json::object());
  }
  auto user = Caller(c);
  if (!user) return http::ResError(c, user.error());
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto read = service_->Query(c.ctx(), http::GetProjectID(c), user->user_id, *option);
  if (!read) return http::ResError(c, read.error());
  // The front end never needs a secret in the clear, the administrators' included: it shows the mask and sends it
  // back, and a write puts the stored secret back in its place.
  MaskSecrets(read->document);
  http::SetCount(c, read->count);
  http::ResJSON(c, 200, read->document);
}

void SettingAPI::QuerySafe(http::Context& c) {
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto read = service_->QuerySafe(c.ctx(), http::GetProjectID(c), *option);
  if (!read) return http::ResError(c, read.error());
  http::SetCount(c, read->count);
  http::ResJSON(c, 200, read->document);
}

}  // namespace core::settings
