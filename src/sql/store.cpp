// Opening the store, running statements, the statement log, transactions, error classes.
#include "sql/store.h"
#include "frame/base/codes.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "frame/config/config.h"
#include "frame/log/log.h"
#include "util/checks.h"
#include "util/json_text.h"

namespace core::sql {

// --- error classes ---

const Error& ErrDBNotExist() {
  static const Error e = WithKind(Errorf("db not exist"), ErrorKind::kMissingDatabase);
  return e;
}
const Error& ErrTableNotExist() {
  static const Error e = WithKind(Errorf("table not exist"), ErrorKind::kMissingTable);
  return e;
}
const Error& ErrUnknownColumn() {
  static const Error e = WithKind(Errorf("Unknown column"), ErrorKind::kMissingColumn);
  return e;
}
const Error& ErrCachePlan() {
  static const Error e = Errorf("cached plan must not change result type");
  return e;
}
const Error& ErrLackColumn() {
  static const Error e = Errorf("does not exist");
  return e;
}

bool IsErr(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (!e->response && !target.response && e->message == target.message && !e->cause) return true;
  }
  return false;
}

static bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

static std::string SqliteMissingDb(std::string_view db_name) {
  return "unknown database " + QuoteName(Dialect::kSqlite, SqliteCatalog::SchemaName(std::string(db_name)));
}

Error Store::CheckErr(std::string_view db_name, const Error& err) const {
  // The kinds the drivers set from the servers' codes come first; the texts below classify errors made elsewhere.
  if (Is(err, ErrorKind::kMissingDatabase)) return ErrDBNotExist();
  if (Is(err, ErrorKind::kMissingTable)) return ErrTableNotExist();
  if (Is(err, ErrorKind::kMissingColumn)) return ErrUnknownColumn();
  const std::string text = err.Text();
  switch (dialect()) {
    case Dialect::kPostgres:
      if (Has(text, "(SQLSTATE 3F000)")) return ErrDBNotExist();
      if (Has(text, "(SQLSTATE 42P01)")) return ErrTableNotExist();
      if (Has(text, "(SQLSTATE 42703)")) return ErrUnknownColumn();
      if (Has(text, "(SQLSTATE 0A000)")) return ErrCachePlan();
      break;
    case Dialect::kMySQL:
      if (Has(text, fmt::format("Error 1049: Unknown database '{}'", db_name)) || Has(text, "Error 1049 (42000)")) {
        return ErrDBNotExist();
      }
      if ((Has(text, "Error 1146: Table") && Has(text, "doesn't exist")) || Has(text, "Error 1146 (42S02)")) {
        return ErrTableNotExist();
      }
      // Servers before MariaDB 10.11.? say "in 'field list'"; later ones name the clause of that list instead.
      if (Has(text, "Error 1054: Unknown column") &&
          (Has(text, "in 'field list'") || Has(text, "in 'SELECT'") || Has(text, "in 'INSERT INTO'") ||
           Has(text, "in 'SET'") || Has(text, "in 'UPDATE'"))) {
        return ErrUnknownColumn();
      }
      break;
    case Dialect::kSqlite:
      // A project whose file does not exist yet (the only way SQLite misses a project database here).
      if (Has(text, SqliteMissingDb(db_name))) return ErrDBNotExist();
      if (Has(text, "no such table:")) return ErrTableNotExist();
      if (Has(text, "no such column:") || Has(text, "has no column named")) return ErrUnknownColumn();
      break;
  }
  return err;
}

// --- project ids, names ---

Status CheckProjectId(std::string_view project, std::string_view dialect) {
  return util::CheckProjectId(project, dialect);
}

std::string Store::GetTableName(std::string_view project, std::string_view table) const {
  std::string schema = dialect() == Dialect::kSqlite ? SqliteCatalog::SchemaName(std::string(project))
                                                     : std::string(project);
  // Each part is one identifier: a quote character inside is doubled rather than taken as already quoted.
  auto q = [&](std::string_view n) {
    char qc = dialect() == Dialect::kMySQL ? '`' : '"';
    std::string out(1, qc);
    for (char c : n) {
      if (c == qc) out += qc;
      out += c;
    }
    out += qc;
    return out;
  };
  return q(schema) + "." + q(table);
}

