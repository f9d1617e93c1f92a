// The latest values and the manual writes of the service: the latest values over the shared Redis (each test in a
// project of its own) with data points, filters and the clock of the test; the manual writes over a broker, a driver
// and a log writer that record what they were given.
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "entity/log.h"
#include "entity/user.h"
#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "oplog/log_service.h"
#include "support/process.h"
#include "support/recording_mq.h"
#include "tsdb/tsdb_service.h"
#include "util/time_util.h"

namespace core::tsdb::testing {
namespace {

using namespace std::chrono_literals;

// Gives a stem plus up to ten hex digits (the mask keeps 40 bits). The generator is seeded once
// per process with the process id mixed in, so parallel runs against one Redis get different
// project names and don't touch each other's keys.
std::string Unique(const std::string& stem) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  return fmt::format("{}{:x}", stem, rng() & 0xffffffffffULL);
}

// Rows written, per call; `fail` refuses every call, `fail_calls` the calls of those numbers (from 1).
class WritingDriver final : public TSDB {
 public:
  Result<Json> Query(const Ctx&, std::string_view, std::string_view) override { return Json::array(); }
  Result<FieldTypes> QueryField(const Ctx&, std::string_view, std::string_view) override { return FieldTypes{}; }
  Result<Json> QueryFilter(const Ctx&, std::string_view, const Json&) override { return Json::array(); }
  Status Write(const Ctx&, std::string_view, const std::vector<Row>& rows) override {
    // Recorded before the outcome is decided, so refused and timed-out calls are kept too, and
    // calls.size() is already the number of this call, counted from 1.
    calls.push_back(rows);
    // A refusal is tested before the time-out and wins when both are set. The kind matters to the
    // callers: ManualModifyData answers a kConnection error as a failure, but a kDeadline one as
    // an unknown outcome.
    if (fail || fail_calls.contains(calls.size())) return Fail(KindError(ErrorKind::kConnection, "connection refused"));
    if (time_out) return Fail(KindError(ErrorKind::kDeadline, "influxdb 请求超时: Operation timed out"));
    return Ok();
  }
  std::vector<std::vector<Row>> calls;
  // Matched against the current size of `calls`, so clearing `calls` starts the numbering again.
  std::set<size_t> fail_calls;
  bool fail = false;
  bool time_out = false;  // sent, never answered in time
};

// A log writer that keeps what Create is given and accepts updates, replacements and deletions
// without effect. Its entries can't be read back through Get, so tests look at `entries` directly.
class MemoryLog final : public oplog::Log {
 public:
  Status Create(const Ctx&, std::string_view, const std::string&, const std::string&,
                entity::LogSchema& entry) const override {
    entries.push_back(entry);
    return Ok();
  }
  Status Update(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Replace(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Delete(const Ctx&, std::string_view, const std::string&) const override { return Ok(); }
  Result<entity::Log> Get(const Ctx&, std::string_view, const std::string&) const override {
    return Fail(Errorf("record not found"));
  }
  // Mutable because the Log interface declares Create const.
  mutable std::vector<entity::LogSchema> entries;
};

// Opens one client on first use and shares it for the whole process. A failed open is remembered
// as null, so later tests don't try again; they stop at the assertion in SetUp.
std::shared_ptr<redis::Client> SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    c.Addrs = {core::testing::Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379")};
    auto opened = redis::NewRedisDB(c);
    return opened ? opened->client : nullptr;
  }();
  return client;
}

// Fixture that stores hashes in the real Redis and asks a Tsdb built over them. Data points, user
// filters and the time come from members, which a test changes before it asks.
class Latest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected log texts hold local times, so the zone is set here rather than taken from the
    // machine.
    util::SetLocalZone("Asia/Shanghai");
    redis_ = SharedRedis();
    ASSERT_TRUE(redis_) << "the shared Redis (CORE_TEST_REDIS_ADDR) is not reachable";
    project_ = Unique("latest_");
    clock_ = std::make_shared<FakeClock>(TimePoint(std::chrono::seconds(kNow)));
    // Definitions of the table "Dev"; other tables have none unless a test adds them. The order
    // counts, because an allTag item answers in this order. The mix covers a time-out with and
    // without `fixed`, and `fixed` as zero, a fraction and a negative number.
    points_["Dev"] = Json::parse(R"([{"id":"temp","fixed":2,"timeout":600},{"id":"hum","timeout":600},
                                     {"id":"f0","fixed":0},{"id":"f27","fixed":2.7},{"id":"neg","fixed":-1},
                                     {"id":"run","statsMethod":"runtime","showSetting":{"unit":"h","policy":"round","fixed":1}},
                                     {"id":"Mixed","timeout":600}])");
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so the client may be null
    // here.
    if (redis_) (void)redis_->Del(Ctx{}, keys_);
  }

  // Seconds since the epoch: 2023-11-14 22:13:20 UTC, which the modify log shows as 2023-11-15
  // 06:13:20 in UTC+8.
  static constexpr int64_t kNow = 1700000000;

  // Wires the service to the fixture's fakes. The lambdas for filters and points capture `this`,
  // so a service built from them must not outlive the test.
  TsdbDeps Deps() {
    TsdbDeps d;
    d.driver = driver_;
    d.root_user = "root";
    d.redis = redis_;
    d.clock = clock_;
    d.mq = mq_;
    d.log = log_;
    // "root" is not listed because it passes as `root_user`. "nobody" counts as an admin so that
    // its writes get past the record filter and reach the failing user name lookup below.
    d.is_admin = [](const Ctx&, std::string_view, const std::string& user) -> Result<bool> {
      return user == "admin" || user == "nobody";
    };
    d.filters = [this](const Ctx&, std::string_view,
                       const std::string& user) -> Result<std::vector<tabledata::FilterTableAndData>> {
      // A user without an entry gets an empty list by way of operator[], which narrows that user
      // to no records at all.
      return filters_[user];
    };
    d.points.record = [this](const Ctx&, std::string_view, const std::string& table,
                             const std::string& record) -> Result<Json> {
      // Counted before the special records are handled, so failed and empty reads count as well.
      ++point_reads_;
      // Two record names steer the outcome: "broken" makes the read fail, "missing" answers no
      // definitions even for a table that has them.
      if (record == "broken") return Fail(Errorf("store down"));
      if (record == "missing") return Json::array();
      return points_.contains(table) ? points_[table] : Json::array();
    };
    d.user_name = [](const Ctx&, std::string_view, const std::string& id) -> Result<std::string> {
      if (id == "nobody") return Fail(Errorf("record not found"));
      return std::string("张三");
    };
    return d;
  }
  // Stores {"time": ms, "value": v} (or the raw text) in the record's hash.
  void Put(const std::string& table, const std::string& record, const std::string& point, const std::string& raw) {
    const std::string key = fmt::format("{}:{}:{}:data", project_, table, record);
    // Noted before the write, so TearDown deletes the key even if the assertion below fails.
    keys_.push_back(key);
    // A fatal assertion in a helper leaves the helper only; the calling test is marked failed but
    // runs on.
    ASSERT_TRUE(redis_->HSet(Ctx{}, key, {{point, raw}}));
  }
  // `value` is pasted in as JSON text, so a string must bring its own quotes. An age of 700 stores
  // the time (1700000000 - 700) * 1000 = 1699999300000.
  void PutValue(const std::string& record, const std::string& point, int64_t age_seconds, const std::string& value) {
    Put("Dev", record, point, fmt::format(R"({{"time":{},"value":{}}})", (kNow - age_seconds) * 1000, value));
  }
  // Builds a new Tsdb per call, so changes a test makes to the clock, the definitions, the filters
  // or `redis_` hold from the next Ask on.
  Result<Json> Ask(const std::string& list, const std::string& user = "root") {
    Tsdb service(Deps());
    return service.FindQueryTagsRealtimeData(Ctx{}, project_, user, Json::parse(list));
  }
  // The answered item of the data point, or null.
  static Json Item(const Json& reply, const std::string& point) {
    // The first match wins when several items answer the same data point.
    for (const auto& i : reply)
      if (i.value("tagId", "") == point) return i;
    return Json();
  }

  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<WritingDriver> driver_ = std::make_shared<WritingDriver>();
  std::shared_ptr<core::testing::RecordingMQ> mq_ = std::make_shared<core::testing::RecordingMQ>();
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  std::map<std::string, Json> points_;
  std::map<std::string, std::vector<tabledata::FilterTableAndData>> filters_;
  std::string project_;
  std::vector<std::string> keys_;
  // Reads of data point definitions since the test began; shows whether the service reuses them
  // within a call.
  int point_reads_ = 0;
};

