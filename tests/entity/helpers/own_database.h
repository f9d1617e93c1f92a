// A PostgreSQL database of the test's own on the shared server, dropped afterwards. For tests whose projects no
// other test process may see: every core that a test starts on the shared database resumes the scheduled plans of
// each project it finds there, so a plan of another test's project would run twice, in two processes.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "entity/helpers/store_fixture.h"

namespace core::testing {

class OwnPostgresDatabase {
 public:
  OwnPostgresDatabase() = default;
  OwnPostgresDatabase(const OwnPostgresDatabase&) = delete;
  OwnPostgresDatabase& operator=(const OwnPostgresDatabase&) = delete;
  ~OwnPostgresDatabase() { Drop(); }

  // Makes the database and opens a client on it; null with a test failure when either fails.
  sql::Client* Open() {
    name_ = RandomName("core_own_");
    if (auto err = Exec("CREATE DATABASE \"" + name_ + "\""); !err.empty()) {
      ADD_FAILURE() << "create database " << name_ << ": " << err;
      name_.clear();
      return nullptr;
    }
    config::GormConf c;
    c.DBType = "postgres";
    c.MaxOpenConns = 4;
    c.MaxIdleConns = 2;
    c.LogLevel = 2;
    c.Postgres.Host = Env("CORE_TEST_PG_HOST");
    c.Postgres.Port = std::atoi(Env("CORE_TEST_PG_PORT").c_str());
    c.Postgres.User = Env("CORE_TEST_PG_USER");
    c.Postgres.Password = Env("CORE_TEST_PG_PASSWORD");
    c.Postgres.DBName = name_;
    c.Postgres.SSLMode = "disable";
    auto opened = sql::NewDB(c, core::SystemClock());
    if (!opened) {
      ADD_FAILURE() << "open " << name_ << ": " << opened.error().Text();
      return nullptr;
    }
    opened_ = std::move(*opened);
    return opened_.client.get();
  }

  // Closes the client, then drops the database (also with connections left open).
  void Drop() {
    if (opened_.cleanup) opened_.cleanup();
    opened_ = sql::Opened{};
    if (name_.empty()) return;
    if (auto err = Exec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)"); !err.empty()) {
      ADD_FAILURE() << "drop database " << name_ << ": " << err;
    }
    name_.clear();
  }

 private:
  // Runs one statement on the shared database; the server's text on a failure.
  static std::string Exec(const std::string& statement) {
    const std::string conninfo =
        "host=" + Env("CORE_TEST_PG_HOST") + " port=" + Env("CORE_TEST_PG_PORT") + " user=" + Env("CORE_TEST_PG_USER") +
        " password=" + Env("CORE_TEST_PG_PASSWORD") + " dbname=" + Env("CORE_TEST_PG_DB") + " connect_timeout=30";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::string err;
    if (PQstatus(conn) != CONNECTION_OK) {
      err = PQerrorMessage(conn);
    } else {
      PGresult* r = PQexec(conn, statement.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQerrorMessage(conn);
      PQclear(r);
    }
    PQfinish(conn);
    return err;
  }

  std::string name_;
  sql::Opened opened_;
};

}  // namespace core::testing
