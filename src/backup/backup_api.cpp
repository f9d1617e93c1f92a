/*
 * Maps the HTTP calls on backups to the services that export, restore and keep the records, and
 * turns their errors into replies. Export, Import and Delete take the caller from the token
 * because the services need the user's id; the other handlers do not look at it. A request that
 * cannot be parsed is answered as a body error, while errors of a service are mostly wrapped with
 * the code of the call.
 */
#include "backup/backup_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::backup {

BackupAPI::BackupAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const BackupService> service,
                     std::shared_ptr<const ExportRun> exports, std::shared_ptr<const RestoreRun> restores,
                     std::shared_ptr<const StaleRuns> stale)
    : auther_(std::move(auther)),
      service_(std::move(service)),
      exports_(std::move(exports)),
      restores_(std::move(restores)),
      stale_(std::move(stale)) {}

void BackupAPI::Export(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto text = c.GetQuery("query");
  if (!text || text->empty()) return http::ResError(c, http::BodyError("query参数不能为空"));
  auto para = ExportPara::Parse(*text);
  if (!para) return http::ResError(c, http::BodyError(para.error().Text()));
  // Without an `auther_` the request is refused as one without a token, so it never runs without a
  // caller. The query has been parsed by this point, so a malformed one is reported first.
  auto caller = auther_ ? auth::RequireToken(c, *auther_) : Result<auth::TokenUser>(Fail(auth::MissingTokenError()));
  if (!caller) return http::ResError(c, caller.error());
  if (!exports_) return http::ResError(c, Wrap400Err(Errorf("备份导出未配置"), kCodeBackupExport));
  auto id = exports_->Export(c.ctx(), project, caller->user_id, http::ClientAddress(c), c.Header("Request-Token"),
                             *para);
  if (!id) return http::ResError(c, Wrap400Err(id.error(), kCodeBackupExport));
  http::ResJSON(c, 200, Json{{"id", *id}});
}

void BackupAPI::Import(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto caller = auther_ ? auth::RequireToken(c, *auther_) : Result<auth::TokenUser>(Fail(auth::MissingTokenError()));
  if (!caller) return http::ResError(c, caller.error());
  if (!restores_) return http::ResError(c, Wrap400Err(Errorf("备份还原未配置"), kCodeBackupImport));
  // A response error with the status 401 goes out unchanged, so that the client still sees it as a
  // missing right or login; wrapping would give it the form of an import failure.
  auto refuse = [&](const Error& e) {
    if (e.IsResponse() && e.status == 401) return http::ResError(c, e);
    http::ResError(c, Wrap400Err(e, kCodeBackupImport));
  };
  auto text = c.GetQuery("query");
  if (!text || text->empty()) return http::ResError(c, http::BodyError("query参数不能为空"));
  auto para = ImportPara::Parse(*text);
  if (!para) return http::ResError(c, http::BodyError(para.error().Text()));
  auto id = restores_->Import(c.ctx(), project, caller->user_id, http::ClientAddress(c), *para);
  if (!id) return refuse(id.error());
  http::ResJSON(c, 200, Json{{"id", *id}});
}

void BackupAPI::Query(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  // An absent or empty "query" leaves the option at its defaults; only a text that is there can
  // fail to parse.
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) return http::ResError(c, http::BodyError(parsed.error().Text()));
    option = std::move(*parsed);
  }
  // Has to come before the read, or the list would still show dead runs as they stood. Without
  // `stale_` the rows are listed as stored.
  if (stale_) stale_->Look(c.ctx(), project);
  auto list = service_->Query(c.ctx(), project, option);
  if (!list) return http::ResError(c, Wrap400Err(list.error(), kCodeBackupQuery));
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, list->Forms());
}

void BackupAPI::Get(http::Context& c) {
  if (stale_) stale_->Look(c.ctx(), http::GetProjectID(c));
  auto row = service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!row) return http::ResError(c, Wrap400Err(row.error(), kCodeBackupGet));
  http::ResJSON(c, 200, *row);
}

void BackupAPI::Update(http::Context& c) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // Has to run before Update, which then receives the members already merged into their objects.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), c.Param("id"), doc); !st) {
    return http::ResError(c, Wrap400Err(st.error(), kCodeBackupUpdate));
  }
  http::ResOK(c);
}

void BackupAPI::Delete(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  // The token is checked before anything is deleted, since the service takes the user's id and
  // address along with the backup's id.
  auto caller = auther_ ? auth::RequireToken(c, *auther_) : Result<auth::TokenUser>(Fail(auth::MissingTokenError()));
  if (!caller) return http::ResError(c, caller.error());
  if (auto st = service_->Delete(c.ctx(), project, caller->user_id, http::ClientAddress(c), c.Param("id")); !st) {
    return http::ResError(c, Wrap400Err(st.error(), kCodeBackupDelete));
  }
  http::ResOK(c);
}

}  // namespace core::backup