TEST_F(Latest, ValuesAreConvertedAsTheirDataPointsAsk) {
  struct Case {
    std::string point, stored;
    Json want;
  };
  // Rounding to `fixed` digits: 0 gives 3, and 2.7 counts as 2 and gives 3.14. Without `fixed` a
  // defined point gets three digits (3.142); a negative one or an undefined point leaves the
  // number alone. Text passes through, while booleans and objects become null. The runtime point
  // turns 5400 seconds into 1.5 hours.
  const std::vector<Case> cases = {
      {"temp", "3.14159", 3.14},  {"f0", "3.14159", 3.0},      {"f27", "3.14159", 3.14},
      {"hum", "3.14159", 3.142},  {"neg", "3.14159", 3.14159}, {"undefined", "3.14159", 3.14159},
      {"temp", "\"abc\"", "abc"}, {"temp", "true", nullptr},   {"temp", "{\"a\":1}", nullptr},
      {"run", "5400", 1.5},       {"undefined", "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + " " + c.stored);
    // Rewrites the field in the same hash, so cases that share a point replace each other's value.
    PutValue("r1", c.point, 0, c.stored);
    auto r = Ask(fmt::format(R"([{{"tableId":"Dev","id":"r1","tagId":"{}","extra":1}}])", c.point));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << r->dump();
    EXPECT_EQ((*r)[0]["value"], c.want) << r->dump();
    // The item comes back with its own keys.
    EXPECT_EQ((*r)[0]["extra"], 1);
    EXPECT_EQ((*r)[0]["time"], kNow * 1000);
  }
  // A `fixed` that is no number fails the whole call.
  points_["Dev"].push_back(Json{{"id", "bad"}, {"fixed", "2"}});
  PutValue("r1", "bad", 0, "1.5");
  // The first item is well formed and would convert; it is lost with the second because the error
  // belongs to the call.
  auto bad = Ask(R"([{"tableId":"Dev","id":"r1","tagId":"temp"},{"tableId":"Dev","id":"r1","tagId":"bad"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "转换小数字位为数字失败:该字段不是数字");
}

TEST_F(Latest, OldValuesAreOffByTheirRecordsTimeout) {
  // Both points have a time-out of 600 seconds: an age of 700 is past it, 500 is within it.
  PutValue("r1", "temp", 700, "1");
  PutValue("r1", "hum", 500, "1");
  PutValue("r1", "undefined", 1, "1");
  PutValue("r1", "f0", 0, "1");
  // Stored with Put because PutValue adds a time in any case.
  Put("Dev", "r1", "notime", R"({"value":2.5})");
  auto r = Ask(R"([{"tableId":"Dev","id":"r1","allTag":true},{"tableId":"Dev","id":"r1","tagId":"undefined"},
                      {"tableId":"Dev","id":"r1","tagId":"notime"},{"tableId":"Dev","id":"r1","tagId":"MIXED"}])");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Item(*r, "temp")["off"], true) << r->dump();
  EXPECT_FALSE(Item(*r, "hum").contains("off")) << r->dump();
  // Without a time-out a value of an earlier second is off, one of the current second is not.
  EXPECT_EQ(Item(*r, "undefined")["off"], true) << r->dump();
  EXPECT_FALSE(Item(*r, "f0").contains("off")) << r->dump();
  // No time: time null and off; the value is still answered (no definition: unconverted).
  EXPECT_EQ(Item(*r, "notime"), Json::parse(R"({"tableId":"Dev","id":"r1","tagId":"notime","time":null,"off":true,
                                                 "value":2.5})"));
  // A letter-case variant is converted with the definition but finds neither its time-out nor its field.
  EXPECT_EQ(Item(*r, "MIXED")["value"], nullptr);
  // allTag answers one item per data point, in the definitions' order; never-written points answer nulls.
  std::vector<std::string> ids;
  // Items are answered in the order asked, so the seven of the allTag item come first.
  for (size_t i = 0; i < 7; ++i) ids.push_back((*r)[i]["tagId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"temp", "hum", "f0", "f27", "neg", "run", "Mixed"}));
  EXPECT_EQ(Item(*r, "f27"), Json::parse(R"({"tableId":"Dev","id":"r1","tagId":"f27","time":null,"value":null})"));
  // The same hash once; the definitions once per allTag item, and not again for the tagId items after it.
  EXPECT_EQ(point_reads_, 1);
  clock_->Advance(200s);
  // The stored value is untouched, but its age is now 500 + 200 = 700 seconds, past the 600
  // allowed.
  auto later = Ask(R"([{"tableId":"Dev","id":"r1","tagId":"hum"}])");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[0]["off"], true) << later->dump();
}

TEST_F(Latest, ItemsThatCannotBePlacedAreLeftOut) {
  PutValue("r1", "temp", 0, "1");
  PutValue("12", "temp", 0, "2");
  Put("Dev", "r1", "garbled", "{not json");
  // Eleven items, of which the last two are answered. The others lack a table, a record or a
  // usable tagId, have no definitions to expand, hold a value that is not JSON, or are no object.
  // An item with allTag false is left out although it names a tagId.
  auto r =
      Ask(R"([{"id":"r1","tagId":"temp"},{"tableId":"Dev","tagId":"temp"},{"tableId":"Dev","id":null,"tagId":"temp"},
                      {"tableId":"Dev","id":"r1"},{"tableId":"Dev","id":"r1","tagId":5},
                      {"tableId":"Dev","id":"r1","allTag":false,"tagId":"temp"},{"tableId":"Dev","id":"missing","allTag":true},
                      {"tableId":"Dev","id":"r1","tagId":"garbled"},7,
                      {"tableId":"Dev","id":12,"tagId":"temp"},{"tableId":"Dev","id":"r1","tagId":"temp"}])");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u) << r->dump();
  // A numeric id reads the hash named with its text and keeps its kind in the answer.
  EXPECT_EQ((*r)[0]["id"], 12);
  EXPECT_EQ((*r)[0]["value"], 2);
  EXPECT_EQ((*r)[1]["value"], 1);
  // An empty request gives an empty array, not null and not an error.
  auto empty = Ask("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::array());
}

TEST_F(Latest, NarrowedCallersSeeTheirRecordsOnlyMatchedByKind) {
  PutValue("r1", "temp", 0, "1");
  PutValue("r2", "temp", 0, "2");
  PutValue("12", "temp", 0, "3");
  // The "Other" entry lists r2 for another table and must not open r2 in "Dev". The 12 is a
  // number, so it admits the numeric id but not the text "12", though both read the same hash.
  filters_["u1"] = {{"Other", Json::array({"r2"}), false}, {"Dev", Json::array({"r1", 12}), false}};
  // With the last member true the user sees all four items, although the list of records is null.
  filters_["u2"] = {{"Dev", Json(), true}};
  const std::string list = R"([{"tableId":"Dev","id":"r1","tagId":"temp"},{"tableId":"Dev","id":"r2","tagId":"temp"},
                               {"tableId":"Dev","id":12,"tagId":"temp"},{"tableId":"Dev","id":"12","tagId":"temp"}])";
  for (const auto& [user, want] : std::vector<std::pair<std::string, std::vector<Json>>>{
           {"u1", {"r1", 12}}, {"u2", {"r1", "r2", 12, "12"}}, {"admin", {"r1", "r2", 12, "12"}}, {"nofilter", {}}}) {
    SCOPED_TRACE(user);
    auto r = Ask(list, user);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<Json> ids;
    for (const auto& i : *r) ids.push_back(i["id"]);
    // Compares order and kind as well: the JSON values 12 and "12" are not equal.
    EXPECT_EQ(ids, want) << r->dump();
  }
}

