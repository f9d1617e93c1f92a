// The message service: creates messages for their recipients and serves each user the messages addressed to him with
// his own read and delete state. The root user (`Root.UserName`) and administrators see every message; anybody else
// only those he has a state row for. Reading and deleting change the caller's state row only; no operation removes a
// message row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/message.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "settings/message_store.h"
#include "sql/query_option.h"

namespace core::cache {
class Caches;
}
namespace core::user {
class CallerView;
}

namespace core::settings {

class MessageService {
 public:
  // `caches` null: every administrator check reads the database.
  // `callers`: the caller view the administrator question is asked of (null: one over the store and `caches`).
  MessageService(std::shared_ptr<const MessageStore> store, std::shared_ptr<cache::Caches> caches,
                 std::string root_user, std::shared_ptr<const user::CallerView> callers = nullptr);

  // Creates the message with a state row per recipient; `form.id` is filled with a fresh object id when empty.
  Status Create(const Ctx& ctx, std::string_view project, entity::MessageSchema& form) const;
  // Writes the set fields of the form onto the message `id`; read and delete flags are not touched. For the root
  // user, administrators and the message's recipients; anyone else is answered as for a missing message.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                const entity::MessageSchema& form) const;
  // Replaces the message `id` whole, keeping its creation time; the same callers as Update. A missing message is
  // the not-found error.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                 const entity::MessageSchema& form) const;
  // The message with the caller's flags; the empty form when it does not exist or is not the caller's.
  Result<entity::MessageSchema> Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    const std::string& id) const;

  struct List {
    int64_t count = 0;  // the total only when the option asks for it
    std::vector<entity::MessageSchema> items;
  };
  // The caller's messages the option selects, each with his flags. Top-level "isRead" and "isDelete" filter keys
  // with a truth value select on the caller's state; "createTime" comparison texts are read as local times.
  Result<List> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                     sql::QueryOption option) const;
  // Marks the caller's messages the option selects as read; answers them without flags.
  Result<List> ReadQuery(const Ctx& ctx, std::string_view project, const std::string& user_id,
                         sql::QueryOption option) const;

  // The first delete marks the caller's state row deleted, the next removes it. A missing message is not-found.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;
  Status Restore(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;
  Status Read(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;
  Status ReadBatch(const Ctx& ctx, std::string_view project, const std::string& user_id,
                   const std::vector<std::string>& ids) const;

  const MessageStore& Store() const { return *store_; }

 private:
  bool IsRoot(const std::string& user_id) const;
  Result<bool> IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // Whether the caller sees every message (the root user or an administrator).
  Result<bool> SeesAll(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // Whether the caller may see the message `id`.
  Result<bool> Sees(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;
  // Narrows the option to the caller's messages; false when nothing can match (the answer is empty).
  Result<bool> Narrow(const Ctx& ctx, std::string_view project, const std::string& user_id,
                      sql::QueryOption& option) const;

  std::shared_ptr<const MessageStore> store_;
  std::shared_ptr<cache::Caches> caches_;
  std::string root_user_;
  std::shared_ptr<const user::CallerView> callers_;
};

}  // namespace core::settings
