// The consumers: what each topic's handler hands to its registry, the subscriptions they make (on a recording
// broker), the rows they write (every SQL dialect) and the shared broker end to end.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "entity/access.h"
#include "entity/helpers/store_fixture.h"
#include "frame/mq/mq_env.h"
#include "realtime/websocket_service.h"
#include "sql/client.h"
#include "util/time_util.h"

namespace core::realtime {
namespace {

using mq::testing::Log;
using mq::testing::Unique;
using mq::testing::WaitUntil;

// Feeds messages to the realtime service and follows each one to where it ends up: a listener's
// queue, the service's update queue, a database row or a log line. Most tests use a recording
// broker that runs the handlers on the test's thread, so effects can be checked right after
// delivery; the Broker tests use a real broker client and have to wait. Listeners must be
// registered before a message is sent. The log is shared by all tests, so a test counts a text
// before and after. The variable exists only to run the registration before main; GoogleTest owns
// the environment.
[[maybe_unused]] const auto* kLogEnv = ::testing::AddGlobalTestEnvironment(new mq::testing::LogEnvironment);

// A broker client that records subscriptions and delivers on the caller's thread.
class RecordingMQ final : public mq::MQ {
 public:
  // Kept so that a test can play the broker's connection events itself by calling Lost and Connect
  // on the observer.
  void Callback(std::shared_ptr<mq::Callback> cb) override { observers.push_back(std::move(cb)); }
  Status Consume(const Ctx&, const mq::Parts& topic, int n, mq::Handler handler) override {
    auto filter = mq::Join(topic, "/");
    subscribed.push_back(filter + " " + std::to_string(n));
    // The check comes after the recording, so a refused subscription is still listed but gets no
    // route: with fail_at = 3, three entries are recorded and two routes exist.
    if (fail_at > 0 && static_cast<int>(subscribed.size()) == fail_at) return Fail(Errorf("subscribe refused"));
    // Keyed by filter, so subscribing again after a reconnect replaces the handler instead of
    // adding a second one that would deliver each message twice.
    routes[filter] = {n, std::move(handler)};
    return Ok();
  }
  Status Publish(const Ctx&, const mq::Parts&, std::string_view) override { return Ok(); }
  Status UnSubscription(const Ctx&, const mq::Parts&) override { return Ok(); }

  // Runs each matching handler to completion before returning, which lets tests check rows and
  // queues without waiting.
  void Deliver(const std::string& topic, const std::string& payload) {
    for (auto& [filter, route] : routes) {
      // The subscription's part count limits the split, and the last part keeps the remainder:
      // "data/p/t1/r1/x" split into 4 gives data, p, t1 and "r1/x". A shorter topic gives fewer
      // parts, which the handler has to detect.
      if (mq::TopicMatches(filter, topic)) route.second(topic, mq::Split(topic, "/", route.first), payload);
    }
  }

  std::vector<std::string> subscribed;
  std::vector<std::shared_ptr<mq::Callback>> observers;
  std::map<std::string, std::pair<int, mq::Handler>> routes;
  // Counts from one; zero refuses nothing.
  int fail_at = 0;
};

// Registers a queue under a project and key, as a connected subscriber would have. Several
// listeners of one project need different keys. The queue runs on the real clock even where the
// service has a fake one.
template <class T>
std::shared_ptr<Queue<T>> Listen(ChannelMap<T>& m, const std::string& project, const std::string& key = "k") {
  auto q = std::make_shared<Queue<T>>(16, core::SystemClock());
  m.Store(project, key, q);
  return q;
}

// Waits up to ten seconds and turns a timeout into null, so callers check for null before they
// dereference.
template <class T>
std::shared_ptr<const T> Next(Queue<T>& q) {
  auto v = q.Pop(std::chrono::seconds(10));
  return v ? *v : nullptr;
}

// The service without a database: what can be seen here is the subscriptions, the pushes, the
// update queue and the log. Each test gets its own project name, so it can recognise its own log
// lines.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    Log();
    // The nine subscriptions are made inside New, so mq_ already has its routes when a test body
    // starts. The fake clock makes the due times of queued updates predictable.
    auto ws = Websocket::New(nullptr, mq_, clock_, {});
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    ws_ = *ws;
    project_ = Unique("p");
  }
  Registries& R() { return *ws_->registries(); }

  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Websocket> ws_;
  std::string project_;
};

