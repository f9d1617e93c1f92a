#include "record/table_record_api.h"

#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"

namespace core::record {
namespace {

// A module built without the SQL store or the definitions still serves the routes, each with this refusal.
const Error& Unconfigured() {
  static const Error e = KindError(ErrorKind::kUnavailable, "记录配置服务未配置");
  return e;
}

}  // namespace

TableRecordAPI::TableRecordAPI(std::shared_ptr<const TableRecordService> service,
                               std::shared_ptr<const RecordQuery> query, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), query_(std::move(query)), auther_(std::move(auther)) {}

void TableRecordAPI::Query(http::Context& c) {
  if (!query_) return http::ResError(c, Unconfigured());
  const std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  if (auto text = c.GetQuery("query"); text && !text->empty()) {
    auto parsed = sql::QueryOption::Parse(*text);
    if (!parsed) return http::ResError(c, parsed.error());
    option = std::move(*parsed);
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto out = query_->QueryV2(c.ctx(), project, c.Query("archive"), user->user_id, option);
  if (!out) {
    // Decided by the store's error kind: a server failure whose text happens to say "does not exist" (a missing
    // login or database) stays an error.
    if (Is(out.error(), ErrorKind::kMissingColumn)) {
      log::WithContext(c.ctx()).Error("表记录配置查询结果时出现缺少字段错误 {}", out.error().Text());
      http::SetCount(c, 0);
      return http::ResJSON(c, 200, Json::array());
    }
    return http::ResError(c, out.error());
  }
  http::SetCount(c, out->count);
  Json list = Json::array();
  for (auto& r : out->records) list.push_back(std::move(r));
  http::ResJSON(c, 200, list);
}

void TableRecordAPI::Get(http::Context& c) {
  if (!service_) return http::ResError(c, Unconfigured());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto record = service_->Get(c.ctx(), project, c.Query("archive"), c.Param("id"), user->user_id);
  if (!record) return http::ResError(c, record.error());
  http::ResJSON(c, 200, *record);
}

void TableRecordAPI::Create(http::Context& c) {
  if (!service_) return http::ResError(c, Unconfigured());
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  std::string project = http::GetProjectID(c);
  // Only a body without the key gets an id here; a null or empty one is the creation's to judge.
  if (!doc.contains("id")) doc["id"] = entity::NewObjectId();
  auto result = service_->Create(c.ctx(), project, user->user_id, doc);
  if (!result) return http::ResError(c, result.error());
  http::ResJSON(c, 200, *result);
}

void TableRecordAPI::Replace(http::Context& c) {
  if (!service_) return http::ResError(c, Unconfigured());
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Replace(c.ctx(), project, c.Param("id"), user->user_id, doc); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableRecordAPI::Update(http::Context& c) {
  if (!service_) return http::ResError(c, Unconfigured());
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Update(c.ctx(), project, c.Param("id"), user->user_id, doc); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableRecordAPI::Delete(http::Context& c) {
  if (!service_) return http::ResError(c, Unconfigured());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Delete(c.ctx(), project, c.Param("id"), user->user_id); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableRecordAPI::UpdatePropExcel(http::Context& c) {
  if (!service_) return http::ResError(c, Unconfigured());
  const std::string project = http::GetProjectID(c);
  const http::UploadForm* form = c.Form();
  auto field = [&](std::string_view name) {
    auto v = form != nullptr ? form->Value(name) : std::nullopt;
    return v ? *v : std::string();
  };
  tabledata::InputParam in;
  in.prop_string = field("prop");
  if (in.prop_string.empty()) return http::ResError(c, New400Response(kCodePropParam, ""));
  in.index_string = field("index");
  in.override_ = field("override");
  in.columns = field("columns");
  {
    const std::string& id = c.Param("id");
    auto b = id.find_first_not_of(" \t\r\n\v\f");
    in.table_id = b == std::string::npos ? std::string() : id.substr(b, id.find_last_not_of(" \t\r\n\v\f") - b + 1);
  }
  // The upload stays where the transport streamed it, under the server's own name; the form removes it when the
  // request ends, whatever the import did.
  const http::UploadedFile* file = form != nullptr ? form->File("file") : nullptr;
  if (file == nullptr) return http::ResError(c, Errorf("http: no such file"));
  in.file = file->path;
  in.file_info = tabledata::UploadedFile{file->filename, file->size};
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  in.project_id = project;
  in.user_id = user->user_id;
  in.remote_addr = http::ClientAddress(c);
  in.request_type = http::RequestTypeOf(c);
  // The import is not bound to the request's deadline: the server's request timeout leaves it running within its
  // own limit; a client that hangs up ends it.
  Ctx ctx = NewTaskCtx(c.ctx(), std::chrono::seconds(9999));
  if (c.HangupFlag()) ctx.cancelled = c.HangupFlag();
  ctx.lang = c.ctx().lang;
  auto result = service_->UpdatePropExcel(ctx, in);
  if (!result) return http::ResError(c, result.error());
  http::ResJSON(c, 200, *result);
}

}  // namespace core::record
