// The user service: the single-user lookups and the list queries under the visible-user rule, the deletion with its
// approval step, the service-side creation the gRPC face uses, the user change log with its broker announcement and
// the split of custom user properties. It sits above the user store and reads the callers' permission contexts, the
// table definitions and the records of user tables; it holds nothing mutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/user.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/types.h"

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
namespace core::schema {
class TableSchemaStore;
}
namespace core::tabledata {
class TableDataStore;
class PermissionService;
}  // namespace core::tabledata
namespace core::oplog {
class Log;
}

namespace core::user {

class UserStore;

// Codes of the service's own refusals (status 400).
inline constexpr int64_t kCodeLinksRead = 120060004;        // role or department links of a filter key
inline constexpr int64_t kCodeDeleteDefaultApp = 120190016;  // "不允许删除默认第三方应用"
inline constexpr int64_t kCodeDeleteRoot = 120190017;        // "不允许删除超级管理员"
inline constexpr int64_t kCodeDeletePending = 120190022;     // "该用户删除正在审核中"

inline constexpr std::string_view kDefaultAppId = "defaultApp";
inline constexpr std::string_view kRequestTypeService = "service";
inline constexpr std::string_view kTypeApp = "app";

// The log types of user changes.
inline constexpr std::string_view kLogUserAdd = "用户增加";
inline constexpr std::string_view kLogUserEdit = "用户修改";
inline constexpr std::string_view kLogPasswordChange = "密码修改";
inline constexpr std::string_view kLogUserDelete = "用户删除";

struct UserServiceDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const UserStore> users;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataStore> records;           // records of user tables (record filters)
  std::shared_ptr<const tabledata::PermissionService> permissions;    // the callers' login permission contexts
  std::shared_ptr<const oplog::Log> log;                              // null: no change log
  std::shared_ptr<mq::MQ> mq;                                         // null: entries are stored, not announced
  std::shared_ptr<cache::Caches> caches;                              // null (or no redis): no cache to drop
  std::shared_ptr<redis::Client> redis;                               // the caches and the "<p>/login" record
  std::string root_user;                                              // the configuration value Root.UserName
};

class UserService {
 public:
  explicit UserService(UserServiceDeps deps);

  struct List {
    int64_t total = 0;
    std::vector<entity::UserSchemaNoStruct> users;
  };
  struct DocList {
    int64_t total = 0;
    std::vector<Json> docs;
  };
  struct Visible {
    std::vector<std::string> ids;  // distinct, in the order first met
    bool has_filters = false;      // false: the caller has no record filters at all
  };

  // ---- visibility ----
  // Whether the caller is the root user or an administrator: nobody narrows what they see.
  Result<bool> Unrestricted(const Ctx& ctx, std::string_view project, const std::string& caller) const;
  // The users the caller may see, read from the database (record filters and departments with descendants).
  Result<Visible> GetVisibleUserIDs(const Ctx& ctx, std::string_view project, const std::string& caller) const;
  // The users the caller may see, read from his login permission context.
  Result<std::vector<std::string>> GetVisibleUserIDsV2(const Ctx& ctx, std::string_view project,
                                                       const std::string& caller) const;

  // ---- lookups ----
  // The stored user with its links, the stored password included (peers and the backup). A user the caller may not
  // see, or an unknown id, answers an empty form.
  Result<entity::UserSchemaNoStruct> Get(const Ctx& ctx, std::string_view project, const std::string& caller,
                                         const std::string& id) const;
  // The user as a document for the web front end; {} for a user the caller may not see. Never carries
  // "oldPwdList", nor "password" unless it is an application user shown to the root user or an administrator.
  Result<Json> GetV2(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& id) const;

  // ---- lists (the option is rewritten in place) ----
  // Users of every type in their stored form for peers and the backup.
  Result<List> Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                     sql::QueryOption& option) const;
  // Users as documents for the web front end, with department-type tables and custom properties in filters and
  // projections. An application-user query (filter "type" "app") is not scoped; its secrets reach only the root
  // user and administrators, and a share user sees neither secrets nor keys.
  Result<DocList> QueryV2(const Ctx& ctx, std::string_view project, const std::string& caller,
                          sql::QueryOption& option) const;

  // ---- writes ----
  // Deletes the user with its role and department links (and blanks the record snapshots of the log rows he
  // wrote), or, with approval of user changes on and a request that is not a service call, marks the user for a
  // deletion an approver confirms.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& id, const std::string& caller) const;
  // Stores a new user with its role links under the document's id (a fresh object id when it has none). An
  // application user gets fresh UUIDs as key and secret when they are empty. Custom properties declared in the
  // settings move into "custom". A creation that is not a service call writes the "用户增加" entry (not for
  // application users). Answers the flag of the refusal (the offending field), empty on success.
  Result<std::string> Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                             const std::string& request_type, const std::string& caller, Json& doc) const;

  // ---- change log and custom properties ----
  // Fire-and-forget writers: they stop quietly at the first failing step. Password members never reach an entry
  // or an announcement.
  void WriteUserLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                    const std::string& caller, const std::string& message, const std::string& type,
                    const std::string& user_id, const Json* content, const Json* old_content) const;
  void WriteUserDeleteLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                          const std::string& caller, const std::string& message, const std::string& type,
                          const std::string& user_id, const Json* content) const;
  // Moves the members of `user_doc` that `user_expand` declares as custom properties into the returned map.
  static Json GetUserCustom(const Json& user_expand, Json& user_doc);

  const std::string& RootUser() const { return d_.root_user; }

 private:
  // Whether the caller is the user of a share link (type "share" or the share flag).
  Result<bool> IsShareUser(const Ctx& ctx, std::string_view project, const std::string& caller) const;
  // The settings' userExpand block (an empty object when the project has none).
  Result<Json> UserExpand(const Ctx& ctx, std::string_view project) const;
  // The user ids of record filters: each table read once, its User relation over the listed (or all) records.
  Status AppendFilterUsers(const Ctx& ctx, std::string_view project, const std::vector<tabledata::FilterTableAndData>& filters,
                           std::vector<std::string>& out) const;
  void Publish(const Ctx& ctx, std::string_view project, const std::string& entry_id, Json message) const;
  void StoreAndAnnounce(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                        const std::string& caller, const std::string& message, const std::string& type,
                        const std::string& user_id, const Json* content, const Json* old_content,
                        const std::string& action) const;

  UserServiceDeps d_;
};

}  // namespace core::user
