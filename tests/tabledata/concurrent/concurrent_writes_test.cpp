// Many real clients writing at once through the real process, on each dialect: every increment and every list
// change lands, serial numbers are never handed out twice, a unique property keeps one record per value, over
// single writes, batches over HTTP and gRPC and the two mixed; and a backslash in `$regex` escapes the next
// character on every store. Checked against the rows in SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "sql/sql_fixture.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "system/endpoint_fixture.h"

namespace core::tabledata {
namespace {

using namespace std::chrono_literals;
using core::testing::Env;

constexpr const char* kPassword = "Many@Write123";
// The totals below follow from these two: one Crowd sends 20 * 10 = 200 requests. The serial
// number tests reach 3 * 200 = 600 numbers in one table, which still fit the four padded digits
// they compare with.
constexpr int kClients = 20;
constexpr int kEach = 10;

// The process on the shared server of the dialect (SQLite at `sqlite_path`).
std::string Config(int http, int grpc, const std::string& dir, const std::string& dialect,
                   const std::string& sqlite_path) {
  // The HTTP port goes into the core's name and the MQTT client prefix, so two cores on different
  // ports do not share either of them.
  return core::testing::CoreConfig("core-concurrent-" + std::to_string(http), http, grpc)
      .Locales()
      .Set("App.Log.Level", 3)
      .Set("App.JWTAuth.SigningKey", "concurrent-key")
      .Set("App.Server.HTTP.Timeout", 60)
      .Set("App.Server.GRPC.Timeout", 60)
      .Set("App.FileServer", {{"FileServer", dir + "/files"}})
      .Set("App.MQ.MQTT.ClientIdPrefix", "coreconcurrent" + std::to_string(http))
      .Database(dialect, sqlite_path)
      .Yaml();
}

// One shape for answers over HTTP and gRPC, so the checks need not know the transport. `status`
// stays 0 when a gRPC call itself fails, which matches neither the 200 nor the 400 the tests
// accept.
struct Answer {
  long status = 0;
  Json body;
  std::string text;
  // Gives 0 when the body is not an object, has no "code" or holds one that is not an integer, so
  // a success list or an unparsable page can be asked for its code without an exception.
  int64_t Code() const {
    return body.is_object() && body.contains("code") && body["code"].is_number_integer() ? body["code"].get<int64_t>()
                                                                                         : 0;
  }
};

// A number as SQL answered it (integer, float or decimal text).
double Number(const Json& v) {
  // Decimal text such as "101.5" goes through `stod`, which throws on text that is no number. Null
  // or a missing column gives -1, a value none of the expected results (207, 101.5 and -100)
  // equals, so it fails the comparison.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  return -1;
}

// Fixture that gives each test its own core process, temporary directory and project. Tests write
// through `Http` and `Grpc`, then read the rows back through `opened_`, a separate SQL client on
// the same database, so a wrong answer of the process cannot hide what was stored. After `SetUp`
// the request threads only read the ports, project and token.
class ConcurrentWrites : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GTEST_FAIL returns from `SetUp` and the test body is skipped, but gtest still calls
    // `TearDown`, which therefore has to cope with a client that was never opened.
    if (auto miss = sql::testing::MissingEnv(GetParam()); !miss.empty()) {
      GTEST_FAIL() << miss << " is not set: source <(scripts/services.sh env) and start the services";
    }
    const std::string sqlite_path = dir_.path() + "/db/core.db";
    // SQLite creates a missing database file but not a missing directory, so the directory has to
    // exist before the process starts.
    std::filesystem::create_directories(dir_.path() + "/db");
    http_ = core::testing::FreePort();
    grpc_ = core::testing::FreePort();
    const std::string cfg = dir_.Write("config.yaml", Config(http_, grpc_, dir_.path(), GetParam(), sqlite_path));
    process_.Start({"-c", cfg}, {}, dir_.path());
    // The registration below needs a listening server; on a timeout the output of the process is
    // the only clue to why it did not start.
    ASSERT_TRUE(process_.WaitForPort(http_, 60s)) << process_.Stdout() << process_.Stderr();
    auto conf = sql::testing::ConfigFor(GetParam());
    // The checks must read the very file the process writes, so the path given to the process
    // replaces the configured one.
    if (GetParam() == "sqlite3") conf.Sqlite3.Path = sqlite_path;
    auto opened = sql::NewDB(conf, core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = std::move(*opened);
    // Set before the first request, because `Http` sends it as a header with each call. The random
    // suffix keeps runs apart on a shared server, and `TearDown` drops the project by this name.
    project_ = "cw" + sql::testing::RandomSuffix();
    auto reg = Http("POST", "/core/register/admin", "", Json{{"password", kPassword}}.dump());
    ASSERT_EQ(reg.status, 200) << reg.text;
    auto login = Http("POST", "/core/auth/login", "", Json{{"username", "root"}, {"password", kPassword}}.dump());
    ASSERT_EQ(login.status, 200) << login.text;
    token_ = login.body.value("token", "");
    ASSERT_FALSE(token_.empty()) << login.text;
    // `rfind` with position 0 only tests the start of the text. The token is kept with its prefix
    // whether or not the login answered one; `Grpc` cuts it off again.
    if (token_.rfind("Bearer ", 0) != 0) token_ = "Bearer " + token_;
  }
  void TearDown() override {
    // Null when `SetUp` stopped before the database was opened; then there is nothing to drop. The
    // drop comes before `cleanup` because it still needs the client.
    if (opened_.client) {
      (void)opened_.client->DropDB(ctx_, project_);
      opened_.cleanup();
    }
  }