TEST_F(Latest, FailedReadsAreErrorsOfTheItemOrOfTheCall) {
  // A hash of another type: that record's items answer nulls, the others their values.
  const std::string wrong = fmt::format("{}:Dev:wrong:data", project_);
  keys_.push_back(wrong);
  // A plain string under the key where a hash is expected makes Redis refuse hash commands on it
  // with a type error.
  ASSERT_TRUE(redis_->Set(Ctx{}, wrong, "x", redis::Expiration(0)));
  PutValue("r1", "temp", 0, "1");
  auto r = Ask(R"([{"tableId":"Dev","id":"wrong","tagId":"temp"},{"tableId":"Dev","id":"r1","tagId":"temp"}])");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)[0]["value"], nullptr);
  EXPECT_EQ((*r)[0]["time"], nullptr);
  EXPECT_EQ((*r)[1]["value"], 1);

  // Nothing is stored for this record; the call fails because its definitions can't be read, and
  // the error data names the record.
  auto points = Ask(R"([{"tableId":"Dev","id":"broken","tagId":"temp"}])");
  ASSERT_FALSE(points);
  EXPECT_EQ(points.error().code, 120170004);
  EXPECT_EQ(points.error().data, Json({{"dataID", "broken"}}));

  // A Redis that answers nothing fails the call rather than answering nulls.
  config::RedisConf c;
  c.Addrs = {core::testing::Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379")};
  // A client of its own, since closing the shared one would break the tests that run after this
  // one.
  auto closed = redis::NewRedisDB(c);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->client->Close());
  redis_ = closed->client;
  auto down = Ask(R"([{"tableId":"Dev","id":"r1","tagId":"temp"}])");
  // Put back before the assertions, so that a failing one still leaves TearDown an open client to
  // delete the keys with.
  redis_ = SharedRedis();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, 120170005);
  EXPECT_EQ(down.error().status, 400);
  EXPECT_NE(down.error().Text().find("Redis批量查询tag最新数据失败"), std::string::npos) << down.error().Text();
}

