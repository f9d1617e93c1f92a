// The running process with a broker of the test's own (a private mosquitto: no other test's process consumes its
// messages and writes into these records), a seeded project with a device table whose data points are shown in the
// table or not, and the records' columns read straight from PostgreSQL. A row trigger on the table logs every
// UPDATE of a record, so a test counts the writes.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/seeded_core.h"
#include "realtime/ws_client.h"
#include "support/private_mosquitto.h"
#include "support/wait.h"

namespace core::realtime::testing {

using core::testing::Env;
using core::testing::PrivateMosquitto;
using core::testing::SeededCore;
using core::testing::SeededProject;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using ::core::testing::WaitUntil;

// One connection to the database the process writes; each read is a statement of its own.
class Db {
 public:
  explicit Db(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~Db() {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  // The rows of a query as texts (null: nullopt); nothing when the statement fails.
  std::optional<std::vector<std::vector<std::optional<std::string>>>> Rows(const std::string& sql) {
    if (!Connect()) return std::nullopt;
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      last_error_ = PQresultErrorMessage(r);
      PQclear(r);
      if (PQstatus(conn_) != CONNECTION_OK) {
        PQfinish(conn_);
        conn_ = nullptr;
      }
      return std::nullopt;
    }
    std::vector<std::vector<std::optional<std::string>>> out;
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = out.emplace_back();
      for (int j = 0; j < PQnfields(r); ++j) {
        if (PQgetisnull(r, i, j)) {
          row.emplace_back();
        } else {
          row.emplace_back(PQgetvalue(r, i, j));
        }
      }
    }
    PQclear(r);
    return out;
  }
  bool Exec(const std::string& sql) { return Rows(sql).has_value(); }
  // The first column of the first row.
  std::optional<std::string> Value(const std::string& sql) {
    auto rows = Rows(sql);
    if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
    return rows->front().front();
  }
  const std::string& last_error() const { return last_error_; }