  // Makes a client of its own for each call and otherwise reads only members fixed in `SetUp`, so
  // many threads can call it at once without a lock. An empty token leaves the Authorization
  // header out, as registration and login need.
  Answer Http(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    core::testing::Client client;
    std::vector<std::string> headers = {"x-request-project: " + project_, "Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
    Answer a;
    a.status = r.status;
    a.text = r.body;
    // Parsing without exceptions gives a discarded value for text that is not JSON; it becomes
    // null below, and `text` keeps the raw answer for the failure message.
    a.body = Json::parse(r.body, nullptr, false);
    if (a.body.is_discarded()) a.body = Json();
    return a;
  }

  // A failed ASSERT here returns from this helper only. Callers wrap it in ASSERT_NO_FATAL_FAILURE
  // so that the test stops too, instead of writing to a table that does not exist.
  void CreateTable(const std::string& id, const Json& properties) {
    auto made = Http("POST", "/core/t/schema", token_,
                     Json{{"id", id}, {"title", id}, {"schema", {{"properties", properties}}}}.dump());
    ASSERT_EQ(made.status, 200) << made.text;
  }
  // `kClients` clients, each sending `kEach` requests made by `request(client, n)`; every answer is kept.
  std::vector<Answer> Crowd(const std::function<Answer(int, int)>& request) {
    // The vector has its full size before the threads start and is never resized, so each request
    // writes a slot of its own and no lock is needed: request 4 of client 3 goes to slot 3 * 10 +
    // 4 = 34.
    std::vector<Answer> answers(kClients * kEach);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // `c` is copied because the loop goes on changing it while the thread runs; the rest is
      // captured by reference, which holds because the threads are joined before the function
      // returns.
      clients.emplace_back([&, c] {
        for (int n = 0; n < kEach; ++n) answers[c * kEach + n] = request(c, n);
      });
    }
    for (auto& t : clients) t.join();
    return answers;
  }
  // Reads the whole table past the process and keys it by id. Rows with the same id would fall
  // together in the map, so counts taken from it rely on ids being distinct.
  std::map<std::string, sql::Row> Rows(const std::string& table) {
    std::vector<sql::Row> rows;
    auto n = opened_.client->FindFilter(ctx_, project_, table, sql::QueryOption(), sql::Dest(rows));
    EXPECT_TRUE(n) << n.error().Text();
    std::map<std::string, sql::Row> out;
    for (auto& r : rows) {
      // The id is copied out before the row is moved into the map.
      const std::string id = r.value("id", "");
      out[id] = std::move(r);
    }
    return out;
  }
  // The filter travels as JSON inside the URL, where its quotes and braces have to be escaped.
  std::string Q(const Json& filter) { return system::testing::Escape(filter.dump()); }

