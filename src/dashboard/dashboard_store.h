// The dashboards of a project (table "dashboard") and each user's focus mark on them (table "dashboard_focus").
// Reads attach the owner, the bound table and record, the catalog and the site with its theme; the writes of a
// dashboard and of the caller's focus row share one transaction and repair a missing database, table or column
// once before trying again. The store keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/dashboard.h"
#include "entity/site.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql

namespace core::dashboard {

// The scope a dashboard's name is unique in: its catalog and its site, as far as they are given (empty: not part of
// the scope; both empty: the whole project).
struct NameScope {
  std::string catalog;
  std::string site;
};

class DashboardStore {
 public:
  explicit DashboardStore(std::shared_ptr<sql::Client> db);

  sql::Client& DB() const { return *db_; }

  // 120010002 for a name blank after trimming; 120010003 "名称[%s]已被占用" when another live dashboard of the
  // scope has exactly this name.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name,
                   const NameScope& scope) const;
  // A name free among the dashboards of the scope in the recycle bin, starting from `free_name` (or `name` when it
  // is empty): Plan, Plan_1, Plan_2, ...; a name ending in a number gets "_1" first (Report_3, Report_3_1).
  // `free_name` is left empty when the name itself is free. 120050010 when a candidate's last "_" part is no number.
  Status CheckNameRecoveryDeleted(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const std::string& name, const NameScope& scope, std::string& free_name) const;
  Status CheckNameRecovery(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name,
                           const NameScope& scope, std::string& free_name) const {
    return CheckNameRecoveryDeleted(ctx, project, id, name, scope, free_name);
  }

  // One dashboard with its owner, table and record, catalog and site (with the site's theme) attached. An id that
  // names no row gives an empty row; related rows that are missing or unreadable are attached empty.
  Result<entity::Dashboard> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  struct Page {
    int64_t count = 0;
    std::vector<entity::Dashboard> rows;
  };
  // The dashboards of the option. The projection picks the columns and the joins: "user", "table", "node",
  // "catalog" and "site" (or "<join>.<field>") attach those related rows, one read per kind.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;

  // The focus rows of these dashboards and these users.
  Result<std::vector<entity::DashboardStatusFocus>> QueryDashboardFocus(const Ctx& ctx, std::string_view project,
                                                                        const std::vector<std::string>& dashboard_ids,
                                                                        const std::vector<std::string>& user_ids) const;
  // The focus rows of the user whose "focus" meets the condition (a value or an operator map).
  Result<std::vector<entity::DashboardStatusFocus>> QueryDashboardFocusValue(const Ctx& ctx, std::string_view project,
                                                                             const std::string& user_id,
                                                                             const Json& focus) const;

  // Inserts the dashboard and, when given, the focus row in one transaction (120050015 without a row; 120020016
  // wrapping a failed transaction that no repair mends).
  Status CreateWrap(const Ctx& ctx, std::string_view project, const entity::Dashboard* row,
                    const entity::DashboardStatusFocus* focus) const;
  // Writes the row's set fields onto dashboard `dashboard_id`; inserts the focus row when it names a dashboard,
  // otherwise writes its set fields onto the user's focus rows of this dashboard; then sets `columns` (a map of
  // column to value, null clearing it). One transaction, repaired once as CreateWrap.
  Status UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& user_id,
                    const std::string& dashboard_id, const entity::Dashboard* row,
                    const entity::DashboardStatusFocus& focus, const Json& columns) const;
  Status CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Dashboard& row,
                      const entity::DashboardStatusFocus* focus) const;
  Status UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& user_id,
                      const std::string& dashboard_id, const entity::Dashboard& row,
                      const entity::DashboardStatusFocus& focus, const Json& columns) const;

  // Every column of the row written over dashboard `row.id` (inserting it when absent), then the user's focus rows
  // of it get the focus mark when one is given; one transaction, 120020016 wrapping a failure, no repair.
  Status ReplaceWrapTx(const Ctx& ctx, std::string_view project, const std::string& user_id,
                       const entity::Dashboard& row, std::optional<bool> focus) const;

  // The roles and users whose dashboard setting a deletion reset.
  struct Unlinked {
    std::vector<std::string> roles;
    std::vector<std::string> users;
  };
  // The deletion of dashboard `id` on the transaction `tx`: its row, the dashboard setting of every role and user
  // that points to it (a setting whose "did" is exactly the id becomes {"did":""}), its table links and its focus
  // rows. An id that names no row still has the references to it removed. The first failure is returned as it is.
  [[nodiscard]] Result<Unlinked> DeleteTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                                          const std::string& id) const;
  // DeleteTx in a transaction of its own (120020016 wrapping a failure); a missing table is made and the deletion
  // tried once more.
  [[nodiscard]] Result<Unlinked> DeleteWrap(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Makes the tables a deletion writes when the project lacks them (outside any transaction: a failed statement
  // would end a transaction on PostgreSQL, and MySQL commits one before a table is made).
  [[nodiscard]] Status PrepareDelete(const Ctx& ctx, std::string_view project) const;

  // Inserts the copy, writes the set fields of `changes` onto it (by the copy's id) and inserts the focus row, in
  // one transaction (120020016 wrapping a failure).
  [[nodiscard]] Status CopyWrapTx(const Ctx& ctx, std::string_view project, const entity::Dashboard& copy,
                                  const entity::Dashboard& changes, const entity::DashboardStatusFocus& focus) const;

  // The number of dashboards, those in the recycle bin included.
  Result<int64_t> CurrentCount(const Ctx& ctx, std::string_view project) const;

 private:
  template <class TxFn>
  Status Repaired(const Ctx& ctx, std::string_view project, TxFn&& attempt) const;
  Result<entity::Theme> ReadTheme(const Ctx& ctx, std::string_view project, const std::string& theme_id) const;
  Result<int64_t> CountNamed(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name,
                             const NameScope& scope, bool deleted) const;

  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::dashboard
