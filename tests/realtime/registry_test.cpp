// The registries and queues without a broker: fan-out, replacement, removal, the grace period of a full queue (on a
// fake clock), and the frames written to a connection.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "frame/http/websocket.h"
#include "realtime/channel_map.h"
#include "realtime/messages.h"

namespace core::realtime {
namespace {

using JsonQueue = Queue<Json>;

// Each call allocates a new document, so a pointer that compares equal in the tests below can only
// be the very value that was offered.
std::shared_ptr<const Json> V(int i) { return std::make_shared<const Json>(Json{{"n", i}}); }

// Returns -1 for an empty queue, so the tests number their values from 0 up. The first star opens
// the optional and the second the shared pointer; the value must hold "n", as those from V do.
int Take(JsonQueue& q) {
  auto v = q.Pop();
  return v ? (**v)["n"].get<int>() : -1;
}

TEST(Registry, RangeReachesEveryQueueOfItsProjectOnly) {
  auto clock = std::make_shared<FakeClock>();
  NodeChannelMap m;
  EXPECT_EQ(m.Range("p", V(1)), 0u);  // never stored: nothing to do
  auto a = std::make_shared<JsonQueue>(4, clock);
  auto b = std::make_shared<JsonQueue>(4, clock);
  auto other = std::make_shared<JsonQueue>(4, clock);
  m.Store("p", "a", a);
  m.Store("p", "b", b);
  m.Store("q", "a", other);  // the same key in another project is another subscription
  // Kept in a variable because the pointers that come out are compared with it below.
  auto v = V(7);
  EXPECT_EQ(m.Range("p", v), 2u);
  auto got_a = a->Pop();
  auto got_b = b->Pop();
  // Stops the test before an empty result is dereferenced.
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->get(), v.get()) << "the value is shared, not copied";
  EXPECT_EQ(got_b->get(), v.get());
  EXPECT_EQ(other->Size(), 0u);
}

TEST(Registry, StoreReplacesAndDeleteKeepsTheProject) {
  auto clock = std::make_shared<FakeClock>();
  NodeChannelMap m;
  auto old_q = std::make_shared<JsonQueue>(4, clock);
  auto new_q = std::make_shared<JsonQueue>(4, clock);
  m.Store("p", "k", old_q);
  m.Store("p", "k", new_q);
  m.Range("p", V(1));
  EXPECT_EQ(old_q->Size(), 0u);
  EXPECT_EQ(Take(*new_q), 1);

  // Neither an unknown key nor an unknown project may disturb what is stored: the count below
  // stays 1.
  m.Delete("p", "missing");
  m.Delete("nobody", "k");
  EXPECT_EQ(m.Count("p"), 1u);
  m.Delete("p", "k");
  // The project's entry outlives its last key. Range returns 0 for such a project just as for one
  // never stored, so only HasProject tells the two apart.
  EXPECT_TRUE(m.HasProject("p"));
  EXPECT_EQ(m.Count("p"), 0u);
  EXPECT_EQ(m.Range("p", V(2)), 0u);
  EXPECT_EQ(new_q->Size(), 0u);
}

// The clock never moves here: a Range or a Store that waited on the full queue would never return.
TEST(Registry, FullQueueNeitherDelaysTheOthersNorBlocksStore) {
  auto clock = std::make_shared<FakeClock>();
  NodeChannelMap m;
  // With one slot, value 0 fills this queue and value 1 already finds it full.
  auto stalled = std::make_shared<JsonQueue>(1, clock);
  auto a = std::make_shared<JsonQueue>(4, clock);
  auto b = std::make_shared<JsonQueue>(4, clock);
  m.Store("p", "stalled", stalled);
  m.Store("p", "a", a);
  m.Store("p", "b", b);
  m.Range("p", V(0));  // fills the stalled queue
  m.Range("p", V(1));
  EXPECT_EQ(Take(*a), 0);
  EXPECT_EQ(Take(*a), 1);
  EXPECT_EQ(Take(*b), 0);
  EXPECT_EQ(Take(*b), 1);
  // Value 1 is parked, not ready, and Size leaves it out.
  EXPECT_EQ(stalled->Size(), 1u);

  std::atomic<bool> stored{false};
  std::thread writer([&] {
    m.Store("p", "late", std::make_shared<JsonQueue>(4, clock));
    m.Delete("p", "late");
    stored = true;
  });
  // Nobody reads a and b during these 100 rounds, so their four slots fill as well and the writer
  // thread competes with a Range over full queues. How the two threads interleave is left open; a
  // deadlock would show as a hang, not as a failed check.
  for (int i = 0; i < 100; ++i) m.Range("p", V(2));
  writer.join();
  EXPECT_TRUE(stored);
}

TEST(Queue, FullQueueKeepsAValueForTheGracePeriodThenDropsAndCounts) {
  auto clock = std::make_shared<FakeClock>();
  JsonQueue q(1, clock);
  q.Offer(V(1));
  q.Offer(V(2));  // parked
  // 2900 ms is still short of the 3000 ms at which the second half of this test sees a parked
  // value dropped.
  clock->Advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(Take(q), 1);
  EXPECT_EQ(Take(q), 2) << "room made within the grace period admits the parked value";
  EXPECT_EQ(q.Dropped(), 0u);

  q.Offer(V(3));
  q.Offer(V(4));  // parked
  // The period runs from the parking: value 4 was parked at 2900 on this clock and goes at 5900.
  clock->Advance(std::chrono::milliseconds(3000));
  // Read before any Pop, so the count must not wait for a reader to come. Value 3 was ready, not
  // parked, and does not age.
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(Take(q), 3);
  EXPECT_EQ(Take(q), -1) << "the value parked past the grace period is gone";
  q.Offer(V(5));
  EXPECT_EQ(Take(q), 5) << "the next value is tried afresh";
}

TEST(Queue, ParkIsBoundedAndOrderIsKept) {
  auto clock = std::make_shared<FakeClock>();
  JsonQueue q(2, clock);
  // Values 0 and 1 are ready, 2 and 3 parked, 4 to 9 dropped: when both places are full the newest
  // value is the one lost. The clock stands still, so none of the six drops comes from the grace
  // period.
  for (int i = 0; i < 10; ++i) q.Offer(V(i));  // 2 ready, 2 parked, 6 dropped at once
  EXPECT_EQ(q.Dropped(), 6u);
  // Each value taken makes room for a parked one, which must come out behind those already ready.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Take(q), i);
  EXPECT_EQ(Take(q), -1);
}

TEST(Queue, CloseReleasesAWaitingReaderAndIgnoresLaterValues) {
  // The reader really blocks here, so this test runs on the system clock.
  auto q = std::make_shared<JsonQueue>(2, core::SystemClock());
  std::thread reader([q] { EXPECT_FALSE(q->Pop(std::chrono::seconds(30)).has_value()); });
  // Gives the reader time to enter Pop, so that Close meets a waiting thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q->Close();
  reader.join();
  q->Offer(V(1));
  EXPECT_EQ(q->Size(), 0u);
}

TEST(DocLock, GetStoreDelete) {
  DocLockStatMap m;
  auto miss = m.Get("p", "d");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().Text(), "未找到");
  EXPECT_TRUE(Is(miss.error(), ErrorKind::kNotFound));
  m.Store("p", "d", WebsocketDocLockStat{"d", true, "s1", {"s1", "s2"}});
  auto got = m.Get("p", "d");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DocId, "d");
  EXPECT_TRUE(got->Lock);
  EXPECT_EQ(got->LockSissionId, "s1");
  EXPECT_EQ(got->ViewSissionIds, (std::vector<std::string>{"s1", "s2"}));
  // The state is found by project and document together; the id alone is not enough.
  EXPECT_FALSE(m.Get("other", "d").has_value());
  m.Delete("p", "d");
  EXPECT_FALSE(m.Get("p", "d").has_value());
}

