// PostgreSQL over libpq. Parameters travel untyped in text form, so the server infers each from its use (the column
// it is compared with or written to); results come in text form and are decoded by the column type.
#include <libpq-fe.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <list>
#include <unordered_map>

#include "sql/conn.h"
#include "util/number_text.h"

namespace core::sql {
namespace {

// Type oids of pg_type.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kTimestamp = 1114, kNumeric = 1700;

// What a SQLSTATE means to the store's control flow.
ErrorKind KindOf(std::string_view code) {
  if (code == "3F000") return ErrorKind::kMissingDatabase;   // invalid_schema_name
  if (code == "42P01") return ErrorKind::kMissingTable;      // undefined_table
  if (code == "42703") return ErrorKind::kMissingColumn;     // undefined_column
  if (code == "23505" || code == "42P06" || code == "42P07" || code == "42701" || code == "42710") {
    return ErrorKind::kAlreadyExists;  // unique_violation (catalogs too), duplicate schema/table/column/object
  }
  if (code == "57014") return ErrorKind::kCancelled;  // query_canceled
  // connection_exception class, and the server shutting down or refusing new work.
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") return ErrorKind::kConnection;
  return ErrorKind::kNone;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

void IgnoreNotice(void*, const char*) {}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Json DecodeBytea(const char* v, int len) {
  std::vector<std::uint8_t> out;
  if (len >= 2 && v[0] == '\\' && v[1] == 'x') {
    out.reserve((len - 2) / 2);
    for (int i = 2; i + 1 < len; i += 2) {
      int h = HexVal(v[i]), l = HexVal(v[i + 1]);
      if (h < 0 || l < 0) break;
      out.push_back(static_cast<std::uint8_t>(h * 16 + l));
    }
  } else {
    out.assign(v, v + len);
  }
  return Json::binary(std::move(out));
}

Json Decode(Oid type, const char* v, int len) {
  switch (type) {
    case kBool:
      return Json(len > 0 && v[0] == 't');
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v, v + len, n);
      if (ec == std::errc() && p == v + len) return Json(n);
      return Json(std::string(v, len));
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      std::string s(v, len);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end != nullptr && *end == '\0' && !s.empty()) return Json(d);
      return Json(std::move(s));
    }
    case kBytea:
      return DecodeBytea(v, len);
    case kTimestamp: {
      // Times are mostly answered in RFC 3339, the clock text with its offset behind: the room for it is taken now,
      // so that the text is rewritten where it stands.
      std::string s;
      s.reserve(std::max(static_cast<size_t>(len), size_t{25}));
      s.assign(v, len);
      return Json(std::move(s));
    }
    default:
      return Json(std::string(v, len));
  }
}

// The answer of a query as libpq holds it.
class PgCells final : public Cells {
 public:
  template <class ResultPtr>
  explicit PgCells(ResultPtr res) : res_(res.release(), PQclear) {
    PGresult* r = res_.get();
    const int nf = PQnfields(r);
    rows_ = static_cast<size_t>(PQntuples(r));
    columns_.reserve(nf);
    forms_.reserve(nf);
    types_.reserve(nf);
    for (int c = 0; c < nf; ++c) {
      columns_.emplace_back(PQfname(r, c));
      const Oid t = PQftype(r, c);
      types_.push_back(t);
      // As Decode reads them: the integers as numbers, the types it turns into something else by their value, and
      // every other type as its text.
      switch (t) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
          forms_.push_back(Form::kInteger);
          break;
        case kBool:
        case kFloat4:
        case kFloat8:
        case kNumeric:
        case kBytea:
          forms_.push_back(Form::kValue);
          break;
        default:
          forms_.push_back(Form::kText);
      }
    }
  }
  [[nodiscard]] size_t Rows() const override { return rows_; }
  [[nodiscard]] bool Null(size_t r, size_t c) const override {
    return PQgetisnull(res_.get(), static_cast<int>(r), static_cast<int>(c)) != 0;
  }
  [[nodiscard]] std::string_view Text(size_t r, size_t c) const override {
    const int t = static_cast<int>(r), f = static_cast<int>(c);
    return {PQgetvalue(res_.get(), t, f), static_cast<size_t>(PQgetlength(res_.get(), t, f))};
  }

 protected:
  [[nodiscard]] Json Decoded(size_t r, size_t c) const override {
    if (Null(r, c)) return Json();
    const int t = static_cast<int>(r), f = static_cast<int>(c);
    return Decode(types_[c], PQgetvalue(res_.get(), t, f), PQgetlength(res_.get(), t, f));
  }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> res_;
  size_t rows_ = 0;
  std::vector<Oid> types_;
};