// Reuses the fixture for its wiring. SetUp therefore still needs Redis, although these tests look
// at what the broker, driver and log recorded.
class ManualWrites : public Latest {
 protected:
  // Decodes the body as a request would be and answers a decoding error as if the save had failed,
  // so tests that care which it was compare the code.
  Status Save(const std::string& body, const std::string& user = "root") {
    Tsdb service(Deps());
    auto msg = DecodeDataMessage(Json::parse(body));
    if (!msg) return Fail(msg.error());
    return service.ManualSendData(Ctx{}, "p", user, *msg);
  }
  // Like Save, but on success it also tells whether the write was confirmed or its outcome is
  // unknown.
  Result<Tsdb::ModifyOutcome> Modify(const std::string& body, const std::string& user = "root") {
    Tsdb service(Deps());
    auto msg = DecodeDataModifyMessage(Json::parse(body));
    if (!msg) return Fail(msg.error());
    return service.ManualModifyData(Ctx{}, "p", "10.0.0.9", user, *msg);
  }
};

TEST_F(ManualWrites, SavePublishesTheMessageOnTheRecordsTopic) {
  struct Case {
    std::string body, topic, payload;
  };
  // The topic ends in `id`, or in the text of `tableDataId` when `id` is empty: 12.0 gives "12",
  // true gives "true". Payloads are compared as text, which fixes the key order, drops unknown
  // keys such as "other", fills absent ones with defaults and sorts the keys of inputMap.
  const std::vector<Case> cases = {
      {R"({"tableId":"Dev","id":"r1","tableDataId":"r2","fields":{"temp":5},"other":1})", "data/p/Dev/r1",
       R"({"tableId":"Dev","tableDataId":"r2","fields":{"temp":5},"id":"r1","time":0,"inputMap":null})"},
      {R"({"tableId":"Dev","id":"","tableDataId":12.0,"time":1700000000000,"inputMap":{"b":1,"a":2}})", "data/p/Dev/12",
       R"({"tableId":"Dev","tableDataId":12,"fields":null,"id":"","time":1700000000000,"inputMap":{"a":2,"b":1}})"},
      {R"({"tableDataId":true})", "data/p//true",
       R"({"tableId":"","tableDataId":true,"fields":null,"id":"","time":0,"inputMap":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(Save(c.body));
    auto sent = mq_->Sent();
    ASSERT_FALSE(sent.empty());
    // The recorder keeps messages across the cases, so the newest one belongs to this case.
    EXPECT_EQ(sent.back().first, c.topic);
    EXPECT_EQ(sent.back().second, c.payload);
  }
}

TEST_F(ManualWrites, WritesWithoutARecordOrOnAHiddenOneChangeNothing) {
  filters_["u1"] = {{"Dev", Json::array({"r1"}), false}};
  struct Case {
    std::string body, user;
    int64_t code;
  };
  // Three bodies name no record, two name one that u1's filter hides, and three hold characters
  // with a meaning in topics: a slash would add a level and "#" is the MQTT wildcard.
  const std::vector<Case> cases = {
      {R"({"tableId":"Dev","fields":{"temp":1}})", "root", 120170006},
      {R"({"tableId":"Dev","id":"","tableDataId":null,"fields":{"temp":1}})", "root", 120170006},
      {R"({"tableId":"Dev","tableDataId":"","fields":{"temp":1}})", "root", 120170006},
      {R"({"tableId":"Dev","id":"r2","fields":{"temp":1}})", "u1", 120210039},
      {R"({"tableId":"Other","id":"r1","fields":{"temp":1}})", "u1", 120210039},
      {R"({"tableId":"Dev","id":"r1/x","fields":{"temp":1}})", "root", 120170006},
      {R"({"tableId":"Dev/r1","id":"r1","fields":{"temp":1}})", "root", 120170006},
      {R"({"tableId":"Dev","id":"#","fields":{"temp":1}})", "root", 120170006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.user);
    auto saved = Save(c.body, c.user);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, c.code);
    // The cases with topic characters are checked for Save alone.
    if (c.body.find('/') == std::string::npos && c.body.find('#') == std::string::npos) {
      auto modified = Modify(c.body, c.user);
      ASSERT_FALSE(modified);
      EXPECT_EQ(modified.error().code, c.code);
    }
  }
  // Checked after the loop, so one stray message, row or log entry from any case above fails the
  // test.
  EXPECT_TRUE(mq_->Sent().empty());
  EXPECT_TRUE(driver_->calls.empty());
  EXPECT_TRUE(log_->entries.empty());
  // u1's own record passes both.
  EXPECT_TRUE(Save(R"({"tableId":"Dev","id":"r1","fields":{"temp":1}})", "u1"));
  EXPECT_TRUE(Modify(R"({"tableId":"Dev","id":"r1","fields":{"temp":1}})", "u1"));
  // Keys of the wrong kind are refused as the body they came in.
  for (const char* body : {R"({"tableId":5})", R"({"fields":[1]})", R"({"time":"1"})", R"({"time":1.5})", "[]"}) {
    EXPECT_FALSE(DecodeDataMessage(Json::parse(body))) << body;
  }
}

TEST_F(ManualWrites, ModifyWritesOneRowThenTheLogEntry) {
  ASSERT_TRUE(Modify(R"({"tableId":"Dev","tableDataId":12,"time":86400000,"fields":{"temp":22},
                         "oldFields":{"temp":21.5},"tagName":"温度"})"));
  ASSERT_EQ(driver_->calls.size(), 1u);
  ASSERT_EQ(driver_->calls[0].size(), 1u);
  const Row& row = driver_->calls[0][0];
  EXPECT_EQ(row.TableName, "Dev");
  // The numeric record id is written as text, both as the sub-table name and as the `id` tag.
  EXPECT_EQ(row.SubTableName, "12");
  EXPECT_EQ(row.Ts.UnixMilli(), 86400000);
  EXPECT_EQ(row.Tags, (std::map<std::string, std::string>{{"department", ""}, {"id", "12"}}));
  EXPECT_EQ(row.Fields.at("temp"), 22);
  ASSERT_EQ(log_->entries.size(), 1u);
  // A reference into the vector; the next logged Modify may reallocate it, so `e` is not used
  // after that point.
  const auto& e = log_->entries[0];
  EXPECT_EQ(e.type, "数据分析");
  EXPECT_EQ(e.message, "数据分析");
  EXPECT_EQ(e.remote_addr, "10.0.0.9");
  EXPECT_EQ(e.data, Json({{"name", "修改历史数据"}}));
  EXPECT_EQ(e.old_data, Json({{"name", "修改历史数据"}}));
  ASSERT_TRUE(e.user);
  EXPECT_EQ(e.user->id, "root");
  // The id is generated, so its length is checked and not its value.
  EXPECT_EQ(e.id.size(), 24u);
  // Both times in the local zone (UTC+8), the clock's now first.
  EXPECT_EQ(e.diff,
            "张三于2023-11-15 06:13:20 将数据点【温度】在1970-01-02 08:00:00的值21.5<span style=\"color: blue\">"
            "修改</span>为22");

  // No old value prints "<nil>"; a time before the epoch keeps its milliseconds; large values switch to exponents.
  ASSERT_TRUE(Modify(R"({"tableId":"Dev","id":"r1","time":-1,"fields":{"temp":1000000.0}})"));
  EXPECT_EQ(driver_->calls.back()[0].Ts.UnixMilli(), -1);
  // One millisecond before the epoch falls in the second 07:59:59 local time; rounding towards
  // zero would show 08:00:00.
  EXPECT_NE(log_->entries.back().diff.find("在1970-01-01 07:59:59的值<nil><span"), std::string::npos)
      << log_->entries.back().diff;
  EXPECT_TRUE(log_->entries.back().diff.ends_with("为1e+06")) << log_->entries.back().diff;

  // The tag name and the values are the caller's: markup in them is stored as text.
  ASSERT_TRUE(Modify(R"({"tableId":"Dev","id":"r1","time":1000,"fields":{"temp":"<b>hot</b>"},
                         "oldFields":{"temp":"<i>x</i>"},"tagName":"<img src=x onerror=alert(1)>"})"));
  const std::string& marked = log_->entries.back().diff;
  // Angle brackets in the caller's text are escaped, while the entry's own span around the verb
  // stays markup, as the next check shows.
  EXPECT_NE(marked.find("【&lt;img src=x onerror=alert(1)&gt;】"), std::string::npos) << marked;
  EXPECT_NE(marked.find("的值&lt;i&gt;x&lt;/i&gt;<span"), std::string::npos) << marked;
  EXPECT_TRUE(marked.ends_with("为&lt;b&gt;hot&lt;/b&gt;")) << marked;

  // A user that cannot be read: the value is written, no entry.
  const size_t before = log_->entries.size();
  // The user passes the record check as an admin, and the name lookup then fails.
  ASSERT_TRUE(Modify(R"({"tableId":"Dev","id":"r1","fields":{"temp":1}})", "nobody"));
  EXPECT_EQ(log_->entries.size(), before);
}

TEST_F(ManualWrites, FailedWritesAndPublishesAreAnswered) {
  driver_->fail = true;
  auto modified = Modify(R"({"tableId":"Dev","id":"r1","fields":{"temp":1}})");
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().code, 120170011);
  EXPECT_EQ(modified.error().status, 400);
  // A refused write leaves no entry, so the log doesn't claim a change that was not made.
  EXPECT_TRUE(log_->entries.empty());
  // Sent and not answered in time: the outcome is unknown, not a failure, and the change is logged saying so.
  driver_->fail = false;
  driver_->time_out = true;
  auto unknown = Modify(R"({"tableId":"Dev","id":"r1","time":0,"fields":{"temp":2},"oldFields":{"temp":1},
                           "tagName":"温度"})");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  // The result counts as a success, so a caller has to look at the outcome to tell an unconfirmed
  // write from a confirmed one.
  EXPECT_EQ(*unknown, Tsdb::ModifyOutcome::kUnknown);
  ASSERT_EQ(log_->entries.size(), 1u);
  EXPECT_NE(log_->entries[0].diff.find("【温度】"), std::string::npos) << log_->entries[0].diff;
  EXPECT_TRUE(log_->entries[0].diff.ends_with(kModifyUnknownNote)) << log_->entries[0].diff;
  driver_->time_out = false;
  mq_->fail = true;
  auto saved = Save(R"({"tableId":"Dev","id":"r1","fields":{"temp":1}})");
  ASSERT_FALSE(saved);
  // The same code as a refused database write; the text carries the broker's own reason.
  EXPECT_EQ(saved.error().code, 120170011);
  EXPECT_NE(saved.error().Text().find("broker not connected"), std::string::npos) << saved.error().Text();
}

