// The edge's text rewriting in the running binary, as a new user meets it: project "default" of the shipped
// configuration and a project whose id is a short word ("rva"), on each database (servers of the test's own, so
// the fixed project ids collide with nobody). Keys holding the project id stay what they were sent as, values
// holding it or apostrophes are stored in the rewritten form peers rely on and are found again by filters and by
// path ids, and a dashboard page moves from one project to the other naming the new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sql/client.h"
#include "sql/private_server.h"
#include "support/http_client.h"
#include "support/private_redis.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "Rewrite@Pass123";

struct Answer {
  long status = 0;
  std::string text;
  Json body;
  std::string disposition;  // the header "Content-Disposition"
};

std::string QueryText(const Json& option) {
  std::string out;
  for (unsigned char ch : option.dump()) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string PathText(const std::string& id) {
  std::string out;
  for (unsigned char ch : id) {
    if (std::isalnum(ch) || ch == '-' || ch == '_') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

class BodyRewriteTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PortOpen(redis_.port())) << "redis-server did not start";
    config::GormConf gorm;
    std::vector<std::string> env = {
        "App.ServerName=core-rewrite-" + std::to_string(http_),
        "App.Server.HTTP.Port=" + std::to_string(http_),
        "App.Server.GRPC.Port=" + std::to_string(grpc_),
        "App.Redis.Addrs=127.0.0.1:" + std::to_string(redis_.port()),
        "App.Etcd.Endpoints=" + Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379"),
        "App.MQ.MQTT.Host=" + Env("CORE_TEST_MQTT_HOST", "127.0.0.1"),
        "App.MQ.MQTT.Port=" + Env("CORE_TEST_MQTT_PORT", "51883"),
        "App.TSDB.Influx.Addr=" + Env("CORE_TEST_INFLUX_ADDR", "http://127.0.0.1:58086"),
        "App.LocaleDir=" + std::string(CORE_SOURCE_DIR) + "/configs/locales",
        "App.JWTAuth.SigningKey=body-rewrite-key",
    };
    if (GetParam() == "postgres") {
      pg_ = std::make_unique<sql::testing::PrivatePostgres>();
      ASSERT_TRUE(pg_->Start()) << "the private PostgreSQL did not start";
      gorm = pg_->Conf();
      env.push_back("App.Gorm.DBType=postgres");
      env.push_back("App.Gorm.Postgres.Host=127.0.0.1");
      env.push_back("App.Gorm.Postgres.Port=" + std::to_string(gorm.Postgres.Port));
      env.push_back("App.Gorm.Postgres.User=" + gorm.Postgres.User);
      env.push_back("App.Gorm.Postgres.DBName=" + gorm.Postgres.DBName);
      env.push_back("App.Gorm.Postgres.SSLMode=disable");
    } else if (GetParam() == "mysql") {
      maria_ = std::make_unique<sql::testing::PrivateMariaDB>();
      ASSERT_TRUE(maria_->Start()) << "the private MariaDB did not start";
      gorm = maria_->Conf();
      gorm.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
      env.push_back("App.Gorm.DBType=mysql");
      env.push_back("App.Gorm.MySQL.Host=127.0.0.1");
      env.push_back("App.Gorm.MySQL.Port=" + std::to_string(gorm.MySQL.Port));
      env.push_back("App.Gorm.MySQL.User=" + gorm.MySQL.User);
      env.push_back("App.Gorm.MySQL.Password=" + gorm.MySQL.Password);
      env.push_back("App.Gorm.MySQL.Parameters=" + gorm.MySQL.Parameters);
    } else {
      // The shipped configuration's own SQLite file below the working folder.
      gorm.DBType = "sqlite3";
      gorm.Sqlite3.Path = dir_.path() + "/var/data/core.db";
    }
    core_.Start({"-c", std::string(CORE_SOURCE_DIR) + "/configs/config.yaml"}, env, dir_.path());
    ASSERT_TRUE(core_.WaitForPort(http_, 60s)) << core_.Stdout() << core_.Stderr();
    gorm.MaxOpenConns = 2;
    auto opened = sql::NewDB(gorm, core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    if (db_.cleanup) db_.cleanup();
    db_ = sql::Opened{};
    core_.Signal(SIGTERM);
    (void)core_.Wait(20s);
  }

  Answer Http(const std::string& method, const std::string& path, const std::string& project,
              const std::string& body = "", std::vector<std::string> headers = {}) {
    Client client;
    headers.push_back("x-request-project: " + project);
    if (auto it = tokens_.find(project); it != tokens_.end()) headers.push_back("Authorization: " + it->second);
    if (body.empty() || body.front() == '{' || body.front() == '[') headers.push_back("Content-Type: application/json");
    Reply r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
    Answer a{r.status, r.body, Json::parse(r.body, nullptr, false), r.headers.Get("Content-Disposition")};
    if (a.body.is_discarded()) a.body = Json();
    return a;
  }
  void Register(const std::string& project) {
    auto reg = Http("POST", "/core/register/admin", project, Json{{"password", kPassword}}.dump());
    ASSERT_EQ(reg.status, 200) << reg.text;
    auto in = Http("POST", "/core/auth/login", project, Json{{"username", "root"}, {"password", kPassword}}.dump());
    ASSERT_EQ(in.status, 200) << in.text;
    ASSERT_TRUE(in.body.is_object() && in.body.contains("token")) << in.text;
    tokens_[project] = in.body["token"].get<std::string>();
  }
  std::string Created(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body.is_object() ? a.body.value("InsertedID", "") : "";
  }
  // The records of the table that a filter finds, by their names.
  std::vector<std::string> Found(const std::string& project, const std::string& table, const Json& filter) {
    auto r =
        Http("GET", "/core/t/" + table + "/d?query=" + QueryText(Json{{"filter", filter}, {"project", {{"name", 1}}}}),
             project);
    EXPECT_EQ(r.status, 200) << r.text;
    std::vector<std::string> names;
    if (!r.body.is_array()) return names;
    for (const auto& rec : r.body) names.push_back(rec.value("name", "?"));
    std::sort(names.begin(), names.end());
    return names;
  }
  // The stored row, every column as the database holds it.
  Json Row(const std::string& project, const std::string& table, const std::string& id) {
    sql::Row row = sql::Row::object();
    auto st = db_.client->FindByID(Ctx{}, project, table, id, sql::Dest(row));
    EXPECT_TRUE(st.has_value()) << table << " " << id << ": " << st.error().Text();
    return row;
  }

  PrivateRedis redis_;
  std::unique_ptr<sql::testing::PrivatePostgres> pg_;
  std::unique_ptr<sql::testing::PrivateMariaDB> maria_;
  TempDir dir_;
  const int http_ = FreePort();
  const int grpc_ = FreePort();
  CoreProcess core_;
  sql::Opened db_;
  std::map<std::string, std::string> tokens_;
};

TEST_P(BodyRewriteTest, KeysStayAsSentAndTextsAreFoundByWhatTheyWereSentAs) {
  for (const std::string p : {"default", "rva"}) {
    SCOPED_TRACE(p);
    ASSERT_NO_FATAL_FAILURE(Register(p));
    // Property ids holding the project id ("defaultOpen", "interval" in "rva") are the columns' names.
    const std::string open = p + "Open";
    Json props{{"name", {{"type", "string"}, {"title", "名称"}}},
               {open, {{"type", "boolean"}, {"title", "open"}}},
               {"interval", {{"type", "number"}, {"title", "interval"}}}};
    auto schema = Http("POST", "/core/t/schema", p,
                       Json{{"id", "pump"}, {"title", "pump"}, {"schema", {{"properties", props}}}}.dump());
    ASSERT_EQ(schema.status, 200) << schema.text;

    const std::string tagged = "P-" + p + "-9";
    const std::string address = "/api/" + p + "/x";
    const std::string a =
        Created(Http("POST", "/core/t/pump/d", p, Json{{"name", tagged}, {open, true}, {"interval", 3}}.dump()));
    const std::string b = Created(Http("POST", "/core/t/pump/d", p, Json{{"name", "O'Brien pump"}}.dump()));
    const std::string c = Created(Http("POST", "/core/t/pump/d", p, Json{{"name", address}}.dump()));
    // An id sent by the caller that holds both.
    const std::string d =
        Created(Http("POST", "/core/t/pump/d", p, Json{{"id", "O'Neil-" + p}, {"name", "by id"}}.dump()));
    ASSERT_FALSE(a.empty() || b.empty() || c.empty() || d.empty());

    // Stored: the key as sent, the values in the rewritten form that peers and existing rows hold.
    Json row = Row(p, "pump", a);
    EXPECT_EQ(row.value("name", ""), "P-__project_id__-9");
    ASSERT_TRUE(row.contains(open)) << row.dump();
    EXPECT_TRUE(row[open] == true || row[open] == 1) << row.dump();
    EXPECT_EQ(row.value("interval", Json()).get<double>(), 3) << row.dump();
    EXPECT_EQ(Row(p, "pump", b).value("name", ""), "Ou+0027Brien pump");
    EXPECT_EQ(Row(p, "pump", c).value("name", ""), "/api/__project_id__/x");
    // A creation's answer restores apostrophes only.
    EXPECT_EQ(d, "O'Neil-__project_id__");
    EXPECT_EQ(Row(p, "pump", "Ou+0027Neil-__project_id__").value("name", ""), "by id");

    auto one = Http("GET", "/core/t/pump/d/" + a, p);
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body.value("name", ""), tagged);
    EXPECT_EQ(one.body.value(open, false), true) << one.text;
    EXPECT_EQ(Http("GET", "/core/t/pump/d/" + c, p).body.value("name", ""), address);
    // Found by the id it was sent with.
    auto by_id = Http("GET", "/core/t/pump/d/" + PathText("O'Neil-" + p), p);
    EXPECT_EQ(by_id.body.value("name", ""), "by id") << by_id.text;

    // Changed by the id it was sent with (a catch-all segment), and by a filter on the text it was sent as.
    auto patched = Http("PATCH", "/core/t/pump/d/" + PathText("O'Neil-" + p), p, Json{{"interval", 5}}.dump());
    EXPECT_EQ(patched.status, 200) << patched.text;
    EXPECT_EQ(Row(p, "pump", "Ou+0027Neil-__project_id__").value("interval", Json()), 5);
    auto many = Http("PATCH", "/core/t/pump/d/many?query=" + QueryText(Json{{"name", "O'Brien pump"}}), p,
                     Json{{"interval", 7}}.dump());
    EXPECT_EQ(many.status, 200) << many.text;
    EXPECT_EQ(many.body.value("count", 0), 1) << many.text;
    EXPECT_EQ(Row(p, "pump", b).value("interval", Json()), 7);

    const std::vector<std::string> none;
    struct Case {
      const char* what;
      Json filter;
      std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"the project id", {{"name", tagged}}, {tagged}},
        {"an apostrophe", {{"name", "O'Brien pump"}}, {"O'Brien pump"}},
        {"an address", {{"name", {{"$eq", address}}}}, {address}},
        {"a list", {{"name", {{"$in", {tagged, "O'Brien pump"}}}}}, {"O'Brien pump", tagged}},
        {"a leading pattern", {{"name", {{"$regex", "^O'Brien"}}}}, {"O'Brien pump"}},
        {"a trailing pattern", {{"name", {{"$regex", "-" + p + "-9$"}}}}, {tagged}},
        {"a pattern inside", {{"name", {{"$regex", "/" + p + "/"}}}}, {address}},
        {"a key holding the project id", {{open, true}}, {tagged}},
        {"not these", {{"name", {{"$nin", {tagged, "O'Brien pump", address}}}}}, {"by id"}},
        {"the stored form is no text of its own", {{"name", "Ou+0027Brien pumpx"}}, none},
    };
    for (const auto& k : cases) EXPECT_EQ(Found(p, "pump", k.filter), k.names) << k.what;

    // A table whose id holds the project id is stored under the rewritten id, like every reference to it, and is
    // reached by the id it was sent with.
    const std::string tank = p + "tank";
    auto tank_schema = Http("POST", "/core/t/schema", p,
                            Json{{"id", tank}, {"title", tank}, {"schema", {{"properties", props}}}}.dump());
    ASSERT_EQ(tank_schema.status, 200) << tank_schema.text;
    const std::string t1 = Created(Http("POST", "/core/t/" + tank + "/d", p, Json{{"name", tagged}}.dump()));
    EXPECT_EQ(Row(p, "__project_id__tank", t1).value("name", ""), "P-__project_id__-9");
    EXPECT_EQ(Found(p, tank, {{"name", tagged}}), std::vector<std::string>{tagged});
    EXPECT_EQ(Http("GET", "/core/t/schema/" + tank, p).body.value("id", ""), tank);

    // The archive setting's interval is a key like any other.
    const std::string iv = Created(
        Http("POST", "/core/tabledataarchive", p, Json{{"name", "iv"}, {"table", "pump"}, {"interval", 3}}.dump()));
    ASSERT_FALSE(iv.empty());
    Json setting = Row(p, "archive_table_data_setting", iv);
    EXPECT_EQ(setting.value("interval", Json()), 3) << setting.dump();
    EXPECT_EQ(setting.value("table", ""), "pump");
  }
}

