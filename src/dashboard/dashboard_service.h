// The dashboard service: the writes of a dashboard (creation, partial update, replacement) with their name and
// recycle-bin rules, the rights check that decides whether a caller may view, edit or delete one dashboard, the
// grants a new dashboard gives its maker and his roles, and the change-log entries of every change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/dashboard_store.h"
#include "entity/dashboard.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
}
namespace core::auth {
class RoleStore;
}
namespace core::user {
class UserStore;
}
namespace core::tabledata {
class PermissionService;
}
namespace core::oplog {
class Log;
}

namespace core::dashboard {

inline constexpr int64_t kCodeEditRefused = 120050026;
inline constexpr int64_t kCodeLoginContext = 120210028;

inline constexpr const char* kLogAdd = "新增画面";
inline constexpr const char* kLogEdit = "编辑画面";
inline constexpr const char* kLogDelete = "删除画面";

struct DashboardDeps {
  std::shared_ptr<const DashboardStore> store;
  std::shared_ptr<sql::Client> db;  // the administrator check
  std::shared_ptr<redis::Client> redis;  // the login contexts
  std::shared_ptr<cache::Caches> caches;  // the administrator answers and the role entries; null: asked every time
  std::shared_ptr<const auth::RoleStore> roles;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const tabledata::PermissionService> permissions;
  std::shared_ptr<const oplog::Log> log;  // null: no change log
  std::shared_ptr<mq::MQ> mq;             // null: no announcements
  std::string root_user;                  // `Root.UserName`
};

// The outcome of a write: beside the error, the request key it concerns ("name" after a name rule, "dashboard"
// when the stored dashboard cannot be read).
struct [[nodiscard]] WriteResult {
  std::string field;
  Status status = Ok();

  static WriteResult Success() { return {}; }
  static WriteResult Failure(Error e, std::string field = {}) { return {std::move(field), Fail(std::move(e))}; }
};

// Who changes a dashboard: the user, where the request came from and the request type it counts as ("service"
// only for the root user, application logins and in-process callers).
struct Caller {
  std::string remote_addr;
  std::string request_type;
  std::string user_id;
};

enum class Right { kView, kEdit, kDelete };

class DashboardService {
 public:
  explicit DashboardService(DashboardDeps deps);

  const DashboardStore& Store() const { return *d_.store; }
  const std::string& RootUser() const { return d_.root_user; }

  // Adds the dashboard; `doc.id` is filled when it was empty.
  WriteResult Create(const Ctx& ctx, std::string_view project, const Caller& caller,
                     entity::DashboardSchema& doc) const;
  // Changes the keys present in `doc`; keys sent as null are cleared; the rest keeps its stored values.
  WriteResult Update(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                     const Json& doc) const;
  // Writes the whole dashboard from `doc`, keeping only the stored name (when the document has none) and the
  // creation time.
  WriteResult Replace(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                      const Json& doc) const;

  // Whether the caller may act on the dashboard: the root user and administrators always may; others are limited
  // by the right list of their login context when it itemises dashboard rights and is not empty.
  Result<bool> MayAct(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                      Right right) const;
  // The rights a caller who is not the root user gets on a dashboard he has just made: the id joins the right
  // lists of his login context, and each of his roles holding a default grant gets the matching grants.
  Status GrantNew(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;
  // Whether the user logs in as an application (his login context says so).
  bool IsApp(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  // The change-log writers, one per kind of dashboard. `content` is the dashboard document of the change;
  // `deleted` the row as it was read before a deletion (null otherwise). They never fail the caller.
  void WriteNormalDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                         const std::string& type, const std::string& id, const Json& content,
                                         const entity::Dashboard* deleted = nullptr) const;
  void WriteTableDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                        const std::string& type, const std::string& id, const Json& content,
                                        const entity::Dashboard* deleted = nullptr) const;
  void WriteNodeDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                       const std::string& type, const std::string& id, const Json& content,
                                       const entity::Dashboard* deleted = nullptr) const;
  void WriteNodeDashboardlLog(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& type,
                              const std::string& id, const Json& content, const Json& old_content) const;
  // The writer the dashboard's binding picks: record, table or plain. `old_content` is used by record edits.
  void WriteChangeLog(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& type,
                      const std::string& id, const entity::DashboardSchema& doc, const Json* old_content,
                      const entity::Dashboard* deleted = nullptr) const;

 private:
  enum class LogKind { kNormal, kTable, kNode };
  void WriteLog(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& type,
                const std::string& id, const Json& content, const Json* old_content, const entity::Dashboard* deleted,
                LogKind kind) const;
  Result<bool> IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // The recycle-bin step of Update and Replace; the document's name may change.
  WriteResult BinState(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Dashboard& stored,
                       entity::DashboardSchema& form) const;
  // The edit's change-log entry, unless the request is a service's.
  WriteResult LogEdit(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                      const entity::DashboardSchema& form, const entity::Dashboard& stored) const;
  Status CheckEdit(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id) const;

  DashboardDeps d_;
};

// The name scope of a document: its catalog and site ids.
NameScope ScopeOf(const entity::DashboardSchema& doc);

}  // namespace core::dashboard
