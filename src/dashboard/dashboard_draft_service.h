// The dashboard version service: new versions get their id and the caller as their owner; lists rewrite the
// relation and time keys of their filter into the store's columns and joins; and every read and change is limited
// to the versions the caller may see.
//
// Who sees which version: the root user and administrators see every version. Any other caller sees what his
// record filters (the tables and records of his login context) reach: a version whose dashboard is bound to no
// table, or to a table his filters grant whole, or to a record of a table whose listed records include it. A caller
// without record filters sees no version. A version he cannot see reads as an empty one, is left out of lists, and
// changing or deleting it is refused with "无访问权限".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/dashboard_draft_store.h"
#include "entity/dashboard.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/types.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::cache {
class Caches;
}
namespace core::tabledata {
class PermissionSource;
}

namespace core::dashboard {

struct DashboardDraftDeps {
  std::shared_ptr<const DashboardDraftStore> store;
  std::shared_ptr<sql::Client> db;        // the administrator check
  std::shared_ptr<cache::Caches> caches;  // the administrator answers; null: asked every time
  std::shared_ptr<const tabledata::PermissionSource> permissions;  // the callers' record filters
  std::string root_user;                                           // `Root.UserName`
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

struct DashboardDraftPage {
  int64_t total = 0;
  std::vector<entity::DashboardDraftSchema> items;
};

class DashboardDraftService {
 public:
  explicit DashboardDraftService(DashboardDraftDeps deps);

  // Stores a new version owned by the caller, whatever owner the document names; `doc.id` is filled when empty.
  Status Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                entity::DashboardDraftSchema& doc) const;
  // Writes the fields the document sets onto version `id`; an id that names no version changes nothing.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                entity::DashboardDraftSchema doc) const;
  // Writes version `id` whole from the document, keeping its creation time (100030002 for an unknown id).
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                 entity::DashboardDraftSchema doc) const;
  // Deletes version `id` (100030002 for an unknown id).
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;

  // One version for the caller: an empty form (no id) for one he may not see and for an id that names none.
  Result<entity::DashboardDraftSchema> Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                           const std::string& id) const;
  // The versions of the option that the caller may see.
  Result<DashboardDraftPage> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                   sql::QueryOption option) const;

 private:
  // What the caller may see: everything, or what his record filters reach.
  struct Sight {
    bool all = false;
    std::vector<tabledata::FilterTableAndData> filters;
    bool Nothing() const { return !all && filters.empty(); }
  };
  Result<Sight> SightOf(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // Whether a version of this dashboard (null or empty: none) is in sight.
  static bool Sees(const Sight& sight, const entity::Dashboard* dashboard);
  // The stored version for a change by the caller: the empty row for an id that names none, "无访问权限" for a
  // version he may not see.
  Result<entity::DashboardDraft> Writable(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                          const std::string& id) const;

  DashboardDraftDeps d_;
};

}  // namespace core::dashboard
