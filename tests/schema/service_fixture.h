// The collaborators of the table schema service in tests: a broker that records (or refuses) what is published, a
// fixed permission context, flows that record their triggers, and the users every test project holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "entity/role.h"
#include "entity/user.h"
#include "schema/login_context_source.h"
#include "schema/table_schema_service.h"
#include "sql/client.h"
#include "support/recording_mq.h"
#include "support/wait.h"

namespace core::schema::testing {

using namespace std::chrono_literals;

// Every message the service publishes; `fail` makes the broker refuse them as a stopped one would.
using core::testing::RecordingMQ;

class FixedLogin final : public LoginContextSource {
 public:
  Result<Json> GetCurrentUserInfo(const Ctx&, std::string_view, const std::string& user_id) const override {
    std::lock_guard lock(mu_);
    auto it = granted.find(user_id);
    return Json{{"tableFilterPermission", it == granted.end() ? Json::array() : it->second}};
  }
  mutable std::mutex mu_;
  std::map<std::string, Json> granted;
};

class RecordingFlows final : public TableFlowTrigger {
 public:
  Status TriggerTableModifyFlow(const Ctx& ctx, const std::string& project, const std::string& trigger_type,
                                const std::string& user_id, const Json& data) const override {
    std::lock_guard lock(mu_);
    calls.push_back(Json{{"project", project}, {"type", trigger_type}, {"user", user_id}, {"data", data},
                         {"module", ctx.module}});
    return Ok();
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return calls.size();
  }
  mutable std::mutex mu_;
  mutable std::vector<Json> calls;
};

inline bool IsHex24(const std::string& s) {
  return s.size() == 24 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using ::core::testing::WaitUntil;

// The users of every test project: an administrator by flag ("admin"), one by role ("boss"), two plain users, a
// share-link user ("s1"); "nobody" has no row.
inline Status PutUsers(const Ctx& ctx, sql::Client& db, const std::string& project) {
  entity::User admin, by_role, u1, u2, share;
  admin.id = admin.name = "admin";
  admin.is_super = true;
  by_role.id = by_role.name = "boss";
  u1.id = u1.name = "u1";
  u2.id = u2.name = "u2";
  share.id = share.name = "s1";
  share.type = "share";
  static const sql::TableModel user_model = entity::User::Model();
  static const sql::TableModel role_model = entity::Role::Model();
  static const sql::TableModel link_model = entity::UserRole::Model();
  std::vector<sql::Row> users;
  for (const auto& u : {admin, by_role, u1, u2, share}) users.push_back(u.ToRow());
  if (auto n = db.Save(ctx, project, entity::User::TableName(), sql::Item(users, &user_model)); !n) {
    return Fail(n.error());
  }
  entity::Role role;
  role.id = "r-admin";
  role.name = "超级管理员";
  if (auto n = db.Save(ctx, project, entity::Role::TableName(), sql::Item(std::vector<sql::Row>{role.ToRow()}, &role_model));
      !n) {
    return Fail(n.error());
  }
  entity::UserRole link;
  link.user_id = "boss";
  link.role_id = "r-admin";
  if (auto n = db.Save(ctx, project, entity::UserRole::TableName(),
                       sql::Item(std::vector<sql::Row>{link.ToRow()}, &link_model));
      !n) {
    return Fail(n.error());
  }
  return Ok();
}

}  // namespace core::schema::testing
