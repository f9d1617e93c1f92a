// Driver selection, the InfluxDB 2.x driver, line protocol and the InfluxDB 1.x driver against servers that are
// stopped or never answer. No server needed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "tsdb/fixtures.h"
#include "tsdb/influx.h"
#include "tsdb/influx2.h"
#include "tsdb/line_protocol.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {
namespace {

using namespace std::chrono_literals;

// Letter case is ignored but the whole word has to match: "cassandraX" is not Cassandra. Words
// that match no driver, "taos" and the empty string among them, fall back to kInflux instead of
// failing.
TEST(TsdbSelect, DBTypeWordsInAnyCase) {
  struct Case {
    const char* db_type;
    DriverKind want;
  };
  const Case cases[] = {
      {"", DriverKind::kInflux},          {"influx", DriverKind::kInflux},       {"taos", DriverKind::kInflux},
      {"INFLUX2", DriverKind::kInflux2},  {"influx2", DriverKind::kInflux2},     {"TDengine", DriverKind::kTDengine},
      {"tdengine", DriverKind::kTDengine}, {"Cassandra", DriverKind::kCassandra}, {"cassandraX", DriverKind::kInflux},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectDriver(c.db_type), c.want) << c.db_type;
}

// Constructors that record what they were given, so the selection can be seen without any server.
struct Recorder {
  std::string called;
  // Starts at -1 because 0 is a setting a caller can give, so a constructor that never ran cannot
  // be mistaken for one that received 0.
  int64_t max_conn = -1;
  // The returned constructor holds a pointer to this Recorder, so the Recorder must outlive it,
  // while name and fail are copied. The call is recorded before the failure branch, so a failing
  // constructor still shows that it was chosen.
  Constructor Make(std::string name, bool fail = false) {
    return [this, name, fail](const Config& c) -> Result<Opened> {
      called = name;
      max_conn = c.MaxConn;
      if (fail) return Fail(Errorf(name + " failed"));
      return Opened{NewUnconfigured(), [] {}};
    };
  }
  // The order is positional and has to follow the members of Constructors. Swapping two entries
  // would make the selection tests report the wrong driver.
  Constructors All(bool fail = false) {
    return {Make("influx", fail), Make("influx2", fail), Make("tdengine", fail), Make("cassandra", fail)};
  }
};

// A MaxConn of 0 reaches the constructor as 1, while 3 and 8 pass through unchanged. The default
// is applied to what the constructor sees, not to the caller's Config.
TEST(TsdbSelect, NewTSDBChoosesTheConstructorAndDefaultsMaxConn) {
  struct Case {
    const char* db_type;
    int64_t max_conn;
    const char* want;
    int64_t want_max_conn;
  };
  const Case cases[] = {{"CASSANDRA", 0, "cassandra", 1}, {"tdengine", 0, "tdengine", 1},
                        {"tdengine", 8, "tdengine", 8},   {"taos", 0, "influx", 1},
                        {"", 3, "influx", 3},             {"Influx2", 0, "influx2", 1}};
  for (const auto& c : cases) {
    // A fresh Recorder per case keeps the name left by the previous case from satisfying this one.
    Recorder r;
    Config conf;
    conf.DBType = c.db_type;
    conf.MaxConn = c.max_conn;
    auto opened = NewTSDB(conf, r.All());
    ASSERT_TRUE(opened) << c.db_type;
    EXPECT_EQ(r.called, c.want) << c.db_type;
    EXPECT_EQ(r.max_conn, c.want_max_conn) << c.db_type;
    EXPECT_EQ(conf.MaxConn, c.max_conn) << "the caller's settings stay as they were";
  }
}

TEST(TsdbSelect, ConstructorFailureIsReturnedUnchangedWithoutCleanup) {
  Recorder r;
  Config conf;
  conf.DBType = "tdengine";
  auto opened = NewTSDB(conf, r.All(/*fail=*/true));
  ASSERT_FALSE(opened);
  // Compares the whole text, so a prefix added by NewTSDB around the constructor's error would
  // fail here.
  EXPECT_EQ(opened.error().Text(), "tdengine failed");

  // The drivers this build does not have fail the start with a clear error.
  auto not_built = NewTSDB(conf);
  ASSERT_FALSE(not_built);
  EXPECT_TRUE(Is(not_built.error(), ErrorKind::kUnavailable)) << not_built.error().Text();
}

// The driver reports success without a server: a write of two rows is accepted, a query gives an
// empty JSON array rather than null, and the field list is empty. Callers therefore cannot tell
// from the result that nothing was stored.
TEST(TsdbSelect, Influx2AnswersEmptyAndWritesNothing) {
  Config conf;
  conf.DBType = "INFLUX2";
  conf.Influx2.Addr = "http://127.0.0.1:1";  // never contacted
  auto opened = NewTSDB(conf);
  ASSERT_TRUE(opened);
  // An empty cleanup would throw when called at the end of the test, so its presence is checked
  // first.
  ASSERT_TRUE(opened->cleanup);
  Ctx ctx;
  Row row;
  row.TableName = "t";
  row.Fields["v"] = 1;
  EXPECT_TRUE(opened->client->Write(ctx, "p", {row, row}));
  auto q = opened->client->Query(ctx, "p", "anything at all");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, Json::array());
  auto f = opened->client->QueryField(ctx, "p", "t");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  opened->cleanup();
}

