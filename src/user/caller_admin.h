// The administrator question of the item-level checks (record grants, visibility, secret redaction and the like),
// asked of one cached view of the caller. A service gets the process's view from the wiring; one built without it (a
// test's, a tool's) asks a view over the store and the caches it was given, with the same answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "user/caller_view.h"

namespace core::user {

inline std::shared_ptr<const CallerView> CallerViewOr(std::shared_ptr<const CallerView> callers,
                                                      std::shared_ptr<sql::Client> db,
                                                      std::shared_ptr<cache::Caches> caches, std::string root_user) {
  if (callers || !db) return callers;
  return std::make_shared<const CallerView>(std::move(db), std::move(caches), nullptr, nullptr, std::move(root_user));
}

// The same over a client that its owner keeps for the view's life (borrowed, not owned); null: none.
inline std::shared_ptr<const CallerView> CallerViewOver(std::shared_ptr<const CallerView> callers, sql::Client* db,
                                                        std::shared_ptr<cache::Caches> caches, std::string root_user) {
  std::shared_ptr<sql::Client> borrowed = db ? std::shared_ptr<sql::Client>(std::shared_ptr<void>(), db) : nullptr;
  return CallerViewOr(std::move(callers), std::move(borrowed), std::move(caches), std::move(root_user));
}

// The root user or an administrator of the project; a service without a view answers that it cannot tell.
inline Result<bool> RootOrAdminOf(const std::shared_ptr<const CallerView>& callers, const Ctx& ctx,
                                  std::string_view project, const std::string& user_id) {
  if (!callers) return Fail(KindError(ErrorKind::kUnavailable, "用户信息不可用,无法判断管理员"));
  return callers->RootOrAdmin(ctx, project, user_id);
}

}  // namespace core::user
