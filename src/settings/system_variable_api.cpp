/*
 * Turns each HTTP request on the system variables into one call of the service or of the workbook
 * code and answers with its outcome. A handler leaves at the first failure with an error reply, so
 * the order of its steps decides which error the client sees. The writes settle the caller first,
 * then read the body or the upload, then pass project, client address and request type on; the
 * reads ask for no caller. Both uploads share RunUpload, and all workbook downloads end in
 * SendFile, which also removes the file. The members are set once by the constructor and only read
 * afterwards.
 */
#include "settings/system_variable_api.h"

#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/caller_meta.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/http/route_table.h"
#include "media/static_files.h"
#include "user/request_type.h"
#include "util/value_util.h"

namespace core::settings {

Result<sql::QueryOption> SystemVariableAPI::QueryParam(http::Context& c) {
  std::string text = c.Query("query");
  // An empty parameter is treated like an absent one: nothing is parsed and the default option
  // goes on to the service.
  if (text.empty()) return sql::QueryOption{};
  auto parsed = sql::QueryOption::Parse(text);
  if (!parsed) {
    // A document nested too deep keeps its own refusal; any other shape is a plain bad request.
    if (parsed.error().IsResponse()) return Fail(parsed.error());
    // A new error is built from the parser's text alone, so the client reads the parser's reason
    // behind the fixed prefix.
    return Fail(Errorf("解序列化查询数据失败:" + parsed.error().Text()));
  }
  return parsed;
}

// The service and the auther are used without a check and must be set. The workbook code may be
// null, and each route that needs it tests it first.
SystemVariableAPI::SystemVariableAPI(std::shared_ptr<const SystemVariableService> service,
                                     std::shared_ptr<const auth::Auther> auther,
                                     std::shared_ptr<const SystemVariableExcel> excel,
                                     std::shared_ptr<const user::CallerView> callers, std::string root_user)
    : service_(std::move(service)),
      auther_(std::move(auther)),
      excel_(std::move(excel)),
      callers_(std::move(callers)),
      root_user_(std::move(root_user)) {}

std::string SystemVariableAPI::RemoteAddr(const http::Context& c) {
  return http::ClientAddress(c);
}

// The pointers are only lent for the call. With the constructor's defaults the caller view is null
// and the root user empty, and both go on as they are.
std::string SystemVariableAPI::RequestType(http::Context& c) const {
  return user::TrustedRequestType(c, auther_.get(), callers_.get(), root_user_);
}

Result<auth::TokenUser> SystemVariableAPI::Caller(http::Context& c, const auth::Auther& auther) {
  auto user = auth::ParseUserID(c, auther);
  if (!user) return Fail(user.error());
  return user;
}

void SystemVariableAPI::Query(http::Context& c) {
  std::string project = http::GetProjectID(c);
  std::string format = c.Query("format");
  // Parsed before the format is looked at, so a malformed query is refused for the list and for
  // the workbook alike.
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  // Only the exact text "xls" selects the workbook; any other format gets the JSON list.
  if (format == "xls") {
    if (!excel_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "系统变量表格服务未配置"));
    return SendFile(c, excel_->Export(c.ctx(), project, *option));
  }
  auto list = service_->Query(c.ctx(), project, *option);
  if (!list) return http::ResError(c, list.error());
  // Started as an array so that a list without items is answered as [] and not as null.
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
  // The id is taken from the document, since the service's status carries none.
  http::ResInsertedID(c, doc.id);
}

void SystemVariableAPI::Update(http::Context& c) {
  auto user = Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The body is taken as a plain object here, where Create and Replace parse straight into the
  // schema, because its keys must be reworked first.
  Json changes;
  if (auto st = http::ParseObject(c, changes); !st) return http::ResError(c, st.error());
  // Has to run before the schema reads the object: in the other order FromJson would meet a key
  // such as "a.b" just as the client sent it.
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
  // The id in the path names the variable to replace; it is handed over beside the document.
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

namespace {

// The work of an import or update goes on past the request's deadline, up to its own limit; a client that hangs up
// ends it.
constexpr std::chrono::seconds kUploadLimit{9999};

// Works on a copy, so the request's own context keeps its deadline. Without a hangup flag a fresh
// one that stays false takes its place, and only the time limit is left to end the work.
Ctx UploadCtx(const Ctx& request, const std::shared_ptr<std::atomic<bool>>& hangup) {
  Ctx ctx = request;
  ctx.cancelled = hangup ? hangup : std::make_shared<std::atomic<bool>>(false);
  ctx.deadline.reset();
  return ctx.WithTimeout(kUploadLimit);
}

}  // namespace

void SystemVariableAPI::RunUpload(http::Context& c, bool import) {
  if (!excel_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "系统变量表格服务未配置"));
  const std::string project = http::GetProjectID(c);
  const Ctx ctx = UploadCtx(c.ctx(), c.HangupFlag());
  // Blanks around the parameter are dropped because the import compares it with exactly "true". An
  // update has no such parameter and leaves the text empty.
  std::string not_skip = import ? std::string(TrimBlanks(c.Param("notSkip"))) : std::string();
  // The caller first: nobody without a valid token has a workbook read.
  auto user = Caller(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The upload is read where the transport streamed it (a name of the server's own); the form removes it when the
  // request ends.
  const http::UploadedFile* file = c.Form() ? c.Form()->File("file") : nullptr;
  // A request without a form and a form without the field "file" end in the same refusal.
  if (file == nullptr) return http::ResError(c, Errorf("http: no such file"));
  // The work must finish within this call, because the uploaded file is gone once the request
  // ends.
  auto result = import ? excel_->ImportExcel(ctx, project, RemoteAddr(c), RequestType(c), user->user_id, not_skip,
                                             file->path)
                       : excel_->UpdateExcel(ctx, project, RemoteAddr(c), RequestType(c), user->user_id, file->path);
  // Rows that were passed over are no error here: they arrive in the "failList" of a 200 reply.
  if (!result) return http::ResError(c, result.error());
  http::ResJSON(c, 200, *result);
}

void SystemVariableAPI::ImportExcel(http::Context& c) { RunUpload(c, true); }

void SystemVariableAPI::UpdateExcel(http::Context& c) { RunUpload(c, false); }

void SystemVariableAPI::SendFile(http::Context& c, Result<ExcelFile> file) {
  // A workbook that failed half-way was already removed by WriteBook, so only the error is left to
  // answer.
  if (!file) return http::ResError(c, file.error());
  // The reply streams from the file opened here, so file and folder go at once: nothing stays behind, whatever
  // becomes of the reply.
  media::SendAttachment(c, file->path, file->name);
  file->Remove();
}

void SystemVariableAPI::DownloadSystemVarTemplateExcel(http::Context& c) {
  // Tested before SendFile is called, because the argument of that call already goes through
  // excel_.
  if (!excel_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "系统变量表格服务未配置"));
  SendFile(c, excel_->DownloadSystemVarTemplateExcel());
}

void SystemVariableAPI::DownloadUpdateSystemVarTemplateExcel(http::Context& c) {
  if (!excel_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "系统变量表格服务未配置"));
  SendFile(c, excel_->DownloadUpdateSystemVarTemplateExcel());
}

}  // namespace core::settings