// With Protocol "http" only Addr decides whether a server is configured; HttpAddr alone leaves the
// settings unconfigured. InitTSDB still succeeds then, and the refusal comes from the calls made
// on the client.
TEST(TsdbSelect, SettingsWithoutServerGiveTheRefusingDriver) {
  Config conf;  // no TSDB section at all
  EXPECT_FALSE(Configured(conf));
  conf.Influx.Protocol = "http";
  conf.Influx.HttpAddr = "http://127.0.0.1:58086";  // read in UDP mode only
  EXPECT_FALSE(Configured(conf));
  auto opened = InitTSDB(conf);
  ASSERT_TRUE(opened);
  // Even an empty row list is refused here, unlike the InfluxDB 1.x driver, which accepts one
  // without contacting its server.
  auto w = opened->client->Write(Ctx{}, "p", {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrorKind::kUnavailable));
  conf.Influx.Addr = "http://127.0.0.1:58086";
  EXPECT_TRUE(Configured(conf));
}

// Splits the milliseconds into seconds and nanoseconds: 1700000000123 becomes 1700000000 s and
// 123000000 ns. The default instant is the one that ends the expected lines below.
Row MakeRow(std::map<std::string, std::string> tags, std::map<std::string, Json> fields, int64_t ms = 1700000000123) {
  Row r;
  r.TableName = "t1";
  r.Ts = util::Time::Unix(ms / 1000, (ms % 1000) * 1000000);
  r.Tags = std::move(tags);
  r.Fields = std::move(fields);
  return r;
}

TEST(LineProtocol, EscapesNamesAndQuotesText) {
  struct Case {
    const char* name;
    std::string measurement;
    Row row;
    std::string want;
  };
  // Fields come out in key order because they are held in a map, so b, i, s, u, f is written as b,
  // f, i, s, u. Integers carry the suffix i, unsigned ones too, while 2.0 is written as 2. An
  // equals sign is escaped in keys and tag values but not in the measurement. Inside quoted text
  // only quotes and backslashes are escaped, and a line break stays as it is.
  const Case cases[] = {
      {"plain", "p1_t1", MakeRow({{"id", "r1"}}, {{"v", 1.5}}), "p1_t1,id=r1 v=1.5 1700000000123"},
      {"kinds", "m", MakeRow({}, {{"b", true}, {"i", -3}, {"s", "x"}, {"u", Json(uint64_t{7})}, {"f", 2.0}}),
       R"(m b=true,f=2,i=-3i,s="x",u=7i 1700000000123)"},
      {"empty tags left out", "m", MakeRow({{"department", ""}, {"id", "r1"}, {"", "x"}}, {{"v", 1}}),
       "m,id=r1 v=1i 1700000000123"},
      {"specials in names", "a b,c=d", MakeRow({{"k y,=", "v a,l=e"}}, {{"f k=,", 1}}),
       R"(a\ b\,c=d,k\ y\,\==v\ a\,l\=e f\ k\=\,=1i 1700000000123)"},
      {"text holding a second point", "m", MakeRow({}, {{"s", "\"a\",b=1 2\nx y=3"}}),
       "m s=\"\\\"a\\\",b=1 2\nx y=3\" 1700000000123"},
      {"backslashes in text", "m", MakeRow({}, {{"s", "end\\"}}), "m s=\"end\\\\\" 1700000000123"},
      {"null field left out", "m", MakeRow({}, {{"n", nullptr}, {"v", 1}}), "m v=1i 1700000000123"},
      {"binary as text", "m", MakeRow({}, {{"b", Json::binary({'h', 'i'})}}), "m b=\"hi\" 1700000000123"},
  };
  for (const auto& c : cases) {
    auto line = PointLine(c.measurement, c.row);
    ASSERT_TRUE(line) << c.name << ": " << line.error().Text();
    EXPECT_EQ(*line, c.want) << c.name;
  }
}