std::vector<std::string> GetColumns(const TableModel& model) {
  std::vector<std::string> out;
  out.reserve(model.columns.size());
  for (const auto& c : model.columns) out.push_back(c.name);
  return out;
}

// --- values ---

bool IsZeroValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    default:
      return false;
  }
}

Result<Value> EncodeColumnValue(const Column* col, const Json& v) {
  if (v.is_null()) return Value::Null();
  if (col == nullptr) return ToValue(v);
  switch (col->type) {
    case ColType::kJson:
      if (v.is_string()) return Value::Text(v.get<std::string>());
      if (IsTimeValue(v)) return ToValue(v);
      return Value::Text(util::JsonEncode(v));
    case ColType::kBool:
      if (v.is_number()) return Value::Bool(v.get<double>() != 0);
      return ToValue(v);
    case ColType::kTime:
      // An empty time is no time.
      if (v.is_string() && v.get_ref<const std::string&>().empty()) return Value::Null();
      return ToValue(v);
    case ColType::kBytes:
      if (v.is_string()) return Value::Bytes(v.get<std::string>());
      return ToValue(v);
    case ColType::kFloat:
      if (v.is_string()) {
        // The servers read "NaN", "Infinity", "-inf" ... into a float column: refused like the numbers themselves.
        const auto& t = v.get_ref<const std::string&>();
        size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) {
          std::string trimmed = t.substr(b, e - b + 1);
          char* end = nullptr;
          double d = std::strtod(trimmed.c_str(), &end);
          if (end != nullptr && *end == '\0' && !std::isfinite(d)) return Fail(NonFiniteError());
        }
      }
      return ToValue(v);
    default:
      return ToValue(v);
  }
}

// A value read turned into the form of its column's type, in place: most values already have it and are left
// as they are, without a new value made and the old one let go of.
static void DecodeColumnValue(ColType type, Json& v) {
  if (v.is_null()) return;
  switch (type) {
    case ColType::kBool:
      if (v.is_number()) {
        v = v.get<double>() != 0;
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "t" || s == "true" || s == "1") {
          v = true;
        } else if (s == "f" || s == "false" || s == "0") {
          v = false;
        }
      }
      return;
    case ColType::kInt:
    case ColType::kBigInt:
    case ColType::kSerial:
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 9.2e18) v = static_cast<int64_t>(d);
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && p == s.data() + s.size()) v = n;
      }
      return;
    case ColType::kFloat:
      if (v.is_number_integer() || v.is_number_unsigned()) v = v.get<double>();
      return;
    case ColType::kBytes:
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        v = Json::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
      }
      return;
    default:
      if (v.is_binary()) {
        const auto& b = v.get_binary();
        v = std::string(b.begin(), b.end());
      }
      return;
  }
}

// A value read, in the form a read into the model hands it (`col`: the model's column, or none).
static void DecodeReadValue(const Column* col, Json& v) {
  // A NaN or infinity that reached a column some other way has no JSON form: it is answered as null.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (col != nullptr) {
    DecodeColumnValue(col->type, v);
  }
}

Json Cells::Value(size_t r, size_t c) const {
  Json v = Decoded(r, c);
  DecodeReadValue(model_columns_[c], v);
  return v;
}

