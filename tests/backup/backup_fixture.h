// The backup module served in process over a database, with the operation log on the same database and a backup
// folder of the test's own: the routes of /core/backup and /core/taskmanager behind the token rule.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/guard_fixture.h"
#include "backup/module.h"
#include "entity/backup.h"
#include "entity/log.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::backup::testing {

namespace fs = std::filesystem;

// A folder of the test's own, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "core-backup-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Files below `dir` (made with their parents): a few at the top and one a level down.
inline std::vector<fs::path> Fill(const fs::path& dir) {
  fs::create_directories(dir / "module");
  std::vector<fs::path> files = {dir / "log.json", dir / "table.json", dir / "module" / "role.json"};
  for (const auto& f : files) std::ofstream(f) << R"({"id":"x"})";
  return files;
}

inline bool AllExist(const std::vector<fs::path>& files) {
  for (const auto& f : files)
    if (!fs::exists(f)) return false;
  return true;
}

// A writable module that waits, on its first id query, until the test lets it go on; it notes its creations.
class HeldModule : public ModuleSource {
 public:
  Result<ModulePage> List(const Ctx&, const ModuleQuery&) const override { return ModulePage{}; }
  bool Writable() const override { return true; }
  Result<std::vector<std::string>> Ids(const Ctx&, const ModuleWrite&) const override {
    std::unique_lock lk(mu_);
    called_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return std::vector<std::string>{};
  }
  Status Create(const Ctx&, const ModuleWrite&, const Json&) const override {
    std::lock_guard lk(mu_);
    ++created_;
    return Ok();
  }
  bool WaitCalled() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return called_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Created() const {
    std::lock_guard lk(mu_);
    return created_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool called_ = false;
  mutable int created_ = 0;
  bool released_ = false;
};

struct Served {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::unique_ptr<oplog::Module> oplog;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  std::string project;
  std::string token;

  Served(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq, std::shared_ptr<task::Pool> pool,
         std::string project_id, std::string backup_root, ModuleSources sources = {}, ExportConf conf = {},
         std::string root_user = {}, std::shared_ptr<Clock> clock = nullptr)
      : project(std::move(project_id)) {
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
    o.timeout = std::chrono::seconds(1);
    auto setting = settings::SettingStore::New(nullptr, db, nullptr, o);
    EXPECT_TRUE(setting.has_value());
    oplog::LogStoreDeps log_deps;
    log_deps.db = db;
    if (setting) log_deps.settings = *setting;
    oplog = std::make_unique<oplog::Module>(auther, core::SystemClock(), log_deps, "root");
    ModuleDeps deps;
    deps.db = db;
    deps.mq = std::move(mq);
    deps.pool = std::move(pool);
    deps.auther = auther;
    deps.log = oplog->LogWriter();
    deps.backup_root = std::move(backup_root);
    deps.sources = std::move(sources);
    // The free space of the machine's disk is no test's subject: unless a test names a figure, 1 GiB is left.
    if (conf.max_free_gb == 0) conf.max_free_gb = 1;
    deps.export_conf = std::move(conf);
    deps.root_user = root_user;
    deps.clock = clock ? std::move(clock) : core::SystemClock();
    module = std::make_unique<Module>(std::move(deps));
    engine = core::testing::ServeGuardedRoutes(*module, auther, db, {"/core/backup", "/core/taskmanager"}, root_user);
    token = system::testing::TokenFor(*auther, project, "u1");
  }

  system::testing::Reply Call(const std::string& method, const std::string& target, std::string body = "",
                              std::vector<std::pair<std::string, std::string>> extra = {}) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-request-project", project},
                                                                {"Authorization", "Bearer " + token}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return system::testing::Serve(*engine, method, target, headers, std::move(body));
  }
};

}  // namespace core::backup::testing
