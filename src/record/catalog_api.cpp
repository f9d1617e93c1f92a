/*
 * Turns HTTP requests on catalogs into CatalogService calls and the results into replies. A
 * handler returns at its first failure, which it answers with ResError, so a failed step is never
 * followed by a success reply. The changing handlers read the body, where there is one, before the
 * token and call the service last: a malformed body is answered before a missing token, and
 * nothing is stored until both have passed.
 */
#include "record/catalog_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::record {

CatalogAPI::CatalogAPI(std::shared_ptr<const CatalogService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void CatalogAPI::Query(http::Context& c) {
  std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  if (std::string text = c.Query("query"); !text.empty()) {
    auto parsed = sql::QueryOption::Parse(text);
    if (!parsed) {
      // A document nested too deep keeps its own refusal; any other shape is a plain bad request.
      if (parsed.error().IsResponse()) return http::ResError(c, parsed.error());
      return http::ResError(c, Errorf(parsed.error().Text()));
    }
    // Without the parameter the option stays as constructed, so an empty "query" lists by the
    // defaults instead of failing in the parser.
    option = std::move(*parsed);
  }
  auto list = service_->Query(c.ctx(), project, std::move(option));
  if (!list) return http::ResError(c, list.error());
  http::SetCount(c, list->count);
  Json out = Json::array();
  for (const auto& f : list->items) out.push_back(f.ToJson());
  http::ResJSON(c, 200, out);
}

// An unknown id is no error here: the service answers a form with the empty parent, sent with
// status 200.
void CatalogAPI::Get(http::Context& c) {
  std::string project = http::GetProjectID(c);
  auto form = service_->Get(c.ctx(), project, c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void CatalogAPI::Create(http::Context& c) {
  entity::CatalogSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The service takes the form by reference and fills in an id when the body gave none, so the id
  // is read only after this call.
  if (auto st = service_->Create(c.ctx(), project, user->user_id, form); !st) return http::ResError(c, st.error());
  http::ResInsertedID(c, form.id);
}

void CatalogAPI::Update(http::Context& c) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // The merge must come before the service call, which reads both the members to write and the
  // keys to clear from this one document: {"name": "A", "order": null} writes the name, then
  // clears the order.
  if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, Errorf(st.error().Text()));
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  // The user id goes no further: the token only decides whether the call is let through.
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Update(c.ctx(), project, c.Param("id"), doc); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void CatalogAPI::Replace(http::Context& c) {
  entity::CatalogSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->Replace(c.ctx(), project, c.Param("id"), form); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void CatalogAPI::Delete(http::Context& c) {
  std::string project = http::GetProjectID(c);
  std::string cascade = c.Query("cascade");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The text goes on unchanged and only "true" deletes tables; "1" or "TRUE" detaches them and
  // answers an empty id list. The caller's id lets the service refuse a cascade.
  auto ids = service_->Delete(c.ctx(), project, c.Param("id"), cascade, user->user_id);
  if (!ids) return http::ResError(c, ids.error());
  http::ResJSON(c, 200, Json{{"ids", *ids}});
}

}  // namespace core::record
