// The HTTP handlers of a catalog: create (POST), change (PATCH), replace (PUT), read, list and delete. They check no
// rights of their own (each route's rule decides who reaches them), but a service whose deletion depends on the
// caller's rights on what the item holds (DeleteAs) is given the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "frame/auth/http/caller.h"
#include "frame/http/context.h"
#include "frame/http/reply.h"
#include "sql/query_option.h"
#include "util/value_util.h"

namespace core::dashboard {

namespace detail {

// Decodes a JSON document into the API form; a wrong shape is the body's parse failure (100020001).
template <class Form>
Status DecodeForm(const Json& doc, Form& form) {
  if (auto st = form.FromJson(doc); !st) {
    return Fail(http::BodyError(st.error().Text()));
  }
  return Ok();
}

}  // namespace detail

template <class Service>
class CatalogAPI {
 public:
  using Form = typename Service::Form;

  explicit CatalogAPI(std::shared_ptr<const Service> service) : service_(std::move(service)) {}

  void Create(http::Context& c) {
    Form form;
    if (auto st = Read(c, form, false); !st) return http::ResError(c, st.error());
    if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), form); !st) return http::ResError(c, st.error());
    http::ResInsertedID(c, form.id);
  }

  void Update(http::Context& c) {
    Form form;
    if (auto st = Read(c, form, Service::kRules.patch_expands_dots); !st) return http::ResError(c, st.error());
    if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(form)); !st) {
      return http::ResError(c, st.error());
    }
    http::ResOK(c);
  }

  void Replace(http::Context& c) {
    Form form;
    if (auto st = Read(c, form, false); !st) return http::ResError(c, st.error());
    if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(form)); !st) {
      return http::ResError(c, st.error());
    }
    http::ResOK(c);
  }

  void Get(http::Context& c) {
    auto form = service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
    if (!form) return http::ResError(c, form.error());
    http::ResJSON(c, 200, form->ToJson());
  }

  void Query(http::Context& c) {
    sql::QueryOption q;
    if (std::optional<std::string> text = c.GetQuery("query")) {
      auto parsed = sql::QueryOption::Parse(*text);
      if (!parsed) return http::ResError(c, parsed.error());
      q = std::move(*parsed);
    }
    auto page = service_->Query(c.ctx(), http::GetProjectID(c), std::move(q));
    if (!page) return http::ResError(c, page.error());
    http::SetCount(c, page->total);
    Json out = Json::array();
    for (const auto& item : page->items) out.push_back(item.ToJson());
    if (Service::kRules.null_empty_list && out.empty()) out = nullptr;
    http::ResJSON(c, 200, out);
  }

  void Delete(http::Context& c) {
    // A catalog whose deletion depends on the caller's rights on what it holds (a site's dashboards) is deleted as
    // the request's caller.
    if constexpr (requires(const Service& s) { s.DeleteAs(c.ctx(), "", "", ""); }) {
      const auth::VerifiedCaller* caller = auth::FindCaller(c);
      if (auto st = service_->DeleteAs(c.ctx(), http::GetProjectID(c), c.Param("id"),
                                       caller != nullptr ? caller->user.user_id : std::string());
          !st) {
        return http::ResError(c, st.error());
      }
    } else if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id")); !st) {
      return http::ResError(c, st.error());
    }
    http::ResOK(c);
  }

 private:
  // The body (rewritten at the edge) into the form; with `expand` its dotted keys are first written into the
  // nested entries they name (the dotted keys themselves name no field and are dropped).
  static Status Read(http::Context& c, Form& form, bool expand) {
    Json doc;
    if (auto st = http::ParseJSON(c, doc); !st) return st;
    if (expand) {
      if (!doc.is_object()) return detail::DecodeForm(doc, form);
      if (auto st = util::NestingUpdateMerge(doc); !st) return st;
    }
    return detail::DecodeForm(doc, form);
  }

  std::shared_ptr<const Service> service_;
};

}  // namespace core::dashboard
