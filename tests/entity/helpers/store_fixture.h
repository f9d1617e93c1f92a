// A project of its own on a real database for each test, dropped afterwards. The databases come from the
// CORE_TEST_* variables of scripts/services.sh; a missing variable fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/config/config.h"
#include "sql/client.h"
#include "support/process.h"

namespace core::testing {

inline std::string RandomName(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  static const char* kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = prefix;
  for (int i = 0; i < 10; ++i) s += kChars[rng() % 36];
  return s;
}

// The variable a dialect needs that is not set, empty when all are.
inline std::string MissingService(const std::string& dialect) {
  if (dialect == "postgres" && Env("CORE_TEST_PG_HOST").empty()) return "CORE_TEST_PG_HOST";
  if (dialect == "mysql" && Env("CORE_TEST_MYSQL_HOST").empty()) return "CORE_TEST_MYSQL_HOST";
  if (dialect == "sqlite3" && Env("CORE_TEST_SQLITE_DIR").empty()) return "CORE_TEST_SQLITE_DIR";
  return {};
}

// The store settings of the dialect's shared test server (SQLite: a new file).
inline config::GormConf StoreConf(const std::string& dialect) {
  config::GormConf c;
  c.DBType = dialect;
  c.MaxOpenConns = 4;
  c.MaxIdleConns = 2;
  c.LogLevel = 2;
  if (dialect == "postgres") {
    c.Postgres.Host = Env("CORE_TEST_PG_HOST");
    c.Postgres.Port = std::atoi(Env("CORE_TEST_PG_PORT").c_str());
    c.Postgres.User = Env("CORE_TEST_PG_USER");
    c.Postgres.Password = Env("CORE_TEST_PG_PASSWORD");
    c.Postgres.DBName = Env("CORE_TEST_PG_DB");
    c.Postgres.SSLMode = "disable";
  } else if (dialect == "mysql") {
    c.MySQL.Host = Env("CORE_TEST_MYSQL_HOST");
    c.MySQL.Port = std::atoi(Env("CORE_TEST_MYSQL_PORT").c_str());
    c.MySQL.User = Env("CORE_TEST_MYSQL_USER");
    c.MySQL.Password = Env("CORE_TEST_MYSQL_PASSWORD");
    c.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  } else {
    c.Sqlite3.Path = Env("CORE_TEST_SQLITE_DIR") + "/" + RandomName("shared-") + "/core.db";
  }
  return c;
}

// One client per dialect for the whole test program.
inline sql::Client* SharedStore(const std::string& dialect) {
  static std::map<std::string, sql::Opened> clients;
  if (auto it = clients.find(dialect); it != clients.end()) return it->second.client.get();
  auto opened = sql::NewDB(StoreConf(dialect), core::SystemClock());
  if (!opened) {
    ADD_FAILURE() << dialect << ": " << opened.error().Text();
    return nullptr;
  }
  return clients.emplace(dialect, std::move(*opened)).first->second.client.get();
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto miss = MissingService(GetParam()); !miss.empty()) {
      GTEST_FAIL() << miss << " is not set: source <(scripts/services.sh env) and start the services";
    }
    db_ = SharedStore(GetParam());
    ASSERT_NE(db_, nullptr);
    project_ = RandomName("t_");
  }
  void TearDown() override {
    if (db_ != nullptr) (void)db_->DropDB(ctx_, project_);
  }

  // Writes rows of a row type (Save creates the database and the table when missing).
  template <class R>
  void Put(const std::vector<R>& rows) {
    static const sql::TableModel model = R::Model();
    std::vector<sql::Row> out;
    for (const auto& r : rows) out.push_back(r.ToRow());
    auto n = db_->Save(ctx_, project_, R::TableName(), sql::Item(out, &model));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }

  Ctx ctx_;
  sql::Client* db_ = nullptr;
  std::string project_;
};

inline std::string DialectLabel(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "sqlite3" ? "sqlite" : info.param;
}

}  // namespace core::testing