// Records the frames in place of a network, so the newest one is sent.back(). It has no mutex and
// is for use on one thread.
class FakeConn final : public http::WebSocket {
 public:
  void OnMessage(MessageHandler) override {}
  void OnClose(CloseHandler) override {}
  Status Send(std::string m) override {
    // This text must reappear at the end of the errors that the frame functions return.
    if (closed) return Fail(Errorf("connection closed"));
    sent.push_back(std::move(m));
    return Ok();
  }
  Status SendBinary(std::string m) override { return Send(std::move(m)); }
  void Close() override { closed = true; }
  bool Closed() const override { return closed; }
  const std::string& RemoteAddr() const override { return addr; }
  std::vector<std::string> sent;
  bool closed = false;
  std::string addr = "127.0.0.1";
};

TEST(Frames, SuccessAndFailureFramesAreHtmlSafeAndOrdered) {
  FakeConn conn;
  ASSERT_TRUE(WebsocketResponse(conn, 200, Json{{"z", "a&b"}, {"a", "<x>"}}).has_value());
  EXPECT_EQ(conn.sent.back(), R"({"code":200,"data":{"a":"\u003cx\u003e","z":"a\u0026b"}})");

  DataMessageWebsocket d;
  d.tableId = "t";
  d.tableDataId = "r";
  d.id = "r";
  d.time = 5;
  d.fields = Json{{"b", 1}, {"a", 2.5}};
  ASSERT_TRUE(WebsocketResponse(conn, 200, d).has_value());
  // onlineType was never set and is still written, as an empty string.
  EXPECT_EQ(conn.sent.back(),
            R"({"code":200,"data":{"tableId":"t","tableDataId":"r","fields":{"a":2.5,"b":1},"id":"r","time":5,)"
            R"("onlineType":""}})")
      << "a record keeps its field order; the objects inside it are sorted";

  ASSERT_TRUE(WebsocketErrorResponse(conn, 400, "query", "bad & worse").has_value());
  EXPECT_EQ(conn.sent.back(), R"({"code":400,"error":"query","message":"bad \u0026 worse"})");

  conn.Close();
  auto st = WebsocketResponse(conn, 200, Json("x"));
  ASSERT_FALSE(st.has_value());
  // The prefix tells which of the two functions failed, and the connection's own error follows it.
  EXPECT_EQ(st.error().Text(), "发送Websocket正常响应消息失败:connection closed");
  auto est = WebsocketErrorResponse(conn, 400, "a", "b");
  ASSERT_FALSE(est.has_value());
  EXPECT_EQ(est.error().Text(), "发送Websocket报错消息失败:connection closed");
}

