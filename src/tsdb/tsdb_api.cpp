/*
 * Turns HTTP requests into calls of the time-series service and its results into replies. A
 * handler takes the project from the request, decodes and checks the document, and only then
 * resolves the user from the token, so a malformed document is reported before a bad token. The
 * GET and POST forms of a read differ only in where the list comes from and meet in Answer or
 * AnswerLatest. Handlers keep request data in locals and share just the service and the token
 * reader.
 */
#include "tsdb/tsdb_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/middleware.h"
#include "frame/http/reply.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::tsdb {

// Stops at the first item that is not an object. An empty list passes, and the keys inside an item
// are not examined here.
Status CheckQueryList(const Json& doc) {
  if (!doc.is_array()) return Fail(Errorf("json: cannot unmarshal into a list of queries"));
  for (const auto& q : doc) {
    if (!q.is_object()) return Fail(Errorf("json: cannot unmarshal a query that is not an object"));
  }
  return Ok();
}

// The list is taken by mutable reference because the service writes the narrowed "andDataId" lists
// into it; afterwards it no longer holds what the caller asked.
void TsdbAPI::Answer(http::Context& c, const std::string& project, Json& queries) const {
  auto user = auth::ParseUserID(c, *Auth);
  // Each error reply is returned at once; going on would write a second reply to the same request.
  if (!user) return http::ResError(c, user.error());
  auto answer = TsdbBll->FindQueryText(c.ctx(), project, user->user_id, queries);
  if (!answer) return http::ResError(c, answer.error());
  // The service's answer is already encoded JSON, so it is moved into the reply without being
  // parsed again.
  http::ResJSONText(c, 200, std::move(*answer));
}

void TsdbAPI::FindQuery(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  // The list arrives as text in the URL, so it is parsed here, with the request's own limit on
  // nesting depth.
  auto doc = util::ParseOutsideJson(c.Query("query"), http::JsonMaxDepth(c));
  if (!doc) return http::ResError(c, http::BodyError(doc.error().Text()));
  if (auto st = CheckQueryList(*doc); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  Answer(c, project, *doc);
}

void TsdbAPI::FindQueryPost(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  Json doc;
  // An error of ParseJSON goes out as it is, while the list check yields a plain text error that
  // BodyError turns into a reply error.
  if (auto st = http::ParseJSON(c, doc); !st) return http::ResError(c, st.error());
  if (auto st = CheckQueryList(doc); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  Answer(c, project, doc);
}

// Unlike Answer, this leaves the list unchanged and gets a document back, which ResJSON has to
// encode.
void TsdbAPI::AnswerLatest(http::Context& c, const std::string& project, const Json& items) const {
  auto user = auth::ParseUserID(c, *Auth);
  if (!user) return http::ResError(c, user.error());
  auto answer = TsdbBll->FindQueryTagsRealtimeData(c.ctx(), project, user->user_id, items);
  if (!answer) return http::ResError(c, answer.error());
  http::ResJSON(c, 200, *answer);
}

void TsdbAPI::FindQueryTagsRealtimeData(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  auto doc = util::ParseOutsideJson(c.Query("query"), http::JsonMaxDepth(c));
  if (!doc) return http::ResError(c, http::BodyError(doc.error().Text()));
  if (auto st = CheckQueryList(*doc); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  AnswerLatest(c, project, *doc);
}

void TsdbAPI::FindQueryTagsRealtimeDataPost(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return http::ResError(c, st.error());
  if (auto st = CheckQueryList(doc); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  AnswerLatest(c, project, doc);
}

namespace {

// Data point values go to the time-series database as numbers of one type: every number of a written body is a
// float, so that a point sent as 20 and later as 20.5 never meets a column (or an InfluxDB field) typed for
// integers.
void TsdbApiNumbersAsFloats(Json& j) {
  if (j.is_number_integer()) {
    // Unsigned values need their own branch: read as int64_t, 18446744073709551615 would turn into
    // -1. A double holds whole numbers exactly up to 2^53, so 9007199254740993 becomes
    // 9007199254740992.
    j = j.is_number_unsigned() ? static_cast<double>(j.get<uint64_t>()) : static_cast<double>(j.get<int64_t>());
  } else if (j.is_object() || j.is_array()) {
    // Elements are taken by reference, so nested numbers change in place; texts, booleans, nulls
    // and floats stay as they are.
    for (auto& v : j) TsdbApiNumbersAsFloats(v);
  }
}

}  // namespace

void TsdbAPI::ManualSendData(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return http::ResError(c, st.error());
  // Runs on the whole document before decoding, so a number outside "fields", such as "time", also
  // reaches the decoder as a float.
  TsdbApiNumbersAsFloats(doc);
  auto msg = DecodeDataMessage(doc);
  if (!msg) return http::ResError(c, http::BodyError(msg.error().Text()));
  auto user = auth::ParseUserID(c, *Auth);
  if (!user) return http::ResError(c, user.error());
  if (auto st = TsdbBll->ManualSendData(c.ctx(), project, user->user_id, *msg); !st) {
    return http::ResError(c, st.error());
  }
  http::ResJSON(c, 200, Json("存储数据点成功"));
}

void TsdbAPI::ManualModifyData(http::Context& c) const {
  const std::string project = http::GetProjectID(c);
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return http::ResError(c, st.error());
  TsdbApiNumbersAsFloats(doc);
  auto msg = DecodeDataModifyMessage(doc);
  if (!msg) return http::ResError(c, http::BodyError(msg.error().Text()));
  auto user = auth::ParseUserID(c, *Auth);
  if (!user) return http::ResError(c, user.error());
  // The client address is passed along for the operation-log entry of the change. The result has
  // three outcomes: an error, unknown (202) and written (200); the error must be ruled out before
  // the outcome is read.
  auto done = TsdbBll->ManualModifyData(c.ctx(), project, http::ClientAddress(c), user->user_id, *msg);
  if (!done) return http::ResError(c, done.error());
  // Sent, but the time-series database did not answer in time: neither a success nor a failure.
  if (*done == Tsdb::ModifyOutcome::kUnknown) return http::ResJSON(c, 202, Json(kModifyUnknownAnswer));
  http::ResJSON(c, 200, Json("修改数据点成功"));
}

}  // namespace core::tsdb