void Cells::Bind(const TableModel* model) {
  const size_t nc = columns_.size();
  model_columns_.assign(nc, nullptr);
  kept_.assign(nc, true);
  forms_.resize(nc, Form::kValue);
  for (size_t i = 0; i < nc; ++i) {
    // A column named twice is kept once, the first time, as the grid keeps it.
    for (size_t k = 0; k < i && kept_[i]; ++k) kept_[i] = !(kept_[k] && columns_[k] == columns_[i]);
    if (model == nullptr) continue;
    const Column* col = model->Find(columns_[i]);
    model_columns_[i] = col;
    if (col == nullptr) {
      kept_[i] = false;
      continue;
    }
    // The model's decoding leaves a text a text for these types only, and an integer an integer for these.
    const ColType t = col->type;
    const bool texts = t == ColType::kString || t == ColType::kText || t == ColType::kLongText || t == ColType::kTime ||
                       t == ColType::kJson;
    const bool integers = t == ColType::kInt || t == ColType::kBigInt || t == ColType::kSerial;
    if ((forms_[i] == Form::kText && !texts) || (forms_[i] == Form::kInteger && !integers)) forms_[i] = Form::kValue;
  }
}

void FillDest(Rows& rows, const Dest& dest) {
  const TableModel* model = dest.model();
  const size_t nc = rows.columns.size();
  // The columns kept, in key order: a row's keys are then appended at the end of its map without searching.
  std::vector<size_t> order;
  std::vector<const Column*> cols(nc, nullptr);
  order.reserve(nc);
  for (size_t i = 0; i < nc; ++i) {
    if (model != nullptr) {
      cols[i] = model->Find(rows.columns[i]);
      if (cols[i] == nullptr) continue;
    }
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows.columns[a] < rows.columns[b]; });
  order.erase(std::unique(order.begin(), order.end(),
                          [&](size_t a, size_t b) { return rows.columns[a] == rows.columns[b]; }),
              order.end());
  // Value i of a row in its column's form, in place.
  auto decode = [&](Json& v, size_t i) { DecodeReadValue(cols[i], v); };
  auto value = [&](std::vector<Json>& values, size_t i) -> Json {
    if (i >= values.size()) return Json();
    decode(values[i], i);
    return std::move(values[i]);
  };
  if (Row* one = dest.one()) {
    if (rows.values.empty()) return;
    if (!one->is_object()) *one = Json::object();
    for (size_t i : order) (*one)[rows.columns[i]] = value(rows.values.front(), i);
    return;
  }
  if (RowGrid* grid = dest.grid()) {
    // The kept columns in the order read (each once), their values decoded in place: no map per row.
    std::vector<size_t> kept;
    kept.reserve(nc);
    for (size_t i = 0; i < nc; ++i) {
      if (model != nullptr && cols[i] == nullptr) continue;
      bool again = false;
      for (size_t k : kept) again = again || rows.columns[k] == rows.columns[i];
      if (!again) kept.push_back(i);
    }
    const bool all = kept.size() == nc;
    for (auto& r : rows.values) {
      if (all && r.size() == nc) {
        for (size_t i = 0; i < nc; ++i) decode(r[i], i);
        continue;
      }
      std::vector<Json> out;
      out.reserve(kept.size());
      for (size_t i : kept) out.push_back(value(r, i));
      r = std::move(out);
    }
    if (!all) {
      std::vector<std::string> names;
      names.reserve(kept.size());
      for (size_t i : kept) names.push_back(std::move(rows.columns[i]));
      rows.columns = std::move(names);
    }
    *grid = std::move(rows);
    return;
  }
  if (auto* many = dest.many()) {
    many->clear();
    many->reserve(rows.values.size());
    for (auto& r : rows.values) {
      Row obj = Json::object();
      auto& map = obj.get_ref<Json::object_t&>();
      for (size_t i : order) map.emplace_hint(map.end(), rows.columns[i], value(r, i));
      many->push_back(std::move(obj));
    }
  }
}

// --- running statements ---

Store::Lease::~Lease() {
  if (owned_) s_.core_->pool->Release(std::move(owned_), discard_);
}

Result<Conn*> Store::Lease::Get(const Ctx& ctx, bool fresh) {
  if (s_.tx_ != nullptr) return s_.tx_;
  if (!owned_) {
    auto c = s_.core_->pool->Acquire(ctx, fresh);
    if (!c) return Fail(c.error());
    owned_ = std::move(*c);
  }
  return owned_.get();
}

