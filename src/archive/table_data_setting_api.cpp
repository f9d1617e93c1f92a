/*
 * Translates HTTP requests about one kind of setting into service calls, and the results into
 * answers. A handler parses its input, calls the service with the request's project, and returns
 * at the first error, so one request gets one answer. The kind supplies the form type, the paths
 * and the operation names, and the route table ties them to the handlers. The query parser is a
 * free function because the instant runs use it too.
 */
#include "archive/table_data_setting_api.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::archive {

template <class Kind>
TableDataSettingAPI<Kind>::TableDataSettingAPI(std::shared_ptr<const auth::Auther> auther,
                                               std::shared_ptr<const Service> service)
    : auther_(std::move(auther)), service_(std::move(service)) {}

Result<sql::QueryOption> QueryParam(const http::Context& c) {
  std::optional<std::string> text = c.GetQuery("query");
  if (!text || text->empty()) return sql::QueryOption{};
  auto parsed = sql::QueryOption::Parse(*text);
  // An error that is already a response keeps its own codes. Any other is rebuilt from its text
  // alone, which drops whatever else it carried.
  if (!parsed && !parsed.error().IsResponse()) return Fail(Errorf(parsed.error().Text()));
  return parsed;
}

template <class Kind>
void TableDataSettingAPI<Kind>::Query(http::Context& c) {
  auto q = QueryParam(c);
  if (!q) return http::ResError(c, q.error());
  auto page = service_->Query(c.ctx(), http::GetProjectID(c), std::move(*q));
  if (!page) return http::ResError(c, page.error());
  // Starting from an array makes an empty page answer [] instead of null.
  Json out = Json::array();
  for (const auto& form : page->items) out.push_back(form.ToJson());
  // The total goes into a header, so it is set before the body is written. It can be 0 beside a
  // filled list, since the store counts only when the option asks for it.
  http::SetCount(c, page->total);
  http::ResJSON(c, 200, out);
}

template <class Kind>
void TableDataSettingAPI<Kind>::Get(http::Context& c) {
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

template <class Kind>
void TableDataSettingAPI<Kind>::Create(http::Context& c) {
  // The form is passed by reference, not moved as in the other writers: the service puts a fresh
  // id into it when the body had none, and the answer below reads that id.
  typename Kind::Form form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), form); !st) {
    return http::ResError(c, st.error());
  }
  http::ResInsertedID(c, form.id);
}

template <class Kind>
void TableDataSettingAPI<Kind>::Update(http::Context& c) {
  typename Kind::Form form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(form)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

template <class Kind>
void TableDataSettingAPI<Kind>::Replace(http::Context& c) {
  typename Kind::Form form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(form)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

template <class Kind>
void TableDataSettingAPI<Kind>::Delete(http::Context& c) {
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

// Builds the six routes from one table. For archive settings the "/:id" GET row becomes the path
// "/core/tabledataarchive/:id", the name "TableDataArchiveAPI.GetArchiveTableDataSetting" and the
// summary "read a record archive setting".
template <class Kind>
std::vector<http::RouteRow> TableDataSettingAPI<Kind>::Rows() {
  using Op = void (TableDataSettingAPI::*)(http::Context&);
  // The name field is an index into the kind's kHandlerOps, so that array must keep the order of
  // SettingOp; otherwise a route would carry another operation's name.
  struct RowShape {
    const char* method;
    const char* suffix;
    Op op;
    SettingOp name;
    const char* verb;
    Who who;
  };
  // The plans delete or move records in bulk: their writes are for administrators.
  static constexpr RowShape kShapes[] = {
      {"GET", "", &TableDataSettingAPI::Query, kQuery, "list", Who::kAnyCaller},
      {"GET", "/:id", &TableDataSettingAPI::Get, kGet, "read a", Who::kAnyCaller},
      {"POST", "", &TableDataSettingAPI::Create, kCreate, "create a", Who::kAdmins},
      {"PATCH", "/:id", &TableDataSettingAPI::Update, kUpdate, "update a", Who::kAdmins},
      {"PUT", "/:id", &TableDataSettingAPI::Replace, kReplace, "replace a", Who::kAdmins},
      {"DELETE", "/:id", &TableDataSettingAPI::Delete, kDelete, "delete a", Who::kAdmins},
  };
  std::vector<http::RouteRow> rows;
  for (const auto& s : kShapes) {
    std::string summary = s.name == kQuery ? fmt::format("list {}s", Kind::kWhat) : fmt::format("{} {}", s.verb, Kind::kWhat);
    // The closure copies the member pointer and calls it on this object, which lets one loop bind
    // handlers that differ only in that pointer.
    rows.push_back(http::RouteRow{s.method, fmt::format("{}{}", Kind::kGroup, s.suffix),
                                  [this, op = s.op](http::Context& c) { (this->*op)(c); },
                                  fmt::format("{}.{}", Kind::kHandler, Kind::kHandlerOps[s.name]), std::move(summary),
                                  http::TokenRule::kRequired, s.who});
  }
  return rows;
}

// The template bodies live in this source file and the header declares these instances extern, so
// a further kind needs its own line here to link.
template class TableDataSettingAPI<ArchiveSetting>;
template class TableDataSettingAPI<CleanSetting>;

}  // namespace core::archive
