// The catalog folders of a project (table "catalog"): reads with the creator, parent, site and theme attached, the
// name check, and the writes the service decides on, the subtree deletion among them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/catalog.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::record {

class CatalogStore {
 public:
  explicit CatalogStore(std::shared_ptr<sql::Client> db);

  struct Page {
    int64_t count = 0;
    std::vector<entity::Catalog> rows;
  };
  // The rows of the option. Only "id" and "name" are read besides what the projection names. A projection key
  // "parent" or "parent.<column>" attaches each row's parent with its id, name and the columns asked for (the
  // parent column itself is read only when "parent" is named); "user"/"user.<column>" the creator and
  // "site"/"site.<column>" the site likewise (their columns are then read whatever the projection says). A site
  // whose theme column was read comes with its theme. One read each of parents, creators, sites and themes per page.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row with its creator, parent (the empty row at the top of the tree or when the parent is gone), site and
  // the site's theme attached. An id that no row has gives the empty row with the empty parent. A site that cannot
  // be read leaves the row without site; a theme id that names no theme gives a theme whose id and name are that id.
  Result<entity::Catalog> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // The name rule of the form: a name that is empty after trimming, 120010002; the name (untrimmed) held by another
  // catalog (not the form's id) of the form's type, within the parent of an object `parent` with a text id when the
  // form has one and in the whole tree otherwise, 120010003 "名称[%s]已被占用". Catalogs without a type never clash.
  Status CheckName(const Ctx& ctx, std::string_view project, const entity::CatalogSchema& form) const;

  // The highest order among all catalogs of the project; none when no catalog has one.
  Result<std::optional<double>> HighestOrder(const Ctx& ctx, std::string_view project) const;

  Status Insert(const Ctx& ctx, std::string_view project, const entity::Catalog& row) const;
  // Writes the columns the row sets (non-empty values, an order when present), by id; the creation time never.
  Status Update(const Ctx& ctx, std::string_view project, const entity::Catalog& row) const;
  // Sets each key of `keys` (a column name) to NULL on the row of the id. A key that names no column fails with the
  // store's error.
  Status Clear(const Ctx& ctx, std::string_view project, const std::string& id, const Json& keys) const;
  // Writes every column by id; inserts the row when no row has the id.
  Status Replace(const Ctx& ctx, std::string_view project, const entity::Catalog& row) const;

  // In one transaction: the catalog of `id` with every catalog below it (each once, a cycle ends the walk) is
  // deleted, the dashboards filed under them lose their catalog and, with `detach_tables`, so do the tables. The
  // subtree is read on the transaction's own connection. Answers the ids of the subtree.
  Result<std::vector<std::string>> DeleteSubtree(const Ctx& ctx, std::string_view project, const std::string& id,
                                                 bool detach_tables) const;

 private:
  // The SQL store; a module built without one answers every request with an error instead of failing the process.
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::record
