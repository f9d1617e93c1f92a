// The InfluxDB 1.x driver against the shared influxd (CORE_TEST_INFLUX_ADDR). Every case uses databases of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "tsdb/influx.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {
namespace {

// Runs the InfluxDB driver against a live server and checks what the server then holds. The
// fixture owns a raw HTTP client that prepares databases, reads results back without going through
// the driver, and drops the registered databases afterwards. Two layouts are covered: unsharded,
// where one database holds measurements named project_table, and sharded, where a project has a
// database of its own that the driver creates when needed. For the sharded layout a wrapper around
// the raw client counts the creations and can make them fail.
std::string InfluxAddr() {
  const char* v = std::getenv("CORE_TEST_INFLUX_ADDR");
  return v && *v ? v : "http://127.0.0.1:58086";
}

// The random suffix keeps runs that share one server apart. It makes a clash unlikely, not
// impossible.
std::string Unique(std::string prefix) {
  std::random_device rd;
  return prefix + "_" + std::to_string(rd() % 1000000000u);
}

Row MakeRow(std::string table, std::map<std::string, std::string> tags, std::map<std::string, Json> fields,
            int64_t ms) {
  Row r;
  r.TableName = std::move(table);
  // Splits milliseconds into seconds and nanoseconds: 1700000000001 becomes 1700000000 s and 1 *
  // 1000000 ns.
  r.Ts = util::Time::Unix(ms / 1000, (ms % 1000) * 1000000);
  r.Tags = std::move(tags);
  r.Fields = std::move(fields);
  return r;
}

// Passes every call to the real client and counts (or fails) the database creations.
class CountingClient : public InfluxClient {
 public:
  explicit CountingClient(std::shared_ptr<InfluxClient> inner) : inner_(std::move(inner)) {}
  Status Write(const Ctx& ctx, std::string_view db, std::string_view rp, std::string_view precision,
               std::string_view lines) override {
    return inner_->Write(ctx, db, rp, precision, lines);
  }
  Result<Json> Query(const Ctx& ctx, std::string_view db, std::string_view statement) override {
    if (statement.starts_with("CREATE DATABASE")) {
      // Counted before the failure check, so a refused creation counts as an attempt too. The
      // prefix match is case-sensitive, so the configured statement has to start with exactly this
      // text.
      ++creates;
      if (fail_creates > 0) {
        --fail_creates;
        // Returns before the inner client is reached, so the server never sees a refused creation.
        return Fail(KindError(ErrorKind::kConnection, "influxdb 连接失败: refused"));
      }
    }
    return inner_->Query(ctx, db, statement);
  }
  Result<InfluxAnswer> QueryText(const Ctx& ctx, std::string_view db, std::string_view statement) override {
    return inner_->QueryText(ctx, db, statement);
  }
  Status Ping(std::chrono::milliseconds limit) override { return inner_->Ping(limit); }
  Status Close() override { return inner_->Close(); }

  std::atomic<int> creates{0};
  std::atomic<int> fail_creates{0};

 private:
  std::shared_ptr<InfluxClient> inner_;
};

class InfluxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http = NewHttpClient({InfluxAddr(), "", "", std::chrono::seconds(10)});
    ASSERT_TRUE(http);
    raw_ = std::move(*http);
    ASSERT_TRUE(raw_->Ping(std::chrono::seconds(5))) << "influxd not reachable at " << InfluxAddr();
  }
  void TearDown() override {
    // Results are discarded so that one failed drop does not stop the rest. If SetUp failed, the
    // test body did not run, the list is empty and raw_ is not touched.
    for (const auto& db : dropped_) (void)raw_->Query(Ctx{}, "", "DROP DATABASE " + QuoteName(db));
  }
  // Only reserves a name and registers it for TearDown; the caller or the driver has to create the
  // database. Registering first means a case that stops halfway is still cleaned up.
  std::string NewDatabase(std::string prefix) {
    auto db = Unique(std::move(prefix));
    dropped_.push_back(db);
    return db;
  }
  // Only wraps the name, so it must contain no double quote or backslash; the names built here are
  // letters, digits and underscores.
  static std::string QuoteName(const std::string& n) { return "\"" + n + "\""; }
  Json Select(const std::string& db, const std::string& statement) {
    auto r = raw_->Query(Ctx{}, db, statement);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  }

  std::shared_ptr<InfluxClient> raw_;
  std::vector<std::string> dropped_;
};

