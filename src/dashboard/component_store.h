// The components of a project (table "component"): reusable pieces of a dashboard page, each with one owner whom
// the reads attach. Names are unique in the whole project, whoever owns the component. The store keeps no state
// between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/catalog_store.h"
#include "entity/dashboard.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::dashboard {

class ComponentStore {
 public:
  explicit ComponentStore(std::shared_ptr<sql::Client> db);

  // 120010002 for a name blank after trimming; 120010003 "名称[%s]已被占用" when a component of any owner but `id`
  // has exactly this name.
  [[nodiscard]] Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name) const;

  struct Page {
    int64_t total = 0;  // counted only when the option asks withCount or withoutBody
    std::vector<entity::Component> rows;
  };
  // The components of the option, always with their id and name. A projection key "user" or "user.<field>" reads
  // the owner column and attaches the owners with their id, name and the fields named (never the password
  // digest); a failure of that read fails the list.
  [[nodiscard]] Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // One component with its owner attached; an id that names no component gives an empty row.
  [[nodiscard]] Result<entity::Component> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  [[nodiscard]] Status Save(const Ctx& ctx, std::string_view project, const entity::Component& row) const;
  // The set columns of the row, written into the component of its id.
  [[nodiscard]] Status UpdateModel(const Ctx& ctx, std::string_view project, const entity::Component& row) const;
  // Every column of the row written over the component of its id (inserted when no component has it).
  [[nodiscard]] Status ReplaceModel(const Ctx& ctx, std::string_view project, const entity::Component& row) const;
  [[nodiscard]] Status DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  std::shared_ptr<sql::Client> db_;
  CatalogStore rows_;
};

}  // namespace core::dashboard
