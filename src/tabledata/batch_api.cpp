/*
 * Turns the batch write requests for a table into calls on the shared TableDataWriter and its
 * results into JSON answers. Each handler gathers what its call needs from the URL, the body and
 * the caller's identity, and returns at the first failure, so the writer's write is reached only
 * with complete input. The handlers keep no state between requests. Filters from the URL go
 * through one parser, but the update and the deletion treat an absent filter differently.
 */
#include "tabledata/batch_api.h"

#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "tabledata/request_steps.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::tabledata {
namespace {

// The table id for the routes that answer the decoder's own text.
Result<std::string> BareTableParam(const http::Context& c) {
  auto table = http::Unescape(c.Param("table"), true);
  if (!table) return Fail(Errorf("invalid URL escape"));
  return std::move(*table);
}

// The URL parameter "query" as a filter document: a plain error (answered 400 / 400) when it is no JSON object.
// Its operands are compared with stored texts, so they take the edge's stored forms.
Result<Json> FilterParam(const http::Context& c, const std::string& text) {
  auto doc = util::ParseOutsideJson(text);
  if (!doc) return Fail(Errorf(doc.error().Text()));
  // The message names the JSON type that was found: the filter [1] is reported as "array".
  if (!doc->is_object())
    return Fail(Errorf("json: cannot unmarshal " + std::string(doc->type_name()) +
                       " into Go value of type map[string]interface {}"));
  // This edits the parsed document in place, so the filter returned is already in stored form and
  // callers must not rewrite it again.
  http::RewriteFilterOperands(c, *doc);
  return doc;
}

void AnswerCount(http::Context& c, int64_t n) {
  http::SetCount(c, n);
  http::ResJSON(c, 200, Json{{"count", n}});
}

}  // namespace

// The handlers dereference both pointers without a check, so neither may be null.
TableDataBatchAPI::TableDataBatchAPI(std::shared_ptr<const TableDataWriter> writer,
                                     std::shared_ptr<const auth::Auther> auther)
    : writer_(std::move(writer)), auther_(std::move(auther)) {}

void TableDataBatchAPI::CheckAdd(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto table = WriteTableParam(c);
  if (!table) return http::ResError(c, table.error());
  auto out = writer_->CheckAdd(c.ctx(), project, *table, user->user_id);
  if (!out) return http::ResError(c, out.error());
  http::SetCount(c, 0);
  http::ResJSON(c, 200, *out);
}

void TableDataBatchAPI::SaveMany(http::Context& c) const {
  Json body;
  if (auto st = http::ParseJSON(c, body); !st) return http::ResError(c, st.error());
  // A list of objects only: null elements would reach the id completion without a document.
  if (!body.is_array()) {
    return http::ResError(c, http::BodyError("json: cannot unmarshal into []map[string]interface {}"));
  }
  auto docs = std::make_shared<std::vector<Json>>();
  docs->reserve(body.size());
  // The elements are moved out, so body must not be read after this loop. One element that is not
  // an object refuses the whole request before anything is written.
  for (auto& d : body) {
    if (!d.is_object())
      return http::ResError(c, http::BodyError("json: cannot unmarshal into map[string]interface {}"));
    docs->push_back(std::move(d));
  }
  InputParam in;
  in.project_id = http::GetProjectID(c);
  for (auto& d : *docs) {
    // Only a missing key gets a new id here; an "id" that is present but null or empty is left for
    // the writer to judge.
    if (!d.contains("id")) d["id"] = entity::NewObjectId();
  }
  auto table = WriteTableParam(c);
  if (!table) return http::ResError(c, table.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  in.table_id = std::move(*table);
  in.user_id = user->user_id;
  in.remote_addr = ClientAddress(c);
  // This reads in.project_id and in.user_id, so both must be set before it. The writer later uses
  // the type to decide on change logs, which it leaves out for services.
  in.request_type = writer_->EffectiveRequestType(c.ctx(), in.project_id, in.user_id, RequestTypeOf(c));
  // The writer completes these documents in place through the shared pointer.
  in.docs = std::move(docs);
  // Success does not always mean records were stored: when the table's creator no longer exists,
  // the writer returns {"addPermission": false}, which is also answered with 200.
  auto out = writer_->SaveMany(c.ctx(), std::move(in));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void TableDataBatchAPI::UpdateManyHandler(http::Context& c) const {
  auto doc = std::make_shared<Json>();
  if (auto st = http::ParseObject(c, *doc); !st) return http::ResError(c, st.error());
  InputParam in;
  in.project_id = http::GetProjectID(c);
  auto table = WriteTableParam(c);
  if (!table) return http::ResError(c, table.error());
  // The text is parsed even when empty, and an empty text is no JSON object, so a request without
  // a filter stops here instead of updating every record.
  auto filter = FilterParam(c, c.Query("query"));
  if (!filter) return http::ResError(c, filter.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  in.table_id = std::move(*table);
  in.user_id = user->user_id;
  // The request type decides whose rights the batch needs; "service" counts only for the root user and
  // applications.
  in.request_type = writer_->EffectiveRequestType(c.ctx(), in.project_id, in.user_id, RequestTypeOf(c));
  // Only the filter is set; the other query options keep their defaults.
  in.query = std::make_shared<sql::QueryOption>();
  in.query->filter = std::move(*filter);
  in.doc = std::move(doc);
  auto n = writer_->UpdateMany(c.ctx(), std::move(in));
  if (!n) return http::ResError(c, n.error());
  AnswerCount(c, *n);
}

void TableDataBatchAPI::ChangeHandler(http::Context& c, const std::string& old_id) const {
  const std::string project = http::GetProjectID(c);
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto table = BareTableParam(c);
  if (!table) return http::ResError(c, table.error());
  // Whether doc holds a usable new "id" is not checked here, only that the body is an object; the
  // writer's error is passed on as the answer.
  if (auto st = writer_->Change(c.ctx(), project, *table, old_id, user->user_id, doc); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableDataBatchAPI::DeleteMany(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto table = WriteTableParam(c);
  if (!table) return http::ResError(c, table.error());
  sql::QueryOption query;
  // The empty object is the filter that selects every record, and it stays in force only when the
  // parameter is missing or empty.
  query.filter = Json::object();
  if (std::string text = c.Query("query"); !text.empty()) {
    auto filter = FilterParam(c, text);
    // A filter that cannot be read must end the request: going on would keep the empty filter and
    // turn a mistyped query into a deletion of all records.
    if (!filter) return http::ResError(c, filter.error());
    query.filter = std::move(*filter);
  }
  // The caller is resolved: a batch deletion needs his right to delete the records it selects.
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The caller is passed by address and lives on this stack frame, which is enough because the
  // count is returned before the handler ends.
  TableDataWriter::BatchCaller caller{user->user_id,
                                      writer_->EffectiveRequestType(c.ctx(), project, user->user_id, RequestTypeOf(c))};
  auto n = writer_->DeleteMany(c.ctx(), project, *table, query, &caller);
  if (!n) return http::ResError(c, n.error());
  AnswerCount(c, *n);
}

void TableDataBatchAPI::Drop(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto table = BareTableParam(c);
  if (!table) return http::ResError(c, table.error());
  if (auto st = writer_->Drop(c.ctx(), project, *table); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

}  // namespace core::tabledata