// The number after each filter is how many parts the topic is split into, so "logs/# 5" carries
// one part more than "data/# 4": the level.
TEST_F(Handlers, SubscribesNineTopicsInOrderAndAgainAfterReconnect) {
  const std::vector<std::string> nine = {"data/# 4",          "warning/# 4", "logs/# 5",
                                         "tabledata/# 4",     "systemvariable/# 3", "message/# 3",
                                         "apipermission/# 3", "historycomputed/# 3", "report/# 3"};
  EXPECT_EQ(mq_->subscribed, nine);
  ASSERT_EQ(mq_->observers.size(), 1u);
  ASSERT_TRUE(mq_->observers[0]->Lost(*mq_).has_value());
  ASSERT_TRUE(mq_->observers[0]->Connect(*mq_).has_value());
  // Nine from the construction and nine more after Lost and Connect; the second half must repeat
  // the first in the same order.
  ASSERT_EQ(mq_->subscribed.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(mq_->subscribed.begin() + 9, mq_->subscribed.end()), nine);

  auto shared = std::make_shared<RecordingMQ>();
  // With sharing on, each filter gets the MQTT "$share/<group>/" prefix, and the broker hands each
  // message to one member of the group. The part count stays the same because delivered topics do
  // not carry the prefix.
  auto ws = Websocket::New(nullptr, shared, clock_, {.enable_sub_share = true, .server_name = "core-a"});
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(shared->subscribed.front(), "$share/core-a/data/# 4");
  EXPECT_EQ(shared->subscribed.back(), "$share/core-a/report/# 3");

  auto refusing = std::make_shared<RecordingMQ>();
  refusing->fail_at = 3;
  auto failed = Websocket::New(nullptr, refusing, clock_, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "subscribe refused");
  EXPECT_EQ(refusing->subscribed.size(), 3u) << "the first failure ends the construction";
  // The connection observer is registered only once the subscriptions have succeeded, so a failed
  // construction leaves no callback behind in the broker client.
  EXPECT_TRUE(refusing->observers.empty());
}

// The payload deliberately names another table and record; the topic's values must replace them,
// while fields and time come from the payload.
TEST_F(Handlers, DataTakesTableAndRecordFromTheTopic) {
  auto a = Listen(R().data, project_, "a");
  auto b = Listen(R().data, project_, "b");
  mq_->Deliver("data/" + project_ + "/t1/r1",
               R"({"tableId":"other","tableDataId":"x","id":"x","fields":{"temp":21.5},"time":1700000000000})");
  auto got = Next(*a);
  ASSERT_NE(got, nullptr);
  // The same pointer in both queues: one message object is shared by all listeners and not copied
  // for each, which is why queues hand it out as const.
  EXPECT_EQ(got.get(), Next(*b).get());
  EXPECT_EQ(got->tableId, "t1");
  EXPECT_EQ(got->tableDataId, "r1");
  EXPECT_EQ(got->id, "r1");
  EXPECT_EQ(got->fields, Json({{"temp", 21.5}}));
  EXPECT_EQ(got->time, 1700000000000);

  // Five parts: the record id keeps the rest of the topic.
  mq_->Deliver("data/" + project_ + "/t1/r1/x", R"({"fields":{}})");
  got = Next(*a);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id, "r1/x");
  EXPECT_EQ(got->tableId, "t1");
}

