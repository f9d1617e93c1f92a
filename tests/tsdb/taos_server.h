// A loopback stand-in for the REST endpoint of a TDengine server (no TDengine server is packaged for the
// distribution these tests run on). It speaks the request and reply forms of POST /rest/sql: the statement as the
// body, basic credentials, and a JSON answer {"code", "desc"} or {"code": 0, "column_meta", "data", "rows"}. It keeps
// a small schema of its own (databases, super tables and their columns) so the driver's schema statements get the
// answers a server gives, counts the rows of every INSERT, and records every statement with its arrival and end
// time. A rule can refuse a statement, stall it for a while, or answer it with given rows; the whole server can
// stall (accept, read, never answer) and stop and start again on the same port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

class TaosServer : public LoopbackServer {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;
  struct Statement {
    std::string sql;
    Clock::time_point arrived, ended;
    bool answered = false;
  };
  // What a rule makes of a statement: refuse it with a description, hold it before answering, answer given rows.
  struct Action {
    std::optional<std::string> refuse;
    std::chrono::milliseconds hold{0};
    std::optional<Json> answer;  // {"column_meta": ..., "data": ...}
  };
  using Rule = std::function<std::optional<Action>(const std::string& sql)>;

  TaosServer(std::string user = "root", std::string password = "taos-pass")
      : user_(std::move(user)), password_(std::move(password)) {
    Start();
  }
  ~TaosServer() { Stop(); }

  std::string Dsn(const std::string& db = "") const {
    return user_ + ":" + password_ + "@http(127.0.0.1:" + std::to_string(Port()) + ")" + (db.empty() ? "" : "/" + db);
  }
  void SetRule(Rule r) {
    std::lock_guard lock(mu_);
    rule_ = std::move(r);
  }
  std::vector<Statement> Statements() const {
    std::lock_guard lock(mu_);
    return statements_;
  }
  std::vector<std::string> Sql() const {
    std::vector<std::string> out;
    for (const auto& s : Statements()) out.push_back(s.sql);
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return statements_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    statements_.clear();
  }
  // The columns the emulated server holds for a super table ("db.table"), name -> type name.
  std::map<std::string, std::string> Columns(const std::string& db, const std::string& table) const {
    std::lock_guard lock(mu_);
    auto it = tables_.find(db + "." + table);
    return it == tables_.end() ? std::map<std::string, std::string>() : it->second;
  }
  // The INSERT fragments written (one per row).
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  void AddDatabase(const std::string& db) {
    std::lock_guard lock(mu_);
    databases_.insert(db);
  }
  // The largest number of statements matching `prefix` that were in the server at the same time.
  int MaxOverlap(const std::string& prefix) const {
    auto all = Statements();
    int best = 0;
    for (const auto& a : all) {
      if (a.sql.rfind(prefix, 0) != 0) continue;
      int n = 0;
      for (const auto& b : all) {
        if (b.sql.rfind(prefix, 0) != 0) continue;
        const auto b_end = b.answered ? b.ended : Clock::time_point::max();
        if (b.arrived <= a.arrived && a.arrived < b_end) ++n;
      }
      best = std::max(best, n);
    }
    return best;
  }

  static Json Rows(const std::vector<std::pair<std::string, std::string>>& columns, Json data) {
    Json meta = Json::array();
    for (const auto& [name, type] : columns) meta.push_back(Json::array({name, type, 8}));
    return Json{{"column_meta", meta}, {"data", std::move(data)}};
  }

 private:
  void Accepted(int c) override {
    Spawn(c, false, [this, c] { Serve(c); });
  }

  static std::string Unquote(std::string s) {
    std::erase(s, '`');
    return s;
  }