TEST_P(BodyRewriteTest, ADashboardPageNamesTheProjectItIsImportedInto) {
  ASSERT_NO_FATAL_FAILURE(Register("default"));
  ASSERT_NO_FATAL_FAILURE(Register("rva"));
  const Json page{{"api", "/api/default/x"}, {"title", "O'Brien"}};
  const std::string id = "O'Neil default";
  auto made =
      Http("POST", "/core/dashboard", "default", Json{{"id", id}, {"name", "rw"}, {"data", page.dump()}}.dump());
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body.value("InsertedID", ""), "O'Neil __project_id__");
  EXPECT_EQ(Json::parse(Row("default", "dashboard", "Ou+0027Neil __project_id__").value("data", "{}")),
            (Json{{"api", "/api/__project_id__/x"}, {"title", "Ou+0027Brien"}}));

  // Read back by the id it was given, with its page as it was sent.
  auto got = Http("GET", "/core/dashboard/" + PathText(id), "default");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(Json::parse(got.body.value("data", "{}")), page) << got.text;

  auto exported = Http("GET", "/core/dashboard/export/" + PathText(id), "default");
  ASSERT_EQ(exported.status, 200) << exported.text;
  EXPECT_EQ(exported.disposition, "attachment; filename=O'Neil default.zip");
  const std::string b = "----bodyrewriteboundary";
  auto unpacked = Http("POST", "/core/dashboard/offlineImport", "rva",
                       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.zip\"\r\n" +
                           "Content-Type: application/zip\r\n\r\n" + exported.text + "\r\n--" + b + "--\r\n",
                       {"Content-Type: multipart/form-data; boundary=" + b});
  ASSERT_EQ(unpacked.status, 200) << unpacked.text;
  EXPECT_EQ(Json::parse(unpacked.body.value("data", "{}")).value("api", ""), "/api/rva/x") << unpacked.text;

  // Saved there, it is stored with the placeholder again and reads with the new project.
  Json doc = unpacked.body;
  doc.erase("id");
  const std::string copy = Created(Http("POST", "/core/dashboard", "rva", doc.dump()));
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(Json::parse(Row("rva", "dashboard", copy).value("data", "{}")).value("api", ""), "/api/__project_id__/x");
  auto there = Http("GET", "/core/dashboard/" + copy, "rva");
  EXPECT_EQ(Json::parse(there.body.value("data", "{}")), (Json{{"api", "/api/rva/x"}, {"title", "O'Brien"}}))
      << there.text;
  EXPECT_EQ(Json::parse(Http("GET", "/core/dashboard/" + PathText(id), "default").body.value("data", "{}")), page);
}

INSTANTIATE_TEST_SUITE_P(Db, BodyRewriteTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "sqlite3" ? std::string("sqlite") : info.param;
                         });

}  // namespace
}  // namespace core::testing