TEST_F(Handlers, UnusableMessagesAreLoggedAndDropped) {
  auto data = Listen(R().data, project_);
  auto node = Listen(R().node, project_);
  auto warn = Listen(R().warn, project_);
  // Five thousand nested arrays: valid JSON by its brackets, but it must end as a logged parse
  // failure and not exhaust the stack.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  struct Case {
    std::string topic;
    std::string payload;
    std::string logged;
  };
  const std::string p = project_;
  // Each case pairs a message with the log text it must cause. The topics that are too short fail
  // on their part count; the others have enough parts and fail on the payload. The explicit length
  // 11 keeps the NUL byte inside the id, where a plain C string would end at it.
  const std::vector<Case> cases = {
      {"data/" + p + "/t", "{}", "解析topic失败，topic长度为3不等于4"},
      {"data/" + p + "/t/r", R"({"time":"soon"})", "接收的数据解序列化失败:"},
      {"data/" + p + "/t/r", R"({"fields":{"a":)" + deep + "}}", "接收的数据解序列化失败:"},
      {"data/" + p + "/t/r", std::string("{\"id\":\"a\0b\"", 11) + "}", "接收的数据解序列化失败:"},
      {"tabledata/" + p + "/t/r", "[1]", "接收的数据解序列化失败:"},
      {"tabledata/" + p + "/t/r", "null", "接收的数据解序列化失败:"},
      {"warning/" + p + "/t/r", "not json", "接收的数据解序列化失败:"},
      {"logs/" + p + "/t/r", "{}", "解析topic失败，topic长度为4不等于5"},
  };
  for (const auto& c : cases) {
    // Several cases log the same text, so only a rise over the earlier count shows that this
    // message was the one refused.
    auto before = Log().Count(c.logged);
    mq_->Deliver(c.topic, c.payload);
    EXPECT_TRUE(WaitUntil([&] { return Log().Count(c.logged) > before; })) << c.topic << " " << c.payload;
  }
  // A dropped message must leave no trace: nothing pushed to listeners and nothing queued for the
  // store.
  EXPECT_EQ(data->Size(), 0u);
  EXPECT_EQ(node->Size(), 0u);
  EXPECT_EQ(warn->Size(), 0u);
  EXPECT_EQ(ws_->update_queue().Size(), 0u);
}

// A payload with exactly the keys tableId, id, connectTime and timeoutTime is a communication-time
// notice. It has two results: an update queued for the record, and a push that drops id and
// timeoutTime and gains the record keys from the topic.
TEST_F(Handlers, CommunicationTimeIsQueuedAndPushedWithoutItsOwnKeys) {
  auto node = Listen(R().node, project_);
  mq_->Deliver("tabledata/" + project_ + "/t1/r1",
               R"({"tableId":"t1","id":"r1","connectTime":1700000000123.9,"timeoutTime":600})");
  auto got = Next(*node);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, Json({{"connectTime", 1700000000123.9}, {"tableDataId", "r1"}, {"tableId", "t1"}, {"uid", "r1"}}));
  auto queued = ws_->update_queue().Snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].ProjectID, project_);
  EXPECT_EQ(queued[0].TableID, "t1");
  EXPECT_EQ(queued[0].DataID, "r1");
  EXPECT_TRUE(queued[0].TagID.empty());
  // The update falls due one second after the message arrived, by the service's clock.
  EXPECT_EQ(queued[0].Time, clock_->Seconds() + 1);
  // Milliseconds become whole seconds: 1700000000123.9 is stored as the local time of 1700000000,
  // while the push above keeps the number as it came.
  EXPECT_EQ(queued[0].Item, Json({{"connectTime", util::Time::Unix(1700000000).Local().Text()}}));

  // A fifth key: not a communication-time notice; nothing is queued and the keys stay.
  mq_->Deliver("tabledata/" + project_ + "/t1/r1",
               R"({"tableId":"t1","id":"r1","connectTime":1,"timeoutTime":600,"name":"n"})");
  got = Next(*node);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->contains("timeoutTime"));
  EXPECT_EQ((*got)["id"], "r1");
  // Still the one entry from the first message, as taking a snapshot does not empty the queue.
  EXPECT_EQ(ws_->update_queue().Size(), 1u);

  // A time that is no number counts as the epoch.
  auto before = Log().Count("通信时间转数字失败");
  // The bad value is logged but not dropped: the push still happens, and an update with the local
  // time of second 0 is queued.
  mq_->Deliver("tabledata/" + project_ + "/t1/r2", R"({"tableId":"t1","id":"r2","connectTime":"x","timeoutTime":1})");
  ASSERT_NE(Next(*node), nullptr);
  EXPECT_GT(Log().Count("项目 " + project_ + " 表 t1 设备 r2 通信时间转数字失败"), before);
  queued = ws_->update_queue().Snapshot();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].Item["connectTime"], util::Time::Unix(0).Local().Text());
}