// A statement as the log shows it: a batch of a thousand rows has a placeholder list of megabytes, so long texts keep
// their head and say how long they were.
static std::string LoggedStatement(const std::string& sql) {
  constexpr size_t kShown = 2048;
  if (sql.size() <= kShown) return sql;
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(sql[cut]) & 0xC0) == 0x80) --cut;  // never inside a character
  return fmt::format("{}… ({} bytes)", std::string_view(sql).substr(0, cut), sql.size());
}

void Store::Log(const Ctx& ctx, const std::string& statement, std::chrono::steady_clock::duration took, int64_t rows,
                const Error* err) const {
  int level = core_->log_level;
  if (level <= 1) return;
  const std::string sql = LoggedStatement(statement);
  double ms = std::chrono::duration<double, std::milli>(took).count();
  // Only the statement text with its placeholders is written: bound values never reach the log.
  if (err != nullptr) {
    // A table, schema or column that is not there is what the caller reads it as (a project that never stored a
    // kind, a caller's unknown name); the caller logs what it means. Every other failure is the store's.
    if (Is(*err, ErrorKind::kMissingTable) || Is(*err, ErrorKind::kMissingDatabase)) {
      // Background sweeps meet it for every project that never stored the kind, on every tick.
      log::WithContext(ctx).Debug("sql error: {} [{:.3f}ms] [rows:{}] {}", err->Text(), ms, rows, sql);
    } else if (Is(*err, ErrorKind::kMissingColumn)) {
      log::WithContext(ctx).Warn("sql error: {} [{:.3f}ms] [rows:{}] {}", err->Text(), ms, rows, sql);
    } else {
      log::WithContext(ctx).Error("sql error: {} [{:.3f}ms] [rows:{}] {}", err->Text(), ms, rows, sql);
    }
    return;
  }
  if (level >= 3 && took >= core_->slow) {
    log::WithContext(ctx).Warn("sql SLOW SQL >= {}ms [{:.3f}ms] [rows:{}] {}", core_->slow.count(), ms, rows, sql);
    return;
  }
  if (level >= 4) log::WithContext(ctx).Info("sql [{:.3f}ms] [rows:{}] {}", ms, rows, sql);
}

// Values a server would store or compare other than given are refused before the statement is sent: PostgreSQL's
// text cannot hold NUL (it would end the value there), and no statement text may hold one (every driver's parser
// would stop at it).
static Status CheckStatement(Dialect d, const SqlText& st) {
  auto refuse = [](const char* why) {
    Error cause = KindError(ErrorKind::kInvalidInput, why);
    return Fail(WithKind(Wrap400Err(&cause, kCodeStore), ErrorKind::kInvalidInput));
  };
  if (st.text().find('\0') != std::string::npos) return refuse("sql: a name holds a NUL character");
  if (d == Dialect::kPostgres) {
    for (const auto& a : st.args()) {
      if (a.kind == Value::Kind::kText && a.s.find('\0') != std::string::npos) {
        return refuse("sql: a text value holds a NUL character, which PostgreSQL cannot store");
      }
    }
  }
  return Ok();
}

template <class F>
auto Store::Run(const Ctx& ctx, Conn* conn, const SqlText& st, F&& f) -> decltype(f(std::string())) {
  if (ctx.Done()) return Fail(CtxError(ctx));
  if (auto ok = CheckStatement(dialect(), st); !ok) return Fail(ok.error());
  std::string sql = st.Render(dialect());
  auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  auto r = [&] {
    auto guard = core_->watchdog->Watch(conn, ctx);
    auto out = f(sql);
    interrupted = guard.Finish();
    return out;
  }();
  auto took = std::chrono::steady_clock::now() - start;
  // An interrupted statement may still report success (MySQL's SLEEP): its answer is not to be trusted.
  if (!r || interrupted) {
    conn->failed = true;
    if (interrupted || ctx.Done()) {
      Error e = CtxError(ctx);
      Log(ctx, sql, took, 0, &e);
      return Fail(e);
    }
    Log(ctx, sql, took, 0, &r.error());
  } else {
    int64_t rows = 0;
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, int64_t>) rows = *r;
    Log(ctx, sql, took, rows, nullptr);
  }
  return r;
}

