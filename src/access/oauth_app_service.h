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

namespace core::access {

class OauthAppService {
 public:
  using Form = entity::OauthAppSchema;
  explicit OauthAppService(std::shared_ptr<const OauthAppStore> store);

  struct List {
    int64_t count = 0;
    std::vector<Form> items;
  };
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // One application; an id that no record has gives the empty form.
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Stores the form; its `id` holds the stored id afterwards. A missing client id or secret is issued.
  Status Create(const Ctx& ctx, std::string_view project, Form& form) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  // Writes every field under new credentials, whatever the form holds; an unknown id is created.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, const Form& form) const;
  // 400 / 100030002 when no record has the id.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  std::shared_ptr<const OauthAppStore> store_;
};

}  // namespace core::access