// The marker key selects this path and is removed from both results. The remaining fields are
// queued as an update of the record and also pushed.
TEST_F(Handlers, ComputedFieldsAreQueuedAndPushedWithoutTheirMarker) {
  auto node = Listen(R().node, project_);
  mq_->Deliver("tabledata/" + project_ + "/t1/r1", R"({"_computeRecord":true,"sum":3,"uid":"stale"})");
  auto got = Next(*node);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, Json({{"sum", 3}, {"tableDataId", "r1"}, {"tableId", "t1"}, {"uid", "r1"}}));
  auto queued = ws_->update_queue().Snapshot();
  ASSERT_EQ(queued.size(), 1u);
  // The queued item keeps the payload's own uid, because the topic's keys are written only into
  // the pushed object, where uid became "r1".
  EXPECT_EQ(queued[0].Item, Json({{"sum", 3}, {"uid", "stale"}}));
}

// Shows for each kind how much the topic overrides. Warnings gain the record keys, logs take
// level, table and id, and history progress takes project and request id; system variables are
// pushed as they came.
TEST_F(Handlers, OtherKindsAreCompletedFromTheirTopics) {
  auto warn = Listen(R().warn, project_);
  auto logs = Listen(R().log, project_);
  auto vars = Listen(R().system_variable, project_);
  auto msgs = Listen(R().message, project_);
  auto hist = Listen(R().history_computed, project_);
  auto reports = Listen(R().report, project_);
  const std::string p = project_;

  mq_->Deliver("warning/" + p + "/t1/r1", R"({"level":"high","uid":"old"})");
  auto w = Next(*warn);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(*w, Json({{"level", "high"}, {"tableDataId", "r1"}, {"tableId", "t1"}, {"uid", "r1"}}));

  // The payload says "info" but the topic's third part is "error", and the topic wins.
  mq_->Deliver("logs/" + p + "/error/t1/n1", R"({"message":{"m":1},"level":"info","time":"now"})");
  auto l = Next(*logs);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, "error");
  EXPECT_EQ(l->tableId, "t1");
  EXPECT_EQ(l->id, "n1");
  EXPECT_EQ(l->message, Json({{"m", 1}}));

  mq_->Deliver("systemvariable/" + p + "/v1", R"({"name":"v","value":1})");
  auto v = Next(*vars);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, Json({{"name", "v"}, {"value", 1}}));

  mq_->Deliver("message/" + p + "/m1", R"({"id":"m1","user":[{"id":"u1","name":"a"}]})");
  auto m = Next(*msgs);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->user.size(), 1u);
  EXPECT_EQ(m->user[0].id, "u1");

  mq_->Deliver("historycomputed/" + p + "/req1", R"({"projectid":"x","requestid":"y","progress":0.5})");
  auto h = Next(*hist);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->projectid, p);
  EXPECT_EQ(h->requestid, "req1");
  EXPECT_EQ(h->progress, 0.5);

  mq_->Deliver("report/" + p + "/rep1", R"({"id":"rep1","name":"monthly","pages":3})");
  auto rep = Next(*reports);
  ASSERT_NE(rep, nullptr);
  std::string out;
  // Only the id is written out for subscribers; name and pages from the payload do not appear.
  rep->AppendJson(out);
  EXPECT_EQ(out, R"({"id":"rep1"})");
}

