/*
 * Turns the HTTP requests for data points and commands into service calls and writes the outcome
 * as JSON. Each handler takes its own input first where it has one, then the table id, then the
 * caller's user id, and the first step that fails sends one error reply and ends the request. The
 * handlers keep no state between requests.
 */
#include "tabledata/tag_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::tabledata {
namespace {

// The table id of the path, decoded once more as a query component ("+" is a blank).
Result<std::string> TableParam(const http::Context& c) {
  auto table = http::Unescape(c.Param("table"), true);
  if (!table) return Fail(Errorf("url解码表表名失败:invalid URL escape"));
  return std::move(*table);
}

}  // namespace

// The handlers dereference all three pointers unchecked, so none may be null.
TagAPI::TagAPI(std::shared_ptr<const TagService> tags, std::shared_ptr<const CommandService> commands,
               std::shared_ptr<const auth::Auther> auther)
    : tags_(std::move(tags)), commands_(std::move(commands)), auther_(std::move(auther)) {}

void TagAPI::FindQueryTagByID(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) {
      // A parse error that already is a response goes out unchanged; another one is wrapped as a
      // body error.
      return http::ResError(c, parsed.error().IsResponse() ? parsed.error() : http::BodyError(parsed.error().Text()));
    }
    option = std::move(*parsed);
  }
  auto table = TableParam(c);
  if (!table) return http::ResError(c, table.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto found = tags_->FindQueryTagByID(c.ctx(), project, *table, Json(c.Param("id")), option, user->user_id);
  if (!found) return http::ResError(c, found.error());
  // The count travels as a header, so it is set before the body is written.
  http::SetCount(c, found->count);
  http::ResJSON(c, 200, found->points);
}

void TagAPI::FindQueryTagByIDs(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  Json ids;
  if (auto st = http::ParseJSON(c, ids); !st) return http::ResError(c, st.error());
  // Only the outer list is checked here. The service turns each element into its text form.
  if (!ids.is_array()) return http::ResError(c, http::BodyError("json: cannot unmarshal into []interface {}"));
  auto table = TableParam(c);
  if (!table) return http::ResError(c, table.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto found = tags_->FindQueryTagByIDs(c.ctx(), project, *table, ids, user->user_id);
  if (!found) return http::ResError(c, found.error());
  http::ResJSON(c, 200, *found);
}

void TagAPI::FindQueryCommandsByID(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto table = TableParam(c);
  if (!table) return http::ResError(c, table.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The id goes on as a JSON text, so "007" keeps its zeros.
  auto found = commands_->FindQueryCommandsByID(c.ctx(), project, *table, user->user_id, Json(c.Param("id")));
  if (!found) return http::ResError(c, found.error());
  http::ResJSON(c, 200, *found);
}

}  // namespace core::tabledata
