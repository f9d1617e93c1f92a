// The in-app messages served in process: the settings module with its message routes on the engine and its gRPC
// providers on demand, over one project of a real database with the users u1, u2, u3, the administrator "boss" and
// the root user "admin" (who has no user row).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/caches.h"
#include "entity/message.h"
#include "entity/user.h"
#include "settings/module.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::settings::testing {

inline constexpr const char* kRoot = "admin";

struct MessageServer {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;

  // Call under ASSERT_NO_FATAL_FAILURE.
  void Build(std::shared_ptr<sql::Client> db) {
    SystemVariableDeps variables{std::move(db), nullptr, nullptr, nullptr, kRoot};
    variables.clock = core::SystemClock();
    module = std::make_unique<Module>(auther, nullptr, std::make_shared<cache::Caches>(core::SystemClock()), "",
                                      std::move(variables));
    engine = system::testing::ServeRoutes(*module, auther, {"/core/message"});
  }

  // One request into the project as `user` (none: no token).
  system::testing::Reply Call(const std::string& project, const std::string& user, const std::string& method,
                              const std::string& target, std::string body = "") {
    return system::testing::Serve(*engine, method, target, system::testing::JsonHeaders(*auther, project, user),
                                  std::move(body));
  }
};

// The project's state rows, ordered by message and user.
inline std::vector<entity::MessageStatus> States(sql::Client& db, const std::string& project) {
  static const sql::TableModel model = entity::MessageStatus::Model();
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(Ctx{}, project, "message_user", sql::QueryOption{}, sql::Dest(rows, &model));
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  std::vector<entity::MessageStatus> out;
  for (const auto& r : rows) {
    entity::MessageStatus s;
    EXPECT_TRUE(s.FromRow(r).has_value());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.message_id, a.user_id) < std::tie(b.message_id, b.user_id);
  });
  return out;
}

inline int64_t MessageCount(sql::Client& db, const std::string& project) {
  static const sql::TableModel model = entity::Message::Model();
  auto n = db.Count(Ctx{}, project, "message", sql::QueryOption{}, &model);
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  return n ? *n : -1;
}

// The project's users: three ordinary ones and the administrator "boss".
inline void PutUsers(sql::Client& db, const std::string& project) {
  static const sql::TableModel model = entity::User::Model();
  std::vector<sql::Row> rows;
  for (const char* id : {"u1", "u2", "u3", "boss"}) {
    entity::User u;
    u.id = id;
    u.name = id;
    u.password = "secret-of-" + std::string(id);
    if (std::string(id) == "boss") u.is_super = true;
    rows.push_back(u.ToRow());
  }
  auto n = db.Save(Ctx{}, project, entity::User::TableName(), sql::Item(rows, &model));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
}

}  // namespace core::settings::testing
