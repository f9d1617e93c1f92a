// The archive module's setting routes on an engine of their own behind the token rule, over a project of the
// test's own with an administrator ("boss", isSuper) and an ordinary user ("plain") as rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/guard_fixture.h"
#include "archive/module.h"
#include "cache/caches.h"
#include "entity/user.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::archive::testing {

using system::testing::Reply;

inline constexpr const char* kRoot = "root";
inline constexpr const char* kAdmin = "boss";
inline constexpr const char* kPlain = "plain";

inline void PutUsers(sql::Client& db, const std::string& project) {
  static const sql::TableModel model = entity::User::Model();
  std::vector<sql::Row> rows;
  for (const char* id : {kAdmin, kPlain}) {
    entity::User u;
    u.id = id;
    u.name = id;
    u.password = "secret-of-" + std::string(id);
    if (std::string(id) == kAdmin) u.is_super = true;
    rows.push_back(u.ToRow());
  }
  auto n = db.Save(Ctx{}, project, entity::User::TableName(), sql::Item(rows, &model));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
}

class SettingServer {
 public:
  // The client is borrowed: the caller keeps it for the server's life.
  void Build(std::shared_ptr<sql::Client> db) {
    caches_ = std::make_shared<cache::Caches>(core::SystemClock());
    module_ = std::make_unique<Module>(
        ModuleDeps{.auther = auther_, .db = db, .caches = caches_, .root_user = kRoot, .clock = core::SystemClock()});
    engine_ = core::testing::ServeGuardedRoutes(*module_, auther_, std::move(db),
                                                {"/core/tabledataclean", "/core/tabledataarchive"}, kRoot);
  }

  // One request as `user` ("" sends no token).
  Reply Call(const std::string& project, const std::string& user, const std::string& method,
             const std::string& target, std::string body = "") const {
    auto headers = system::testing::JsonHeaders(*auther_, project, user);
    return system::testing::Serve(*engine_, method, target, headers, std::move(body));
  }

 private:
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<cache::Caches> caches_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

inline int64_t Code(const Reply& r) {
  Json doc = r.Doc();
  return doc.is_object() ? doc.value("code", int64_t{0}) : 0;
}

}  // namespace core::archive::testing
