// One connection to a database, over the server's own client library. Private to the store: nothing of a driver
// leaves src/sql.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/base/error.h"
#include "sql/client.h"
#include "sql/value.h"

namespace core::sql {

enum class Dialect { kMySQL, kPostgres, kSqlite };

// Rows answered by a query, values decoded by the column types the server reports: integers, floats, booleans
// (PostgreSQL), texts (times as local clock text, JSON as its text), bytes as binary, NULL as null. The grid a
// reader may take as it stands.
using Rows = RowGrid;

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Dialect dialect() const = 0;
  // Runs a statement; its placeholders are "?" (MySQL, SQLite) or "$n" (PostgreSQL). Returns the affected rows.
  virtual Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& args) = 0;
  virtual Status Query(const std::string& sql, const std::vector<Value>& args, Rows& out) = 0;
  // Whether QueryCells answers the driver's own answer; by default it does not and is never called.
  [[nodiscard]] virtual bool KeepsCells() const { return false; }
  virtual Result<std::unique_ptr<Cells>> QueryCells(const std::string& sql, const std::vector<Value>& args) {
    return std::unique_ptr<Cells>();
  }
  // Runs statements without values in order, in as few round trips as the server allows, stopping at the first
  // that fails; `done` is then the number that ran before it. PostgreSQL takes them as one simple query (one
  // implicit transaction unless a transaction is open); MariaDB as one multi-statement text; by default they run
  // one after another.
  virtual Status ExecScript(const std::vector<std::string>& statements, size_t& done) {
    done = 0;
    for (const auto& s : statements) {
      if (auto r = Exec(s, {}); !r) return Fail(r.error());
      ++done;
    }
    return Ok();
  }
  virtual Status Ping() = 0;
  // Whether the connection can no longer be used (lost, or left in an unknown state). May look at the socket: a
  // system call.
  virtual bool Broken() = 0;
  // What the connection already knows of being lost, without a system call; by default Broken().
  virtual bool Lost() { return Broken(); }
  // Interrupts the statement running on this connection; called from another thread.
  virtual void Interrupt() = 0;
  // The interrupt as a self-contained action, for drivers whose interrupt reaches the server over a connection of
  // its own and may block: it holds what it needs, so it may still run after this connection is gone. Empty when
  // Interrupt() never blocks (it is then run in place).
  virtual std::function<void()> Canceller() { return {}; }
  // Ends the connection under a statement that an interrupt did not end: its socket is shut, so the statement
  // returns at once with a connection error and the connection counts as broken from then on. Called from another
  // thread; never blocks.
  virtual void Abort() {}
  // SQLite keeps each project in a file of its own: makes sure the project's file is attached to this connection.
  // With `create` the file is made when missing; without it a missing file is left alone and false is returned.
  virtual Result<bool> UseSchema(const std::string& project, bool create) { return true; }
  // SQLite: detaches the project's file from this connection (before the file is removed).
  virtual void ForgetSchema(const std::string& project) {}
  // SQLite, outside a transaction: detaches the projects used longest ago until `free` more can be attached, never
  // the one used last. A transaction holds every project it has touched until it ends, so it must begin with room
  // for the others it may reach.
  virtual void MakeRoom(int free) {}

  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  // Set by the store when a statement on the connection failed: the pool then looks at it in full on its return.
  bool failed = false;
  // When the pool last took it back.
  std::chrono::steady_clock::time_point released_at = created_at;
  // The thread that gave it back last: the pool hands a thread the connection it used before when one is idle.
  std::thread::id released_by;
};

struct PostgresParams {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;
  std::string application_name = "core";
  int64_t connect_timeout = 10;  // seconds
};

struct MySQLParams {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::string parameters;  // "key=value&key=value": charset, timeout, readTimeout, writeTimeout; others ignored
  int64_t connect_timeout_cap = 0;  // seconds; when positive, the connect takes no longer than this
};

// The SQLite project files: one folder beside the main file, the file of each project in it, and a generation per project that changes
// when the project's file is removed so that other connections detach their stale handle.
class SqliteCatalog {
 public:
  explicit SqliteCatalog(std::string main_path);
  const std::string& main_path() const { return main_path_; }
  std::string dir() const;
  // The folder of the project files: "projects" beside the main file.
  std::string ProjectDir() const;
  // The schema name a project is attached under (also its file stem): the project id when it is made of lower-case
  // letters, digits, "_" and "-" and is not a name SQLite reserves; otherwise "%" and an escaped form, so that
  // distinct projects never meet in SQLite's case-insensitive schema names.
  static std::string SchemaName(const std::string& project);
  std::string FileOf(const std::string& project) const;
  uint64_t Generation(const std::string& schema);
  void Bump(const std::string& schema);

 private:
  std::string main_path_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> generations_;
};

Result<std::unique_ptr<Conn>> OpenPostgres(const PostgresParams& p);

// Every PostgreSQL session of the pool defines this function when it opens: a text parsed as JSON, or NULL when it
// is none, so that a filter's dotted key reads into JSON-in-text columns without failing on rows that hold other
// text (PostgreSQL before 16 has no validity test of its own). It lives in the session's own schema and goes with it.
inline constexpr std::string_view kPgLenientJson = "pg_temp.core_lenient_json";
Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLParams& p);
Result<std::unique_ptr<Conn>> OpenSqlite(std::shared_ptr<SqliteCatalog> catalog);

// Placeholder n (1-based) of a dialect.
inline void AppendPlaceholder(std::string& out, Dialect d, size_t n) {
  if (d == Dialect::kPostgres) {
    out += '$';
    out += std::to_string(n);
  } else {
    out += '?';
  }
}

}  // namespace core::sql
