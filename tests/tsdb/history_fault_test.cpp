// The history route while its influxd is stalled, stopped and back: a clear refusal within the driver's time limit,
// the process keeps serving, and the answers come back once the server does.
#include "history_fixture.h"

namespace core::tsdb::testing {
namespace {

class HistoryFault : public History {};

TEST_F(HistoryFault, AStalledOrStoppedServerIsAnsweredAndTheRouteRecovers) {
  const std::string list = R"([{"tableId":"t1","id":"r1","where":["time <= '2024-01-01T00:00:00Z'"]}])";
  ASSERT_EQ(Query(root_, list).status, 200);

  const std::chrono::seconds timeout(tsdb_timeout_);
  influx_->Stall();
  auto started = std::chrono::steady_clock::now();
  auto stalled = Query(root_, list);
  auto took = std::chrono::steady_clock::now() - started;
  influx_->Resume();
  // Answered while the server was still stalled, so by the driver's own time limit: not before it ran out.
  EXPECT_EQ(stalled.status, 400) << stalled.text;
  EXPECT_EQ(stalled.Code(), 120170003) << stalled.text;
  EXPECT_NE(stalled.Detail().find("120170011"), std::string::npos) << stalled.text;
  EXPECT_GE(took, timeout - 100ms);

  // A server that refuses the connection is answered at once: before the time limit a stalled one waits out.
  influx_->Stop();
  started = std::chrono::steady_clock::now();
  auto stopped = Query(root_, list);
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout);
  EXPECT_EQ(stopped.status, 400) << stopped.text;
  EXPECT_EQ(stopped.Code(), 120170003) << stopped.text;
  // The rest of the process still answers.
  EXPECT_EQ(Http("GET", "/core/t/t1/d", root_).status, 200);

  ASSERT_TRUE(influx_->Launch());
  auto back = Query(root_, list);
  ASSERT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(back.body["results"][0]["series"][0]["values"][0][3], 12.35) << back.text;
}

}  // namespace
}  // namespace core::tsdb::testing