 private:
  bool Connect() {
    if (conn_ != nullptr) return true;
    conn_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    last_error_ = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    return false;
  }
  std::string conninfo_;
  PGconn* conn_ = nullptr;
  std::string last_error_;
};

inline std::string Conninfo() {
  return fmt::format("host={} port={} user={} password='{}' dbname={}", Env("CORE_TEST_PG_HOST", "127.0.0.1"),
                     Env("CORE_TEST_PG_PORT", "55432"), Env("CORE_TEST_PG_USER", "postgres"),
                     Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_DB", "postgres"));
}

// The seeded project: table T1 with t1 (shown, refreshed every 5 s), t2 (shown, 2 decimals), t3 (not shown), t4
// (shown, with a field schema of its own), records r1 and r3; table T2 with x (shown) and record r2.
class FreshFixture : public ::testing::Test {
 protected:
  // Starts the broker and the process (the environment names the database), seeds the project.
  static void SetUpFixture(const std::string& stem) {
    broker_ = new PrivateMosquitto();
    if (!broker_->Start("fresh")) {
      failure_ = "the private mosquitto did not start";
      return;
    }
    setenv("CORE_TEST_MQTT_HOST", "127.0.0.1", 1);
    setenv("CORE_TEST_MQTT_PORT", std::to_string(broker_->port()).c_str(), 1);
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return;
    }
    auto p = core_->Seed(stem + std::to_string(core_->HttpPort()), &why);
    if (!p) {
      failure_ = why;
      return;
    }
    project_ = *p;
    const Json shown = {{"showInTable", true}};
    Json t1{{"id", "T1"},
            {"title", "T1"},
            {"function", {"device"}},
            {"schema", {{"properties", {{"name", {{"title", "Name"}, {"type", "string"}}}}}}},
            {"defaultProperties", {{"name", {{"title", "Name"}, {"type", "string"}}}}},
            {"device",
             {{"tags", Json::array({
                           {{"id", "t1"}, {"name", "t1"}, {"showInTableSetting", {{"showInTable", true}, {"freshInterval", 5}}}},
                           {{"id", "t2"}, {"name", "t2"}, {"fixed", 2}, {"showInTableSetting", shown}},
                           {{"id", "t3"}, {"name", "t3"}, {"showInTableSetting", {{"showInTable", false}}}},
                           {{"id", "t4"},
                            {"name", "t4"},
                            {"showInTableSetting",
                             {{"showInTable", true}, {"fieldSchema", {{"type", "string"}, {"title", "t4"}}}}}},
                       })}}}};
    Json t2{{"id", "T2"},
            {"title", "T2"},
            {"function", {"device"}},
            {"schema", {{"properties", {{"name", {{"title", "Name"}, {"type", "string"}}}}}}},
            {"defaultProperties", {{"name", {{"title", "Name"}, {"type", "string"}}}}},
            {"device", {{"tags", Json::array({{{"id", "x"}, {"name", "x"}, {"showInTableSetting", shown}}})}}}};
    for (const Json* t : {&t1, &t2}) {
      auto r = core_->Http("POST", "/core/t/schema", project_.id, project_.root_token, t->dump());
      if (r.status != 200) {
        failure_ = "table: " + r.text;
        return;
      }
    }
    for (auto [table, id] : {std::pair{"T1", "r1"}, std::pair{"T1", "r3"}, std::pair{"T2", "r2"}}) {
      auto r = core_->Http("POST", std::string("/core/t/") + table + "/d", project_.id, project_.root_token,
                           Json{{"id", id}, {"name", id}}.dump());
      if (r.status != 200) {
        failure_ = std::string("record: ") + r.text;
        return;
      }
    }
    // Every UPDATE of a T1 row is logged with the shown columns it leaves.
    Db db(Conninfo());
    const std::string s = "\"" + project_.id + "\"";
    const std::string setup = fmt::format(
        "CREATE TABLE {0}.fresh_log (id text, t1 text, t2 text, t4 text, at timestamptz default clock_timestamp());"
        "CREATE FUNCTION {0}.fresh_log_row() RETURNS trigger AS $$ BEGIN INSERT INTO {0}.fresh_log (id, t1, t2, t4) "
        "VALUES (NEW.id, NEW.tags_t1, NEW.tags_t2, NEW.tags_t4); RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER fresh_log_row AFTER UPDATE ON {0}.\"T1\" FOR EACH ROW EXECUTE FUNCTION {0}.fresh_log_row();"
        "ALTER TABLE {0}.\"T2\" DROP COLUMN tags_x;",
        s);
    if (!db.Exec(setup)) failure_ = "trigger: " + db.last_error();
  }
  static void TearDownFixture() {
    if (!project_.id.empty()) SeededCore::DropProject(project_.id);
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  // Publishes on the test's broker, as the platform's drivers do (the payload from a file: it may be large).
  static bool PublishRaw(const std::string& topic, const std::string& payload) {
    const std::string file = fmt::format("/tmp/core-fresh-{}-{}.json", getpid(), ++published_);
    {
      std::ofstream out(file, std::ios::binary);
      out << payload;
    }
    const std::string cmd =
        fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -t '{}' -f {}", broker_->port(), topic, file);
    const bool ok = std::system(cmd.c_str()) == 0;
    std::remove(file.c_str());
    return ok;
  }
  static bool Publish(const std::string& topic, const Json& payload) { return PublishRaw(topic, payload.dump()); }
  static bool PublishData(const std::string& record, const Json& fields, const std::string& table = "T1") {
    return Publish("data/" + project_.id + "/" + table + "/" + record, Json{{"fields", fields}, {"time", 0}});
  }
  // A column of a record (nullopt: null, or no such column or row).
  std::optional<std::string> Column(const std::string& table, const std::string& id, const std::string& column) {
    return db_.Value(fmt::format("SELECT \"{}\"::text FROM \"{}\".\"{}\" WHERE id = '{}'", column, project_.id, table,
                                 id));
  }
  // The UPDATEs of a T1 record so far.
  int Updates(const std::string& id) {
    auto v = db_.Value(fmt::format("SELECT count(*) FROM \"{}\".fresh_log WHERE id = '{}'", project_.id, id));
    return v ? std::stoi(*v) : -1;
  }
  std::unique_ptr<Client> Open(const std::string& type) {
    return std::make_unique<Client>(core_->HttpPort(), "/core/ws/" + type + "?token=" +
                                                           UrlEncode(project_.root_token) +
                                                           "&x-request-project=" + project_.id);
  }
  // Whether the process wrote the text to its output within the time.
  static bool Logged(const std::string& text, std::chrono::milliseconds wait = 10s) {
    return core_->Process().WaitForOutput(text, wait);
  }

  Db db_{Conninfo()};
  static inline PrivateMosquitto* broker_ = nullptr;
  static inline SeededCore* core_ = nullptr;
  static inline SeededProject project_;
  static inline std::string failure_;
  static inline int published_ = 0;
};

}  // namespace core::realtime::testing
