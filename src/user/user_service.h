// The user service: the single-user lookups and the list queries under the visible-user rule, the deletion with its
// approval step, the service-side creation the gRPC face uses, the user change log with its broker announcement and
// the split of custom user properties. It sits above the user store and reads the callers' permission contexts, the
// table definitions and the records of user tables; it holds nothing mutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/user.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/types.h"
#include "user/outside_ids.h"

namespace core::user {
class CallerView;
}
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
namespace core::auth {
class Auther;
}

namespace core::user {

class UserStore;

// The marker of an approval notice: the write was stored (or held) and waits for an approver; not a failure.
inline constexpr std::string_view kExamineFlag = "examineFlag";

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
  std::shared_ptr<const OutsideUserIds> outside_ids;                  // null: DingTalk / WeChat Work not available
  // The caller's rights (administrator or not), kept in the caches; null: a view over `db` and `caches`.
  std::shared_ptr<const user::CallerView> callers;
  std::shared_ptr<const auth::Auther> auther;                         // revokes a deleted user's tokens; null: none
  // The present of the validity windows and the password deadlines. Required (also the SMS requests' stamp).
  std::shared_ptr<Clock> clock;
};

// The outcome of a user write. A failure carries the marker of the offending input where there is one ("name",
// "password", "role", "department"); the marker kExamineFlag comes with the approval notice in `status`, which
// callers answer as a success with a notice.
struct [[nodiscard]] WriteResult {
  std::string flag;
  Status status = Ok();