Result<int64_t> Store::OnConnection(const Ctx& ctx, std::string_view project, bool create_schema, bool write,
                                    const std::function<Result<int64_t>(Conn&)>& f) {
  // A read outside a transaction whose connection failed (a server restart leaves every pooled connection stale)
  // runs once more on a new connection. A write is not made twice: once sent, a failure of its connection cannot
  // tell whether the server made it (its answer may be what was lost), and a second run would write it again or
  // meet its own row as a duplicate. So a pooled connection is looked at before a write goes on it, and a stale one
  // exchanged while nothing is sent; a write whose connection fails under it answers that failure, for the caller
  // to find out what was stored. Inside a transaction the connection is the transaction: its failure is the
  // caller's.
  for (int attempt = 0;; ++attempt) {
    Lease lease(*this);
    auto c = lease.Get(ctx, attempt > 0);
    if (!c) return Fail(c.error());
    if (dialect() == Dialect::kSqlite) {
      auto a = UseProject(**c, project, create_schema);
      if (!a) {
        // A pooled connection that cannot take the project (its attachments all held) is no reason to refuse
        // the statement: a new connection has every slot free.
        if (tx_ == nullptr && attempt == 0 && !ctx.Done()) {
          lease.Discard();
          continue;
        }
        return Fail(a.error());
      }
    }
    if (write && tx_ == nullptr && attempt == 0 && (*c)->Broken()) {
      lease.Discard();
      continue;
    }
    auto r = f(**c);
    if (r || write || tx_ != nullptr || attempt > 0 || ctx.Done() || !Is(r.error(), ErrorKind::kConnection)) {
      if (!r && Is(r.error(), ErrorKind::kConnection)) lease.Discard();
      return r;
    }
    lease.Discard();
  }
}

Result<int64_t> Store::Exec(const Ctx& ctx, std::string_view project, const SqlText& st, bool create_schema) {
  return OnConnection(ctx, project, create_schema, true, [&](Conn& c) {
    return Run(ctx, &c, st, [&](const std::string& sql) { return c.Exec(sql, st.args()); });
  });
}

Status Store::Query(const Ctx& ctx, std::string_view project, const SqlText& st, Rows& out, bool create_schema) {
  return QueryInto(ctx, project, st, out, nullptr, create_schema);
}

Status Store::Query(const Ctx& ctx, std::string_view project, const SqlText& st, Rows& out,
                    std::unique_ptr<Cells>& cells) {
  return QueryInto(ctx, project, st, out, &cells, false);
}

