// The OAuth client applications of a project: outside applications registered under a client id and a client
// secret. Creation issues the credentials the caller leaves out; a replace always issues new ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/oauth_app_store.h"
#include "entity/access.h"

namespace core::sql {
class Client;
}

namespace core::user {
class CallerView;
}
namespace core::access {

class OauthAppService {
 public:
  using Form = entity::OauthAppSchema;
  // `db` and `root_user` decide who reads the client secrets (null db: nobody through the caller's reads), asked of
  // the caller view `callers` (null: one over `db`).
  explicit OauthAppService(std::shared_ptr<const OauthAppStore> store, std::shared_ptr<sql::Client> db = nullptr,
                           std::string root_user = {}, std::shared_ptr<const user::CallerView> callers = nullptr);

  struct List {
    int64_t count = 0;
    std::vector<Form> items;
  };
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // One application; an id that no record has gives the empty form.
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The reads of a caller: the client secret only for the root user and administrators, and a query naming it from
  // anybody else is refused (400 / 100030001).
  Result<List> Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                     const sql::QueryOption& option) const;
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& id) const;
  // Stores the form; its `id` holds the stored id afterwards. A missing client id or secret is issued.
  Status Create(const Ctx& ctx, std::string_view project, Form& form) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  // Writes every field under new credentials, whatever the form holds; an unknown id is created.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  // 400 / 100030002 when no record has the id.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  Result<bool> SeesSecrets(const Ctx& ctx, std::string_view project, const std::string& caller) const;

  std::shared_ptr<const OauthAppStore> store_;
  std::shared_ptr<sql::Client> db_;
  std::string root_user_;
  std::shared_ptr<const user::CallerView> callers_;
};

}  // namespace core::access
