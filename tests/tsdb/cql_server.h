// A loopback stand-in for a Cassandra node (no Cassandra server is packaged for the distribution these tests run
// on). It speaks the frames of the CQL native protocol v4 that the driver uses: STARTUP, the password
// authenticator's AUTHENTICATE / AUTH_RESPONSE, QUERY with paging, PREPARE, EXECUTE and BATCH, answered with READY,
// AUTH_SUCCESS, RESULT (void, rows, keyspace, prepared, schema change) or ERROR. It keeps a small schema of its own
// (tables and their columns) so the driver's schema statements get the answers a node gives, and records every
// request with its statement, bound values and batch entries. A rule can refuse a statement, hold it, answer it with
// given rows (in pages), or answer it with a broken frame; the whole server can stall (read, never answer) and stop
// and start again on the same port.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"

namespace core::tsdb::testing {

// Every accepted connection runs Serve, which reads frames one at a time, decodes each into a
// Request, asks the rule, and otherwise answers from the small schema in Emulate and Markers. The
// request goes into the log before its answer leaves, so a test that has its answer also finds the
// request. mu_ guards the rule, password, log, tables and prepared statements, which tests and
// connections share. Emulate and Markers take that lock themselves and must be called without it.
class CqlServer : public LoopbackServer {
 public:
  using Json = nlohmann::json;
  struct Request {
    std::string op;    // "STARTUP", "AUTH_RESPONSE", "QUERY", "PREPARE", "EXECUTE", "BATCH", "OPTIONS"
    std::string text;  // the statement (for EXECUTE the prepared one's); the token for AUTH_RESPONSE
    Json values = Json::array();
    uint16_t consistency = 0;
    // -1 means the request carried no page size; batch_type uses -1 in the same way for requests
    // other than BATCH.
    int32_t page_size = -1;
    std::optional<std::string> paging_state;
    int batch_type = -1;
    std::vector<std::pair<std::string, Json>> batch;  // statement and its values
    std::map<std::string, std::string> options;       // of STARTUP
  };
  // What a rule makes of a QUERY or EXECUTE: refuse it, hold it, answer given rows (pages of them), or break the
  // frame (a body length of 2^31).
  struct Action {
    std::optional<std::string> refuse;
    // A hold delays the answer only: the statement's effect on the schema and its entry in the log
    // come first, so a caller that gives up waiting still leaves the change behind.
    std::chrono::milliseconds hold{0};
    std::vector<std::pair<std::string, std::string>> columns;  // name, type word
    std::vector<Json> pages;                                   // each a list of rows
    // Columns and pages count only when this is set, which lets a rule also answer with no rows at
    // all.
    bool answer = false;
    bool broken = false;
  };
  using Rule = std::function<std::optional<Action>(const std::string& text)>;