  // A gRPC call of TableDataService as another service makes it: `call` sends the request on a fresh context.
  template <class Call>
  Answer Grpc(Call&& call) {
    if (!channel_) {
      std::lock_guard<std::mutex> hold(channel_mu_);
      if (!channel_) {
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_), grpc::InsecureChannelCredentials());
      }
    }
    auto stub = ::core::TableDataService::NewStub(channel_);
    // A ClientContext serves one call only, so each request gets a new one with its own deadline
    // and metadata.
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 60s);
    c.AddMetadata("x-request-project", project_);
    // Sends the bare token: "Bearer abc" becomes "abc". Without a space `find` gives npos, and
    // npos + 1 wraps to 0, which would send the whole text.
    c.AddMetadata("authorization", token_.substr(token_.find(' ') + 1));
    api::Response out;
    const grpc::Status st = call(*stub, c, out);
    Answer a;
    // The call did not get through, so there is no response to read. The status stays 0 and the
    // test fails with this text.
    if (!st.ok()) {
      a.text = "grpc: " + st.error_message();
      return a;
    }
    // The service reports success or failure inside the response, so it is turned into the 200 or
    // 400 that HTTP would give. On failure the body holds just the code, which lets `Code()` work
    // for both transports.
    a.status = out.status() ? 200 : 400;
    a.text = out.info() + " | " + out.detail() + " | " + out.result();
    a.body = out.status() ? Json::parse(out.result(), nullptr, false) : Json{{"code", out.code()}};
    return a;
  }
  Answer GrpcCreateMany(const std::string& table, const Json& records) {
    return Grpc([&](::core::TableDataService::Stub& stub, grpc::ClientContext& c, api::Response& out) {
      ::core::CreateDataRequest req;
      req.set_table(table);
      req.set_data(records.dump());
      return stub.CreateMany(&c, req, &out);
    });
  }
  Answer GrpcUpdateMany(const std::string& table, const Json& filter, const Json& doc) {
    return Grpc([&](::core::TableDataService::Stub& stub, grpc::ClientContext& c, api::Response& out) {
      ::core::MultiUpdateDataRequest req;
      req.set_table(table);
      req.set_query(filter.dump());
      req.set_data(doc.dump());
      return stub.UpdateMany(&c, req, &out);
    });
  }
  // One client per element of `requests`, all at once.
  static std::vector<Answer> Together(const std::vector<std::function<Answer()>>& requests) {
    // Unlike `Crowd`, each thread sends one element, and the elements may differ in kind. Answer i
    // belongs to request i, and no other thread touches that slot.
    std::vector<Answer> answers(requests.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < requests.size(); ++i) clients.emplace_back([&, i] { answers[i] = requests[i](); });
    for (auto& t : clients) t.join();
    return answers;
  }
  // The column `column` of every stored row of `table`.
  std::multiset<std::string> Stored(const std::string& table, const std::string& column) {
    // A multiset keeps repeats, so a value stored twice shows up as a difference; a set would hide
    // it.
    std::multiset<std::string> out;
    for (const auto& [id, row] : Rows(table)) {
      // Strings are taken as they are and other values as JSON text, so a missing column counts as
      // "null" instead of vanishing.
      const Json v = row.value(column, Json());
      out.insert(v.is_string() ? v.get<std::string>() : v.dump());
    }
    return out;
  }

  core::testing::TempDir dir_;
  core::testing::CoreProcess process_;
  int http_ = 0;
  int grpc_ = 0;
  std::mutex channel_mu_;
  std::shared_ptr<grpc::Channel> channel_;
  sql::Opened opened_;
  Ctx ctx_;
  std::string project_;
  std::string token_;
};

