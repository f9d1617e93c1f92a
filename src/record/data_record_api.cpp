/*
 * Turns HTTP requests for saved queries into service calls and writes exactly one reply per
 * request. Each handler takes the project from the request and the user id from the token, then
 * hands both to the service, which decides on visibility and write access. The first failing step
 * answers with its error and returns, so no later step runs. Handlers share no state beyond the
 * two pointers set at construction.
 */
#include "record/data_record_api.h"

#include <fmt/format.h>

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::record {
namespace {

// Starts from an explicit array so that an empty list is sent as [] and not as null.
Json FormList(const std::vector<entity::DataRecordSchema>& items) {
  Json out = Json::array();
  for (const auto& f : items) out.push_back(f.ToJson());
  return out;
}

}  // namespace

// Both pointers are dereferenced in the handlers without a check, so neither may be null.
DataRecordAPI::DataRecordAPI(std::shared_ptr<const DataRecordService> service,
                             std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void DataRecordAPI::Query(http::Context& c) {
  std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  // A missing or empty parameter leaves the default option, which carries no condition from the
  // caller.
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) {
      // A document nested too deep keeps its own refusal; any other shape is a plain bad request.
      if (parsed.error().IsResponse()) return http::ResError(c, parsed.error());
      return http::ResError(c, Errorf("解序列化查询数据失败:" + parsed.error().Text()));
    }
    option = std::move(*parsed);
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = service_->Query(c.ctx(), project, user->user_id, option);
  if (!list) return http::ResError(c, list.error());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, FormList(list->items));
}

void DataRecordAPI::Get(http::Context& c) {
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // A saved query hidden from the caller is no error here: the service returns an empty form, sent
  // with status 200.
  auto form = service_->Get(c.ctx(), project, user->user_id, c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void DataRecordAPI::Create(http::Context& c) {
  entity::DataRecordSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The service fills in an empty form.id, so the id can be read for the reply only after this
  // call.
  if (auto st = service_->Create(c.ctx(), project, user->user_id, form); !st) return http::ResError(c, st.error());
  http::ResInsertedID(c, form.id);
}

void DataRecordAPI::Update(http::Context& c) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // Must run before FromJson, which would otherwise lose the values held under dotted keys.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
  entity::DataRecordSchema form;
  // The dotted keys themselves are no member of the form and fall away here.
  if (auto st = form.FromJson(doc); !st) return http::ResError(c, Errorf(st.error().Text()));
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The id of the path replaces one in the body. An unknown id writes nothing and still gets the
  // OK reply.
  if (auto st = service_->Update(c.ctx(), project, user->user_id, c.Param("id"), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DataRecordAPI::Replace(http::Context& c) {
  entity::DataRecordSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // Unlike Update, an unknown id is inserted here, and fields missing from the body end up empty.
  if (auto st = service_->Replace(c.ctx(), project, user->user_id, c.Param("id"), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void DataRecordAPI::Delete(http::Context& c) {
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // Deleting an id that no row has succeeds too, so repeating the request does no harm.
  if (auto st = service_->Delete(c.ctx(), project, user->user_id, c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::record
