// The three databases the store tests run on, and helpers to look at what the server holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "frame/config/config.h"
#include "sql/client.h"
#include "sql/store.h"

namespace core::sql::testing {

// Gives the store's tests an opened client per dialect and a project of their own. MissingEnv
// names the variable a dialect lacks, ConfigFor turns the environment into a configuration, and
// SharedClient opens a client on first use and keeps it. DialectTest ties them together: SetUp
// picks the client and a random project name, TearDown drops that project and those a test noted
// in extra_projects_. Its raw statement helpers ask the server directly, so a test can check what
// the store's filters and models did.
inline std::string EnvOr(const char* name, const char* fallback = nullptr) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset.
  if (v != nullptr && *v != '\0') return v;
  return fallback != nullptr ? fallback : "";
}

// The generator is seeded once and shared by the calls, so names drawn in one run continue a
// single sequence.
inline std::string RandomSuffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char* kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[rng() % 36];
  return s;
}

// The configuration of a dialect from the CORE_TEST_* variables; a missing variable fails the test that needs it.
inline config::GormConf ConfigFor(const std::string& dialect) {
  config::GormConf c;
  c.DBType = dialect;
  c.MaxOpenConns = 8;
  c.MaxIdleConns = 4;
  c.LogLevel = 2;
  if (dialect == "postgres") {
    c.Postgres.Host = EnvOr("CORE_TEST_PG_HOST");
    c.Postgres.Port = std::atoi(EnvOr("CORE_TEST_PG_PORT", "0").c_str());
    c.Postgres.User = EnvOr("CORE_TEST_PG_USER");
    c.Postgres.Password = EnvOr("CORE_TEST_PG_PASSWORD");
    c.Postgres.DBName = EnvOr("CORE_TEST_PG_DB");
    c.Postgres.SSLMode = "disable";
  } else if (dialect == "mysql") {
    c.MySQL.Host = EnvOr("CORE_TEST_MYSQL_HOST");
    c.MySQL.Port = std::atoi(EnvOr("CORE_TEST_MYSQL_PORT", "0").c_str());
    c.MySQL.User = EnvOr("CORE_TEST_MYSQL_USER");
    c.MySQL.Password = EnvOr("CORE_TEST_MYSQL_PASSWORD");
    c.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  } else {
    std::string dir = EnvOr("CORE_TEST_SQLITE_DIR");
    // Names a new directory on each call: a second client meant for the same database must copy
    // the first one's path.
    if (!dir.empty()) c.Sqlite3.Path = dir + "/store-" + RandomSuffix() + "/core.db";
  }
  return c;
}

// Looks at one variable per dialect; an empty answer means the test may go on.
inline std::string MissingEnv(const std::string& dialect) {
  if (dialect == "postgres" && EnvOr("CORE_TEST_PG_HOST").empty()) return "CORE_TEST_PG_HOST";
  if (dialect == "mysql" && EnvOr("CORE_TEST_MYSQL_HOST").empty()) return "CORE_TEST_MYSQL_HOST";
  if (dialect == "sqlite3" && EnvOr("CORE_TEST_SQLITE_DIR").empty()) return "CORE_TEST_SQLITE_DIR";
  return {};
}

// One client per dialect for the whole program.
inline Client* SharedClient(const std::string& dialect) {
  static std::map<std::string, Opened> clients;
  auto it = clients.find(dialect);
  if (it != clients.end()) return it->second.client.get();
  // A failed opening is not stored, so the next test of the dialect tries again.
  auto opened = NewDB(ConfigFor(dialect), core::SystemClock());
  if (!opened) {
    ADD_FAILURE() << dialect << ": " << opened.error().Text();
    return nullptr;
  }
  return clients.emplace(dialect, std::move(*opened)).first->second.client.get();
}

// A fixture over one dialect; each test works in a project of its own, dropped afterwards.
class DialectTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The failure leaves SetUp while db_ is still null, which is how TearDown knows that there is
    // nothing to drop.
    if (auto miss = MissingEnv(GetParam()); !miss.empty()) {
      GTEST_FAIL() << miss << " is not set: source <(scripts/services.sh env) and start the services";
    }
    db_ = SharedClient(GetParam());
    ASSERT_NE(db_, nullptr);
    // Just the name is chosen here; the test's first write or CreateDB makes the project.
    project_ = "t_" + RandomSuffix();
  }
  void TearDown() override {
    if (db_ == nullptr) return;
    for (const auto& p : extra_projects_) (void)db_->DropDB(ctx_, p);
    (void)db_->DropDB(ctx_, project_);
  }

public:
  // Throws std::bad_cast if the client is not a Store.
  Store& store() { return dynamic_cast<Store&>(*db_); }
  // Rows of a statement run on the server for a project (verification only).
  Rows Sql(const std::string& project, const std::string& text, std::vector<Value> args = {}) {
    SqlText st(text);
    st.args() = std::move(args);
    Rows rows;
    auto r = store().Query(ctx_, project, st, rows);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << " in " << text;
    return rows;
  }
  // The placeholder of a dialect for raw verification statements ($1.. on PostgreSQL).
  std::string P(int n) const { return GetParam() == "postgres" ? "$" + std::to_string(n) : "?"; }
  std::string Schema(const std::string& project) const {
    return GetParam() == "sqlite3" ? SqliteCatalog::SchemaName(project) : project;
  }
  // Column names of a table as the server reports them.
  std::vector<std::string> ColumnsOf(const std::string& project, const std::string& table) {
    Rows rows;
    if (GetParam() == "sqlite3") {
      std::error_code ec;
      rows = Sql(project, "SELECT name FROM pragma_table_info(?,?)", {Value::Text(table), Value::Text(Schema(project))});
    } else {
      rows = Sql(project, "SELECT column_name FROM information_schema.columns WHERE table_schema = " + P(1) +
                              " AND table_name = " + P(2),
                 {Value::Text(project), Value::Text(table)});
    }
    std::vector<std::string> out;
    for (const auto& r : rows.values) out.push_back(r[0].get<std::string>());
    // Sorted, so a comparison does not depend on the order of the columns in the table.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool TableExists(const std::string& project, const std::string& table) {
    auto r = store().TableExists(ctx_, project, table);
    EXPECT_TRUE(r.has_value());
    // A failed lookup is recorded and then reads as false.
    return r && *r;
  }

protected:
  Ctx ctx_;
  Client* db_ = nullptr;
  std::string project_;
  std::vector<std::string> extra_projects_;
};

inline std::string DialectName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "sqlite3" ? "sqlite" : info.param;
}

#define CORE_SQL_DIALECTS(suite) \
  INSTANTIATE_TEST_SUITE_P(Db, suite, ::testing::Values("postgres", "mysql", "sqlite3"), DialectName)

}  // namespace core::sql::testing