  explicit CqlServer(std::string user = "", std::string password = "")
      : user_(std::move(user)), password_(std::move(password)) {
    // Members are initialised before the constructor body runs, so a connection accepted at once
    // finds them ready.
    Start();
  }
  // Stops here, not only in the base, because Serve uses members of this class, which are gone by
  // the time a base destructor runs.
  ~CqlServer() { Stop(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  void SetRule(Rule r) {
    std::lock_guard lock(mu_);
    rule_ = std::move(r);
  }
  void SetPassword(std::string p) {
    std::lock_guard lock(mu_);
    password_ = std::move(p);
  }
  // Returns a copy, so Statements and Of can walk it without the lock while connections go on
  // recording.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The statements of QUERY, EXECUTE and BATCH requests (a batch as "BATCH"), in order.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      // PREPARE is left out, so a write with bound values shows as one "BATCH". An EXECUTE with an
      // unknown id is listed with an empty text.
      if (r.op == "QUERY" || r.op == "EXECUTE") out.push_back(r.text);
      if (r.op == "BATCH") out.push_back("BATCH");
    }
    return out;
  }
  // Statements() without the keyspace each new connection sets.
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (auto& t : Statements()) {
      if (t.rfind("USE ", 0) != 0) out.push_back(std::move(t));
    }
    return out;
  }
  std::vector<Request> Of(const std::string& op) const {
    std::vector<Request> out;
    for (const auto& r : Requests()) {
      if (r.op == op) out.push_back(r);
    }
    return out;
  }
  // Only the log is emptied. Tables, prepared statements and the rule stay, so whatever a driver
  // has cached about them still holds.
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // The columns of a table (its name as written between the double quotes), name -> type word.
  std::map<std::string, std::string> Columns(const std::string& table) const {
    std::lock_guard lock(mu_);
    auto it = tables_.find(table);
    return it == tables_.end() ? std::map<std::string, std::string>() : it->second;
  }
  // Replaces the whole table, and adds no id or time column as a create statement does, so the
  // caller lists those too.
  void AddTable(const std::string& table, std::map<std::string, std::string> columns) {
    std::lock_guard lock(mu_);
    tables_[table] = std::move(columns);
  }
  // The node forgets its prepared statements (as after a restart): their ids answer "Unprepared".
  void ForgetPrepared() {
    std::lock_guard lock(mu_);
    prepared_.clear();
    // Ids are built from the generation and the map's size, which starts again at 0. Without this
    // step the first new statement would get the old id p0.0 again, and a stale id would match the
    // wrong statement; now it gets p1.0.
    ++generation_;
  }
  size_t Connections() const { return Tracked(); }
  // How the node words a missing table: 3.x "unconfigured table <name>" (the default), 4.0 and later "table <name>
  // does not exist"; both with the code of an invalid query.
  void SpeakVersion4(bool on) {
    std::lock_guard lock(mu_);
    version4_ = on;
  }

