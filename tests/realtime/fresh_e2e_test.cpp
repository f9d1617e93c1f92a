// The refresh of data-point values into records in the running process: values published on the test's broker
// reach the records' "tags_" columns on PostgreSQL after their refresh interval, rounded, once per change, one
// UPDATE per record and run, and are pushed to the record subscribers.
#include "realtime/fresh_fixture.h"

namespace core::realtime {
namespace {

using namespace testing;

class FreshE2E : public FreshFixture {
 protected:
  static void SetUpTestSuite() { SetUpFixture("fresh_p"); }
  static void TearDownTestSuite() { TearDownFixture(); }
};

TEST_F(FreshE2E, AValueWaitsForItsRefreshIntervalAndIsRoundedByItsDecimals) {
  auto tabledata = Open("tabledata");
  tabledata->Send(R"({"type":"x","data":[{"tableId":"T1","id":"r1"}]})");
  // The subscription is registered once a record change published for r1 reaches it: the probe carries no field of
  // the record, so it is pushed as it is and written nowhere.
  bool subscribed = false;
  for (int i = 0; i < 50 && !subscribed; ++i) {
    ASSERT_TRUE(Publish("tabledata/" + project_.id + "/T1/r1", Json{{"probe", i}}));
    for (auto f = tabledata->Next(200ms); f && !subscribed; f = tabledata->Next(200ms)) {
      subscribed = f->find("\"probe\"") != std::string::npos;
    }
  }
  ASSERT_TRUE(subscribed) << "the record subscription never received a change of r1";

  const double s = std::floor(Now());
  ASSERT_TRUE(PublishData("r1", {{"t1", 42.123456}, {"t2", 3.14159}, {"t3", 9}}));
  // t2 has no interval: the first run after a second writes it with its two decimals.
  EXPECT_TRUE(WaitUntil([&] { return Column("T1", "r1", "tags_t2") == "3.14"; }, 6s))
      << Column("T1", "r1", "tags_t2").value_or("null");
  // t1 waits five seconds (polled each half second); three decimals without `fixed`.
  bool early = false;
  bool written = WaitUntil(
      [&] {
        auto v = Column("T1", "r1", "tags_t1");
        const double read_at = Now();
        if (v && read_at < s + 5) early = true;
        return v == "42.123";
      },
      12s, 500ms);
  EXPECT_TRUE(written) << Column("T1", "r1", "tags_t1").value_or("null");
  EXPECT_FALSE(early) << "tags_t1 was written before its five seconds";
  // t3 is not shown in the table: never written (it has no column).
  EXPECT_FALSE(Column("T1", "r1", "tags_t3").has_value());

  // The record subscribers got the refreshed values with the record's keys.
  bool pushed = false;
  for (auto f = tabledata->Next(3s); f && !pushed; f = tabledata->Next(3s)) {
    Json j = Json::parse(*f, nullptr, false);
    if (j["data"].contains("tags_t2")) {
      EXPECT_EQ(j["data"], (Json{{"tableDataId", "r1"}, {"tableId", "T1"}, {"uid", "r1"}, {"tags_t2", "3.14"}}))
          << *f;
      pushed = true;
    }
  }
  EXPECT_TRUE(pushed);
}

TEST_F(FreshE2E, OneUpdatePerRecordAndRunAndAValueRepeatedIsWrittenOnce) {
  // Two data points of one record due in the same run: one UPDATE with both fields.
  const int before = Updates("r3");
  ASSERT_TRUE(PublishData("r3", {{"t2", 1.111}, {"t4", "on"}}));
  ASSERT_TRUE(WaitUntil([&] { return Column("T1", "r3", "tags_t4") == "on"; }, 6s))
      << Column("T1", "r3", "tags_t4").value_or("null");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Updates("r3"), before + 1);
  auto last = db_.Rows(fmt::format("SELECT t2, t4 FROM \"{}\".fresh_log WHERE id = 'r3' ORDER BY at DESC LIMIT 1",
                                   project_.id));
  ASSERT_TRUE(last && !last->empty());
  EXPECT_EQ((*last)[0][0], "1.11");
  EXPECT_EQ((*last)[0][1], "on");

  // Two values of one data point in turn: the later one is what the record keeps.
  const int two = Updates("r3");
  ASSERT_TRUE(PublishData("r3", {{"t2", 2.5}}));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(PublishData("r3", {{"t2", 1.25}}));
  ASSERT_TRUE(WaitUntil([&] { return Column("T1", "r3", "tags_t2") == "1.25"; }, 6s))
      << Column("T1", "r3", "tags_t2").value_or("null");
  std::this_thread::sleep_for(1500ms);
  // One UPDATE when both fell into one run, two when a second boundary lay between them.
  EXPECT_GE(Updates("r3") - two, 1);
  EXPECT_LE(Updates("r3") - two, 2);

