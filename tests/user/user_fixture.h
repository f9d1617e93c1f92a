// The user module served in process over the permission fixture's stores and Redis, with a setting store that
// finds no dependency list and the app's log writer; the test builds the module it needs from ServiceDeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/caches.h"
#include "oplog/module.h"
#include "settings/offline_settings.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_fixture.h"
#include "user/module.h"

namespace core::user::testing {

class UserModuleTest : public tabledata::testing::PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    auto setting = settings::testing::OfflineSettings(Shared());
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    oplog::LogStoreDeps log_deps;
    log_deps.db = Shared();
    log_deps.settings = setting_;
    log_deps.users = users_;
    log_ = std::make_unique<oplog::Module>(auther_, core::SystemClock(), log_deps, tabledata::testing::kRoot);
  }

  // The stores, rights, change log, caches and Redis of the fixture, as the app gives them.
  UserServiceDeps ServiceDeps() {
    UserServiceDeps d;
    d.clock = core::SystemClock();
    d.db = Shared();
    d.users = users_;
    d.tables = tables_;
    d.records = std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](const tabledata::TableDataStore*) {});
    d.permissions = service_;
    d.log = log_->LogWriter();
    d.caches = std::make_shared<cache::Caches>(core::SystemClock());
    d.redis = std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
    d.root_user = tabledata::testing::kRoot;
    return d;
  }
  // The module's routes in the groups on a new engine (the old one goes first).
  void ServeModule(std::unique_ptr<Module> module, std::vector<std::string> groups) {
    engine_.reset();
    module_ = std::move(module);
    engine_ = system::testing::ServeRoutes(*module_, auther_, std::move(groups));
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<settings::SettingStore> setting_;
  std::unique_ptr<oplog::Module> log_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

}  // namespace core::user::testing