TEST_F(InfluxServer, UnshardedWritesIntoProjectTableMeasurementAndListsFields) {
  config::InfluxConf conf;
  conf.Addr = InfluxAddr();
  std::string db = NewDatabase("core_ts_plain");
  ASSERT_TRUE(raw_->Query(Ctx{}, "", "CREATE DATABASE " + QuoteName(db)));
  auto opened = NewInflux(conf, 5, db);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& drv = *opened->client;

  // An empty tag sits beside a filled one, and the float, boolean and integer fields are spread
  // over both rows, so the field listing has to cover more than one point.
  std::vector<Row> rows = {
      MakeRow("t1", {{"id", "r1"}, {"department", ""}}, {{"temp", 21.5}, {"on", true}}, 1700000000001),
      MakeRow("t1", {{"id", "r2"}, {"department", "d1"}}, {{"temp", 22.25}, {"count", 3}}, 1700000000002),
  };
  ASSERT_TRUE(drv.Write(Ctx{}, "p1", rows));

  auto r = drv.Query(Ctx{}, "p1", "SELECT \"temp\", \"id\" FROM \"p1_t1\" ORDER BY time");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& series = (*r)[0]["series"][0];
  EXPECT_EQ(series["name"], "p1_t1");
  ASSERT_EQ(series["values"].size(), 2u);
  // Column 0 is the time, so temp is at index 1 and id at index 2, in the order of the SELECT.
  EXPECT_EQ(series["values"][0][1], 21.5);
  EXPECT_EQ(series["values"][0][2], "r1");
  EXPECT_EQ(series["values"][1][1], 22.25);
  // The empty department was left out, the other row's kept.
  auto tags = Select(db, "SHOW TAG VALUES FROM \"p1_t1\" WITH KEY = \"department\"");
  EXPECT_EQ(tags[0]["series"][0]["values"], Json::parse(R"([["department","d1"]])"));

  auto fields = drv.QueryField(Ctx{}, "p1", "t1");
  ASSERT_TRUE(fields) << fields.error().Text();
  // Line protocol reads a bare number as a float, so "integer" shows that count was sent with the
  // integer marker. The tags id and department must not appear among the fields.
  EXPECT_EQ(*fields, (FieldTypes{{"count", {"integer"}}, {"on", {"boolean"}}, {"temp", {"float"}}}));
  opened->cleanup();
}

TEST_F(InfluxServer, TextValueNeverAddsAFieldOrAPoint) {
  config::InfluxConf conf;
  conf.Addr = InfluxAddr();
  std::string db = NewDatabase("core_ts_hostile");
  ASSERT_TRUE(raw_->Query(Ctx{}, "", "CREATE DATABASE " + QuoteName(db)));
  auto opened = NewInflux(conf, 5, db);
  ASSERT_TRUE(opened) << opened.error().Text();
  // Left unescaped, the quotes would close the string and add a field b=1 with timestamp 2, and
  // the newline would start a second point of measurement x with field y=3.
  const std::string text = "\"a\",b=1 2\nx y=3";
  const std::string tag = "r 1,k=v\"q";
  ASSERT_TRUE(opened->client->Write(Ctx{}, "p1", {MakeRow("t 1,x=y", {{"id", tag}}, {{"s", text}}, 1700000000000)}));

  // The regular expression matches every measurement in the database, so a stray point would show
  // up as a second series.
  auto all = Select(db, "SELECT * FROM /.*/");
  ASSERT_EQ(all[0]["series"].size(), 1u) << all.dump();
  const auto& s = all[0]["series"][0];
  EXPECT_EQ(s["name"], "p1_t 1,x=y");
  EXPECT_EQ(s["columns"], Json::parse(R"(["time","id","s"])"));
  ASSERT_EQ(s["values"].size(), 1u);
  EXPECT_EQ(s["values"][0][1], tag);
  EXPECT_EQ(s["values"][0][2], text);
  opened->cleanup();
}