  // The same value again (after rounding) is not written again; a different one is.
  const int settled = Updates("r3");
  ASSERT_TRUE(PublishData("r3", {{"t2", 1.2501}}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Updates("r3"), settled) << "an unchanged value is written once";
  ASSERT_TRUE(PublishData("r3", {{"t2", 1.5}}));
  EXPECT_TRUE(WaitUntil([&] { return Column("T1", "r3", "tags_t2") == "1.5"; }, 6s));
  EXPECT_EQ(Updates("r3"), settled + 1);
}

TEST_F(FreshE2E, ARecordWhoseTableLacksTheColumnFailsAlone) {
  // r2's table lost its "tags_x" column; r1 falls due in the same run.
  ASSERT_TRUE(PublishData("r2", {{"x", 5}}, "T2"));
  ASSERT_TRUE(PublishData("r1", {{"t2", 8.5}}));
  EXPECT_TRUE(WaitUntil([&] { return Column("T1", "r1", "tags_t2") == "8.5"; }, 6s))
      << "r1 is written though r2 failed in its run";
  EXPECT_TRUE(Logged(fmt::format("存储项目 {} 表 T2 设备(r2)的数据点值到记录失败:", project_.id)));
  // The run's transaction itself did not fail.
  EXPECT_EQ(core_->Process().Stdout().find("批量存储设备的数据点值到记录失败"), std::string::npos);
}

TEST_F(FreshE2E, ACommunicationTimeNoticeSetsTheRecordsConnectTime) {
  const int64_t ms = 1700000000123;  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(Publish("tabledata/" + project_.id + "/T1/r1",
                      {{"tableId", "T1"}, {"id", "r1"}, {"connectTime", ms}, {"timeoutTime", 60}}));
  std::optional<std::string> at;
  EXPECT_TRUE(WaitUntil(
      [&] {
        at = db_.Value(fmt::format("SELECT extract(epoch from \"connectTime\")::bigint FROM \"{}\".\"T1\" WHERE id = 'r1'",
                                   project_.id));
        return at == "1700000000";
      },
      5s))
      << at.value_or("null") << " " << db_.last_error();
}

TEST_F(FreshE2E, HexTextsAndHostileValues) {
  // An odd number of digits is skipped with its warning; an even one without a field schema is written as the
  // empty text (bytes have no text form).
  ASSERT_TRUE(PublishData("r3", {{"t2", 7.25}}));
  ASSERT_TRUE(WaitUntil([&] { return Column("T1", "r3", "tags_t2") == "7.25"; }, 6s));
  ASSERT_TRUE(PublishData("r3", {{"t2", "hex__abc"}}));
  EXPECT_TRUE(Logged("资产(r3)的数据点(t2)上数值从十六进制转字节数组失败:"));
  ASSERT_TRUE(PublishData("r3", {{"t2", "hex__6869"}}));
  EXPECT_TRUE(WaitUntil([&] { return Column("T1", "r3", "tags_t2") == ""; }, 6s))
      << Column("T1", "r3", "tags_t2").value_or("null");

  // Hostile payloads on the data topic: nested thousands deep, line ends in a data-point id, a huge value, a NUL in
  // a value (which the database refuses: that record's update fails alone).
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(PublishRaw("data/" + project_.id + "/T1/r3", "{\"fields\":{\"t4\":" + deep + "}}"));
  EXPECT_TRUE(Logged("接收的数据解序列化失败:"));
  ASSERT_TRUE(PublishData("r3", {{"t\r\n4", "ghost"}}));
  ASSERT_TRUE(PublishData("r1", {{"t4", std::string("a\0b", 3)}}));
  const std::string huge(1 << 20, 'h');
  ASSERT_TRUE(PublishData("r3", {{"t4", huge}}));
  EXPECT_TRUE(WaitUntil([&] { return Column("T1", "r3", "tags_t4") == huge; }, 8s));
  // The process goes on: a later value of r1 is written.
  ASSERT_TRUE(PublishData("r1", {{"t4", "after"}}));
  EXPECT_TRUE(WaitUntil([&] { return Column("T1", "r1", "tags_t4") == "after"; }, 6s))
      << Column("T1", "r1", "tags_t4").value_or("null");
  EXPECT_TRUE(core_->Process().Running());
}

}  // namespace
}  // namespace core::realtime