TEST(LineProtocol, RefusesWhatCannotBeWrittenExactly) {
  struct Case {
    const char* name;
    std::string measurement;
    Row row;
  };
  // A point needs at least one field that is not null. A line break in a name would end the point
  // early, and a backslash before a separator would be read as escaping it. A leading # turns the
  // line into a comment. 1 << 63 is 9223372036854775808, one above the largest int64. The NUL case
  // passes the length 3 explicitly, since a plain literal would stop at "v".
  const Case cases[] = {
      {"no fields", "m", MakeRow({{"id", "r"}}, {})},
      {"only null fields", "m", MakeRow({}, {{"n", nullptr}})},
      {"line break in tag value", "m", MakeRow({{"id", "a\nb y=1"}}, {{"v", 1}})},
      {"carriage return in measurement", "m\r", MakeRow({}, {{"v", 1}})},
      {"NUL in field key", "m", MakeRow({}, {{std::string("v\0w", 3), 1}})},
      {"trailing backslash in tag value", "m", MakeRow({{"id", "a\\"}}, {{"v", 1}})},
      {"backslash before a comma", "m", MakeRow({{"id", "a\\,b"}}, {{"v", 1}})},
      {"comment line", "#m", MakeRow({}, {{"v", 1}})},
      {"empty measurement", "", MakeRow({}, {{"v", 1}})},
      {"NaN", "m", MakeRow({}, {{"v", std::nan("")}})},
      {"infinity", "m", MakeRow({}, {{"v", HUGE_VAL}})},
      {"unsigned over int64", "m", MakeRow({}, {{"v", Json(uint64_t{1} << 63)}})},
      {"object value", "m", MakeRow({}, {{"v", Json::object({{"a", 1}})}})},
  };
  for (const auto& c : cases) {
    auto line = PointLine(c.measurement, c.row);
    // The streamed message is evaluated only when the expectation fails, so the result is
    // dereferenced only when it does hold a line.
    EXPECT_FALSE(line) << c.name << " gave " << *line;
  }
}

// The placeholder gives exactly one pair of quotes whether or not the template already has them
// around %s. Quotes and backslashes in the id are escaped, so a semicolon in it stays part of the
// name and starts no second statement.
TEST(LineProtocol, CreateStatementKeepsTheIdOneIdentifier) {
  EXPECT_EQ(Influx::CreateStatement("CREATE DATABASE \"%s\"", "p1"), "CREATE DATABASE \"p1\"");
  EXPECT_EQ(Influx::CreateStatement("CREATE DATABASE %s WITH DURATION 30d", "p1"),
            "CREATE DATABASE \"p1\" WITH DURATION 30d");
  EXPECT_EQ(Influx::CreateStatement("CREATE DATABASE \"%s\"", "a\"; DROP DATABASE core; \"\\"),
            R"(CREATE DATABASE "a\"; DROP DATABASE core; \"\\")");
  EXPECT_EQ(Influx::CreateStatement("CREATE DATABASE %s", "x; DROP DATABASE core"),
            "CREATE DATABASE \"x; DROP DATABASE core\"");
}

config::InfluxConf HttpConf(std::string addr) {
  config::InfluxConf c;
  c.Addr = std::move(addr);
  return c;
}