// Reading a value, adding to it and writing it back would lose changes when two clients overlap,
// and the totals would fall short. Expected for r1 are 7 + 200 = 207 and 1.5 + 100 = 101.5, for r2
// 100 - 200 = -100.
TEST_P(ConcurrentWrites, EveryIncrementAndListChangeOfManyClientsLands) {
  ASSERT_NO_FATAL_FAILURE(
      CreateTable("inc", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                              {"cnt", {{"type", "number"}, {"title", "计数"}, {"dbType", "Int"}}},
                              {"level", {{"type", "number"}, {"title", "水位"}, {"dbType", "Double"}}},
                              {"tags", {{"type", "array"}, {"title", "标签"}, {"fieldType", "select"}}}}));
  for (const auto& [id, cnt] : std::vector<std::pair<std::string, int>>{{"r1", 7}, {"r2", 100}}) {
    auto made =
        Http("POST", "/core/t/inc/d", token_,
             Json{{"id", id}, {"name", id}, {"cnt", cnt}, {"level", 1.5}, {"tags", Json::array({"t0"})}}.dump());
    ASSERT_EQ(made.status, 200) << made.text;
  }

  // r1: every client adds 1 to "cnt" and 0.5 to "level" and puts a tag of its own into "tags"; r2: every client
  // takes 1 away, and a plain value goes with the increments.
  const auto answers = Crowd([&](int c, int n) {
    // Even requests carry only the increments; odd ones also set "name" to the value it already
    // has, so pure and mixed updates compete for the same record.
    if (n % 2 == 0) {
      return Http(
          "PATCH", "/core/t/inc/d/many?query=" + Q(Json{{"id", "r1"}}), token_,
          Json{{"$inc", {{"cnt", 1}, {"level", 0.5}, {"_specialinc_tags", {fmt::format("c{}-{}", c, n)}}}}}.dump());
    }
    return Http("PATCH", "/core/t/inc/d/many?query=" + Q(Json{{"id", "r1"}}), token_,
                Json{{"$inc", {{"cnt", 1}, {"level", 0.5}, {"_specialinc_tags", {fmt::format("c{}-{}", c, n)}}}},
                     {"name", "r1"}}
                    .dump());
  });
  // `Crowd` has joined its threads by the time it returns, so the r1 requests are finished before
  // those for r2 begin.
  const auto down = Crowd([&](int, int) {
    return Http("PATCH", "/core/t/inc/d/many?query=" + Q(Json{{"id", "r2"}}), token_,
                Json{{"$inc", {{"cnt", -1}}}}.dump());
  });
  for (const auto* set : {&answers, &down}) {
    for (const auto& a : *set) {
      ASSERT_EQ(a.status, 200) << a.text;
      // The filter names one id, so each update must report exactly one changed record.
      EXPECT_EQ(a.body, Json({{"count", 1}})) << a.text;
    }
  }

  const auto rows = Rows("inc");
  ASSERT_TRUE(rows.contains("r1") && rows.contains("r2"));
  EXPECT_EQ(Number(rows.at("r1").value("cnt", Json())), 7 + kClients * kEach) << rows.at("r1").dump();
  // Exact comparison of floating point holds here, since 1.5 and each sum of 0.5 steps have an
  // exact binary form.
  EXPECT_EQ(Number(rows.at("r1").value("level", Json())), 1.5 + 0.5 * kClients * kEach) << rows.at("r1").dump();
  EXPECT_EQ(Number(rows.at("r2").value("cnt", Json())), 100 - kClients * kEach) << rows.at("r2").dump();
  const Json& tags_text = rows.at("r1").value("tags", Json());
  // A list may come back as JSON text or as an array already, depending on how the store answers
  // the column; both are brought to an array.
  const Json tags = tags_text.is_string() ? Json::parse(tags_text.get<std::string>(), nullptr, false) : tags_text;
  ASSERT_TRUE(tags.is_array()) << tags_text.dump();
  std::set<std::string> wanted{"t0"};
  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kEach; ++n) wanted.insert(fmt::format("c{}-{}", c, n));
  }
  // The size must be 200 tags plus "t0" = 201. Comparing sets alone would miss a tag that was
  // appended twice.
  EXPECT_EQ(tags.size(), wanted.size());
  EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()), wanted);
}

