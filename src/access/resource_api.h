// The HTTP handler the small access resources share: list, get, create, partial update, replace and delete of one
// record type, each after the caller's token has been checked. `Service` names its API form `Form` and answers
// `Query` with a `List` of `count` and `items`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/http/context.h"
#include "frame/http/reply.h"
#include "sql/query_option.h"
#include "util/value_util.h"

namespace core::access {

template <class Service>
class ResourceAPI {
 public:
  using Form = typename Service::Form;

  ResourceAPI(std::shared_ptr<const Service> service, std::shared_ptr<const auth::Auther> auther)
      : service_(std::move(service)), auther_(std::move(auther)) {}

  // Query parameter "query": a query option as JSON (may be absent). The list, with the header "Count".
  void Query(http::Context& c) {
    auto caller = Caller(c);
    if (!caller) return;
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
    auto list = [&] {
      // A resource with secrets decides what the caller reads.
      if constexpr (requires { service_->Query(c.ctx(), std::string_view(), *caller, option); }) {
        return service_->Query(c.ctx(), http::GetProjectID(c), *caller, option);
      } else {
        return service_->Query(c.ctx(), http::GetProjectID(c), option);
      }
    }();
    if (!list) return http::ResError(c, list.error());
    Json out = Json::array();
    for (const auto& f : list->items) out.push_back(f.ToJson());
    http::SetCount(c, list->count);
    http::ResJSON(c, 200, out);
  }

  // The record; {} for an id that no record has.
  void Get(http::Context& c) {
    auto caller = Caller(c);
    if (!caller) return;
    auto form = [&] {
      if constexpr (requires { service_->Get(c.ctx(), std::string_view(), *caller, c.Param("id")); }) {
        return service_->Get(c.ctx(), http::GetProjectID(c), *caller, c.Param("id"));
      } else {
        return service_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
      }
    }();
    if (!form) return http::ResError(c, form.error());
    http::ResJSON(c, 200, form->ToJson());
  }

  // {"InsertedID": id}: the id sent, or the one the service made.
  void Create(http::Context& c) {
    if (!Caller(c)) return;
    Form form;
    if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
    if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), form); !st) return http::ResError(c, st.error());
    http::ResInsertedID(c, form.id);
  }

  // A partial form; a key "<object>.<member>" sets that member of the object.
  void Update(http::Context& c) {
    if (!Caller(c)) return;
    Json doc;
    if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
    if (auto st = util::NestingUpdateMerge(doc); !st) return http::ResError(c, st.error());
    Form form;
    // Keys that are no member of the form (the dotted ones among them) fall away here.
    if (auto st = form.FromJson(doc); !st) return http::ResError(c, Errorf(st.error().Text()));
    if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), c.Param("id"), form); !st) {
      return http::ResError(c, st.error());
    }
    http::ResOK(c);
  }

  void Replace(http::Context& c) {
    if (!Caller(c)) return;
    Form form;
    if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
    if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), c.Param("id"), form); !st) {
      return http::ResError(c, st.error());
    }
    http::ResOK(c);
  }

  void Delete(http::Context& c) {
    if (!Caller(c)) return;
    if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id")); !st) {
      return http::ResError(c, st.error());
    }
    http::ResOK(c);
  }

 private:
  // The records belong to the project: no request reaches the service without a valid token (a missing one is the
  // authenticator's 401 / 100010002). Answers the refusal and gives nothing; else the caller's user id.
  std::optional<std::string> Caller(http::Context& c) const {
    if (!auther_) {
      http::ResError(c, errs::InternalServer());
      return std::nullopt;
    }
    auto user = auth::ParseUserID(c, *auther_);
    if (!user) {
      http::ResError(c, user.error());
      return std::nullopt;
    }
    return user->user_id;
  }

  std::shared_ptr<const Service> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::access
