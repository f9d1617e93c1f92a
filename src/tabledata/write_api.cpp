// The handlers of the single-record update, replacement and deletion. They read who asks for which project and
// record, fill the request bundle and answer the writer's outcome; the rules live in the writer.
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "tabledata/create_api.h"
#include "tabledata/request_steps.h"

namespace core::tabledata {

Status TableDataWriteAPI::FillCaller(http::Context& c, InputParam& in) const {
  in.project_id = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return Fail(user.error());
  auto table = WriteTableParam(c);
  if (!table) return Fail(table.error());
  in.remote_addr = ClientAddress(c);
  in.user_id = user->user_id;
  in.request_type = writer_->EffectiveRequestType(c.ctx(), in.project_id, in.user_id, RequestTypeOf(c));
  in.table_id = std::move(*table);
  return Ok();
}

void TableDataWriteAPI::GetHandler(http::Context& c) {
  std::string rest = c.Param("id");
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // The record's id as it was stored (the engine leaves a catch-all as sent).
  Update(c, http::LookupText(c, std::move(rest)));
}

void TableDataWriteAPI::Update(http::Context& c, std::string id) {
  auto doc = std::make_shared<Json>();
  // A body of null or anything but an object is refused here: the writer always gets a document.
  if (auto st = http::ParseObject(c, *doc); !st) return http::ResError(c, st.error());
  InputParam in;
  if (auto st = FillCaller(c, in); !st) return http::ResError(c, st.error());
  in.id = std::move(id);
  in.doc = std::move(doc);
  if (auto st = writer_->Update(c.ctx(), std::move(in)); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void TableDataWriteAPI::Replace(http::Context& c) {
  auto doc = std::make_shared<Json>();
  if (auto st = http::ParseObject(c, *doc); !st) return http::ResError(c, st.error());
  InputParam in;
  in.id = c.Param("id");
  if (auto st = FillCaller(c, in); !st) return http::ResError(c, st.error());
  in.doc = std::move(doc);
  if (auto st = writer_->Replace(c.ctx(), std::move(in)); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void TableDataWriteAPI::Delete(http::Context& c) {
  InputParam in;
  in.attachment = c.Query("attachment");
  if (auto st = FillCaller(c, in); !st) return http::ResError(c, st.error());
  in.id = c.Param("id");
  in.archive = c.Query("archive");
  if (auto st = writer_->Delete(c.ctx(), std::move(in)); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

}  // namespace core::tabledata
