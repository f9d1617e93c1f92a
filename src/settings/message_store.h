// The in-app messages of a project: each message once in "message", and one state row per recipient in
// "message_user" saying whether that recipient has read or deleted it. The store writes a message together with its
// state rows, reads messages, and reads and changes the state rows of one user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/message.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::settings {

inline constexpr std::string_view kMessageTable = "message";
inline constexpr std::string_view kMessageUserTable = "message_user";

class MessageStore {
 public:
  explicit MessageStore(std::shared_ptr<sql::Client> db);

  // Stores the message and one unread, undeleted state row per recipient of the form, both or neither. A project
  // whose database or tables are missing (or lack a column) has them made, and the creation runs once more.
  Status CreateWrap(const Ctx& ctx, std::string_view project, const entity::Message* row,
                    const entity::MessageSchema& form) const;
  // One attempt of the creation, without repair. Failures are 120020016 with the failure as cause.
  Status CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Message& row,
                      const entity::MessageSchema& form) const;

  // The message; a row with an empty id when none has the id. A project without the table: the store's not-found.
  Result<entity::Message> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  struct Page {
    int64_t count = 0;  // the SQL store's: the total only when the option asks for it
    std::vector<entity::Message> rows;
  };
  // The messages the option selects, always with their id; further columns only when the projection names them.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;

  // The user's state rows of those messages; none for an empty list.
  Result<std::vector<entity::MessageStatus>> QueryReadDeleteStatus(const Ctx& ctx, std::string_view project,
                                                                   const std::string& user_id,
                                                                   const std::vector<std::string>& ids) const;
  // The recipients of those messages (every user with a state row), each list in the store's order; a message
  // without state rows is not in the answer.
  [[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> RecipientsOf(
      const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const;
  // Every state row of the user, narrowed by `flags` ({"isRead": false} and the like; null: any).
  Result<std::vector<entity::MessageStatus>> UserStatus(const Ctx& ctx, std::string_view project,
                                                        const std::string& user_id, const Json& flags) const;
  // The number of the user's state rows of the message that match `flags`.
  Result<int64_t> CountUserStatus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& id, const Json& flags) const;
  // Sets `values` (every key, false included) on the user's state rows of those messages; nothing for an empty list.
  Status SetUserStatus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                       const std::vector<std::string>& ids, const Json& values) const;
  // Removes the user's state row of the message.
  Status DeleteUserStatus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const std::string& id) const;

  // Writes the set fields of the row over the stored message with its id.
  Status Update(const Ctx& ctx, std::string_view project, const entity::Message& row) const;
  // Writes every column of the row over the stored message with its id.
  Status Replace(const Ctx& ctx, std::string_view project, const entity::Message& row) const;

  // The client of the project databases (the administrator check reads the users there); an error when the store
  // was built without one.
  Result<sql::Client*> Db() const;

 private:
  // Makes the project's database and both tables as their row types say.
  Status Repair(const Ctx& ctx, std::string_view project) const;

  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::settings
