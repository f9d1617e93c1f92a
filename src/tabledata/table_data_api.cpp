/*
 * Answers the two read requests by collecting their parameters and handing them to the record
 * service. Both handlers settle the user first, then the table, and only then call the service;
 * the first step that fails is answered through ResError and ends the request. The handlers keep
 * nothing between requests beyond the two shared pointers to const objects.
 */
#include "tabledata/table_data_api.h"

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

// A repeated key counts once, by its first value; an absent one gives the empty text.
std::string FirstQuery(const http::Context& c, std::string_view key) {
  auto values = c.QueryArray(key);
  return values.empty() ? std::string() : values.front();
}

}  // namespace

TableDataAPI::TableDataAPI(std::shared_ptr<const TableDataService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void TableDataAPI::Query(http::Context& c) {
  InputParam in;
  in.project_id = http::GetProjectID(c);
  in.query = std::make_shared<sql::QueryOption>();
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) return http::ResError(c, parsed.error());
    *in.query = std::move(*parsed);
    // The service gets the raw text next to the parsed option; without a query both stay at their
    // defaults.
    in.query_string = std::move(text);
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto table = TableParam(c);
  if (!table) return http::ResError(c, table.error());
  in.user_id = user->user_id;
  in.table_id = std::move(*table);
  in.archive = FirstQuery(c, "archive");
  auto page = service_->Query(c.ctx(), in, true);
  if (!page) return http::ResError(c, page.error());
  http::SetCount(c, page->count);
  // A page comes either as ready JSON text, sent unchanged, or as records gathered into an array
  // below; the count header is set before both.
  if (!page->text.empty()) return http::ResJSONText(c, 200, std::move(page->text));
  Json out = Json::array();
  for (auto& r : page->records) out.push_back(std::move(r));
  http::ResJSON(c, 200, out);
}

void TableDataAPI::Get(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto table = TableParam(c);
  if (!table) return http::ResError(c, table.error());
  auto doc = service_->Get(c.ctx(), project, FirstQuery(c, "archive"), Json(c.Param("id")), user->user_id, *table);
  if (!doc) return http::ResError(c, doc.error());
  http::ResJSON(c, 200, *doc);
}

}  // namespace core::tabledata
