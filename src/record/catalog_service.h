// The catalog tree of a project: its reads with the filter rewriting of the list, the name rule of every change, and
// the deletion of a whole subtree, which detaches the dashboards filed under it and detaches or deletes its tables.
// Catalogs carry no rights of their own: every caller that reaches an operation sees every catalog. Changes write
// no log entry, publish nothing and drop no cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/catalog.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "record/catalog_store.h"
#include "sql/query_option.h"

namespace core::schema {
class TableSchemaStore;
class TableSchemaService;
}  // namespace core::schema

namespace core::record {

// What the subtree deletion needs to delete the tables filed under it; without them a deletion that asks for it is
// refused before anything changes.
struct CatalogDeps {
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const schema::TableSchemaService> table_service;
};

class CatalogService {
 public:
  // `root_user`: the configured root user id (Root.UserName), the acting user of the cascaded table deletions.
  CatalogService(std::shared_ptr<const CatalogStore> store, CatalogDeps deps, std::string root_user);

  struct List {
    int64_t count = 0;
    std::vector<entity::CatalogSchema> items;
  };
  // The catalogs of the option. Filter keys naming a related row by its id ("siteId", "userId", …) become the
  // relation's key and attach its id and name; keys of joined rows ("site.name") add themselves to the projection;
  // the text operands of a "createTime" or "modifyTime" condition are read as local times (120050006 when one is
  // no time). "Count" is the store's: the matches before paging when the option asks for it, else 0.
  Result<List> Query(const Ctx& ctx, std::string_view project, sql::QueryOption option) const;
  // One catalog with its creator, parent, site and theme; an unknown id gives the form with the empty parent.
  Result<entity::CatalogSchema> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // Stores the form as the caller's (its `id` holds the stored id afterwards): at the top of the tree without a
  // parent, after the highest order without an order. A refusal of the name rule carries the field "name".
  Status Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                entity::CatalogSchema& form) const;
  // A partial update from the request's document: the members given are written (an empty parent id moves
  // nothing), then the keys sent as null are cleared (120040001 when one names no column; the first write stays).
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const;
  // Writes every column (those the form leaves out become empty), keeping the creation time; an unknown id is
  // inserted. Without a type the stored one is kept.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                 const entity::CatalogSchema& form) const;
  // Deletes the catalog with its subtree in one transaction (120020016 when it fails) and detaches the dashboards
  // filed under it. With `cascade` exactly "true" the tables filed under it are then deleted through the table
  // service, as the root user with the request type "service"; otherwise they are detached. Answers the ids of the
  // tables deleted; the first failed table deletion ends the deletion (what was deleted before stays deleted). The
  // cascade deletes other users' tables with their records: it is for the root user and administrators (`caller`),
  // refused before anything changes for anyone else.
  Result<std::vector<std::string>> Delete(const Ctx& ctx, std::string_view project, const std::string& id,
                                          const std::string& cascade, const std::string& caller) const;

 private:
  // The name rule; every failure that is a response error carries the field "name".
  Status CheckName(const Ctx& ctx, std::string_view project, const entity::CatalogSchema& form) const;

  std::shared_ptr<const CatalogStore> store_;
  CatalogDeps deps_;
  std::string root_user_;
};

}  // namespace core::record