 private:
  // ---- wire helpers ----
  struct In {
    // A view into the caller's buffer: an In is valid only until that buffer is refilled, so Serve
    // makes a new one for each frame.
    std::string_view s;
    size_t at = 0;
    bool ok = true;
    // A failed read is final: ok stays false, the position stays put, and later reads give zero or
    // empty. Decoding code can therefore read field after field without checking each. The
    // subtraction cannot wrap, because the position never passes the end.
    bool Need(size_t n) {
      if (!ok || s.size() - at < n) ok = false;
      return ok;
    }
    uint8_t Byte() { return Need(1) ? static_cast<uint8_t>(s[at++]) : 0; }
    uint16_t Short() {
      if (!Need(2)) return 0;
      // Big-endian, and each char goes through uint8_t first so that a byte above 0x7F is not
      // sign-extended: 0x13 0x88 gives 5000.
      uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
      at += 2;
      return v;
    }
    int32_t Int() {
      if (!Need(4)) return 0;
      // Gathered unsigned so the shifts are well defined; FF FF FF FF then becomes -1, the length
      // that marks a null.
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
      at += 4;
      return static_cast<int32_t>(v);
    }
    std::string Raw(size_t n) {
      if (!Need(n)) return {};
      std::string v(s.substr(at, n));
      at += n;
      return v;
    }
    std::string String() { return Raw(Short()); }
    std::string LongString() { return Raw(static_cast<size_t>(std::max(0, Int()))); }
    // A negative length is null and a zero length is an empty string; a body that ends early also
    // gives the empty string, not null.
    std::optional<std::string> Bytes() {
      int32_t n = Int();
      if (n < 0) return std::nullopt;
      return Raw(static_cast<size_t>(n));
    }
  };
  struct Out {
    std::string s;
    void Byte(uint8_t v) { s.push_back(static_cast<char>(v)); }
    void Short(uint16_t v) {
      Byte(static_cast<uint8_t>(v >> 8));
      Byte(static_cast<uint8_t>(v));
    }
    void Int(int32_t v) {
      // High byte first, so 5000 goes out as 00 00 13 88.
      for (int k = 24; k >= 0; k -= 8) Byte(static_cast<uint8_t>(static_cast<uint32_t>(v) >> k));
    }
    void Long(int64_t v) {
      for (int k = 56; k >= 0; k -= 8) Byte(static_cast<uint8_t>(static_cast<uint64_t>(v) >> k));
    }
    void String(const std::string& v) {
      // The length field has 16 bits, so strings passed here must be no longer than 65535 bytes.
      Short(static_cast<uint16_t>(v.size()));
      s += v;
    }
    void Bytes(const std::optional<std::string>& v) {
      if (!v) {
        // Null is length -1 with no bytes after it, distinct from an empty string of length 0.
        Int(-1);
        return;
      }
      Int(static_cast<int32_t>(v->size()));
      s += *v;
    }
  };
  // Case is ignored, so the driver's BOOLEAN and a table's boolean get one id, as do text and
  // varchar. Any word not listed becomes a blob.
  static uint16_t TypeId(const std::string& word) {
    std::string w;
    for (char c : word) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (w == "varchar" || w == "text") return 0x000D;
    if (w == "double") return 0x0007;
    if (w == "boolean") return 0x0004;
    if (w == "int") return 0x0009;
    if (w == "timestamp") return 0x000B;
    if (w == "bigint") return 0x0002;
    return 0x0003;
  }
  // Going through the id reduces spellings to the one word a node reports: "text" becomes
  // "varchar" and "BOOLEAN" becomes "boolean".
  static std::string TypeWord(const std::string& word) {
    switch (TypeId(word)) {
      case 0x000D: return "varchar";
      case 0x0007: return "double";
      case 0x0004: return "boolean";
      case 0x0009: return "int";
      case 0x000B: return "timestamp";
      case 0x0002: return "bigint";
      default: return "blob";
    }
  }
  // A value of the wrong width becomes a "bad ..." text instead of an exception, so it shows up in
  // the test's comparison of the values.
  static Json DecodeValue(uint16_t type, const std::optional<std::string>& b) {
    if (!b) return nullptr;
    auto be = [&] {
      uint64_t v = 0;
      for (char c : *b) v = (v << 8) | static_cast<uint8_t>(c);
      return v;
    };
    switch (type) {
      case 0x000D: return *b;
      case 0x0007: return b->size() == 8 ? Json(std::bit_cast<double>(be())) : Json("bad double");
      case 0x0004: return b->size() == 1 ? Json((*b)[0] != 0) : Json("bad boolean");
      case 0x0009: return b->size() == 4 ? Json(static_cast<int32_t>(be())) : Json("bad int");
      // A timestamp travels as a 64-bit integer of milliseconds, so it is read like a bigint.
      case 0x000B:
      case 0x0002: return b->size() == 8 ? Json(static_cast<int64_t>(be())) : Json("bad bigint");
      default: return "0x?";
    }
  }
  // The JSON must suit the column: an integer converts for a double column, but text in a numeric
  // column makes get throw. Null becomes nullopt, which Out::Bytes writes as length -1.
  static std::optional<std::string> EncodeValue(uint16_t type, const Json& v) {
    if (v.is_null()) return std::nullopt;
    Out o;
    switch (type) {
      case 0x000D: return v.get<std::string>();
      case 0x0007: o.Long(static_cast<int64_t>(std::bit_cast<uint64_t>(v.get<double>()))); break;
      case 0x0004: o.Byte(v.get<bool>() ? 1 : 0); break;
      case 0x0009: o.Int(v.get<int32_t>()); break;
      default: o.Long(v.get<int64_t>()); break;
    }
    return o.s;
  }

  void Accepted(int c) override {
    Spawn(c, true, [this, c] { Serve(c); });
  }