  bool Notice() const { return flag == kExamineFlag && !status; }
  static WriteResult Success() { return {}; }
  static WriteResult Failure(Error e, std::string flag = {}) { return {std::move(flag), Fail(std::move(e))}; }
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
  // Adds a user (every kind: administration page, application users, peers) under the document's id (a fresh
  // object id when it is empty) with its role and department links in one transaction, then adds it to the member
  // lists of its department records. The password is stored hashed (an application's secret as sent). With
  // approval on and a request that is not a service call the user is stored as a pending addition and the notice
  // 120190021 is answered. The document is left as the creation completed it, its password in stored form.
  // `password_stored`: the document's password is already in stored form (a restored backup): it is written as it
  // stands, without the strength rule and without hashing it again.
  WriteResult Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                     const std::string& request_type, const std::string& caller, Json& doc,
                     bool password_stored = false) const;
  // Partial change of the user `id`: null members clear their columns, dotted members change one entry of an
  // object column, a request with "password2" only changes the password. Requests that are not service calls go
  // through the approval step first (decisions, resubmissions, held changes answered with 120190023).
  WriteResult Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                     const std::string& request_type, const std::string& id, const std::string& caller,
                     Json doc) const;
  // Whole replacement of the user `id`; never held for approval. `password_stored` as for Create.
  WriteResult Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                      const std::string& request_type, const std::string& id, const std::string& caller, Json doc,
                      bool password_stored = false) const;
  // The caller's own password: with `password` only a check against the stored one; otherwise the change from
  // `old_password` to `new_password`. Refusals are plain errors (answered 400 / 400).
  Status UpdateCurrentUserPassword(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                   const std::string& caller, const entity::UserSchema& form) const;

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
  // The view of the callers the rights checks and the request-type rule ask (request_type.h).
  const CallerView* Callers() const { return d_.callers.get(); }
  // The request type `requested` counts as for `caller` (TrustedRequestType): "service" only from the root user and
  // applications.
  std::string RequestTypeFor(const Ctx& ctx, std::string_view project, const std::string& caller,
                             std::string requested) const;
  // Whether the caller is the user of a share link (type "share" or the share flag).
  Result<bool> IsShareUser(const Ctx& ctx, std::string_view project, const std::string& caller) const;

 private:
  // The settings' userExpand block (an empty object when the project has none).
  Result<Json> UserExpand(const Ctx& ctx, std::string_view project) const;
  // The user ids of record filters: each table read once, its User relation over the listed (or all) records.
  Status AppendFilterUsers(const Ctx& ctx, std::string_view project, const std::vector<tabledata::FilterTableAndData>& filters,
                           std::vector<std::string>& out) const;
  void Publish(const Ctx& ctx, std::string_view project, const std::string& entry_id, Json message) const;

  // ---- steps of the writes (user_create.cpp, user_update.cpp, user_password.cpp, user_approval.cpp) ----
  struct DeptLinks;
  // `password_stored`: the document's password is already in stored form (an approved copy being applied).
  WriteResult UpdateImpl(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                         const std::string& request_type, const std::string& id, const std::string& caller, Json doc,
                         bool password_stored) const;
  // The password step of Update and Replace (a request with "password2").
  WriteResult PasswordStep(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           const std::string& caller, const std::string& id, const entity::User& stored,
                           const entity::UserSchemaNoStruct& form, bool is_update) const;
  // The approval step of Update; nullopt lets the update go on.
  std::optional<WriteResult> ApprovalStep(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                          const std::string& request_type, const std::string& id,
                                          const std::string& caller, const entity::UserSchemaNoStruct& stored,
                                          const Json& request, const Json& received, bool need_examine) const;
  // Withdraws a pending addition: the row, its role and department links and its member-list entries go in one
  // transaction.
  Status WithdrawAddition(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The copy of a request kept in examineObj: no request-only password, the password in stored form.
  Result<Json> StoredCopy(const Json& received, bool app) const;
  // The department links of a document (the "department" list and the department-type table keys).
  Result<DeptLinks> LinksOfDocument(const Ctx& ctx, std::string_view project, const std::string& user_id, Json& doc,
                                    const entity::UserSchemaNoStruct& form, bool create) const;
  // Adds the user to the member lists of the linked records; with `old`, also removes it from the records left.
  Status UpdateMemberLists(const Ctx& ctx, std::string_view project, const std::string& user_id,
                           const DeptLinks& links, const std::vector<entity::UserDept>* old, const Json& doc) const;
  // The custom properties of an update or replace, checked against the project's user settings, into the form.
  Status CustomProperties(const Ctx& ctx, std::string_view project, const std::string& id, const Json& expand,
                          Json& doc, entity::UserSchemaNoStruct& form) const;
  // What follows the written row of an update or replace: the change log where `logged`, the member lists where the
  // department links changed.
  WriteResult FinishChange(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           const std::string& caller, const std::string& id, bool logged, const Json& expand,
                           const DeptLinks& links, const std::vector<entity::UserDept>& old_links,
                           const Json& doc) const;
  // Refuses (401 / 401) a write the caller may not make and answers whether he is root or an administrator.
  // `stored`: the row written (null: a creation). Root and administrators write anything but the configured root
  // user's row, which is root's alone. Anybody else creates ordinary users without type, grants or approval state,
  // withdraws a pending request he asked for, and on his own row changes only the profile members (name, email,
  // phone, his table views) and his password with the old one; every other member he sends must be as stored.
  // A withdrawal or resubmission that carries any other member is refused (400) for every caller.
  Result<bool> CheckWriteRights(const Ctx& ctx, std::string_view project, const std::string& caller,
                                const std::string& target, const Json& doc, const entity::User* stored) const;
  // A request whose "examineStatus" is the requester's own command (a withdrawal or a resubmission).
  static bool RequesterCommand(const Json& doc);
  // Whether a restored row is the configured root user's and the restorer someone else: the restore then leaves it
  // as it is (only root sets his own password), and counts it written.
  bool KeepsRootRow(const std::string& caller, const std::string& id) const {
    return !d_.root_user.empty() && id == d_.root_user && caller != d_.root_user;
  }
  // The stored members a replacement document leaves out, put into it: a restricted caller's replacement of his own
  // row changes only what he sends.
  static void KeepStoredMembers(const entity::UserSchemaNoStruct& stored, Json& doc);
  // The outside messaging ids of an update or replace.
  Status OutsideIds(const Ctx& ctx, std::string_view project, entity::UserSchemaNoStruct& form,
                    const entity::UserSchemaNoStruct* stored) const;
  void DropUserCache(const Ctx& ctx, std::string_view project, const std::string& id) const;
  void StoreAndAnnounce(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                        const std::string& caller, const std::string& message, const std::string& type,
                        const std::string& user_id, const Json* content, const Json* old_content,
                        const std::string& action) const;

  UserServiceDeps d_;
};

}  // namespace core::user