class PostgresConn final : public Conn {
 public:
  PostgresConn(PGconn* c) : conn_(c), cancel_(PQgetCancel(c), [](PGcancel* p) { PQfreeCancel(p); }) {
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  }
  ~PostgresConn() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::kPostgres; }

  Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& args) override {
    auto res = Run(sql, args);
    if (!res) return Fail(res.error());
    const char* n = PQcmdTuples(res->get());
    int64_t affected = 0;
    if (n != nullptr && *n != '\0') std::from_chars(n, n + std::strlen(n), affected);
    return affected;
  }

  Status Query(const std::string& sql, const std::vector<Value>& args, Rows& out) override {
    auto res = Run(sql, args);
    if (!res) return Fail(res.error());
    PGresult* r = res->get();
    int nf = PQnfields(r), nt = PQntuples(r);
    out.columns.clear();
    out.values.clear();
    out.columns.reserve(nf);
    std::vector<Oid> types(nf);
    for (int c = 0; c < nf; ++c) {
      out.columns.emplace_back(PQfname(r, c));
      types[c] = PQftype(r, c);
    }
    out.values.reserve(nt);
    for (int t = 0; t < nt; ++t) {
      std::vector<Json>& row = out.values.emplace_back(static_cast<size_t>(nf));
      for (int c = 0; c < nf; ++c) {
        if (!PQgetisnull(r, t, c)) row[c] = Decode(types[c], PQgetvalue(r, t, c), PQgetlength(r, t, c));
      }
    }
    return Ok();
  }

  [[nodiscard]] bool KeepsCells() const override { return true; }
  Result<std::unique_ptr<Cells>> QueryCells(const std::string& sql, const std::vector<Value>& args) override {
    auto res = Run(sql, args);
    if (!res) return Fail(res.error());
    return std::unique_ptr<Cells>(std::make_unique<PgCells>(std::move(*res)));
  }

  Status ExecScript(const std::vector<std::string>& statements, size_t& done) override {
    done = 0;
    if (statements.empty()) return Ok();
    std::string text;
    for (const auto& s : statements) {
      if (!text.empty()) text += ";\n";
      text += s;
    }
    FlushDeallocations();
    // The simple query protocol takes several statements in one message; the server stops at the first failure.
    auto r = Check(ResultPtr(PQexec(conn_, text.c_str())));
    if (!r) return Fail(r.error());
    done = statements.size();
    return Ok();
  }

  Status Ping() override {
    auto r = Exec("SELECT 1", {});
    if (!r) return Fail(r.error());
    return Ok();
  }

  bool Lost() override {
    return aborted_.load() || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_UNKNOWN;
  }

  bool Broken() override {
    if (Lost()) return true;
    // Called only while no statement runs: an idle connection that has something to read was told something
    // by the server, which after a restart is the notice that it is going away (or the end of the stream).
    pollfd p{PQsocket(conn_), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0) return true;
    if (poll(&p, 1, 0) > 0) {
      // A server that closed its side has gone, whatever it said before (a backend ended by a shutdown sends its
      // notice and closes; libpq reads the notice without taking the connection for lost).
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
      if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) return true;
    }
    return false;
  }

  void Interrupt() override {
    if (auto f = Canceller()) f();
  }

  // The cancel request goes over a connection of its own to the server, which may not answer.
  std::function<void()> Canceller() override {
    if (cancel_ == nullptr) return {};
    return [c = cancel_] {
      char buf[256];
      PQcancel(c.get(), buf, sizeof buf);
    };
  }

  void Abort() override {
    aborted_.store(true);
    if (int fd = PQsocket(conn_); fd >= 0) shutdown(fd, SHUT_RDWR);
  }

 private:
  struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

  // A statement seen before on this connection runs prepared (the server parses and plans it once); one seen for
  // the first time runs unnamed, so one-off statements cost no extra round trip.
  struct Cached {
    std::string sql;
    std::string name;  // empty until prepared
  };
  static constexpr size_t kCacheSize = 256;
  // And at most this many bytes of statement text (a statement can carry a granted id list of thousands).
  static constexpr size_t kCacheBytes = size_t{1} << 20;

  // Whether the statement binds a long list as one array ("= ANY($n)", "<> ALL($n)"). Such a statement is never
  // prepared: after a few runs the server keeps a prepared statement's plan made without the values, and that plan
  // walks the whole list for every row (a grant of 500 ids made a page read twenty times slower than the literal
  // list); planned with the values, as an unnamed statement is, the server looks each row up in a hash of the list.
  // The server hashes lists of nine values or more; shorter ones keep their prepared statement.
  // The same holds for "IN (SELECT unnest($n::type[]))": a plan made without the values guesses the list's length,
  // and against a column without an index it may walk the whole table once per element (a page of 5,000 ids read
  // the configuration rows of an archive run for fifteen seconds instead of twenty milliseconds).
  static bool LongListParam(const std::string& sql, const std::vector<Value>& args) {
    if (sql.find("ANY($") == std::string::npos && sql.find("ALL($") == std::string::npos &&
        sql.find("unnest($") == std::string::npos) {
      return false;
    }
    constexpr size_t kHashedListMin = 9;
    for (const Value& a : args) {
      if (a.kind != Value::Kind::kText || a.s.empty() || a.s.front() != '{') continue;
      // Commas inside quoted elements count too: at worst a short list is planned with its values.
      if (static_cast<size_t>(std::count(a.s.begin(), a.s.end(), ',')) + 1 >= kHashedListMin) return true;
    }
    return false;
  }

  Result<ResultPtr> Run(const std::string& sql, const std::vector<Value>& args) {
    // Every value goes with its length; bytes travel in binary form as bytea, so nothing depends on a value
    // ending at its first NUL (texts holding one are refused before they get here).
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0), formats(args.size(), 0);
    std::vector<Oid> types(args.size(), 0);
    bool any_bytes = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& a = args[i];
      if (a.kind == Value::Kind::kNull) continue;
      if (a.kind == Value::Kind::kBytes) {
        values[i] = a.s.data();
        lengths[i] = static_cast<int>(a.s.size());
        formats[i] = 1;
        types[i] = kBytea;
        any_bytes = true;
        continue;
      }
      // A text goes as it is (a granted id list is kilobytes long); other values in their text form.
      const std::string& text = a.kind == Value::Kind::kText ? a.s : (texts[i] = a.AsText());
      values[i] = text.c_str();
      lengths[i] = static_cast<int>(text.size());
    }
    const char* const* vals = args.empty() ? nullptr : values.data();
    const int* lens = args.empty() ? nullptr : lengths.data();
    const int* fmts = args.empty() ? nullptr : formats.data();
    const Oid* oids = any_bytes ? types.data() : nullptr;
    int n = static_cast<int>(args.size());
    FlushDeallocations();
    // A statement without values is kept only when it is a query: others (the schema's statements) cannot be
    // prepared, and a query's constants (a granted id list) are what makes it worth keeping.
    const bool keep = args.empty() ? sql.starts_with("SELECT ") : !LongListParam(sql, args);
    Cached* entry = keep ? Remember(sql) : nullptr;
    if (entry == nullptr || (entry->name.empty() && !seen_twice_)) {
      return Check(ResultPtr(PQexecParams(conn_, sql.c_str(), n, oids, vals, lens, fmts, 0)));
    }
    for (int attempt = 0;; ++attempt) {
      if (entry->name.empty()) {
        std::string name = "core_s" + std::to_string(++statement_no_);
        auto prep = Check(ResultPtr(PQprepare(conn_, name.c_str(), sql.c_str(), n, oids)));
        if (!prep) return Fail(prep.error());
        entry->name = std::move(name);
      }
      auto r = Check(ResultPtr(PQexecPrepared(conn_, entry->name.c_str(), n, vals, lens, fmts, 0)));
      if (r || attempt > 0) return r;
      // A table changed under the prepared plan (or the statement is gone): prepare it again, once, when no
      // transaction holds the failure.
      bool stale = last_code_ == "0A000" || last_code_ == "26000";  // changed plan, or prepared statement gone
      if (!stale) return r;
      pending_deallocations_.push_back(entry->name);
      entry->name.clear();
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return r;
      FlushDeallocations();
    }
  }

  // The cache entry of a statement (made when new); `seen_twice_` tells whether it was there before.
  Cached* Remember(const std::string& sql) {
    auto it = index_.find(sql);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      seen_twice_ = true;
      return &*it->second;
    }
    seen_twice_ = false;
    lru_.push_front({sql, {}});
    index_.emplace(lru_.front().sql, lru_.begin());
    cached_bytes_ += sql.size();
    while (lru_.size() > 1 && (lru_.size() > kCacheSize || cached_bytes_ > kCacheBytes)) {
      auto& last = lru_.back();
      if (!last.name.empty()) pending_deallocations_.push_back(last.name);
      cached_bytes_ -= last.sql.size();
      index_.erase(last.sql);
      lru_.pop_back();
    }
    return &lru_.front();
  }

  // Statements let go of are removed on the server when no transaction is open.
  void FlushDeallocations() {
    if (pending_deallocations_.empty() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    for (const auto& name : pending_deallocations_) PQclear(PQexec(conn_, ("DEALLOCATE " + name).c_str()));
    pending_deallocations_.clear();
  }

  Result<ResultPtr> Check(ResultPtr res) {
    last_code_.clear();
    if (!res) return Fail(KindError(ErrorKind::kConnection, Trim(PQerrorMessage(conn_))));
    auto st = PQresultStatus(res.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return res;
    return Fail(ResultError(res.get()));
  }

  Error ResultError(PGresult* r) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev == nullptr) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    if (msg == nullptr || code == nullptr) {
      // No answer of the server: libpq's own failure, the connection lost before any result.
      std::string t = Trim(PQresultErrorMessage(r));
      if (t.empty()) t = Trim(PQerrorMessage(conn_));
      Error e = Errorf(t);
      if (PQstatus(conn_) != CONNECTION_OK || aborted_.load()) e.kind = ErrorKind::kConnection;
      return e;
    }
    last_code_ = code;
    // The wording the rest of the system reads: "<severity>: <message> (SQLSTATE <code>)"; control flow goes by
    // the kind made from the code.
    Error e = Errorf(fmt::format("{}: {} (SQLSTATE {})", sev != nullptr ? sev : "ERROR", msg, code));
    e.kind = KindOf(code);
    return e;
  }

  PGconn* conn_;
  std::shared_ptr<PGcancel> cancel_;
  std::list<Cached> lru_;
  size_t cached_bytes_ = 0;
  std::unordered_map<std::string_view, std::list<Cached>::iterator> index_;
  std::vector<std::string> pending_deallocations_;
  uint64_t statement_no_ = 0;
  bool seen_twice_ = false;
  std::string last_code_;  // SQLSTATE of the last failed statement
  std::atomic<bool> aborted_{false};
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const PostgresParams& p) {
  // Every setting is its own keyword/value pair: nothing is spliced into a connection text, so no value can add
  // or change another setting.
  std::string port = std::to_string(p.port);
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    vals.push_back(v.c_str());
  };
  add("host", p.host);
  if (p.port > 0) add("port", port);
  add("user", p.user);
  add("password", p.password);
  add("dbname", p.dbname);
  add("sslmode", p.sslmode);
  add("application_name", p.application_name);
  static const std::string kEncoding = "UTF8";
  // libpq takes less than 2 seconds as 2.
  const std::string timeout = std::to_string(std::max<int64_t>(p.connect_timeout, 2));
  add("connect_timeout", timeout);
  add("client_encoding", kEncoding);
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
  if (c == nullptr) return Fail(Errorf("out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = Trim(PQerrorMessage(c));
    PQfinish(c);
    return Fail(KindError(ErrorKind::kConnection, msg));
  }
  // The lenient JSON parse of the filters' dotted keys (kPgLenientJson). A session that cannot make it (no right to
  // temporary objects) still serves everything else; its dotted-key filters fail with the server's text.
  static const std::string kLenientJson = fmt::format(
      "CREATE OR REPLACE FUNCTION {}(t text) RETURNS json LANGUAGE plpgsql IMMUTABLE AS $f$ "
      "BEGIN RETURN t::json; EXCEPTION WHEN others THEN RETURN NULL; END $f$",
      kPgLenientJson);
  PQclear(PQexec(c, kLenientJson.c_str()));
  return std::unique_ptr<Conn>(new PostgresConn(c));
}

}  // namespace core::sql
