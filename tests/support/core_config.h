// The configuration file of a core process started by a test: the keys every start shares, pointed at the shared
// services of the environment (CORE_TEST_ETCD_ENDPOINT, CORE_TEST_REDIS_ADDR, CORE_TEST_MQTT_HOST/PORT), and what
// each test sets on top by dotted path.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace core::testing {

class TempDir;

// A PostgreSQL server and database for the core's store.
struct PgConn {
  std::string host = "127.0.0.1";
  std::string port;
  std::string user;
  std::string password;
  std::string db;
  // The shared test server: CORE_TEST_PG_HOST, _PORT, _USER, _PASSWORD and _DB (127.0.0.1:55432, user postgres
  // without a password, database postgres where one is not set).
  static PgConn Shared();
};

class CoreConfig {
 public:
  using Doc = nlohmann::json;

  // App.ServerName = name, RunMode test, log level 4 as text on stdout, etcd (config prefix /core-test/config/),
  // JWT (HS512, key "test-signing-key", an hour), Redis, HTTP and gRPC on 127.0.0.1 at the ports (timeout 30),
  // root "root", MQTT (client id prefix "coretest"). No database: see Sqlite and Postgres.
  CoreConfig(const std::string& name, int http, int grpc);

  // Sets the value at the dotted path ("App.Log.Level"), making the sections on the way. Every scalar of the core's
  // configuration is read as text, so numbers and words alike end up as the same values as written by hand.
  CoreConfig& Set(std::string_view path, Doc value);
  // Removes the key at the dotted path (nothing when it is not there).
  CoreConfig& Erase(std::string_view path);
  // Merges a YAML text into the section at the dotted path (the top when empty): sections merge key by key, the
  // text's values win, and a key of the text without a value ("App:") leaves a section there as it is.
  CoreConfig& Merge(const std::string& yaml, std::string_view under = "");
  // App.Gorm: SQLite in the file.
  CoreConfig& Sqlite(const std::string& file);
  // App.Gorm: SQLite at <dir>/db/core.db, the folder a test's process keeps its own database in.
  CoreConfig& SqliteIn(const std::string& dir) { return Sqlite(dir + "/db/core.db"); }
  // App.Gorm: PostgreSQL at the connection (SSLMode disable), keeping idle connections as the shipped configuration
  // does (without them every statement opens one) unless max_idle is negative.
  CoreConfig& Postgres(const PgConn& pg, int max_idle = 4);
  // App.Gorm: the shared server of the dialect ("postgres", CORE_TEST_PG_*; "mysql", CORE_TEST_MYSQL_*), or SQLite
  // in `sqlite_file` for any other.
  CoreConfig& Database(const std::string& dialect, const std::string& sqlite_file);
  // App.LocaleDir: the source tree's configs/locales.
  CoreConfig& Locales();

  const Doc& doc() const { return doc_; }
  // The configuration as YAML text.
  std::string Yaml() const;
  // Writes the YAML text below the directory; its path.
  std::string Write(const TempDir& dir, const std::string& file = "config.yaml") const;

 private:
  Doc doc_;
};

}  // namespace core::testing
