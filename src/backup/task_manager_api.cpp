/*
 * Turns HTTP requests on task records into service calls and the results into JSON replies. A
 * failed step sends its error and returns, so a handler answers once and nothing after the failure
 * runs. Query and Get first let stale_ look over the project, before they fetch, so that their
 * answer can reflect what it changed; the writes skip that step.
 */
#include "backup/task_manager_api.h"

#include <fmt/format.h>

#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::backup {
TaskManagerAPI::TaskManagerAPI(std::shared_ptr<const TaskManagerService> service,
                               std::shared_ptr<const StaleRuns> stale)
    : service_(std::move(service)), stale_(std::move(stale)) {}

void TaskManagerAPI::Query(http::Context& c) {
  std::string project = http::GetProjectID(c);
  if (stale_) stale_->Look(c.ctx(), project);
  sql::QueryOption option;
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) {
      // A document nested too deep keeps its own refusal; any other shape is a plain bad request.
      if (parsed.error().IsResponse()) return http::ResError(c, parsed.error());
      return http::ResError(c, Errorf(parsed.error().Text()));
    }
    option = std::move(*parsed);
  }
  auto list = service_->Query(c.ctx(), project, option);
  if (!list) return http::ResError(c, list.error());
  Json out = Json::array();
  for (const auto& f : list->items) out.push_back(f.ToJson());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, out);
}

void TaskManagerAPI::Get(http::Context& c) {
  if (stale_) stale_->Look(c.ctx(), http::GetProjectID(c));
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void TaskManagerAPI::Create(http::Context& c) {
  entity::TaskManagerSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  // The service takes the form by reference and fills in an empty id, which is why the reply below
  // can name it.
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), form); !st) return http::ResError(c, st.error());
  http::ResInsertedID(c, form.id);
}

void TaskManagerAPI::Update(http::Context& c) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // Must run before FromJson: a key such as "a.b" is no member of the form and would be dropped
  // there, so its value has to reach the object "a" first.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
  entity::TaskManagerSchema form;
  // Keys that are no member of the form (the dotted ones among them) fall away here.
  if (auto st = form.FromJson(doc); !st) return http::ResError(c, Errorf(st.error().Text()));
  // The path's id replaces any id in the body. An id without a record still ends in the OK reply,
  // with nothing written.
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), c.Param("id"), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TaskManagerAPI::Replace(http::Context& c) {
  entity::TaskManagerSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), c.Param("id"), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TaskManagerAPI::Delete(http::Context& c) {
  // Only a failed read of the record stops the service early; an id without a record still goes on
  // to the store's delete.
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::backup