TEST_P(ConcurrentWrites, ParallelCreationsGetDistinctSerialNumbersAndOneRecordPerUniqueValue) {
  // Numbers run 1, 2, 3 and so on, padded to four digits after the text "S-": the first is
  // "S-0001", the 200th "S-0200".
  const Json number{{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}};
  ASSERT_NO_FATAL_FAILURE(
      CreateTable("numbered", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                                   {"sn",
                                    {{"type", "string"},
                                     {"title", "编号"},
                                     {"config", "编号"},
                                     {"serialRules", Json::array({Json{{"type", "text"}, {"text", "S-"}},
                                                                  Json{{"type", "num"}, {"num", number}}})}}}}));
  ASSERT_NO_FATAL_FAILURE(
      CreateTable("uniq", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                               {"u", {{"type", "string"}, {"title", "唯一值"}, {"unique", true}}}}));

  const auto numbered = Crowd([&](int c, int n) {
    return Http("POST", "/core/t/numbered/d", token_, Json{{"name", fmt::format("n{}-{}", c, n)}}.dump());
  });
  for (const auto& a : numbered) ASSERT_EQ(a.status, 200) << a.text;
  std::set<std::string> serials;
  // A set is enough here: 200 creations succeeded, so one number given twice would leave at most
  // 199 distinct ones and miss the wanted 200. Gaps fail as well.
  for (const auto& [id, row] : Rows("numbered")) serials.insert(row.value("sn", ""));
  std::set<std::string> wanted;
  for (int i = 1; i <= kClients * kEach; ++i) wanted.insert(fmt::format("S-{:04}", i));
  EXPECT_EQ(serials, wanted);

  // With ten requests per client, (c * 10 + n) % 10 is just n: each client sends v0 to v9 once, so
  // 20 clients compete for each value. Ten requests win and 190 are refused.
  const auto unique = Crowd([&](int c, int n) {
    return Http("POST", "/core/t/uniq/d", token_,
                Json{{"name", fmt::format("u{}-{}", c, n)}, {"u", fmt::format("v{}", (c * kEach + n) % 10)}}.dump());
  });
  int stored = 0;
  for (const auto& a : unique) {
    if (a.status == 200) {
      ++stored;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.text;
    // The losers must all be refused with this one code; a 400 for another cause fails the test.
    EXPECT_EQ(a.Code(), 120010008) << a.text;
  }
  EXPECT_EQ(stored, 10);
  std::multiset<std::string> values;
  for (const auto& [id, row] : Rows("uniq")) values.insert(row.value("u", ""));
  EXPECT_EQ(values, (std::multiset<std::string>{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"}));

  // Changes: every client moves a record of its own to one value (PATCH updates, PUT replaces); one of them wins.
  for (int c = 0; c < kClients; ++c) {
    auto made = Http("POST", "/core/t/uniq/d", token_,
                     Json{{"id", fmt::format("w{}", c)}, {"name", "w"}, {"u", fmt::format("w{}", c)}}.dump());
    ASSERT_EQ(made.status, 200) << made.text;
  }
  std::vector<Answer> changes(kClients);
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        changes[c] = Http(c % 2 == 0 ? "PATCH" : "PUT", fmt::format("/core/t/uniq/d/w{}", c), token_,
                          Json{{"name", "w"}, {"u", "same"}}.dump());
      });
    }
    for (auto& t : clients) t.join();
  }
  // `changed` counts the answers and `holding` below counts the rows. Both must be 1, so a change
  // that was refused but written anyway would be noticed.
  int changed = 0;
  for (const auto& a : changes) {
    if (a.status == 200) {
      ++changed;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.Code(), 120010008) << a.text;
  }
  EXPECT_EQ(changed, 1);
  int holding = 0;
  for (const auto& [id, row] : Rows("uniq")) holding += row.value("u", "") == "same" ? 1 : 0;
  EXPECT_EQ(holding, 1);
}

