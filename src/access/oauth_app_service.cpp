/*
 * Manages OAuth client applications on top of their store and decides who gets to see the client
 * secrets. The reads that take a caller first settle that caller's right, then run the plain reads
 * and blank the secret where the right is missing. The plain reads return secrets as stored, so
 * they suit only code that may have them. Writes check the name, settle the credentials, convert
 * the form and then call the store.
 */
#include "access/oauth_app_service.h"

#include "access/checks.h"
#include "entity/base.h"
#include "user/caller_admin.h"
#include "user/caller_rights.h"

namespace core::access {

// The caller view is built from the members db_ and root_user_, not from the moved-from
// parameters. This relies on both being declared before callers_ in the class.
OauthAppService::OauthAppService(std::shared_ptr<const OauthAppStore> store, std::shared_ptr<sql::Client> db,
                                 std::string root_user, std::shared_ptr<const user::CallerView> callers)
    : store_(std::move(store)),
      db_(std::move(db)),
      root_user_(std::move(root_user)),
      callers_(user::CallerViewOr(std::move(callers), db_, nullptr, root_user_)) {}

// The root user is recognised by name without asking the caller view. An empty root name matches
// nobody, so an empty caller is not taken for root.
Result<bool> OauthAppService::SeesSecrets(const Ctx& ctx, std::string_view project, const std::string& caller) const {
  if (!root_user_.empty() && caller == root_user_) return true;
  if (!callers_) return false;
  return user::RootOrAdminOf(callers_, ctx, project, caller);
}

Result<OauthAppService::List> OauthAppService::Query(const Ctx& ctx, std::string_view project,
                                                     const std::string& caller,
                                                     const sql::QueryOption& option) const {
  auto sees = SeesSecrets(ctx, project, caller);
  if (!sees) return Fail(sees.error());
  // Blanking the result is not enough: a filter on the secret would reveal it through which
  // records match, so the query itself is checked before it runs.
  if (auto st = user::CheckSecretQuery(entity::OauthApp::TableName(), option, *sees); !st) return Fail(st.error());
  auto list = Query(ctx, project, option);
  if (!list) return Fail(list.error());
  if (!*sees) {
    for (auto& f : list->items) f.clientsecret.clear();
  }
  return list;
}

Result<OauthAppService::Form> OauthAppService::Get(const Ctx& ctx, std::string_view project,
                                                   const std::string& caller, const std::string& id) const {
  auto sees = SeesSecrets(ctx, project, caller);
  // When the right cannot be determined the read fails; it does not fall back to a form with or
  // without the secret.
  if (!sees) return Fail(sees.error());
  auto form = Get(ctx, project, id);
  if (!form) return Fail(form.error());
  if (!*sees) form->clientsecret.clear();
  return form;
}

Result<OauthAppService::List> OauthAppService::Query(const Ctx& ctx, std::string_view project,
                                                     const sql::QueryOption& option) const {
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    Form form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<OauthAppService::Form> OauthAppService::Get(const Ctx& ctx, std::string_view project,
                                                   const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  Form form;
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Status OauthAppService::Create(const Ctx& ctx, std::string_view project, Form& form) const {
  // The id must be set before the name check, which leaves the record with this id out of its
  // search.
  if (form.id.empty()) form.id = entity::NewObjectId();
  // The refusal names the field, as on the other writes, so the form can show it beside the name.
  if (auto st = store_->CheckName(ctx, project, form.id, form.name); !st) return Fail(WithField(st.error(), "name"));
  auto client_id = NewUUID();
  if (!client_id) return Fail(client_id.error());
  auto secret = NewUUID();
  if (!secret) return Fail(secret.error());
  // Each credential is filled in separately: a form with client id "app" and no secret keeps "app"
  // and receives a new secret. The caller finds the issued values in its own form.
  if (form.clientid.empty()) form.clientid = std::move(*client_id);
  if (form.clientsecret.empty()) form.clientsecret = std::move(*secret);
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Insert(ctx, project, *row);
}

Status OauthAppService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                               const Form& form) const {
  Form f = form;
  f.id = id;
  // An empty name skips the check, but a name of spaces is not empty here: it reaches CheckName
  // and is refused as blank.
  if (!f.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, f.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto row = f.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Update(ctx, project, *row);
}

Status OauthAppService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                const Form& form) const {
  Form f = form;
  f.id = id;
  if (!f.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, f.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto client_id = NewUUID();
  if (!client_id) return Fail(client_id.error());
  auto secret = NewUUID();
  if (!secret) return Fail(secret.error());
  // The new credentials go into the copy only, so the caller's form does not show them; they have
  // to be read back.
  f.clientid = std::move(*client_id);
  f.clientsecret = std::move(*secret);
  auto row = f.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Replace(ctx, project, *row);
}

Status OauthAppService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  // The store hands back an empty entity for an unknown id, which becomes the not-found refusal
  // here.
  if (row->id.empty()) return Fail(errs::NotFound());
  return store_->Delete(ctx, project, id);
}

}  // namespace core::access