Status Store::QueryInto(const Ctx& ctx, std::string_view project, const SqlText& st, Rows& out,
                        std::unique_ptr<Cells>* cells, bool create_schema) {
  auto r = OnConnection(ctx, project, create_schema, false, [&](Conn& c) {
    return Run(ctx, &c, st, [&](const std::string& sql) -> Result<int64_t> {
      if (cells == nullptr || !c.KeepsCells()) {
        auto q = c.Query(sql, st.args(), out);
        if (!q) return Fail(q.error());
        return static_cast<int64_t>(out.values.size());
      }
      auto q = c.QueryCells(sql, st.args());
      if (!q) return Fail(q.error());
      *cells = std::move(*q);
      return static_cast<int64_t>(*cells ? (*cells)->Rows() : 0);
    });
  });
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> Store::ExecOn(const Ctx& ctx, Conn& conn, const SqlText& st) {
  return Run(ctx, &conn, st, [&](const std::string& sql) { return conn.Exec(sql, st.args()); });
}

Status Store::QueryOn(const Ctx& ctx, Conn& conn, const SqlText& st, Rows& out) {
  auto r = Run(ctx, &conn, st, [&](const std::string& sql) -> Result<int64_t> {
    auto q = conn.Query(sql, st.args(), out);
    if (!q) return Fail(q.error());
    return static_cast<int64_t>(out.values.size());
  });
  if (!r) return Fail(r.error());
  return Ok();
}

Status Store::ScriptOn(const Ctx& ctx, Conn& conn, const std::vector<std::string>& statements, size_t& done) {
  done = 0;
  if (statements.empty()) return Ok();
  // The log shows the script as the server gets it.
  std::string text;
  for (const auto& s : statements) {
    if (!text.empty()) text += ";\n";
    text += s;
  }
  auto r = Run(ctx, &conn, SqlText(std::move(text)), [&](const std::string&) -> Result<int64_t> {
    auto st = conn.ExecScript(statements, done);
    if (!st) return Fail(st.error());
    return 0;
  });
  if (!r) return Fail(r.error());
  return Ok();
}

int64_t DdlLockKey(std::string_view schema, std::string_view table) {
  // FNV-1a: a fixed function, so that every process of any build takes the same key.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;
    h *= 1099511628211ULL;
  };
  mix("core.ddl");
  mix(schema);
  mix(table);
  return static_cast<int64_t>(h);
}

void UseOneByOneDdl(Client& client, bool on) {
  if (auto* s = dynamic_cast<Store*>(&client)) const_cast<Core&>(s->core()).ddl_one_by_one = on;
}

// --- transactions ---

// Slots a SQLite transaction begins with free: the projects beyond its first that it can reach.
constexpr int kSqliteTxRoom = 5;

Result<bool> Store::UseProject(Conn& conn, std::string_view project, bool create) {
  if (dialect() != Dialect::kSqlite) return true;
  Result<bool> used = true;
  if (!project.empty()) used = conn.UseSchema(std::string(project), create);
  if (!begin_pending_) return used;
  if (!used) return used;
  conn.MakeRoom(kSqliteTxRoom);
  Ctx bg;  // as every transaction statement, apart from the caller's context
  auto b = Run(bg, &conn, SqlText("BEGIN IMMEDIATE"), [&](const std::string& sql) { return conn.Exec(sql, {}); });
  if (!b) return Fail(b.error());
  begin_pending_ = false;
  return used;
}

Status Store::Transaction(const Ctx& ctx, const std::function<Status(SimpleClient&)>& fc) {
  auto acquired = core_->pool->Acquire(ctx);
  if (!acquired) return Fail(acquired.error());
  std::unique_ptr<Conn> conn = std::move(*acquired);
  auto release = [&](bool discard) { core_->pool->Release(std::move(conn), discard); };
  Ctx bg;  // the transaction itself runs outside the caller's context
  // SQLite begins at the transaction's first statement, once that statement's project is attached (UseProject).
  const bool lazy = dialect() == Dialect::kSqlite;
  if (!lazy) {
    const char* begin = dialect() == Dialect::kMySQL ? "START TRANSACTION" : "BEGIN";
    auto b = Run(bg, conn.get(), SqlText(begin), [&](const std::string& sql) { return conn->Exec(sql, {}); });
    if (!b && Is(b.error(), ErrorKind::kConnection)) {
      // A pooled connection that went stale (a server restart): nothing has happened yet, begin on a new one.
      release(true);
      auto fresh = core_->pool->Acquire(ctx, true);
      if (!fresh) return Fail(fresh.error());
      conn = std::move(*fresh);
      b = Run(bg, conn.get(), SqlText(begin), [&](const std::string& sql) { return conn->Exec(sql, {}); });
    }
    if (!b) {
      release(true);
      return Fail(b.error());
    }
  }
  Store tx(core_, conn.get(), 0);
  tx.begin_pending_ = lazy;
  auto rollback = [&] {
    if (tx.begin_pending_) return release(false);  // nothing began
    auto r = Run(bg, conn.get(), SqlText("ROLLBACK"), [&](const std::string& sql) { return conn->Exec(sql, {}); });
    release(!r.has_value());
  };
  Status st;
  try {
    st = fc(tx);
  } catch (...) {
    rollback();
    throw;
  }
  if (!st) {
    rollback();
    return st;
  }
  if (tx.begin_pending_) {
    release(false);
    return Ok();
  }
  auto c = Run(bg, conn.get(), SqlText("COMMIT"), [&](const std::string& sql) { return conn->Exec(sql, {}); });
  if (!c) {
    rollback();
    return Fail(c.error());
  }
  release(false);
  return Ok();
}