TEST_P(ConcurrentWrites, ParallelBatchesOverHttpAndGrpcAndSingleCreationsShareNoSerialNumber) {
  const Json number{{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}};
  ASSERT_NO_FATAL_FAILURE(
      CreateTable("numbered", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                                   {"sn",
                                    {{"type", "string"},
                                     {"title", "编号"},
                                     {"config", "编号"},
                                     {"serialRules", Json::array({Json{{"type", "text"}, {"text", "S-"}},
                                                                  Json{{"type", "num"}, {"num", number}}})}}}}));
  const auto batch = [](const std::string& tag) {
    Json records = Json::array();
    for (int n = 0; n < kEach; ++n) records.push_back(Json{{"name", fmt::format("{}-{}", tag, n)}});
    return records;
  };
  // The exact numbers expected once `count` records exist. Compared with `Stored`, it shows a
  // repeated number and a gap alike.
  const auto serials = [](int count) {
    std::multiset<std::string> out;
    for (int i = 1; i <= count; ++i) out.insert(fmt::format("S-{:04}", i));
    return out;
  };

  // 20 batches of 10 over HTTP against 20 over gRPC.
  std::vector<std::function<Answer()>> requests;
  for (int c = 0; c < kClients; ++c) {
    // `c` is copied because these requests run later in `Together`, when the loop is over; `batch`
    // outlives them and is captured by reference.
    requests.emplace_back(
        [&, c] { return Http("POST", "/core/t/numbered/d/many", token_, batch(fmt::format("h{}", c)).dump()); });
    requests.emplace_back([&, c] { return GrpcCreateMany("numbered", batch(fmt::format("g{}", c))); });
  }
  for (const auto& a : Together(requests)) {
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body.value("InsertedIDs", Json()).size(), static_cast<size_t>(kEach)) << a.text;
  }
  // 20 HTTP and 20 gRPC batches of ten make 400 records, so S-0001 to S-0400 must each appear
  // once.
  EXPECT_EQ(Stored("numbered", "sn"), serials(2 * kClients * kEach));

  // Batches against single creations: every client sends a batch of 10 or 10 single records.
  requests.clear();
  for (int c = 0; c < kClients; ++c) {
    requests.emplace_back([&, c]() -> Answer {
      if (c % 2 == 0) return Http("POST", "/core/t/numbered/d/many", token_, batch(fmt::format("m{}", c)).dump());
      Answer last;
      // Stops at the first failure, so that answer is returned and not overwritten by a later
      // success.
      for (int n = 0; n < kEach; ++n) {
        last = Http("POST", "/core/t/numbered/d", token_, Json{{"name", fmt::format("s{}-{}", c, n)}}.dump());
        if (last.status != 200) break;
      }
      return last;
    });
  }
  for (const auto& a : Together(requests)) ASSERT_EQ(a.status, 200) << a.text;
  // The first 400 records are still in the table. Ten even clients add a batch of ten and ten odd
  // ones add ten single records, which makes 600.
  EXPECT_EQ(Stored("numbered", "sn"), serials(3 * kClients * kEach));
}

TEST_P(ConcurrentWrites, BatchesKeepOneRecordPerUniqueValueWithinThemselvesAndAgainstEachOther) {
  ASSERT_NO_FATAL_FAILURE(
      CreateTable("uniq", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                               {"u", {{"type", "string"}, {"title", "唯一值"}, {"unique", true}}}}));

  // One batch holding a value twice: refused naming the second record and the value, nothing stored.
  for (const bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "gRPC" : "HTTP");
    // "x" stands at positions 0 and 2 with a valid "y" between them. The table must still be empty
    // after each round, so "y" may not be stored either.
    const Json twice = Json::array(
        {Json{{"name", "a"}, {"u", "x"}}, Json{{"name", "b"}, {"u", "y"}}, Json{{"name", "c"}, {"u", "x"}}});
    const Answer a = grpc ? GrpcCreateMany("uniq", twice) : Http("POST", "/core/t/uniq/d/many", token_, twice.dump());
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.Code(), 120010008) << a.text;
    if (!grpc) {
      // Positions count from 0, so [2] is record "c", the later of the two that hold "x".
      EXPECT_NE(a.text.find("记录[2]"), std::string::npos) << a.text;
      EXPECT_NE(a.text.find("[x]"), std::string::npos) << a.text;
    }
    EXPECT_TRUE(Rows("uniq").empty());
  }

  // The same five values from 20 gRPC batches, 10 HTTP batches and 10 clients creating them singly: each value is
  // stored once, and a batch is stored whole or not at all.
  const Json five = [] {
    Json records = Json::array();
    for (int v = 0; v < 5; ++v) records.push_back(Json{{"name", "n"}, {"u", fmt::format("v{}", v)}});
    return records;
  }();
  std::vector<std::function<Answer()>> requests;
  for (int c = 0; c < kClients; ++c) requests.emplace_back([&] { return GrpcCreateMany("uniq", five); });
  for (int c = 0; c < kClients / 2; ++c) {
    requests.emplace_back([&] { return Http("POST", "/core/t/uniq/d/many", token_, five.dump()); });
    // c % 5 runs twice through v0 to v4 for the ten clients, so each value is also tried singly.
    // The name "s" tells these records from the "n" of the batches.
    requests.emplace_back([&, c] {
      return Http("POST", "/core/t/uniq/d", token_, Json{{"name", "s"}, {"u", fmt::format("v{}", c % 5)}}.dump());
    });
  }
  for (const auto& a : Together(requests)) {
    // The number of successes is not fixed: either one batch wins, or up to five single records
    // do.
    if (a.status == 200) continue;
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.Code(), 120010008) << a.text;
  }
  EXPECT_EQ(Stored("uniq", "u"), (std::multiset<std::string>{"v0", "v1", "v2", "v3", "v4"}));
  const auto names = Stored("uniq", "name");
  // Whole batches or single records: never a part of a batch beside single records of the other values.
  const std::multiset<std::string> one_batch{"n", "n", "n", "n", "n"};
  // Five times "n" means one batch took all the values; no "n" means single records did. A mix
  // such as two "n" and three "s" would be a batch stored in part.
  EXPECT_TRUE(names == one_batch || names.count("n") == 0) << Rows("uniq").size();
}

