// What the user writes (creation, update, replacement, password step, approval) share: the department links taken
// from a document, the log document, the validity window and the small readers of request members. Private to the
// user service's sources.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "entity/user.h"
#include "frame/base/error.h"
#include "user/user_service.h"
#include "util/time_util.h"

namespace core::sql {
class SimpleClient;
class Client;
}  // namespace core::sql

namespace core::user {

struct UserService::DeptLinks {
  std::vector<entity::UserDept> links;  // in document order
  bool dept_changed = false;            // a department-type table key (or, on updates, "department") was present
  bool legacy_list = false;             // a non-empty "department" list
  std::vector<std::string> dept_tables; // the department-type tables, in the order read
};

namespace steps {

// The members that hold a password in a request.
// The refusals of a change of one's own password, the same on the password route and on his own row.
inline constexpr const char* kOldPasswordMissing = "传入参数中旧密码字段不存在或类型错误";
inline constexpr const char* kOldPasswordWrong = "传入参数中旧密码不正确";
inline constexpr const char* kRequestSecrets[] = {"password", "password2", "old_password", "new_password"};

// The document the operation log receives: every password member emptied.
Json LogDocument(const Json& doc);

// Whether approval of user changes is on (the boolean true only).
bool NeedExamine(const Json& user_expand);
bool NoRepeatPwd(const Json& user_expand);

// The validity window: `timeoutTimeUse` from `startTime` and `expireUse`. `start_default` is the start of a
// window whose type is not "custom".
Status ValidityWindow(entity::UserSchemaNoStruct& form, const util::Time& start_default);

// now + seconds as RFC 3339 text in local time.
std::string DeadlineText(const util::Time& now, int64_t seconds);

// The stored form of a password for a user of that type (the hash; an application's secret unchanged).
Result<std::string> StoredPassword(const std::string& clear, bool app);

// Whether the received password matches the stored value for a user of that type.
Result<bool> PasswordMatches(const std::string& stored, const std::string& clear, bool app);

// The error with the request field it names (the error body then carries that key).
Error WithField(Error e, std::string field);

// The plain refusal of a password shorter than 4 bytes ("密码长度小于4"); nothing when the password is long enough.
Status PasswordStrength(const std::string& password);

// Writes some columns of one user row by id (the approval marks): the user table's model lets the store add a column
// an older table lacks.
Status MarkUser(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id, const Json& columns);

// Adds the user to (or removes it from) the member lists ("users") of some records of one department-type table,
// inside the transaction: the records are locked before they are read, so a concurrent write of the same list waits
// and then reads what this one wrote.
Status RewriteMembersTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                        const std::string& table, std::vector<std::string> record_ids, const std::string& user_id,
                        bool add);
// The same in a transaction of its own; a failure is 120020016.
Status RewriteMembers(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& table,
                      const std::vector<std::string>& record_ids, const std::string& user_id, bool add);

}  // namespace steps
}  // namespace core::user