// The start of the error text tells which step of the construction failed, so the cases compare
// prefixes and leave the underlying cause open.
TEST(InfluxOffline, ConstructionErrors) {
  auto bad_scheme = NewInflux(HttpConf("ftp://127.0.0.1:1"), 0, "db");
  ASSERT_FALSE(bad_scheme);
  EXPECT_TRUE(bad_scheme.error().Text().starts_with("创建Influx客户端错误: ")) << bad_scheme.error().Text();

  auto stopped = NewInflux(HttpConf(testing::StoppedServerUrl()), 0, "db");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Text().starts_with("Influx客户端Ping错误: ")) << stopped.error().Text();
  EXPECT_TRUE(Is(stopped.error(), ErrorKind::kConnection));

  // One configuration is carried through three failures, with the previous fault cured before the
  // next: an HttpAddr without a scheme, an Addr without a port, then two well-formed addresses
  // with the HTTP server stopped. In the second case that server is already stopped, so the UDP
  // client has to be made before the ping for its error to appear.
  config::InfluxConf udp;
  udp.Protocol = "Udp";
  udp.Addr = "127.0.0.1:8089";
  udp.HttpAddr = "127.0.0.1:8086";  // no scheme
  auto bad_http = NewInflux(udp, 0, "db");
  ASSERT_FALSE(bad_http);
  EXPECT_TRUE(bad_http.error().Text().starts_with("创建Influx http 客户端错误: ")) << bad_http.error().Text();
  udp.HttpAddr = testing::StoppedServerUrl();
  udp.Addr = "no-port";
  auto bad_udp = NewInflux(udp, 0, "db");
  ASSERT_FALSE(bad_udp);
  EXPECT_TRUE(bad_udp.error().Text().starts_with("创建Influx udp客户端错误: ")) << bad_udp.error().Text();
  udp.Addr = "127.0.0.1:8089";
  auto udp_ping = NewInflux(udp, 0, "db");
  ASSERT_FALSE(udp_ping);
  EXPECT_TRUE(udp_ping.error().Text().starts_with("Influx的http客户端Ping错误: ")) << udp_ping.error().Text();

  // A sharded setup needs %s in its create statement. Invalid input is expected rather than a
  // connection error, so the template has to be judged before the server is pinged.
  config::InfluxConf sharded = HttpConf("http://127.0.0.1:1");
  sharded.Sharding = true;
  sharded.CreateDatabaseSql = "CREATE DATABASE core";
  auto no_placeholder = NewInflux(sharded, 0, "db");
  ASSERT_FALSE(no_placeholder);
  EXPECT_TRUE(Is(no_placeholder.error(), ErrorKind::kInvalidInput));
}

// A driver over a server that accepts and never answers: every call ends at the configured limit with a clear error.
TEST(InfluxOffline, StalledServerEndsAtTheTimeLimit) {
  testing::StalledServer server;
  auto http = NewHttpClient({server.Url(), "", "", 1s});
  ASSERT_TRUE(http);
  std::shared_ptr<InfluxClient> cli = std::move(*http);
  Influx driver(HttpConf(server.Url()), "db", cli, nullptr);
  Ctx ctx;
  auto started = std::chrono::steady_clock::now();
  auto q = driver.Query(ctx, "p1", "SELECT * FROM x");
  auto w = driver.Write(ctx, "p1", {MakeRow({}, {{"v", 1}})});
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(q);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(q.error(), ErrorKind::kDeadline)) << q.error().Text();
  EXPECT_TRUE(Is(w.error(), ErrorKind::kDeadline)) << w.error().Text();
  // Two calls limited to 1 s each take about 2 s; the bound leaves room for a slow machine but
  // still catches a limit that is not applied.
  EXPECT_LT(elapsed, 6s);

  // Without a client limit the request's own deadline ends it, and a cancelled request stops at once.
  auto unlimited = NewHttpClient({server.Url(), "", "", 0ms});
  ASSERT_TRUE(unlimited);
  Influx d2(HttpConf(server.Url()), "db", std::shared_ptr<InfluxClient>(std::move(*unlimited)), nullptr);
  auto q2 = d2.Query(Ctx{}.WithTimeout(300ms), "p1", "SHOW DATABASES");
  ASSERT_FALSE(q2);
  EXPECT_TRUE(Is(q2.error(), ErrorKind::kDeadline)) << q2.error().Text();
  Ctx cancelled;
  // Cancelled before the call, on a client with no limit of its own, so only noticing the
  // cancellation can end the query. It must be reported as cancelled, not as a deadline.
  cancelled.Cancel();
  auto q3 = d2.QueryField(cancelled, "p1", "t1");
  ASSERT_FALSE(q3);
  EXPECT_TRUE(Is(q3.error(), ErrorKind::kCancelled)) << q3.error().Text();
}

