// The backup's catalogue against the process's own modules: every module file it names is served by a module's source
// (the platform's files by the backup's own platform sources), and no module serves a file outside it. A module whose
// source is added under a new key without a catalogue row, or a row no module serves, fails here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/injector.h"
#include "app/modules.h"
#include "backup/catalogue.h"
#include "frame/config/config.h"
#include "frame/task/pool.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "support/recording_mq.h"

namespace core::app {
namespace {

TEST(BackupSources, TheModulesServeEveryCatalogueFileAndNoOther) {
  const auto dir = std::filesystem::temp_directory_path() / ("core-backup-sources-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  config::GormConf sqlite;
  sqlite.DBType = "sqlite3";
  sqlite.Sqlite3.Path = (dir / "core.db").string();
  auto opened = sql::NewDB(sqlite, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();

  Injector inj;
  inj.clock = core::SystemClock();
  inj.db = opened->client;
  settings::OperationOptions operation{.address = "http://127.0.0.1:1", .timeout = std::chrono::milliseconds(200)};
  auto setting = settings::SettingStore::New(nullptr, inj.db, nullptr, operation);
  ASSERT_TRUE(setting.has_value()) << setting.error().Text();
  inj.setting = *setting;
  inj.pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 1});
  inj.mq = std::make_shared<core::testing::RecordingMQ>();
  auto modules = BuildModules(inj);
  ASSERT_TRUE(modules.has_value()) << modules.error().Text();

  // Without a platform client the platform's files have no source; those are the rows the backup serves itself.
  const backup::ModuleSources sources = CollectBackupSources(**modules, {inj.db, "root", inj.pool}, nullptr);
  std::set<std::string> served, listed, platform;
  for (const auto& [file, source] : sources) served.insert(file);
  for (const auto& e : backup::Catalogue()) {
    (e.restore_kind == backup::RestoreKind::kPlatform ? platform : listed).insert(e.file);
  }
  EXPECT_EQ(served, listed);
  EXPECT_EQ(platform.size(), 7u);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace core::app
