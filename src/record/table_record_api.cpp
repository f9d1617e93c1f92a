#include "record/table_record_api.h"

#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::record {
namespace {

// A module built without the SQL store or the definitions still serves the routes, each with this refusal.
const Error& Unconfigured() {
  static const Error e = KindError(ErrorKind::kUnavailable, "记录配置服务未配置");
  return e;
}

}  // namespace

TableRecordAPI::TableRecordAPI(std::shared_ptr<const TableRecordService> service,
                               std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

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

}  // namespace core::record