TEST(Records, DecodingIsTypedAndIgnoresUnknownKeys) {
  struct Case {
    const char* payload;
    bool ok;
  };
  // Null is accepted for time and fields, and tableDataId may be a number while tableId may not. A
  // time given as text or as a fraction is refused, not converted.
  const Case cases[] = {
      {R"({"tableId":"t","fields":{"a":1},"time":17,"extra":[1]})", true},
      {R"({"time":null,"fields":null,"tableDataId":12})", true},
      {R"({"time":"17"})", false},
      {R"({"time":1.5})", false},
      {R"({"fields":[1]})", false},
      {R"({"tableId":3})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    DataMessageWebsocket d;
    // Json::parse throws on malformed text, so each payload must be valid JSON that is wrong only
    // in its types.
    EXPECT_EQ(d.Decode(Json::parse(c.payload)).has_value(), c.ok) << c.payload;
  }
  MessageWebsocket m;
  ASSERT_TRUE(m.Decode(Json::parse(R"({"id":"m","user":[{"id":"u","name":"n","x":1}],"data":{"k":1}})")).has_value());
  std::string out;
  m.AppendJson(out);
  // The unknown "x" of the user is gone, the unset texts are written empty, and "data" precedes
  // "user" although the input had them the other way round.
  EXPECT_EQ(out, R"({"createTime":"","id":"m","messageType":"","optType":"","data":{"k":1},)"
                 R"("user":[{"id":"u","name":"n"}]})");
  EXPECT_FALSE(MessageWebsocket().Decode(Json::parse(R"({"user":"u"})")).has_value());
}

}  // namespace
}  // namespace core::realtime