// --- opening ---

PoolStats GetPoolStats(const Client& client) {
  PoolStats s;
  if (const auto* st = dynamic_cast<const Store*>(&client)) {
    s.open = st->core().pool->open();
    s.idle = st->core().pool->idle();
    s.max_open_seen = st->core().pool->max_open_seen();
  }
  return s;
}

Result<Opened> NewDB(const config::GormConf& cfg, std::shared_ptr<core::Clock> clock, const OpenOptions& opts) {
  auto core = std::make_shared<Core>();
  core->clock = RequireClock(std::move(clock), "sql::NewDB");
  Pool::Factory factory;
  if (cfg.DBType == "mysql") {
    core->dialect = Dialect::kMySQL;
    MySQLParams p{cfg.MySQL.Host, cfg.MySQL.Port, cfg.MySQL.User, cfg.MySQL.Password, cfg.MySQL.DBName,
                  cfg.MySQL.Parameters};
    factory = [p](const Ctx& ctx) {
      MySQLParams q = p;
      q.connect_timeout_cap = ConnectSeconds(ctx, 3600);
      return OpenMySQL(q);
    };
  } else if (cfg.DBType == "postgres") {
    core->dialect = Dialect::kPostgres;
    PostgresParams p{cfg.Postgres.Host,   cfg.Postgres.Port,    cfg.Postgres.User, cfg.Postgres.Password,
                     cfg.Postgres.DBName, cfg.Postgres.SSLMode, opts.application_name};
    factory = [p](const Ctx& ctx) {
      PostgresParams q = p;
      q.connect_timeout = ConnectSeconds(ctx, p.connect_timeout);
      return OpenPostgres(q);
    };
  } else if (cfg.DBType == "sqlite3") {
    core->dialect = Dialect::kSqlite;
    std::filesystem::path path(cfg.Sqlite3.Path);
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows when the file is opened
    }
    core->sqlite = std::make_shared<SqliteCatalog>(cfg.Sqlite3.Path);
    auto cat = core->sqlite;
    factory = [cat](const Ctx&) { return OpenSqlite(cat); };
  } else {
    return Fail(Errorf("unknown db"));
  }
  core->log_level = cfg.Debug ? 4 : (cfg.LogLevel == 0 ? 3 : static_cast<int>(cfg.LogLevel));

  PoolLimits limits;
  limits.max_idle = cfg.MaxIdleConns;
  limits.max_open = cfg.MaxOpenConns;
  limits.max_lifetime = std::chrono::seconds(cfg.MaxLifetime > 0 ? cfg.MaxLifetime : 0);
  core->pool = std::make_unique<Pool>(factory, limits);
  core->watchdog = std::make_unique<Watchdog>();

  // Opening connects at once: a refused connection fails the start with the driver's own error.
  auto first = core->pool->Acquire(Ctx{});
  if (!first) return Fail(first.error());
  if (auto p = (*first)->Ping(); !p) {
    core->pool->Release(std::move(*first), true);
    return Fail(Errorf(fmt::format("gormdb db ping err: {}", p.error().Text())));
  }
  core->pool->Release(std::move(*first));

  int64_t qml = cfg.QueryMaxLength > 0 ? cfg.QueryMaxLength : 1000;
  auto store = std::make_shared<Store>(core, nullptr, qml);
  Opened out;
  out.client = store;
  out.cleanup = [core] { core->pool->Close(); };
  return out;
}

}  // namespace core::sql