  // The server's own answer to a statement (its emulated schema), status and body.
  Json Emulate(const std::string& sql) {
    static const std::regex count(
        R"(SELECT count\(\*\) as c FROM INFORMATION_SCHEMA\.INS_DATABASES WHERE NAME='(.*)';)");
    static const std::regex create_db(R"(create database if not exists (\S+))");
    static const std::regex probe(R"(select \* from `([^`]*)`\.`([^`]*)` limit 1;)");
    static const std::regex create_table(R"(create table if not exists `([^`]*)`\.`([^`]*)` \((.*)\) TAGS\(.*\))");
    static const std::regex alter(R"(ALTER TABLE `([^`]*)`\.`([^`]*)` ADD COLUMN `([^`]*)` (\S+);)");
    std::smatch m;
    auto error = [](int code, const std::string& desc) { return Json{{"code", code}, {"desc", desc}}; };
    auto type_name = [](std::string word) { return word.substr(0, word.find('(')); };
    std::lock_guard lock(mu_);
    if (std::regex_match(sql, m, count)) {
      return Rows({{"c", "BIGINT"}}, Json::array({Json::array({databases_.count(m[1]) ? 1 : 0})}));
    }
    if (std::regex_match(sql, m, create_db)) {
      databases_.insert(Unquote(m[1]));
      return Rows({{"affected_rows", "INT"}}, Json::array({Json::array({0})}));
    }
    if (std::regex_match(sql, m, probe)) {
      if (!databases_.count(m[1])) return error(0x388, "Database not exist");
      auto it = tables_.find(m[1].str() + "." + m[2].str());
      if (it == tables_.end()) return error(0x2662, "Table does not exist");
      std::vector<std::pair<std::string, std::string>> cols;
      for (const auto& [k, v] : it->second) cols.emplace_back(k, v);
      return Rows(cols, Json::array());
    }
    if (std::regex_match(sql, m, create_table)) {
      if (!databases_.count(m[1])) return error(0x388, "Database not exist");
      auto& cols = tables_[m[1].str() + "." + m[2].str()];
      std::string defs = m[3];
      for (size_t at = 0; at < defs.size();) {
        size_t comma = defs.find(',', at);
        std::string def = defs.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? defs.size() : comma + 1;
        auto sp = def.find(' ');
        cols[Unquote(def.substr(0, sp))] = type_name(def.substr(sp + 1));
      }
      return Rows({{"affected_rows", "INT"}}, Json::array({Json::array({0})}));
    }
    if (std::regex_match(sql, m, alter)) {
      auto it = tables_.find(m[1].str() + "." + m[2].str());
      if (it == tables_.end()) return error(0x2662, "Table does not exist");
      // A server refuses to add a column the table has.
      if (it->second.count(m[3])) return error(0x2603, "Duplicated column names");
      it->second[m[3]] = type_name(m[4]);
      return Rows({{"affected_rows", "INT"}}, Json::array({Json::array({0})}));
    }
    if (sql.rfind("INSERT INTO", 0) == 0) {
      int n = 0;
      for (size_t at = sql.find('\n'); at != std::string::npos; at = sql.find('\n', at + 1)) ++n;
      size_t from = std::string("INSERT INTO ").size();
      for (size_t at = sql.find('\n'); at != std::string::npos; at = sql.find('\n', at + 1)) {
        written_.push_back(sql.substr(from, at - from));
        from = at + 2;
      }
      return Rows({{"affected_rows", "INT"}}, Json::array({Json::array({n})}));
    }
    return Rows({}, Json::array());
  }

  void Serve(int c) {
    auto request = ReadHttp(c, 5);
    if (!request) {
      ::close(c);
      return;
    }
    const std::string& body = request->body;
    const std::string authorization = request->Header("authorization");
    size_t index = 0;
    std::optional<Action> action;
    {
      std::lock_guard lock(mu_);
      index = statements_.size();
      statements_.push_back({body, Clock::now(), {}, false});
      if (rule_) action = rule_(body);
    }
    if (!Wait(action ? action->hold : std::chrono::milliseconds(0))) {
      ::close(c);
      return;
    }
    Json reply;
    int status = 200;
    if (authorization != "Basic " + Base64(user_ + ":" + password_)) {
      status = 401;
      reply = {{"code", 0x357}, {"desc", "Authentication failure"}};
    } else if (action && action->refuse) {
      reply = {{"code", 0x2600}, {"desc", *action->refuse}};
    } else if (action && action->answer) {
      reply = *action->answer;
      reply["code"] = 0;
      reply["rows"] = reply["data"].size();
    } else {
      reply = Emulate(body);
      if (!reply.contains("code")) {
        reply["code"] = 0;
        reply["rows"] = reply["data"].size();
      }
    }
    SendHttp(c, status, "application/json", reply.dump());
    ::close(c);
    std::lock_guard lock(mu_);
    statements_[index].ended = Clock::now();
    statements_[index].answered = true;
  }

  std::string user_, password_;
  Rule rule_;
  std::vector<Statement> statements_;
  std::set<std::string> databases_;
  std::map<std::string, std::map<std::string, std::string>> tables_;
  std::vector<std::string> written_;
};

}  // namespace core::tsdb::testing
