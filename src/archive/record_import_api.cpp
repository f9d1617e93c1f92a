/*
 * Turns one multipart POST into a single call of the import service and sends the outcome back as
 * JSON. The handler fills one InputParam step by step from the path, the caller's identity, the
 * query and the form, and the first step that fails answers the request, so the service is not
 * called with a half-filled input. The row registered for the route binds that handler to its path
 * and body mode.
 */
#include "archive/record_import_api.h"

#include "archive/record_import.h"
#include "frame/auth/http/caller.h"
#include "frame/http/body.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "tabledata/request_steps.h"
#include "util/text_util.h"

namespace core::archive {

RecordImportAPI::RecordImportAPI(std::shared_ptr<const auth::Auther> auther,
                                 std::shared_ptr<const RecordImport> service)
    : auther_(std::move(auther)), service_(std::move(service)) {}

void RecordImportAPI::ImportExcel(http::Context& c) const {
  // Both pointers are dereferenced further down without another check, so this test has to stay
  // first.
  if (!service_ || !auther_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "表记录导入未配置"));
  tabledata::InputParam in;
  in.project_id = http::GetProjectID(c);
  // The table id decoded once more, as every record write reads it.
  auto table = tabledata::WriteTableParam(c);
  if (!table) return http::ResError(c, table.error());
  in.table_id = std::move(*table);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  in.user_id = user->user_id;
  in.not_skip = util::TrimBlanks(c.Param("notSkip"));
  in.replace_all = util::TrimBlanks(c.Param("replaceAll"));
  // The path segment wins: a path ending in /1/0 with ?replaceAll=1 gives "0", and the query
  // counts only when the trimmed segment is empty.
  if (in.replace_all.empty()) in.replace_all = util::TrimBlanks(c.Query("replaceAll"));
  // One key field, the whole text (it is not split).
  if (std::string repeat = util::TrimBlanks(c.Query("repeatField")); !repeat.empty())
    in.repeat_field.push_back(std::move(repeat));
  const http::UploadForm* form = c.Form();
  // The choice depends on whether the optional holds a value, not on its text being non-empty.
  if (auto v = form != nullptr ? form->Value("columns") : std::nullopt) {
    in.columns = *v;
  } else {
    in.columns = c.Query("columns");
  }
  const http::UploadedFile* file = form != nullptr ? form->File("file") : nullptr;
  if (file == nullptr) return http::ResError(c, Errorf("http: no such file"));
  in.file = file->path;
  in.file_info = tabledata::UploadedFile{file->filename, file->size};
  in.remote_addr = tabledata::ClientAddress(c);
  in.request_type = tabledata::RequestTypeOf(c);
  // The import outlives the request's deadline, never its client: one who hangs up ends it.
  Ctx ctx = c.ctx();
  // Set on the local copy of the context; without a flag the copy keeps the cancellation it came
  // with.
  if (c.HangupFlag()) ctx.cancelled = c.HangupFlag();
  auto result = service_->ImportExcel(ctx, in);
  if (!result) return http::ResError(c, result.error());
  http::ResJSON(c, 200, *result);
}

http::RouteRow RecordImportAPI::Row() const {
  // The handler captures this, so the API object must outlive the registered route.
  return {"POST",
          "/core/t/:table/d/import/excel/:notSkip/:replaceAll",
          [this](http::Context& c) { ImportExcel(c); },
          "TableDataAPI.ImportExcel",
          "spreadsheet import of records",
          http::TokenRule::kRequired,
          Who::kAnyCaller,
          0,
          http::BodyOptions{http::BodyMode::kMultipart, 0}};
}

}  // namespace core::archive
