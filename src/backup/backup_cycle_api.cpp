/*
 * Maps the requests for periodic backup plans onto the plan service: a handler decodes its input,
 * calls the service once and turns a failure of that call into a 400 with the operation's own
 * code. Create and Update read the body before they resolve the caller, so a malformed body is
 * reported ahead of a missing token.
 */
#include "backup/backup_cycle_api.h"

#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"

namespace core::backup {
namespace {

// Folds an absent auther into the missing-token error, so that handlers have a single failure to
// test.
Result<auth::TokenUser> Caller(http::Context& c, const auth::Auther* auther) {
  if (auther == nullptr) return Fail(auth::MissingTokenError());
  return auth::RequireToken(c, *auther);
}

}  // namespace

BackupCycleAPI::BackupCycleAPI(std::shared_ptr<const auth::Auther> auther,
                               std::shared_ptr<const BackupCycleService> service)
    : auther_(std::move(auther)), service_(std::move(service)) {}

void BackupCycleAPI::Create(http::Context& c) {
  entity::BackupCycleSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  auto caller = Caller(c, auther_.get());
  if (!caller) return http::ResError(c, caller.error());
  // The id is settled before the service sees the plan; one sent by the client is kept as it is.
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), caller->user_id, http::ClientAddress(c),
                                 c.Header("Request-Token"), form);
      !st) {
    return http::ResError(c, Wrap400Err(st.error(), kCodeCycleCreate));
  }
  http::ResJSON(c, 200, Json(""));
}

void BackupCycleAPI::Delete(http::Context& c) {
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id")); !st) {
    return http::ResError(c, Wrap400Err(st.error(), kCodeCycleDelete));
  }
  http::ResOK(c);
}

void BackupCycleAPI::Update(http::Context& c) {
  entity::BackupCycleSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  auto caller = Caller(c, auther_.get());
  if (!caller) return http::ResError(c, caller.error());
  // The path names the plan to change; an id inside the body travels along in the form and is not
  // compared here.
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), caller->user_id, c.Param("id"), http::ClientAddress(c),
                                 c.Header("Request-Token"), form);
      !st) {
    return http::ResError(c, Wrap400Err(st.error(), kCodeCycleUpdate));
  }
  http::ResOK(c);
}

void BackupCycleAPI::Get(http::Context& c) {
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!form) return http::ResError(c, Wrap400Err(form.error(), kCodeCycleGet));
  http::ResJSON(c, 200, form->ToJson());
}

void BackupCycleAPI::Query(http::Context& c) {
  sql::QueryOption option;
  // An absent query leaves the default option; text that does not parse is answered as a body
  // error and does not reach the service.
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) return http::ResError(c, http::BodyError(parsed.error().Text()));
    option = std::move(*parsed);
  }
  auto list = service_->Query(c.ctx(), http::GetProjectID(c), option);
  if (!list) return http::ResError(c, Wrap400Err(list.error(), kCodeCycleQuery));
  // Starting from an array makes an empty list answer [] instead of null.
  Json out = Json::array();
  for (const auto& f : list->items) out.push_back(f.ToJson());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, out);
}

}  // namespace core::backup
