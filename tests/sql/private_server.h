// Database servers of a test's own, on a free port in a temporary folder: the tests that stall, stop or restart a
// server do it here, never to the shared services.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "frame/config/config.h"
#include "support/command.h"
#include "support/wait.h"

namespace core::testing {
int FreePort();  // support/process.h (test_support): ports reserved among the test processes
}  // namespace core::testing

namespace core::sql::testing {

using core::testing::FreePort;

// The servers these commands start keep none of the test's descriptors: one that outlives a test that died must not
// hold the lock that `flock ... ctest` took for the run. The commands send their own output where it belongs.
inline int Shell(const std::string& cmd) { return core::testing::RunCommand({"/bin/sh", "-c", cmd}); }

// Runs a command as `user` when the tests run as root (the servers refuse to run as root).
inline std::string AsUser(const std::string& user, const std::string& cmd) {
  return geteuid() == 0 ? "runuser -u " + user + " -- " + cmd : cmd;
}

inline std::string MakeTempDir(const std::string& stem, const std::string& owner) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "XXXXXX")).string();
  std::string dir = mkdtemp(tmpl.data());
  if (geteuid() == 0) Shell("chown " + owner + " " + dir);
  return dir;
}

// A PostgreSQL server of the test's own (trust authentication on loopback).
class PrivatePostgres {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  bool Start() {
    dir_ = MakeTempDir("core-pg-", "postgres");
    port_ = FreePort();
    std::string init = AsUser(
        "postgres", fmt::format("{}/initdb -D {}/data -U core -A trust -E UTF8 --locale=C.UTF-8 > {}/initdb.log 2>&1",
                                kBin, dir_, dir_));
    if (Shell(init) != 0) return false;
    return Ctl("start") == 0;
  }
  int Restart() { return Ctl("restart -m fast"); }
  int Stop() { return Ctl("stop -m fast"); }
  int Resume() { return Ctl("start"); }
  int port() const { return port_; }
  ~PrivatePostgres() {
    if (dir_.empty()) return;
    Ctl("stop -m immediate");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  config::GormConf Conf() const {
    config::GormConf c;
    c.DBType = "postgres";
    c.Postgres.Host = "127.0.0.1";
    c.Postgres.Port = port_;
    c.Postgres.User = "core";
    c.Postgres.DBName = "postgres";
    c.Postgres.SSLMode = "disable";
    c.LogLevel = 1;
    return c;
  }

 private:
  int Ctl(const std::string& what) {
    return Shell(AsUser("postgres", fmt::format("{}/pg_ctl -D {}/data -o '-p {} -k {} -c listen_addresses=127.0.0.1' "
                                                "-l {}/server.log -w {} > /dev/null 2>&1",
                                                kBin, dir_, port_, dir_, dir_, what)));
  }
  std::string dir_;
  int port_ = 0;
};

// A MariaDB server of the test's own, with a user "core" (password "core") for TCP connections.
class PrivateMariaDB {
 public:
  bool Start() {
    std::string user = geteuid() == 0 ? "mysql" : "";
    dir_ = MakeTempDir("core-mariadb-", geteuid() == 0 ? "mysql" : "");
    port_ = FreePort();
    {
      std::ofstream cnf(dir_ + "/my.cnf");
      cnf << "[mysqld]\n";
      if (!user.empty()) cnf << "user = " << user << "\n";
      // Temporary tables in the server's own folder: the names the bootstrap gives them are not unique among servers
      // started side by side, which in one /tmp delete each other's ("Error on delete of '/tmp/#sql-temptable-…'").
      cnf << "datadir = " << dir_ << "/data\ntmpdir = " << dir_ << "\nsocket = " << dir_ << "/sock\npid-file = " << dir_
          << "/pid\n"
          << "log-error = " << dir_ << "/server.log\nport = " << port_ << "\nbind-address = 127.0.0.1\n"
          << "skip-name-resolve\nskip-log-bin\ninnodb_buffer_pool_size = 16M\n";
    }
    std::string root_user = geteuid() == 0 ? "root" : std::string(getenv("USER") != nullptr ? getenv("USER") : "");
    if (Shell("mariadb-install-db --defaults-file=" + dir_ + "/my.cnf --auth-root-authentication-method=socket" +
              " --auth-root-socket-user=" + root_user + " --skip-test-db > " + dir_ + "/install.log 2>&1") != 0) {
      return Failed("mariadb-install-db", "install.log");
    }
    Shell("mariadbd --defaults-file=" + dir_ + "/my.cnf > " + dir_ + "/out.log 2>&1 &");
    for (int i = 0; i < 200; ++i) {
      if (Shell("mariadb-admin --no-defaults -S " + dir_ + "/sock -u root ping > /dev/null 2>&1") == 0) {
        if (Shell("mariadb --no-defaults -S " + dir_ + "/sock -u root -e \"CREATE USER 'core'@'%' IDENTIFIED BY " +
                  "'core'; GRANT ALL ON *.* TO 'core'@'%';\" 2> " + dir_ + "/grant.log") == 0) {
          return true;
        }
        return Failed("the grant to core", "grant.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Failed("mariadbd", "server.log");
  }
  // The server's process id (from its pid file).
  int Pid() const {
    std::ifstream in(dir_ + "/pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  ~PrivateMariaDB() {
    if (dir_.empty()) return;
    if (int pid = Pid(); pid > 0) {
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
      core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(50));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  config::GormConf Conf() const {
    config::GormConf c;
    c.DBType = "mysql";
    c.MySQL.Host = "127.0.0.1";
    c.MySQL.Port = port_;
    c.MySQL.User = "core";
    c.MySQL.Password = "core";
    c.MySQL.Parameters = "charset=utf8mb4";
    c.LogLevel = 1;
    return c;
  }

 private:
  // A start that failed says why on the standard error (the folder goes with the object).
  bool Failed(const std::string& step, const std::string& log) const {
    std::ifstream in(dir_ + "/" + log);
    std::fprintf(stderr, "private MariaDB on port %d: %s failed; %s:\n%s\n", port_, step.c_str(), log.c_str(),
                 std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    return false;
  }
  std::string dir_;
  int port_ = 0;
};

}  // namespace core::sql::testing
