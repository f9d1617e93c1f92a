// Reads and writes of the OAuth client applications of a project (table "oauth_app").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/access.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::access {

class OauthAppStore {
 public:
  explicit OauthAppStore(std::shared_ptr<sql::Client> db);

  struct Page {
    int64_t count = 0;
    std::vector<entity::OauthApp> rows;
  };
  // 120010002 blank name; 120010003 "名称[%s]已被占用" when an application other than `id` has it.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;
  // The rows of the option, "id" and "name" always projected; only projected columns are read.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row; an id that no row has gives the empty row. A project without the table: 400 / 100030002.
  Result<entity::OauthApp> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  Status Insert(const Ctx& ctx, std::string_view project, const entity::OauthApp& row) const;
  // The columns the row sets; the others keep their values.
  Status Update(const Ctx& ctx, std::string_view project, const entity::OauthApp& row) const;
  // The whole row (unset columns become NULL); inserted when no row has the id.
  Status Replace(const Ctx& ctx, std::string_view project, const entity::OauthApp& row) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  Result<sql::Client*> Db() const;
  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::access
