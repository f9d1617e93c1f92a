// The latest values and manual writes while influxd is stalled or stopped, the broker and Redis stopped, and each back:
// a clear refusal and no log entry for a change that was not written, an answer of unknown outcome (logged) for one
// that was sent and not acknowledged, and normal answers once each server is back.
#include "latest_fixture.h"
#include "support/wait.h"

namespace core::tsdb::testing {
namespace {

class LatestFault : public LatestFixture {};

const char* const kModify = R"({"tableId":"Dev","id":"r1","time":5000,"fields":{"temp":7},"oldFields":{"temp":6},
                                "tagName":"温度"})";
const char* const kSave = R"({"tableId":"Dev","id":"r1","fields":{"temp":7}})";
const char* const kLatest = R"([{"tableId":"Dev","id":"r1","tagId":"temp"}])";

TEST_F(LatestFault, InfluxStopped) {
  ASSERT_EQ(Http("PATCH", "/core/data/modify", root_, kModify).status, 200);
  const int64_t logs = ModifyLogRows();
  // Stalled: the write was sent and may yet be applied, so within the driver's time limit (TSDB.Timeout 2 s) it is
  // answered as of unknown outcome (202) and logged as such.
  influx_->Stall();
  const auto started = std::chrono::steady_clock::now();
  auto stalled = Http("PATCH", "/core/data/modify", root_, kModify);
  const auto took = std::chrono::steady_clock::now() - started;
  influx_->Resume();
  EXPECT_EQ(stalled.status, 202) << stalled.text;
  EXPECT_NE(stalled.text.find("修改数据点结果未知"), std::string::npos) << stalled.text;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(ModifyLogRows(), logs + 1);
  // Stopped: refused, nothing logged.
  influx_->Stop();
  auto down = Http("PATCH", "/core/data/modify", root_, kModify);
  EXPECT_EQ(down.status, 400) << down.text;
  EXPECT_EQ(down.Code(), 120170011) << down.text;
  EXPECT_EQ(ModifyLogRows(), logs + 1);
  EXPECT_EQ(Http("POST", "/core/data/latest", root_, kLatest).status, 200);
  ASSERT_TRUE(influx_->Launch());
  auto back = Http("PATCH", "/core/data/modify", root_, kModify);
  EXPECT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(ModifyLogRows(), logs + 2);
}

TEST_F(LatestFault, BrokerStopped) {
  ASSERT_EQ(Http("POST", "/core/data/save", root_, kSave).status, 200);
  broker_->Kill();
  // Refused at once when the client has seen the loss, within the publish's time limit (5 s) when it has not yet.
  const auto started = std::chrono::steady_clock::now();
  auto down = Http("POST", "/core/data/save", root_, kSave);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(down.status, 400) << down.text;
  EXPECT_EQ(down.Code(), 120170011) << down.text;
  EXPECT_EQ(Http("POST", "/core/data/latest", root_, kLatest).status, 200);
  // A broker on the same port again: the client reconnects by itself.
  ASSERT_TRUE(broker_->Restart());
  const bool back = WaitUntil([&] { return Http("POST", "/core/data/save", root_, kSave).status == 200; }, 30s, 500ms);
  EXPECT_TRUE(back) << "save did not succeed within 30 s of the broker's return";
}

TEST_F(LatestFault, RedisStopped) {
  PutLatest("r1", "temp", NowMs(), "1");
  ASSERT_EQ(Http("POST", "/core/data/latest", root_, kLatest).status, 200);
  redis_->Kill();
  auto down = Http("POST", "/core/data/latest", root_, kLatest);
  EXPECT_TRUE((down.status == 401 && down.Code() == 100010003) || (down.status == 400 && down.Code() == 120170005))
      << down.status << " " << down.text;
  // The process still answers (what needs no token: every token check needs Redis).
  EXPECT_TRUE(core_->Running());
  EXPECT_EQ(Http("GET", "/core/time", "").status, 200);
  ASSERT_TRUE(redis_->Restart());
  PutLatest("r1", "temp", NowMs(), "2");
  Answer back;
  WaitUntil([&] { return (back = Http("POST", "/core/data/latest", root_, kLatest)).status == 200; }, 10s, 250ms);
  ASSERT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(back.body[0]["value"], 2) << back.text;
}

}  // namespace
}  // namespace core::tsdb::testing