TEST(InfluxOffline, StoppedServerAndEmptyWrites) {
  auto http = NewHttpClient({testing::StoppedServerUrl(), "", "", 2s});
  ASSERT_TRUE(http);
  // The driver talks through the client it is handed, so the address in its settings plays no part
  // here.
  Influx driver(HttpConf("unused"), "db", std::shared_ptr<InfluxClient>(std::move(*http)), nullptr);
  // Not sharded, nothing to write: the server is not contacted.
  EXPECT_TRUE(driver.Write(Ctx{}, "p1", {}));
  auto w = driver.Write(Ctx{}, "p1", {MakeRow({}, {{"v", 1}})});
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrorKind::kConnection)) << w.error().Text();
  // A row that cannot be written fails the write before the server is asked.
  auto bad = driver.Write(Ctx{}, "p1", {MakeRow({}, {{"v", 1}}), MakeRow({}, {})});
  ASSERT_FALSE(bad);
  // The first row is valid and the second has no fields. Getting invalid input instead of a
  // connection error shows that the rows are checked before sending, so a bad row cannot leave
  // half a batch written.
  EXPECT_TRUE(Is(bad.error(), ErrorKind::kInvalidInput)) << bad.error().Text();
  EXPECT_TRUE(driver.QueryFilter(Ctx{}, "p1", Json::array()));
  driver.Close();
  // A call after Close has to return an error; which kind is left open.
  auto closed = driver.Query(Ctx{}, "p1", "SHOW DATABASES");
  ASSERT_FALSE(closed);
}

// The datagram limit is 64 bytes. A line such as "p1_t1,id=r0 v=0i 1000" takes 22 bytes with its
// line break, so two fit in 44 and a third would need 66. The last row's line is 100 bytes and is
// neither cut nor dropped. Five rows thus give three datagrams.
TEST(InfluxOffline, UdpWritesPackWholeLinesIntoDatagrams) {
  testing::UdpSink sink;
  auto udp = NewUdpClient(sink.Addr(), 64);
  ASSERT_TRUE(udp);
  std::shared_ptr<InfluxClient> cli = std::move(*udp);
  // The HTTP side points at a stopped server, so the write below can succeed only if it goes over
  // UDP.
  auto http = NewHttpClient({testing::StoppedServerUrl(), "", "", 1s});
  ASSERT_TRUE(http);
  Influx driver(HttpConf(sink.Addr()), "db", cli, std::shared_ptr<InfluxClient>(std::move(*http)));
  std::vector<Row> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(MakeRow({{"id", "r" + std::to_string(i)}}, {{"v", i}}, 1000 + i));
  rows.push_back(MakeRow({{"id", std::string(80, 'x')}}, {{"v", 9}}, 2000));  // longer than a datagram: sent alone
  ASSERT_TRUE(driver.Write(Ctx{}, "p1", rows));
  auto got = sink.Receive(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "p1_t1,id=r0 v=0i 1000\np1_t1,id=r1 v=1i 1001\n");
  EXPECT_EQ(got[1], "p1_t1,id=r2 v=2i 1002\np1_t1,id=r3 v=3i 1003\n");
  EXPECT_EQ(got[2], "p1_t1,id=" + std::string(80, 'x') + " v=9i 2000\n");
  // Statements never go over UDP: they go to the HTTP client, here a stopped server.
  auto q = driver.Query(Ctx{}, "p1", "SHOW DATABASES");
  ASSERT_FALSE(q);
  EXPECT_TRUE(Is(q.error(), ErrorKind::kConnection)) << q.error().Text();
  driver.Close();
}

}  // namespace
}  // namespace core::tsdb