TEST_F(ManualWrites, SaveInfluxWritesInBatchesAndNamesTheFailedOnes) {
  Tsdb service(Deps());
  auto rows = [](size_t n) {
    std::vector<Row> out(n);
    for (auto& r : out) r.Fields["v"] = 1;
    return out;
  };
  // Batches hold up to 1000 rows. The sizes sit around that edge: 1000 rows stay one call, 1001
  // add a call with a single row, and no rows make no call.
  for (const auto& [n, want] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {0, {}}, {1, {1}}, {1000, {1000}}, {1001, {1000, 1}}, {2000, {1000, 1000}}, {2500, {1000, 1000, 500}}}) {
    driver_->calls.clear();
    ASSERT_TRUE(service.saveInflux(Ctx{}, "p", rows(n))) << n;
    std::vector<size_t> sizes;
    for (const auto& c : driver_->calls) sizes.push_back(c.size());
    EXPECT_EQ(sizes, want) << n;
  }
  // Needed for the numbering: the last round left three calls, so without this the next ones would
  // be 4 to 6 and none would be refused.
  driver_->calls.clear();
  driver_->fail_calls = {1, 3};
  // Splits into 1000, 1000 and 500 rows. The first and third are refused and the second is
  // written, so the error names batches 1 and 3.
  auto st = service.saveInflux(Ctx{}, "p", rows(2500));
  ASSERT_FALSE(st);
  // Every batch was tried.
  EXPECT_EQ(driver_->calls.size(), 3u);
  EXPECT_EQ(st.error().code, 120170011);
  EXPECT_NE(st.error().Text().find("第1,3批时序数据批量保存错误"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace core::tsdb::testing