  // Reads exactly n bytes; n = 0, a frame without a body, succeeds at once. False means that the
  // server is stopping or the peer has closed.
  bool ReadAll(int c, std::string& out, size_t n) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
      pollfd p{c, POLLIN, 0};
      // The short timeout lets the loop look at stop_ about every 50 ms even when the client sends
      // nothing.
      int r = ::poll(&p, 1, 50);
      if (stop_) return false;
      if (r <= 0) continue;
      // Asks for no more than is missing, so the start of a following frame stays in the socket
      // for the next call.
      ssize_t got = ::recv(c, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  static std::string Frame(int16_t stream, uint8_t opcode, const std::string& body) {
    Out o;
    // The top bit marks a response and the low bits give protocol version 4. The stream id is the
    // request's own, by which the client pairs the answer with its call.
    o.Byte(0x84);
    o.Byte(0);
    o.Short(static_cast<uint16_t>(stream));
    o.Byte(opcode);
    o.Int(static_cast<int32_t>(body.size()));
    return o.s + body;
  }
  static std::string Error(int32_t code, const std::string& message) {
    Out o;
    o.Int(code);
    o.String(message);
    return o.s;
  }
  static std::string RowsBody(const std::vector<std::pair<std::string, std::string>>& columns, const Json& rows,
                              std::optional<std::string> paging) {
    Out o;
    o.Int(2);
    // 0x0001 says that keyspace and table are named once for all columns, 0x0002 that more pages
    // follow. The paging state must then come right after the column count.
    o.Int(0x0001 | (paging ? 0x0002 : 0));
    o.Int(static_cast<int32_t>(columns.size()));
    if (paging) o.Bytes(*paging);
    o.String("corehist");
    o.String("t");
    for (const auto& [name, type] : columns) {
      o.String(name);
      o.Short(TypeId(type));
    }
    o.Int(static_cast<int32_t>(rows.size()));
    for (const auto& row : rows) {
      for (size_t j = 0; j < columns.size(); ++j) {
        // A row shorter than the column list is filled up with nulls.
        o.Bytes(EncodeValue(TypeId(columns[j].second), j < row.size() ? row[j] : Json()));
      }
    }
    return o.s;
  }

  // The body of the ERROR "Unprepared" for a prepared statement id the node does not know.
  static std::string Unprepared(const std::string& id) {
    Out o;
    o.Int(0x2500);
    o.String("Prepared query with ID " + id + " not found");
    // The id is repeated as a field of its own after the message, so a client can tell which
    // statement to prepare again without parsing text.
    o.String(id);
    return o.s;
  }
  // The body of a RESULT of kind schema change for a table of the keyspace.
  static std::string SchemaChange(const std::string& change, const std::string& table) {
    Out o;
    o.Int(5);
    o.String(change);
    o.String("TABLE");
    o.String("corehist");
    o.String(table);
    return o.s;
  }

  // The text of a missing table in the wording of the node's version (the lock is held).
  std::string NoTable(const std::string& table) const {
    return version4_ ? "table " + table + " does not exist" : "unconfigured table " + table;
  }

  // The node's own answer to a statement (its emulated schema): opcode and body.
  std::pair<uint8_t, std::string> Emulate(const std::string& text) {
    static const std::regex use(R"RE(USE "([^"]*)")RE");
    static const std::regex probe(R"RE(select \* from "([^"]*)" limit 1;)RE");
    static const std::regex create(R"RE(create table "([^"]*)" \((.*)\) WITH CLUSTERING ORDER BY \(time DESC\);)RE");
    static const std::regex alter(R"RE(alter table "([^"]*)" add "((?:[^"]|"")*)" (\w+);)RE");
    // Finds only quoted names followed by a word. In (id text,time timestamp,"a" varchar, primary
    // key (id, time)) that is just "a", which is why id and time are set by hand below.
    static const std::regex def(R"RE("((?:[^"]|"")*)" (\w+))RE");
    std::smatch m;
    std::lock_guard lock(mu_);
    if (std::regex_match(text, m, use)) {
      Out o;
      o.Int(3);
      o.String(m[1]);
      return {0x08, o.s};
    }
    if (std::regex_match(text, m, probe)) {
      auto it = tables_.find(m[1]);
      if (it == tables_.end()) return {0x00, Error(0x2200, NoTable(m[1]))};
      std::vector<std::pair<std::string, std::string>> cols(it->second.begin(), it->second.end());
      // The columns come back without rows even after writes, because batches are logged and not
      // stored; the column metadata is what the driver learns from this probe.
      return {0x08, RowsBody(cols, Json::array(), std::nullopt)};
    }
    if (std::regex_match(text, m, create)) {
      if (tables_.count(m[1])) return {0x00, Error(0x2400, "Table already exists")};
      auto& cols = tables_[m[1]];
      cols["id"] = "varchar";
      cols["time"] = "timestamp";
      // A named copy, because the regex iterator keeps pointing into the string it was given.
      const std::string defs = m[2];
      for (std::sregex_iterator d(defs.begin(), defs.end(), def), end; d != end; ++d) {
        cols[(*d)[1]] = TypeWord((*d)[2]);
      }
      return {0x08, SchemaChange("CREATED", m[1])};
    }
    if (std::regex_match(text, m, alter)) {
      auto it = tables_.find(m[1]);
      if (it == tables_.end()) return {0x00, Error(0x2200, NoTable(m[1]))};
      // A node refuses to add a column the table has.
      if (it->second.count(m[2])) {
        return {0x00,
                Error(0x2200, "Invalid column name " + m[2].str() + " because it conflicts with an existing column")};
      }
      it->second[m[2]] = TypeWord(m[3]);
      return {0x08, SchemaChange("UPDATED", m[1])};
    }
    return {0x08, RowsBody({}, Json::array(), std::nullopt)};
  }

  // The marker types of an INSERT the driver prepares.
  std::optional<std::vector<std::pair<std::string, uint16_t>>> Markers(const std::string& text, std::string& error) {
    static const std::regex insert(R"RE(INSERT INTO "([^"]*)" \((.*)\) VALUES \(.*\))RE");
    static const std::regex name(R"RE("((?:[^"]|"")*)"|(\w+))RE");
    std::smatch m;
    if (!std::regex_match(text, m, insert)) {
      error = "line 1:0 no viable alternative";
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    auto it = tables_.find(m[1]);
    if (it == tables_.end()) {
      error = NoTable(m[1]);
      return std::nullopt;
    }
    std::vector<std::pair<std::string, uint16_t>> out;
    const std::string cols = m[2];
    for (std::sregex_iterator d(cols.begin(), cols.end(), name), end; d != end; ++d) {
      // Group 1 is a quoted name without its outer quotes, group 2 a bare one such as time or id.
      std::string col = (*d)[1].matched ? (*d)[1].str() : (*d)[2].str();
      auto c = it->second.find(col);
      if (c == it->second.end()) {
        error = "Undefined column name " + col;
        return std::nullopt;
      }
      out.emplace_back(col, TypeId(c->second));
    }
    return out;
  }

  void Serve(int c) {
    auto send = [&](const std::string& out) { SendAll(c, out); };
    std::string head, body;
    // The header has nine bytes: version, flags, two of stream, opcode and four of length. A first
    // byte other than a version 4 request ends the connection.
    while (!stop_ && ReadAll(c, head, 9) && head[0] == 0x04) {
      In h{head};
      (void)h.Byte();
      (void)h.Byte();
      const auto stream = static_cast<int16_t>(h.Short());
      const uint8_t op = h.Byte();
      const int32_t length = h.Int();
      if (length < 0 || !ReadAll(c, body, static_cast<size_t>(length))) break;
      In in{body};
      Request req;
      std::optional<Action> action;
      // Stands for any opcode that no case below handles.
      std::pair<uint8_t, std::string> reply{0x00, Error(0x000A, "protocol error")};
      switch (op) {
        case 0x05: req.op = "OPTIONS"; reply = {0x06, std::string(2, '\0')}; break;
        case 0x01: {
          req.op = "STARTUP";
          for (uint16_t n = in.Short(), i = 0; i < n; ++i) {
            // Key and value are read in separate statements because an assignment evaluates its
            // right side first, which would swap the two in a single expression.
            std::string k = in.String();
            req.options[k] = in.String();
          }
          if (user_.empty()) {
            reply = {0x02, ""};
          } else {
            Out o;
            o.String("org.apache.cassandra.auth.PasswordAuthenticator");
            reply = {0x03, o.s};
          }
          break;
        }
        case 0x0F: {
          req.op = "AUTH_RESPONSE";
          req.text = in.Bytes().value_or("");
          std::string want;
          {
            std::lock_guard lock(mu_);
            // The token is NUL, user, NUL, password: cuser and c-secret make 15 bytes. The lock is
            // for password_, which SetPassword may change; user_ is never written after
            // construction.
            want = std::string(1, '\0') + user_ + std::string(1, '\0') + password_;
          }
          if (req.text == want) {
            Out o;
            o.Int(-1);
            reply = {0x10, o.s};
          } else {
            reply = {0x00, Error(0x0100, "Provided username " + user_ + " and/or password are incorrect")};
          }
          break;
        }
        case 0x07:
        case 0x0A: {
          std::vector<std::pair<std::string, uint16_t>> types;
          if (op == 0x07) {
            req.op = "QUERY";
            req.text = in.LongString();
          } else {
            req.op = "EXECUTE";
            const std::string id = in.String();
            // Held only to the end of this block, since the rule and Emulate below lock mu_ again.
            // The break on an unknown id leaves the switch, so the request is still logged and
            // answered.
            std::lock_guard lock(mu_);
            auto it = prepared_.find(id);
            if (it == prepared_.end()) {
              reply = {0x00, Unprepared(id)};
              break;
            }
            req.text = it->second.first;
            types = it->second.second;
          }
          req.consistency = in.Short();
          const uint8_t flags = in.Byte();
          if (flags & 0x01) {
            for (uint16_t n = in.Short(), i = 0; i < n; ++i) {
              // A QUERY has no prepared types, so its bound values are all read as varchar.
              req.values.push_back(DecodeValue(i < types.size() ? types[i].second : 0x000D, in.Bytes()));
            }
          }
          if (flags & 0x04) req.page_size = in.Int();
          if (flags & 0x08) req.paging_state = in.Bytes();
          {
            std::lock_guard lock(mu_);
            // The rule runs with mu_ held, so it must not call methods of this server that lock
            // it, such as SetRule or Columns.
            if (rule_) action = rule_(req.text);
          }
          // Refusal wins over given rows. A rule that sets only hold or broken lets the statement
          // take its normal effect in Emulate.
          if (action && action->refuse) {
            reply = {0x00, Error(0x2200, *action->refuse)};
          } else if (action && action->answer) {
            // The paging state is the page number as text. With two pages, the first answer
            // carries "1", the request returning it gets the second page, and that answer has no
            // state, which ends the paging.
            size_t page = req.paging_state ? std::stoul(*req.paging_state) : 0;
            Json rows = page < action->pages.size() ? action->pages[page] : Json::array();
            std::optional<std::string> next;
            if (page + 1 < action->pages.size()) next = std::to_string(page + 1);
            reply = {0x08, RowsBody(action->columns, rows, next)};
          } else {
            reply = Emulate(req.text);
          }
          break;
        }
        case 0x09: {
          req.op = "PREPARE";
          req.text = in.LongString();
          std::string error;
          auto markers = Markers(req.text, error);
          if (!markers) {
            reply = {0x00, Error(0x2200, error)};
            break;
          }
          std::lock_guard lock(mu_);
          // Entries are removed only all together, so the size grows with each PREPARE and ids do
          // not repeat within a generation. Preparing one text twice gives two ids.
          const std::string id = "p" + std::to_string(generation_) + "." + std::to_string(prepared_.size());
          prepared_[id] = {req.text, *markers};
          Out o;
          o.Int(4);
          o.String(id);
          o.Int(0x0001);
          o.Int(static_cast<int32_t>(markers->size()));
          // No partition key positions are announced for the markers.
          o.Int(0);
          o.String("corehist");
          o.String("t");
          for (const auto& [name, type] : *markers) {
            o.String(name);
            o.Short(type);
          }
          // The second metadata block describes the result; an INSERT returns no rows, so it is
          // flagged as absent, with zero columns.
          o.Int(0x0004);
          o.Int(0);
          reply = {0x08, o.s};
          break;
        }
        case 0x0D: {
          req.op = "BATCH";
          req.batch_type = in.Byte();
          bool unprepared = false;
          std::string missing;
          // An unknown id does not end the loop: the remaining entries must be read to reach the
          // consistency behind them. A body that ends early does end it, whatever count was
          // announced.
          for (uint16_t n = in.Short(), i = 0; i < n && in.ok; ++i) {
            const uint8_t kind = in.Byte();
            std::string text;
            std::vector<std::pair<std::string, uint16_t>> types;
            if (kind == 0) {
              text = in.LongString();
            } else {
              const std::string id = in.String();
              std::lock_guard lock(mu_);
              auto it = prepared_.find(id);
              if (it == prepared_.end()) {
                unprepared = true;
                // With several unknown ids the last one is named.
                missing = id;
              } else {
                text = it->second.first;
                types = it->second.second;
              }
            }
            Json values = Json::array();
            for (uint16_t k = in.Short(), j = 0; j < k; ++j) {
              values.push_back(DecodeValue(j < types.size() ? types[j].second : 0x000D, in.Bytes()));
            }
            req.batch.emplace_back(text, values);
          }
          req.consistency = in.Short();
          if (unprepared) {
            reply = {0x00, Unprepared(missing)};
            break;
          }
          std::optional<Action> a;
          {
            std::lock_guard lock(mu_);
            // The rule sees the word "BATCH", not the statements inside. Only refuse, hold and
            // broken matter for a batch; given rows are ignored.
            if (rule_) a = rule_("BATCH");
          }
          action = a;
          if (a && a->refuse) {
            reply = {0x00, Error(0x2200, *a->refuse)};
          } else {
            Out o;
            o.Int(1);
            reply = {0x08, o.s};
          }
          break;
        }
        default: break;
      }
      {
        std::lock_guard lock(mu_);
        // Logged before the wait, so requests that are held or never answered can be seen as well.
        requests_.push_back(req);
      }
      if (!Wait(action ? action->hold : std::chrono::milliseconds(0))) break;
      if (action && action->broken) {
        std::string bad = Frame(stream, 0x08, "");
        // Byte 5 is the top byte of the length, so 80 00 00 00 announces 2^31 bytes. The
        // connection is kept open here, leaving it to the client to drop it.
        bad[5] = static_cast<char>(0x80);
        send(bad);
        continue;
      }
      send(Frame(stream, reply.first, reply.second));
    }
    // Untracked before the close, because the system may give the same descriptor number to a new
    // connection right afterwards.
    Untrack(c);
    ::close(c);
  }

  std::string user_, password_;
  Rule rule_;
  std::vector<Request> requests_;
  // Table name to its columns, each with its type word.
  std::map<std::string, std::map<std::string, std::string>> tables_;
  int generation_ = 0;
  bool version4_ = false;
  // Statement id to the statement's text and its markers, each a column name and type id, in
  // marker order.
  std::map<std::string, std::pair<std::string, std::vector<std::pair<std::string, uint16_t>>>> prepared_;
};

}  // namespace core::tsdb::testing