TEST_P(ConcurrentWrites, BatchUpdatesSetAUniqueValueOnOneRecordOnly) {
  ASSERT_NO_FATAL_FAILURE(
      CreateTable("uniq", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                               {"cnt", {{"type", "number"}, {"title", "计数"}, {"dbType", "Int"}}},
                               {"u", {{"type", "string"}, {"title", "唯一值"}, {"unique", true}}}}));
  // Even records get the name "g0" and odd ones "g1", so the filter below selects ten records at
  // once.
  for (int c = 0; c < kClients; ++c) {
    auto made = Http("POST", "/core/t/uniq/d", token_,
                     Json{{"id", fmt::format("w{}", c)},
                          {"name", fmt::format("g{}", c % 2)},
                          {"cnt", 0},
                          {"u", fmt::format("w{}", c)}}
                         .dump());
    ASSERT_EQ(made.status, 200) << made.text;
  }
  // Whole rows are kept, so the comparison after the two refusals also catches a "name" that was
  // changed although "u" was refused.
  const auto before = Rows("uniq");

  // One value for every record a filter selects: refused over HTTP and gRPC, and nothing changed.
  const Json two{{"name", "g0"}};
  const Answer http = Http("PATCH", "/core/t/uniq/d/many?query=" + Q(two), token_, Json{{"u", "same"}}.dump());
  EXPECT_EQ(http.status, 400) << http.text;
  EXPECT_EQ(http.Code(), 120010008) << http.text;
  const Answer grpc = GrpcUpdateMany("uniq", two, Json{{"u", "same"}, {"name", "changed"}});
  EXPECT_EQ(grpc.status, 400) << grpc.text;
  EXPECT_EQ(grpc.Code(), 120010008) << grpc.text;
  EXPECT_EQ(Rows("uniq"), before);

  // Every client moves a record of its own to one value through the batch update (HTTP and gRPC), the increment
  // path among them: one of them wins.
  std::vector<std::function<Answer()>> requests;
  for (int c = 0; c < kClients; ++c) {
    const Json which{{"id", fmt::format("w{}", c)}};
    // `which` is copied because it lives for one pass of the loop only. By c % 3, seven requests
    // go over gRPC, seven carry an increment and six are plain HTTP updates.
    requests.emplace_back([&, c, which] {
      if (c % 3 == 0) return GrpcUpdateMany("uniq", which, Json{{"u", "same"}});
      if (c % 3 == 1) {
        return Http("PATCH", "/core/t/uniq/d/many?query=" + Q(which), token_,
                    Json{{"u", "same"}, {"$inc", {{"cnt", 1}}}}.dump());
      }
      return Http("PATCH", "/core/t/uniq/d/many?query=" + Q(which), token_, Json{{"u", "same"}}.dump());
    });
  }
  int changed = 0;
  for (const auto& a : Together(requests)) {
    if (a.status == 200) {
      ++changed;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.Code(), 120010008) << a.text;
  }
  EXPECT_EQ(changed, 1);
  // Counts the value in the stored rows, independent of how many requests reported success.
  EXPECT_EQ(Stored("uniq", "u").count("same"), 1u);
}