// ---- the rows the consumers write, on every dialect ----------------------------------------------------------------

class ConsumerStore : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    Log();
    // The store is the test program's shared one; the service must not own it past the program.
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    auto ws = Websocket::New(db, mq_, std::make_shared<FakeClock>(), {});
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    ws_ = *ws;
  }

  // Reads the whole table in no stated order, so tests look into rows[0] only when exactly one row
  // is expected. It uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::vector<sql::Row> Rows() {
    static const sql::TableModel model = entity::APIPermission::Model();
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "api_permission", sql::QueryOption{}, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return rows;
  }

  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::shared_ptr<Websocket> ws_;
};

TEST_P(ConsumerStore, RefusedCallsAreStoredWithTheirUser) {
  // The user arrives here as a plain id and in the next message as an object with an id; both
  // forms are accepted.
  mq_->Deliver("apipermission/" + project_ + "/x",
               R"({"id":"a1","url":"/core/user","method":"GET","user":"u1","time":"2024-01-02 03:04:05"})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "a1");
  EXPECT_EQ(rows[0]["user"], "u1");
  EXPECT_EQ(rows[0]["url"], "/core/user");
  EXPECT_FALSE(rows[0]["time"].is_null()) << "the store sets the moment of storing";

  // Two messages without an id are both kept.
  mq_->Deliver("apipermission/" + project_ + "/x", R"({"url":"/a","user":{"id":"u2"}})");
  mq_->Deliver("apipermission/" + project_ + "/x", R"({"url":"/b"})");
  // One row with an id and two without make three.
  EXPECT_EQ(Rows().size(), 3u);

  // A time that cannot be read, a url that is no text, and an array in place of an object: each is
  // logged, and none adds a row.
  for (const char* bad : {R"({"id":"a2","time":"yesterday"})", R"({"id":"a3","url":5})", "[]"}) {
    auto before = Log().Count("接收的数据");
    mq_->Deliver("apipermission/" + project_ + "/x", bad);
    EXPECT_GT(Log().Count("接收的数据"), before) << bad;
  }
  EXPECT_EQ(Rows().size(), 3u);
}

// A data message with an onlineType is not a value for listeners but an update: the topic gives
// table and record, and fields gives the columns to set.
TEST_P(ConsumerStore, OnlineStateUpdatesTheRecordAndPushesNothing) {
  // Any table with a record serves: the online state names the columns it sets.
  entity::APIPermission row;
  row.id = "r1";
  row.method = "GET";
  Put(std::vector<entity::APIPermission>{row});
  auto data = Listen(ws_->registries()->data, project_);
  mq_->Deliver("data/" + project_ + "/api_permission/r1", R"({"onlineType":"online","fields":{"method":"PUT"}})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["method"], "PUT");
  // The listener was registered before delivery, so an empty queue shows that this path pushes
  // nothing.
  EXPECT_EQ(data->Size(), 0u);

  auto before = Log().Count("修改设备(r1)的在线状态失败");
  // The failed update surfaces as a log line naming the record; Deliver itself has no result to
  // check.
  mq_->Deliver("data/" + project_ + "/no_such_table/r1", R"({"onlineType":"online","fields":{"online":true}})");
  EXPECT_GT(Log().Count("修改设备(r1)的在线状态失败"), before);
}

// Each ConsumerStore test runs once per listed dialect, so what it expects has to hold on all
// three.
INSTANTIATE_TEST_SUITE_P(Dialects, ConsumerStore, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

// ---- the shared test broker ----------------------------------------------------------------------------------------

class Broker : public ::testing::Test {
 protected:
  // Here messages travel through a broker and handlers run outside the test's thread, so each
  // check first waits for a queue or a log line.
  void SetUp() override { Log(); }
  // A service on a broker client of its own (a subscription of the same filter on one client replaces another's).
  std::shared_ptr<Websocket> Start(WebsocketOptions options = {}) {
    auto r = mq::NewMQ(mq::testing::MqttConf(Unique("rt")), "core", mq::testing::TestPool());
    // EXPECT and a null return, since Start returns a value; callers stop on null with ASSERT_NE.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r) return nullptr;
    // Stored before the service is built, so TearDown cleans the client up even when
    // Websocket::New fails.
    clients_.push_back(*r);
    auto ws = Websocket::New(nullptr, r->mq, SystemClock(), std::move(options));
    EXPECT_TRUE(ws.has_value()) << ws.error().Text();
    return ws ? *ws : nullptr;
  }
  // Returns the first started service's client, so Start must have succeeded before; front() on an
  // empty vector is undefined.
  mq::MQ& Client() { return *clients_.front().mq; }
  // Runs after the test body has released its own pointer to the service, and only then closes the
  // broker clients.
  void TearDown() override {
    for (auto& c : clients_) c.cleanup();
  }
  std::vector<mq::Opened> clients_;
};

TEST_F(Broker, DataMessageReachesEverySubscriberAndShortTopicIsDropped) {
  auto ws = Start();
  ASSERT_NE(ws, nullptr);
  std::string p = Unique("p");
  std::vector<std::shared_ptr<Queue<DataMessageWebsocket>>> queues;
  for (int i = 0; i < 3; ++i) queues.push_back(Listen(ws->registries()->data, p, "s" + std::to_string(i)));

  auto before = Log().Count("解析topic失败，topic长度为3不等于4");
  ASSERT_TRUE(Client().Publish(Ctx(), {"data", p, "t1"}, R"({"fields":{"a":1}})").has_value());
  // Waiting for the log line proves that the short topic was handled before the good message is
  // sent. If it had pushed anything, the first item in each queue would carry a = 1 instead of 2.
  ASSERT_TRUE(WaitUntil([&] { return Log().Count("解析topic失败，topic长度为3不等于4") > before; }));

  ASSERT_TRUE(Client().Publish(Ctx(), {"data", p, "t1", "r1"}, R"({"fields":{"a":2},"time":5})").has_value());
  for (auto& q : queues) {
    auto got = Next(*q);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, "r1");
    EXPECT_EQ(got->fields, Json({{"a", 2}})) << "the short topic pushed nothing";
  }
}

TEST_F(Broker, SharedSubscriptionHandlesFourPartTopics) {
  // A unique group name keeps other processes on the same broker out of the group; a second member
  // could receive the message instead of this service.
  auto ws = Start({.enable_sub_share = true, .server_name = Unique("core")});
  ASSERT_NE(ws, nullptr);
  std::string p = Unique("p");
  auto q = Listen(ws->registries()->data, p);
  ASSERT_TRUE(Client().Publish(Ctx(), {"data", p, "t1", "r9"}, R"({"fields":{"b":true}})").has_value());
  auto got = Next(*q);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->tableId, "t1");
  EXPECT_EQ(got->id, "r9");
}

TEST_F(Broker, CommunicationTimeNoticeOverTheBroker) {
  auto ws = Start();
  ASSERT_NE(ws, nullptr);
  std::string p = Unique("p");
  auto q = Listen(ws->registries()->node, p);
  ASSERT_TRUE(Client()
                  .Publish(Ctx(), {"tabledata", p, "t1", "r1"},
                           R"({"tableId":"t1","id":"r1","connectTime":1700000000000,"timeoutTime":600})")
                  .has_value());
  // The push also serves as the signal that the handler ran. The update queue is read right after
  // it without a wait, so the handler has to queue the update before it pushes.
  auto got = Next(*q);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->contains("id"));
  EXPECT_FALSE(got->contains("timeoutTime"));
  EXPECT_EQ((*got)["tableDataId"], "r1");
  EXPECT_EQ((*got)["tableId"], "t1");
  EXPECT_EQ((*got)["uid"], "r1");
  auto queued = ws->update_queue().Snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Item, Json({{"connectTime", util::Time::Unix(1700000000).Local().Text()}}));
}

}  // namespace
}  // namespace core::realtime
