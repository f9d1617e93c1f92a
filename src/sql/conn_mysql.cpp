// MySQL and MariaDB over libmariadb. Every statement with values is a server-side prepared statement, so values
// never become SQL text; statements without values (DDL) run as plain queries.
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "frame/log/log.h"
#include "sql/conn.h"

namespace core::sql {
namespace {

// Gives -1 for a character that is no hex digit, which UrlDecode takes as the sign to leave the
// "%" as it stands.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding of one key or value of `Parameters`.
std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the "%", so "%2" at the end of the text is copied
    // literally. With "%2C" the digits are 2 and 12, and 2 * 16 + 12 = 44 is the comma. The skip
    // of two here plus the loop's own step passes the whole escape.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A driver duration such as "10s", "500ms", "1m" as whole seconds (at least 1 when positive); 0 when unreadable.
unsigned DurationSeconds(const std::string& v) {
  size_t i = 0;
  double n = 0;
  try {
    // stod leaves in i the index of the first character it did not read, so the rest of the text
    // is the unit. It throws when there is no number or the number is out of range, and both end
    // as 0.
    n = std::stod(v, &i);
  } catch (...) {
    return 0;
  }
  std::string unit = v.substr(i);
  double secs = n;
  // "500ms" becomes 0.5 and "1m" becomes 60, while a bare number counts as seconds. Only one
  // number and one unit are read: "1m30s" leaves the unit "m30s" and gives 0.
  if (unit == "ms") secs = n / 1000;
  else if (unit == "m") secs = n * 60;
  else if (unit == "h") secs = n * 3600;
  else if (unit != "s" && !unit.empty()) return 0;
  if (secs <= 0) return 0;
  // Fractions are cut off, so "2500ms" gives 2. Below one second the result is raised to 1,
  // because the callers read 0 as no usable value.
  return secs < 1 ? 1u : static_cast<unsigned>(secs);
}

// The settings in force when the parameter text names none. Timeouts are whole seconds; a read or
// write timeout of 0 means OpenMySQL leaves that option unset.
struct Options {
  std::string charset = "utf8mb4";
  unsigned connect_timeout = 10;
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
};

// Splits the text at "&" and each item at its first "=". When a key comes twice, the later one
// replaces the earlier, except that an unreadable "timeout" changes nothing.
Options ParseParameters(const std::string& text) {
  Options o;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view item(text.data() + pos, (amp == std::string::npos ? text.size() : amp) - pos);
    // After the last item pos goes one past the size, which ends the loop. A text that ends in "&"
    // gives one more, empty item, which is skipped, as is an empty text.
    pos = amp == std::string::npos ? text.size() + 1 : amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its value.
    // "charset=utf8mb4%2Cutf8" decodes to "utf8mb4,utf8", from which "utf8mb4" is kept. An item
    // without "=" is a key with an empty value.
    std::string key = UrlDecode(item.substr(0, eq));
    std::string val = eq == std::string_view::npos ? std::string() : UrlDecode(item.substr(eq + 1));
    if (key == "charset") {
      // The driver takes a list and uses the first one the server knows; the first is the one meant.
      o.charset = val.substr(0, val.find(','));
    } else if (key == "timeout") {
      // A value that reads as 0 is ignored, so the connect timeout keeps its earlier value and is
      // never 0.
      if (unsigned s = DurationSeconds(val)) o.connect_timeout = s;
    } else if (key == "readTimeout") {
      o.read_timeout = DurationSeconds(val);
    } else if (key == "writeTimeout") {
      o.write_timeout = DurationSeconds(val);
    }
    // Other keys (parseTime, loc, ...) describe how a driver decodes values; this one always reads times as local
    // clock text.
  }
  return o;
}

// Numbers from 2000 to 2999 are raised by the client library itself rather than sent by the
// server. ConnError and StmtError take any of them as the end of the connection's use, also those
// for which KindOf has no kind.
bool IsClientError(unsigned n) { return n >= 2000 && n < 3000; }

// What a server or client error number means to the store's control flow.
ErrorKind KindOf(unsigned n) {
  // Existing databases, tables, columns and keys share one kind with a duplicate row (1062), so a
  // caller that must tell them apart cannot do so by the kind. Numbers not listed give kNone and
  // are told only by their text.
  switch (n) {
    case 1049: return ErrorKind::kMissingDatabase;  // ER_BAD_DB_ERROR
    case 1146: return ErrorKind::kMissingTable;     // ER_NO_SUCH_TABLE
    case 1054: return ErrorKind::kMissingColumn;    // ER_BAD_FIELD_ERROR
    case 1007:                                      // ER_DB_CREATE_EXISTS
    case 1050:                                      // ER_TABLE_EXISTS_ERROR
    case 1060:                                      // ER_DUP_FIELDNAME
    case 1061:                                      // ER_DUP_KEYNAME
    case 1062:                                      // ER_DUP_ENTRY
      return ErrorKind::kAlreadyExists;
    case 1317: return ErrorKind::kCancelled;  // ER_QUERY_INTERRUPTED
    case 1053:                                // ER_SERVER_SHUTDOWN
    case 1927:                                // ER_CONNECTION_KILLED
    case 2002:                                // CR_CONNECTION_ERROR
    case 2003:                                // CR_CONN_HOST_ERROR
    case 2006:                                // CR_SERVER_GONE_ERROR
    case 2013:                                // CR_SERVER_LOST
    case 2055:                                // CR_SERVER_LOST_EXTENDED
      return ErrorKind::kConnection;
    default: return ErrorKind::kNone;
  }
}

// The number and text go into the message for people to read; the kind is what code should branch
// on.
Error MySQLError(unsigned n, const char* text) {
  Error e = Errorf(fmt::format("Error {}: {}", n, text));
  e.kind = KindOf(n);
  return e;
}

// Owns the MYSQL handle from construction to destruction. Statements run on one thread at a time;
// Interrupt, Canceller and Abort may be called from another thread meanwhile, so they touch only
// the parameters and thread id fixed at construction, the atomic flag and the socket.
class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* c, MySQLParams p) : conn_(c), params_(std::move(p)), thread_id_(mysql_thread_id(c)) {}
  ~MySQLConn() override { mysql_close(conn_); }

  Dialect dialect() const override { return Dialect::kMySQL; }

  Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& args) override {
    // Without values the text goes to the server directly, with no prepare step. With values it
    // goes through Run, where a null row target means that any rows are read and dropped.
    if (args.empty()) {
      if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return Fail(ConnError());
      // Drain any result a plain statement gave.
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
      return static_cast<int64_t>(mysql_affected_rows(conn_));
    }
    int64_t affected = 0;
    if (auto st = Run(sql, args, nullptr, &affected); !st) return Fail(st.error());
    return affected;
  }

  // The affected count is required by Run but has no use here. On success `out` holds only this
  // answer, since Run clears what was there before.
  Status Query(const std::string& sql, const std::vector<Value>& args, Rows& out) override {
    int64_t affected = 0;
    return Run(sql, args, &out, &affected);
  }

  Status ExecScript(const std::vector<std::string>& statements, size_t& done) override {
    done = 0;
    // No statement or a single one needs no multi-statement mode, so the base version runs it
    // through Exec and the two option calls are saved.
    if (statements.size() <= 1) return Conn::ExecScript(statements, done);
    std::string text;
    for (const auto& s : statements) {
      if (!text.empty()) text += ";\n";
      text += s;
    }
    // Several statements in one text only for this call: every other text on the connection stays one statement.
    if (mysql_set_server_option(conn_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) return Fail(ConnError());
    Status out = Ok();
    // A failure here is that of the first statement, so `done` stays 0. Failures of later
    // statements show up only when their result is asked for in the loop below.
    if (mysql_real_query(conn_, text.data(), text.size()) != 0) {
      out = Fail(ConnError());
    } else {
      for (;;) {
        // Every result has to be taken off the connection before the next command can be sent,
        // even for statements that give no rows.
        if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
        ++done;
        // Returns 0 when another result follows, -1 when there is none, and a positive number when
        // the next statement failed. With three statements of which the second fails, the first is
        // counted, then the call is positive, and `done` stays 1.
        int next = mysql_next_result(conn_);
        if (next == -1) break;
        if (next > 0) {
          out = Fail(ConnError());
          break;
        }
      }
    }
    // Runs after success and failure alike. If the mode cannot be switched off, the connection is
    // marked broken so that it is not used again with several statements allowed per text; the
    // outcome of the script itself is still returned.
    if (mysql_set_server_option(conn_, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) broken_ = true;
    return out;
  }

  Status Ping() override {
    if (mysql_ping(conn_) != 0) return Fail(ConnError());
    return Ok();
  }

  // Reads two flags only, so it costs no system call. An aborted connection counts as lost even if
  // no statement has reported an error yet.
  bool Lost() override { return broken_ || aborted_.load(); }

  bool Broken() override {
    if (Lost()) return true;
    // Called only while no statement runs: the server says nothing unasked, so an idle connection with something
    // to read has been closed (a restart, an idle timeout).
    pollfd p{static_cast<int>(mysql_get_socket(conn_)), POLLIN, 0};
    // A negative descriptor means there is no socket left to look at. The zero timeout below makes
    // poll return at once, and hang-up or error events count as well as readable data.
    if (p.fd < 0) return true;
    return poll(&p, 1, 0) > 0;
  }

  void Abort() override {
    // The flag is set before the socket is shut, so the thread whose statement then fails already
    // finds it set in ConnError or StmtError and reports a connection error.
    aborted_.store(true);
    auto fd = mysql_get_socket(conn_);
    // shutdown wakes the blocked read or write but leaves the descriptor open. It still belongs to
    // the handle and is closed by mysql_close; closing it here could let its number be reused
    // under the running statement.
    if (static_cast<int>(fd) >= 0) shutdown(static_cast<int>(fd), SHUT_RDWR);
  }

  void Interrupt() override { Canceller()(); }

  // KILL QUERY ends the statement and keeps the connection; it has to come over a connection of its own, which a
  // stalled server may not accept.
  std::function<void()> Canceller() override {
    // Parameters and id are captured by value and `this` is not, so the action stays valid after
    // the connection object is destroyed.
    return [p = params_, id = thread_id_] {
      MYSQL* k = mysql_init(nullptr);
      if (k == nullptr) return;
      // Two seconds each for connecting, reading and writing, so that a stalled server cannot hold
      // the cancelling thread for long.
      unsigned timeout = 2;
      mysql_options(k, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      mysql_options(k, MYSQL_OPT_READ_TIMEOUT, &timeout);
      mysql_options(k, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
      if (mysql_real_connect(k, p.host.c_str(), p.user.c_str(), p.password.c_str(), nullptr,
                             static_cast<unsigned>(p.port), nullptr, 0) != nullptr) {
        std::string q = "KILL QUERY " + std::to_string(id);
        // The outcome is not looked at: if the kill does not get through, the statement simply
        // runs on, and Abort is the stronger means.
        mysql_real_query(k, q.data(), q.size());
      }
      mysql_close(k);
    };
  }

 private:
  // Turns the handle's last error into an Error and updates broken_. It must be called straight
  // after the failing call, as a later call on the handle replaces the number and text.
  Error ConnError() {
    unsigned n = mysql_errno(conn_);
    if (IsClientError(n)) broken_ = true;
    Error e = MySQLError(n, mysql_error(conn_));
    // After Abort the statement can fail with various numbers; the kind is set to a connection
    // error whatever the number was.
    if (aborted_.load()) e.kind = ErrorKind::kConnection;
    return e;
  }
  // The same for a prepared statement, which keeps its error apart from that of the connection
  // handle.
  Error StmtError(MYSQL_STMT* st) {
    unsigned n = mysql_stmt_errno(st);
    if (IsClientError(n)) broken_ = true;
    Error e = MySQLError(n, mysql_stmt_error(st));
    if (aborted_.load()) e.kind = ErrorKind::kConnection;
    return e;
  }

  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };

  static std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
    char buf[64];
    if (type == MYSQL_TYPE_DATE) {
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
    } else if (type == MYSQL_TYPE_TIME) {
      // A TIME is a duration and may pass 24 hours, so days are folded into the hours: day 1 with
      // hour 2 is written as 26. The sign is kept in a field of its own.
      std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour + t.day * 24, t.minute, t.second);
    } else {
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                    t.second);
    }
    std::string s = buf;
    // The fraction is printed with all six digits and then cut to the column's precision: 120000
    // microseconds with 3 decimals gives ".120". A precision above 6 is no digit count, and no
    // fraction is written.
    if (decimals > 0 && decimals <= 6 && type != MYSQL_TYPE_DATE) {
      char frac[16];
      std::snprintf(frac, sizeof frac, ".%06lu", t.second_part);
      s.append(frac, 1 + decimals);
    }
    return s;
  }

  // The statement's values, bound in place: the binds point into the value arrays beside them, which keep their
  // size from the start.
  struct ParamBinds {
    explicit ParamBinds(size_t n) : binds(n), ints(n), dbls(n), bools(n), lens(n) {}
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> ints;
    std::vector<double> dbls;
    // One byte per flag, as MYSQL_TYPE_TINY reads a byte through a pointer; the elements of a
    // vector<bool> have no address of their own.
    std::vector<char> bools;
    std::vector<unsigned long> lens;
  };
  static void BindParams(const std::vector<Value>& args, ParamBinds& p) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = p.binds[i];
      // Fields not set below must be zero, among them the pointers to length and null flag, which
      // the library would otherwise follow.
      std::memset(&b, 0, sizeof b);
      const Value& a = args[i];
      switch (a.kind) {
        case Value::Kind::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::kBool:
          p.bools[i] = a.b ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &p.bools[i];
          break;
        case Value::Kind::kInt:
          p.ints[i] = a.i;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &p.ints[i];
          break;
        case Value::Kind::kUint:
          // The bits are kept and is_unsigned tells the server how to read them: the largest
          // 64-bit value is stored as -1 here and still arrives as 18446744073709551615.
          p.ints[i] = static_cast<long long>(a.u);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &p.ints[i];
          b.is_unsigned = 1;
          break;
        case Value::Kind::kDouble:
          p.dbls[i] = a.d;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &p.dbls[i];
          break;
        case Value::Kind::kText:
        case Value::Kind::kBytes:
          p.lens[i] = a.s.size();
          b.buffer_type = a.kind == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          // Texts and bytes are not copied: the bind points into the caller's args, which must
          // stay unchanged until the statement has executed. The cast only suits the field's type,
          // as the library reads a parameter's buffer and does not write to it.
          b.buffer = const_cast<char*>(a.s.data());
          b.buffer_length = a.s.size();
          b.length = &p.lens[i];
          break;
      }
    }
  }

  // One result column: how its values are read and the buffers they are read into.
  enum class ColKind : std::uint8_t { kInt, kDouble, kTime, kText, kBytes, kNumericText };
  // BindResultColumn hands out pointers to these members and to the data of buf, so after binding
  // neither the object may move nor buf be resized. Each fetch overwrites the values of the row
  // before.
  struct ResultCol {
    ColKind kind;
    long long i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string buf;
    unsigned long len = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    bool is_unsigned = false;
  };
  static void BindResultColumn(const MYSQL_FIELD& f, ResultCol& col, MYSQL_BIND& b) {
    std::memset(&b, 0, sizeof b);
    b.is_null = &col.is_null;
    b.error = &col.error;
    b.length = &col.len;
    // Integers of every width are fetched as 64-bit and floats as double, with the library
    // converting. Times keep their own type, because TimeText chooses its format by it.
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        col.kind = ColKind::kInt;
        col.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &col.i;
        b.is_unsigned = col.is_unsigned ? 1 : 0;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        col.kind = ColKind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        col.kind = ColKind::kTime;
        b.buffer_type = f.type;
        b.buffer = &col.t;
        break;
      default: {
        bool numeric = f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL;
        // Text and binary columns share type codes and differ by the charset number. JSON is kept
        // out of the test so that it is answered as text whatever number it carries.
        bool binary = !numeric && f.charsetnr == 63 && f.type != MYSQL_TYPE_JSON;
        col.kind = numeric ? ColKind::kNumericText : (binary ? ColKind::kBytes : ColKind::kText);
        // A first buffer for ordinary values. Longer ones are not lost: len reports the full
        // length, and AppendTextValue then reads the value again at its real size.
        col.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.buf.data();
        b.buffer_length = col.buf.size();
      }
    }
  }

  // The fetched value of a text, bytes or decimal column `c` into `row`.
  Status AppendTextValue(MYSQL_STMT* st, unsigned c, const ResultCol& col, std::vector<Json>& row) {
    std::string value;
    // A value of exactly 256 bytes still fits; one of 257 is fetched again. The second read must
    // happen before the next mysql_stmt_fetch, which moves on to another row.
    if (col.len > col.buf.size()) {
      // Longer than the buffer: read the whole value of this column.
      value.resize(col.len);
      MYSQL_BIND whole;
      std::memset(&whole, 0, sizeof whole);
      unsigned long got = 0;
      whole.buffer_type = MYSQL_TYPE_STRING;
      whole.buffer = value.data();
      whole.buffer_length = value.size();
      whole.length = &got;
      if (mysql_stmt_fetch_column(st, &whole, c, 0) != 0) return Fail(StmtError(st));
    } else {
      value.assign(col.buf.data(), col.len);
    }
    if (col.kind == ColKind::kBytes) {
      row.push_back(Json::binary(std::vector<std::uint8_t>(value.begin(), value.end())));
    } else if (col.kind == ColKind::kNumericText) {
      // A decimal becomes a number when strtod reads it to its very end, so "12.50" is answered as
      // 12.5; otherwise the text is handed on as it came.
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      if (end != nullptr && *end == '\0' && !value.empty())
        row.emplace_back(d);
      else
        row.emplace_back(std::move(value));
    } else {
      row.emplace_back(std::move(value));
    }
    return Ok();
  }

  // The fetched row, column by column.
  Status ReadRow(MYSQL_STMT* st, const MYSQL_FIELD* fields, const std::vector<ResultCol>& cols,
                 std::vector<Json>& row) {
    row.reserve(cols.size());
    for (unsigned c = 0; c < cols.size(); ++c) {
      const ResultCol& col = cols[c];
      // Checked before the kind, since for a NULL the column's buffers hold no value of this row.
      if (col.is_null) {
        row.emplace_back(nullptr);
        continue;
      }
      switch (col.kind) {
        case ColKind::kInt:
          // The 64 bits were fetched into a signed field; for an unsigned column they are read
          // back as unsigned, so values above the signed maximum do not turn negative.
          if (col.is_unsigned)
            row.emplace_back(static_cast<uint64_t>(col.i));
          else
            row.emplace_back(static_cast<int64_t>(col.i));
          break;
        case ColKind::kDouble:
          row.emplace_back(col.d);
          break;
        case ColKind::kTime:
          row.emplace_back(TimeText(col.t, fields[c].type, fields[c].decimals));
          break;
        default:
          if (auto r = AppendTextValue(st, c, col, row); !r) return r;
      }
    }
    return Ok();
  }

  // Prepares, binds, executes and reads one statement, then closes it on every return path. With
  // `out` null the rows are read and dropped. `affected` is written only on success, and `out` may
  // hold part of the rows when a fetch fails.
  Status Run(const std::string& sql, const std::vector<Value>& args, Rows* out, int64_t* affected) {
    std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(conn_));
    if (!st) return Fail(ConnError());
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return Fail(StmtError(st.get()));

    size_t n = args.size();
    ParamBinds params(n);
    BindParams(args, params);
    // The library takes as many binds from the array as the statement has placeholders and is not
    // told the array's length, so a mismatch must be stopped before mysql_stmt_bind_param.
    if (mysql_stmt_param_count(st.get()) != n) {
      return Fail(Errorf(fmt::format("sql: statement takes {} values, {} given", mysql_stmt_param_count(st.get()), n)));
    }
    if (n > 0 && mysql_stmt_bind_param(st.get(), params.binds.data()) != 0) return Fail(StmtError(st.get()));
    if (mysql_stmt_execute(st.get()) != 0) return Fail(StmtError(st.get()));

    MYSQL_RES* meta = mysql_stmt_result_metadata(st.get());
    // No metadata means the statement gives no result set, as with an INSERT. An `out` that was
    // passed is emptied so that it does not keep an earlier answer.
    if (meta == nullptr) {
      *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
      if (out != nullptr) {
        out->columns.clear();
        out->values.clear();
      }
      return Ok();
    }
    // `fields` points into this metadata and ReadRow uses it for every row, so it is freed only
    // when Run returns.
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_guard(meta, mysql_free_result);
    unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);

    // Both vectors get their final size before binding, because the binds point into the elements
    // of cols.
    std::vector<ResultCol> cols(nf);
    std::vector<MYSQL_BIND> rb(nf);
    for (unsigned c = 0; c < nf; ++c) BindResultColumn(fields[c], cols[c], rb[c]);
    if (mysql_stmt_bind_result(st.get(), rb.data()) != 0) return Fail(StmtError(st.get()));
    if (out != nullptr) {
      out->columns.clear();
      out->values.clear();
      for (unsigned c = 0; c < nf; ++c) out->columns.emplace_back(fields[c].name, fields[c].name_length);
    }
    for (;;) {
      // Rows come from the server one by one, not stored first, so the loop goes on to
      // MYSQL_NO_DATA even when they are dropped.
      int rc = mysql_stmt_fetch(st.get());
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. A truncated value gives another code and goes on to ReadRow, which
      // notices it by the length.
      if (rc == 1) return Fail(StmtError(st.get()));
      if (out == nullptr) continue;
      std::vector<Json> row;
      if (auto r = ReadRow(st.get(), fields, cols, row); !r) return r;
      out->values.push_back(std::move(row));
    }
    *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
    return Ok();
  }

  MYSQL* conn_;
  MySQLParams params_;
  // The server's id of this session, which the KILL QUERY sent from another connection names.
  unsigned long thread_id_;
  // Set by the thread that runs statements and never cleared. Abort, which comes from another
  // thread, has the atomic flag below instead.
  bool broken_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLParams& p) {
  static std::once_flag once;
  // The library's initialisation is not thread-safe, so it runs once, before the first mysql_init,
  // even when several threads open connections together.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* c = mysql_init(nullptr);
  if (c == nullptr) return Fail(Errorf("out of memory"));
  Options o = ParseParameters(p.parameters);
  // The cap only shortens: a timeout of 30 with a cap of 5 becomes 5, while 10 with a cap of 20
  // stays 10. A cap of 0 or less is ignored.
  if (p.connect_timeout_cap > 0 && o.connect_timeout > p.connect_timeout_cap) {
    o.connect_timeout = static_cast<unsigned>(p.connect_timeout_cap);
  }
  mysql_options(c, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &o.connect_timeout);
  if (o.read_timeout > 0) mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &o.read_timeout);
  if (o.write_timeout > 0) mysql_options(c, MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout);
  // Each setting is its own argument: nothing is spliced into a connection text.
  if (mysql_real_connect(c, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                         p.dbname.empty() ? nullptr : p.dbname.c_str(), static_cast<unsigned>(p.port), nullptr,
                         0) == nullptr) {
    // The error text lives in the handle, so it is copied into the Error before the handle is
    // closed. No MySQLConn owns the handle yet, so it has to be closed here.
    Error e = MySQLError(mysql_errno(c), mysql_error(c));
    mysql_close(c);
    return Fail(std::move(e));
  }
  // From here the MySQLConn owns the handle and closes it in its destructor.
  return std::unique_ptr<Conn>(new MySQLConn(c, p));
}

}  // namespace core::sql