TEST_F(InfluxServer, ShardedCreatesEachProjectDatabaseOnceAndRetriesAFailure) {
  config::InfluxConf conf;
  conf.Addr = InfluxAddr();
  conf.Sharding = true;
  conf.CreateDatabaseSql = "CREATE DATABASE \"%s\"";
  auto counting = std::make_shared<CountingClient>(raw_);
  // Constructed directly instead of through NewInflux so that the counting client can be passed
  // in. The test keeps its own pointer to read the counters.
  Influx drv(conf, "unused", counting, nullptr);
  std::string project = NewDatabase("core_ts_shard");

  counting->fail_creates = 1;
  auto first = drv.Write(Ctx{}, project, {MakeRow("t1", {{"id", "r1"}}, {{"v", 1}}, 1700000000000)});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "创建数据库 " + project + " 错误,influxdb 连接失败: refused");
  EXPECT_EQ(counting->creates, 1);

  // The earlier failure must not be remembered as success: this write has to try the creation
  // again, and the calls after it must not.
  ASSERT_TRUE(drv.Write(Ctx{}, project, {MakeRow("t1", {{"id", "r1"}}, {{"v", 1}}, 1700000000000)}));
  ASSERT_TRUE(drv.Write(Ctx{}, project, {MakeRow("t1", {{"id", "r2"}}, {{"v", 2}}, 1700000000001)}));
  ASSERT_TRUE(drv.QueryField(Ctx{}, project, "t1"));
  // An empty write still makes sure the database is there, without creating it again.
  ASSERT_TRUE(drv.Write(Ctx{}, project, {}));
  // One refused attempt plus one successful creation.
  EXPECT_EQ(counting->creates, 2);

  // The measurement is the table id in the project's own database.
  auto r = drv.Query(Ctx{}, project, "SELECT count(\"v\") FROM \"t1\"");
  ASSERT_TRUE(r) << r.error().Text();
  // Two points with different timestamps are counted; the write whose creation failed left nothing
  // behind.
  EXPECT_EQ((*r)[0]["series"][0]["values"][0][1], 2);
}

TEST_F(InfluxServer, ServerErrorsArePassedOn) {
  config::InfluxConf conf;
  conf.Addr = InfluxAddr();
  auto opened = NewInflux(conf, 5, NewDatabase("core_ts_missing"));  // never created
  ASSERT_TRUE(opened);
  // The statement is parsed before the database is looked up, so the syntax error is reported
  // although the database does not exist either.
  auto bad = opened->client->Query(Ctx{}, "p1", "SELEC * FROM x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("error parsing query")) << bad.error().Text();

  auto missing = opened->client->Query(Ctx{}, "p1", "SELECT * FROM x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("database not found")) << missing.error().Text();
  auto write = opened->client->Write(Ctx{}, "p1", {MakeRow("t1", {}, {{"v", 1}}, 1700000000000)});
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Text().starts_with("database not found")) << write.error().Text();

  // A field whose type conflicts with the stored one: the server's partial-write text.
  std::string db = NewDatabase("core_ts_conflict");
  ASSERT_TRUE(raw_->Query(Ctx{}, "", "CREATE DATABASE " + QuoteName(db)));
  auto d2 = NewInflux(conf, 5, db);
  ASSERT_TRUE(d2);
  // The first write fixes v as a float in this measurement, so the string that follows is refused.
  ASSERT_TRUE(d2->client->Write(Ctx{}, "p", {MakeRow("t", {}, {{"v", 1.5}}, 1700000000000)}));
  auto conflict = d2->client->Write(Ctx{}, "p", {MakeRow("t", {}, {{"v", "text"}}, 1700000000001)});
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().Text().find("field type conflict"), std::string::npos) << conflict.error().Text();
}

}  // namespace
}  // namespace core::tsdb