TEST_P(ConcurrentWrites, ABackslashInRegexEscapesTheNextCharacter) {
  ASSERT_NO_FATAL_FAILURE(CreateTable("texts", Json{{"s", {{"type", "string"}, {"title", "文本"}}}}));
  // C++ halves the backslashes: "k\\s" in the source is the three characters k, backslash, s. The
  // other texts are pairs that differ only where `%` or `_` would act as a wildcard, as "50%" and
  // "500" do.
  for (const auto& [id, s] : std::vector<std::pair<std::string, std::string>>{{"backslash", "k\\s"},
                                                                              {"plain", "ks"},
                                                                              {"percent", "50%"},
                                                                              {"digits", "500"},
                                                                              {"under", "a_b"},
                                                                              {"axb", "axb"},
                                                                              {"capital", "Alpha"}}) {
    auto made = Http("POST", "/core/t/texts/d", token_, Json{{"id", id}, {"s", s}}.dump());
    ASSERT_EQ(made.status, 200) << made.text;
  }
  struct Case {
    std::string pattern;
    std::set<std::string> found;
  };
  // Letter case stays each store's own: MariaDB's default collation tells no case apart, SQLite's LIKE none of
  // ASCII letters, PostgreSQL always does.
  const bool like_folds = GetParam() != "postgres";
  const bool equal_folds = GetParam() == "mysql";
  {
    // Plain equality with "alpha" can only meet the stored "Alpha", so it finds one record where
    // equality ignores case and none elsewhere.
    const Json query{{"filter", {{"s", "alpha"}}}, {"project", {{"id", 1}}}};
    auto got = Http("GET", "/core/t/texts/d?query=" + system::testing::Escape(query.dump()), token_);
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.body.is_array() ? got.body.size() : 0u, equal_folds ? 1u : 0u) << got.text;
  }
  // An escaped backslash finds the text holding one, while backslash and s find "ks", as s stands
  // for itself and not for white space. Unescaped, `%` and `_` still match as in LIKE: "^50%"
  // finds "50%" and "500", "a_b" finds "a_b" and "axb". Escaped, each finds only the literal sign.
  for (const auto& c :
       std::vector<Case>{{"k\\\\s", {"backslash"}},
                         {"k\\s", {"plain"}},
                         {"50\\%", {"percent"}},
                         {"^50%", {"percent", "digits"}},
                         {"a\\_b", {"under"}},
                         {"a_b", {"under", "axb"}},
                         {"^al", like_folds ? std::set<std::string>{"capital"} : std::set<std::string>{}}}) {
    SCOPED_TRACE(c.pattern);
    const Json query{{"filter", {{"s", {{"$regex", c.pattern}}}}}, {"project", {{"id", 1}}}};
    auto got = Http("GET", "/core/t/texts/d?query=" + system::testing::Escape(query.dump()), token_);
    ASSERT_EQ(got.status, 200) << got.text;
    // The list may be the body itself or stand under "data"; both forms are accepted.
    const Json list = got.body.is_array() ? got.body : got.body.value("data", Json::array());
    std::set<std::string> ids;
    for (const auto& r : list) ids.insert(r.value("id", ""));
    // Comparing whole sets also fails on a record found too many, which is how a wildcard left
    // unescaped would show.
    EXPECT_EQ(ids, c.found) << got.text;
  }
}

// Each test runs once per dialect. `SetUp` and the `$regex` test compare these exact strings, so a
// name changed here has to change there as well.
INSTANTIATE_TEST_SUITE_P(Dialects, ConcurrentWrites, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::tabledata
