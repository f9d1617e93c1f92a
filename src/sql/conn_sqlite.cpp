// SQLite: the connection opens the configured file as its main database and attaches each project's own file on
// demand under the project's schema name, so statements name "<project>"."<table>" as on the servers.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <list>

#include "sql/conn.h"

namespace core::sql {

SqliteCatalog::SqliteCatalog(std::string main_path) : main_path_(std::move(main_path)) {}

std::string SqliteCatalog::dir() const {
  std::filesystem::path p(main_path_);
  auto d = p.parent_path();
  return d.empty() ? std::string(".") : d.string();
}

std::string SqliteCatalog::SchemaName(const std::string& project) {
  auto plain = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  bool safe = !project.empty() && project != "main" && project != "temp";
  for (unsigned char c : project) safe = safe && plain(c);
  if (safe) return project;
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "%";
  for (unsigned char c : project) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SqliteCatalog::ProjectDir() const { return (std::filesystem::path(dir()) / "projects").string(); }

std::string SqliteCatalog::FileOf(const std::string& project) const {
  // A folder of their own: whatever the project id, its file can never be the main file beside it.
  return (std::filesystem::path(ProjectDir()) / (SchemaName(project) + ".db")).string();
}

uint64_t SqliteCatalog::Generation(const std::string& schema) {
  std::lock_guard lk(mu_);
  return generations_[schema];
}

void SqliteCatalog::Bump(const std::string& schema) {
  std::lock_guard lk(mu_);
  ++generations_[schema];
}

namespace {

std::string QuoteIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, std::shared_ptr<SqliteCatalog> cat) : db_(db), cat_(std::move(cat)) {
    max_attached_ = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1);
  }
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Dialect dialect() const override { return Dialect::kSqlite; }

  Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& args) override {
    if (auto st = Run(sql, args, nullptr); !st) return Fail(st.error());
    return sqlite3_changes64(db_);
  }

  Status Query(const std::string& sql, const std::vector<Value>& args, Rows& out) override {
    return Run(sql, args, &out);
  }

  Status Ping() override { return Run("SELECT 1", {}, nullptr); }

  bool Broken() override { return false; }

  void Interrupt() override { sqlite3_interrupt(db_); }

  Result<bool> UseSchema(const std::string& project, bool create) override {
    std::string schema = SqliteCatalog::SchemaName(project);
    uint64_t gen = cat_->Generation(schema);
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
      if (it->schema != schema) continue;
      if (it->generation == gen) {
        attached_.splice(attached_.begin(), attached_, it);
        return true;
      }
      // The project's file was removed since it was attached here: let go of the stale handle.
      if (auto st = Run("DETACH DATABASE " + QuoteIdent(schema), {}, nullptr); !st) return Fail(st.error());
      attached_.erase(it);
      break;
    }
    std::string file = cat_->FileOf(project);
    std::error_code ec;
    if (!create && !std::filesystem::exists(file, ec)) return false;
    if (create) std::filesystem::create_directories(cat_->ProjectDir(), ec);  // a failure shows in the ATTACH
    // Make room by letting go of the project used longest ago that can go: inside a transaction SQLite refuses
    // to detach a project the transaction holds, and when none can go the ATTACH fails with SQLite's own limit
    // error. The store begins its transactions with room to spare, so that takes one touching many projects.
    Detach(max_attached_ - 1, "");
    if (auto st = Run("ATTACH DATABASE ? AS " + QuoteIdent(schema), {Value::Text(file)}, nullptr); !st) {
      return Fail(st.error());
    }
    attached_.push_front({schema, gen});
    Rows ignored;
    // WAL only lets readers overlap a writer; the schema works the same without it.
    (void)Run("PRAGMA " + QuoteIdent(schema) + ".journal_mode=WAL", {}, &ignored);
    return true;
  }

  void MakeRoom(int free) override {
    const std::string keep = attached_.empty() ? std::string() : attached_.front().schema;
    Detach(std::max(1, max_attached_ - free), keep);
  }

  void ForgetSchema(const std::string& project) override {
    std::string schema = SqliteCatalog::SchemaName(project);
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
      if (it->schema == schema) {
        // Forgetting is best effort: a schema that cannot be detached now is detached with the connection.
        (void)Run("DETACH DATABASE " + QuoteIdent(schema), {}, nullptr);
        attached_.erase(it);
        return;
      }
    }
  }

 private:
  struct Attached {
    std::string schema;
    uint64_t generation;
  };

  // Detaches from the longest unused on until at most `most` projects stay attached, skipping `keep` and every
  // project SQLite will not let go of now.
  void Detach(int most, const std::string& keep) {
    for (auto it = attached_.end(); static_cast<int>(attached_.size()) > most && it != attached_.begin();) {
      --it;
      if (it->schema == keep) continue;
      if (!Run("DETACH DATABASE " + QuoteIdent(it->schema), {}, nullptr)) continue;
      it = attached_.erase(it);
    }
  }

  Error DbError(int rc) {
    const char* msg = sqlite3_errmsg(db_);
    Error e = Errorf(msg != nullptr ? msg : sqlite3_errstr(rc));
    int ext = sqlite3_extended_errcode(db_);
    if (rc == SQLITE_INTERRUPT) {
      e.kind = ErrorKind::kCancelled;
    } else if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE) {
      e.kind = ErrorKind::kAlreadyExists;
    } else if (rc == SQLITE_ERROR) {
      // SQLite gives these one generic code: its message is all there is to tell them apart.
      const std::string& t = e.message;
      if (t.starts_with("no such table:")) e.kind = ErrorKind::kMissingTable;
      else if (t.starts_with("no such column:") || t.find("has no column named") != std::string::npos)
        e.kind = ErrorKind::kMissingColumn;
      else if (t.starts_with("unknown database")) e.kind = ErrorKind::kMissingDatabase;
      else if (t.starts_with("duplicate column name") || t.find("already exists") != std::string::npos)
        e.kind = ErrorKind::kAlreadyExists;
    }
    return e;
  }

  Status Run(const std::string& sql, const std::vector<Value>& args, Rows* out) {
    const char* tail = sql.c_str();
    const char* end = sql.c_str() + sql.size();
    bool first = true;
    if (out != nullptr) {
      out->columns.clear();
      out->values.clear();
    }
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* start = tail;
      int rc = sqlite3_prepare_v2(db_, start, static_cast<int>(end - start), &raw, &tail);
      if (rc != SQLITE_OK && std::string_view(sqlite3_errmsg(db_)).starts_with("no such table:") && RefreshSchemas()) {
        // Another connection may have made the table since this one read the project's schema: read it afresh
        // and prepare once more.
        rc = sqlite3_prepare_v2(db_, start, static_cast<int>(end - start), &raw, &tail);
      }
      if (rc != SQLITE_OK) return Fail(DbError(rc));
      if (raw == nullptr) break;  // only white space or comments were left
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
      if (first) {
        int want = sqlite3_bind_parameter_count(raw);
        if (want != static_cast<int>(args.size())) {
          return Fail(Errorf(fmt::format("sql: statement takes {} values, {} given", want, args.size())));
        }
        for (size_t i = 0; i < args.size(); ++i) {
          const Value& a = args[i];
          int idx = static_cast<int>(i + 1);
          switch (a.kind) {
            case Value::Kind::kNull: rc = sqlite3_bind_null(raw, idx); break;
            case Value::Kind::kBool: rc = sqlite3_bind_int(raw, idx, a.b ? 1 : 0); break;
            case Value::Kind::kInt: rc = sqlite3_bind_int64(raw, idx, a.i); break;
            case Value::Kind::kUint:
              rc = a.u > static_cast<uint64_t>(INT64_MAX) ? sqlite3_bind_double(raw, idx, static_cast<double>(a.u))
                                                          : sqlite3_bind_int64(raw, idx, static_cast<int64_t>(a.u));
              break;
            case Value::Kind::kDouble: rc = sqlite3_bind_double(raw, idx, a.d); break;
            case Value::Kind::kText:
              rc = sqlite3_bind_text64(raw, idx, a.s.data(), a.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
              break;
            case Value::Kind::kBytes:
              rc = sqlite3_bind_blob64(raw, idx, a.s.data(), a.s.size(), SQLITE_TRANSIENT);
              break;
          }
          if (rc != SQLITE_OK) return Fail(DbError(rc));
        }
      } else if (sqlite3_bind_parameter_count(raw) != 0) {
        return Fail(Errorf("sql: values given to a list of statements"));
      }
      int nc = sqlite3_column_count(raw);
      bool collect = out != nullptr && nc > 0;
      if (collect) {
        out->columns.clear();
        out->values.clear();
        for (int c = 0; c < nc; ++c) out->columns.emplace_back(sqlite3_column_name(raw, c));
      }
      for (;;) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Fail(DbError(rc));
        if (!collect) continue;
        std::vector<Json> row;
        row.reserve(nc);
        for (int c = 0; c < nc; ++c) {
          switch (sqlite3_column_type(raw, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(raw, c)); break;
            case SQLITE_TEXT: {
              const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
              row.emplace_back(std::string(p, sqlite3_column_bytes(raw, c)));
              break;
            }
            case SQLITE_BLOB: {
              const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, c));
              int n = sqlite3_column_bytes(raw, c);
              row.push_back(Json::binary(std::vector<std::uint8_t>(p, p + n)));
              break;
            }
            default: row.emplace_back(nullptr);
          }
        }
        out->values.push_back(std::move(row));
      }
      first = false;
    }
    return Ok();
  }

  // Makes each attached project's schema current: a statement that reads a database's catalog checks the schema
  // version on disk and reloads the schema when another connection changed it. False when nothing is attached.
  bool RefreshSchemas() {
    for (const auto& a : attached_) {
      sqlite3_stmt* st = nullptr;
      std::string q = "SELECT 1 FROM " + QuoteIdent(a.schema) + ".sqlite_master LIMIT 1";
      if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
      }
      sqlite3_finalize(st);
    }
    return !attached_.empty();
  }

  sqlite3* db_;
  std::shared_ptr<SqliteCatalog> cat_;
  int max_attached_ = 10;
  std::list<Attached> attached_;  // most recently used first
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSqlite(std::shared_ptr<SqliteCatalog> catalog) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(catalog->main_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(Errorf(msg));
  }
  // A double-quoted name that names no column must be an error, not a string literal: every identifier the store
  // writes is double-quoted, and a mistyped column would otherwise compare with its own name.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return std::unique_ptr<Conn>(new SqliteConn(db, std::move(catalog)));
}

}  // namespace core::sql
