/*
 * Answers the HTTP requests for cycle plans, one-time runs and archived logs. Each handler takes
 * the project from the request, checks its input, calls CycleService and turns the outcome into a
 * reply; the first failure is answered and ends the handler. The plan handlers and Once get the
 * task type from their caller and write it over whatever the request says. Handlers that change
 * something, and those for archived logs, also resolve the user through the Auther before they
 * reach the service.
 */
#include "oplog/cycle_api.h"

#include "entity/base.h"
#include "entity/cycle.h"
#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/middleware.h"
#include "frame/http/reply.h"
#include "oplog/cycle_service.h"
#include "oplog/log_api.h"
#include "oplog/log_service.h"
#include "sql/query_option.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::oplog {
namespace {

// No plans give JSON null, not an empty array; QueryArcLogs answers [] in the same case.
Json PlanList(const std::vector<entity::CycleConfigSchema>& plans) {
  if (plans.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& p : plans) out.push_back(p.ToJson());
  return out;
}

}  // namespace

// Does not set service_caller_; while that is empty, RequestType lets no request count as a
// service call.
CycleAPI::CycleAPI(std::shared_ptr<CycleService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

// A request that claims to come from a service keeps that type only if service_caller_ is set and
// confirms the project and user; otherwise it is passed on as a user's. Other types are returned
// unchanged.
std::string CycleAPI::RequestType(http::Context& c, const std::string& user_id) const {
  std::string t = http::RequestTypeOf(c);
  if (t != http::kRequestTypeService) return t;
  return service_caller_ && service_caller_(c.ctx(), http::GetProjectID(c), user_id) ? t : http::kRequestTypeUser;
}

void CycleAPI::Create(http::Context& c, const std::string& task_type) {
  const std::string project = http::GetProjectID(c);
  entity::CycleConfigSchema plan;
  if (auto st = http::ParseForm(c, plan); !st) return http::ResError(c, st.error());
  // A client may choose the id; only an empty one is replaced. The reply names the id used.
  if (plan.id.empty()) plan.id = entity::NewObjectId();
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // Set after the form is read, so a type in the body has no effect, and before Validate, so the
  // check sees the final type.
  plan.task_type = task_type;
  if (auto st = plan.Validate(); !st) return http::ResError(c, st.error());
  if (auto st =
          service_->Create(c.ctx(), project, LogAPI::RemoteAddr(c), RequestType(c, user->user_id), user->user_id, plan);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResInsertedID(c, plan.id);
}

// Needs no user. A missing or empty query is refused with the same text as cut-off JSON.
void CycleAPI::List(http::Context& c, const std::string& task_type) {
  const std::string project = http::GetProjectID(c);
  auto text = c.GetQuery("query");
  if (!text || text->empty()) {
    return http::ResError(c, New400Response(kCodeSuperAdminChange, "unexpected end of JSON input"));
  }
  auto option = sql::QueryOption::Parse(*text);
  if (!option) return http::ResError(c, New400Response(kCodeSuperAdminChange, option.error().Text()));
  // A filter that is no object is dropped whole, leaving the task type as the only condition. In
  // an object the other conditions stay, but a "task_type" sent by the client is overwritten.
  if (!option->filter.is_object()) option->filter = Json::object();
  option->filter["task_type"] = task_type;
  auto out = service_->Query(c.ctx(), project, &*option);
  if (!out) return http::ResError(c, out.error());
  http::SetCount(c, out->count);
  http::ResJSON(c, 200, PlanList(out->plans));
}

// The task type goes into the lookup along with the id from the path.
void CycleAPI::Read(http::Context& c, const std::string& task_type) {
  const std::string project = http::GetProjectID(c);
  auto plan = service_->QueryByName(c.ctx(), project, c.Param("id"), task_type);
  if (!plan) return http::ResError(c, plan.error());
  http::ResJSON(c, 200, plan->ToJson());
}

void CycleAPI::Update(http::Context& c, const std::string& task_type) {
  const std::string project = http::GetProjectID(c);
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // Works on the document itself, so it must run before FromJson reads the plan from it.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
  entity::CycleConfigSchema plan;
  if (auto st = plan.FromJson(doc); !st) {
    // Clean tasks answer an unreadable plan with a numbered 400; the other types pass the bare
    // error text on. Once makes the same distinction.
    if (task_type == entity::kTaskClean) {
      return http::ResError(c, New400Response(kCodeSuperAdminChange, st.error().Text()));
    }
    return http::ResError(c, Errorf(st.error().Text()));
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  plan.task_type = task_type;
  auto out = service_->UpdateCron(c.ctx(), project, LogAPI::RemoteAddr(c), RequestType(c, user->user_id), user->user_id,
                                  std::move(plan));
  // Service failures are wrapped as 400 here, while Create and Delete pass theirs on as they come.
  if (!out) return http::ResError(c, Wrap400Err(out.error(), kCodeUnnumbered));
  http::ResJSON(c, 200, out->ToJson());
}

void CycleAPI::Delete(http::Context& c, const std::string& task_type) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->DeleteByID(c.ctx(), project, LogAPI::RemoteAddr(c), RequestType(c, user->user_id),
                                     user->user_id, c.Param("id"), task_type);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

// The user is resolved before the body is read, so a request with both wrong gets the user's
// error. Create and Update do it the other way round.
void CycleAPI::Once(http::Context& c, const std::string& task_type) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The body as sent: no rewriting of the project's name or of apostrophes.
  entity::OnetimeConfig request;
  // Collects the text of either failure, bad JSON or a field that does not decode, so both get the
  // same prefix and reply below.
  std::string refused;
  if (auto doc = util::ParseOutsideJson(c.Body(), http::JsonMaxDepth(c)); !doc) {
    refused = doc.error().Text();
  } else if (auto st = entity::OnetimeConfig::JsonFields().Decode(*doc, request); !st) {
    refused = st.error().Text();
  }
  if (!refused.empty()) {
    const std::string text = "解析请求数据出错:" + refused;
    if (task_type == entity::kTaskClean) return http::ResError(c, New400Response(kCodeSuperAdminChange, text));
    // The body is a bare JSON string here, not the error form that ResError gives.
    return http::ResJSON(c, 400, Json(text));
  }
  request.task_type = task_type;
  auto done = service_->ExecOneTime(c.ctx(), project, LogAPI::RemoteAddr(c), RequestType(c, user->user_id),
                                    user->user_id, std::move(request));
  if (!done) return http::ResError(c, done.error());
  http::ResJSON(c, 200, Json(*done));
}

// The client's filter goes to the service as parsed; no task type is forced into it as List does.
void CycleAPI::QueryArcLogs(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto text = c.GetQuery("query");
  if (!text || text->empty()) {
    return http::ResError(c, New400Response(kCodeSuperAdminChange, "unexpected end of JSON input"));
  }
  auto option = sql::QueryOption::Parse(*text);
  if (!option) return http::ResError(c, New400Response(kCodeSuperAdminChange, option.error().Text()));
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto out = service_->QueryArcLogs(c.ctx(), project, user->user_id, *option);
  if (!out) return http::ResError(c, out.error());
  // The total is reported apart from the list, whose length may differ when the query asks for a
  // page.
  http::SetCount(c, out->total);
  Json list = Json::array();
  for (auto& d : out->items) list.push_back(std::move(d));
  http::ResJSON(c, 200, list);
}

// As in the other archived-log handlers, the service gets the user's id but neither the remote
// address nor the request type.
void CycleAPI::QueryArcLogByID(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  const std::string id = c.Param("id");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto entry = service_->Get(c.ctx(), project, user->user_id, id);
  if (!entry) return http::ResError(c, entry.error());
  http::ResJSON(c, 200, *entry);
}

// Success is answered without the restored entry.
void CycleAPI::RestoreByID(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  const std::string id = c.Param("id");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->RestoreLogByID(c.ctx(), project, user->user_id, id); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

// Removes an archived log, not a plan: plans go through Delete, which calls the service method
// that shares this one's name.
void CycleAPI::DeleteByID(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  const std::string id = c.Param("id");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->DeleteArcLogByID(c.ctx(), project, user->user_id, id); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::oplog
