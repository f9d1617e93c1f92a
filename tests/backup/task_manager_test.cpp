// Background-task records over HTTP: the module's route rows on the engine behind the token rule, rows on real
// databases, resume announcements on the shared broker under a topic of the test's own project, and the pause
// reaching the running export only through that run's own record.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "backup/module.h"
#include "backup/shared_clients.h"
#include "entity/base.h"
#include "entity/helpers/store_fixture.h"
#include "frame/auth/http/caller.h"
#include "frame/config/config.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;

// One delivery as the subscription's callback got it. The payload stays raw text, so a case can
// check the topic and parse the body on its own.
struct Message {
  std::string topic;
  std::string payload;
};

// Drives the module over HTTP and watches two other sides of it: the stored row, read through
// Stored, and the announcements, which the subscription made in SetUp collects in got_. Records
// and topics are keyed by project_, which keeps the cases apart on the shared store and broker.
class TaskManagerTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base's SetUp returns from that function alone, so without this check
    // the rest would go on with a fixture that is not set up.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(core::testing::Env("CORE_TEST_MQTT_HOST").empty())
        << "CORE_TEST_MQTT_HOST is not set: source <(scripts/services.sh env)";
    mq_ = SharedMQ();
    // SharedMQ keeps its first result for the whole program, so after one failed connection each
    // later case stops here as well.
    ASSERT_TRUE(mq_);
    // The store client is shared by the whole program; the module only borrows it.
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    module_ = std::make_unique<Module>(db, mq_, SharedPool(), core::SystemClock());
    http::RouteTable table({"/core/taskmanager"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    // The guard and the token below come from the same auther_, which is what lets the requests of
    // Call pass the token rule.
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    token_ = system::testing::TokenFor(*auther_, project_, "u1");

    // The trailing "#" matches whatever follows the project in the topic, so one subscription sees
    // every record of this project and none of another's. It is made before a case sends its first
    // request, so no announcement is missed.
    auto st = mq_->Consume(Ctx{}, {"taskmanagerrun", project_, "#"}, -1,
                           [this](const std::string& topic, const std::vector<std::string>&, const std::string& body) {
                             // Deliveries are handled on the task pool while the case reads got_
                             // on its own thread, hence the lock.
                             std::lock_guard lk(mu_);
                             got_.push_back({topic, body});
                           });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void TearDown() override {
    // The callback writes to this fixture, so the subscription is given up before the members go.
    // mq_ is null when SetUp stopped early, and TearDown runs even then.
    if (mq_) (void)mq_->UnSubscription(Ctx{}, {"taskmanagerrun", project_, "#"});
    // The engine holds the routes that the module registered, so it goes before the module. The
    // base's TearDown comes last because the module borrows db_.
    engine_.reset();
    module_.reset();
    StoreTest::TearDown();
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = "") {
    return Serve(*engine_, method, target, {{"x-request-project", project_}, {"Authorization", "Bearer " + token_}},
                 std::move(body));
  }
  // Answers the id from the reply. A refused create is recorded as a failure without ending the
  // case, and the answer is then an empty string.
  std::string Create(const Json& form) {
    auto r = Call("POST", "/core/taskmanager", form.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  Reply List(const Json& query) {
    // The query is JSON, whose braces and quotes must be escaped to travel in a URL.
    return Call("GET", "/core/taskmanager?query=" + system::testing::Escape(query.dump()));
  }
  Json Read(const std::string& id) {
    auto r = Call("GET", "/core/taskmanager/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc();
  }
  // Reads the row past the HTTP layer, so a case can see columns that the replies leave out, such
  // as creator_id. An id that no row has gives an entity with an empty id, not an error; callers
  // test for absence with id.empty().
  entity::TaskManager Stored(const std::string& id) {
    TaskManagerStore store(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}), nullptr);
    auto row = store.Get(ctx_, project_, id);
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    return row ? *row : entity::TaskManager{};
  }
  // Waits for the messages on the test's topic; the bound only ends a broken run.
  std::vector<Message> WaitMessages(size_t n) {
    // 1500 rounds of 10 ms give up after about 15 seconds. The caller must check the size, since
    // after that fewer than n messages may come back.
    for (int i = 0; i < 1500; ++i) {
      {
        // The inner scope lets go of the lock before the sleep; held through it, the lock would
        // keep the callback from adding the very message awaited.
        std::lock_guard lk(mu_);
        if (got_.size() >= n) return got_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return got_;
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::string token_;
  std::shared_ptr<mq::MQ> mq_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  // Guards got_, which the callback and the case share.
  std::mutex mu_;
  std::vector<Message> got_;
};

// Comparing the whole set of names makes a case fail on a field too many as well as on a missing
// one.
std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.insert(k);
  return keys;
}

TEST_P(TaskManagerTest, CreateAnswersAFreshIdAndStartsNow) {
  auto before = std::chrono::system_clock::now();
  std::string id = Create(Json::object());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  auto row = Stored(id);
  // Stored answers a blank entity for a missing row, so the id is checked before the other fields
  // are relied on.
  ASSERT_EQ(row.id, id);
  ASSERT_TRUE(row.start_time.has_value());
  auto start = row.start_time->SysTime();
  // The two seconds at either end leave room for a stored time that is coarser than the clock read
  // here.
  EXPECT_GE(start, before - 2s);
  EXPECT_LE(start, std::chrono::system_clock::now() + 2s);

  // A given id and start are kept; the creator stays a column and is not answered.
  Create({{"id", "t-given"},
          {"type", "备份数据"},
          {"startTime", "2024-03-05 06:07:08"},
          {"creator", {{"id", "u9"}, {"name", "dropped"}}},
          {"content", {{"a", 1}}},
          {"progress", 0}});
  Json got = Read("t-given");
  // A progress of 0 is answered because it was given, while status and mark, never given, are left
  // out instead of answered empty.
  EXPECT_EQ(Keys(got), (std::set<std::string>{"id", "type", "startTime", "content", "progress"})) << got.dump();
  EXPECT_TRUE(got.value("startTime", "").starts_with("2024-03-05T06:07:08")) << got.dump();
  EXPECT_EQ(got["content"], Json({{"a", 1}}));
  EXPECT_EQ(Stored("t-given").creator_id, "u9");

  // Bad bodies: no JSON, wrong types, a start that is no time.
  for (const char* body : {"{", R"({"progress":"x"})", R"({"content":[1]})", "[1]"}) {
    // In turn: text that is not JSON, a string for a number, an array for the content object, and
    // an array as the whole body. All four share one error code.
    auto r = Call("POST", "/core/taskmanager", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Doc().value("code", 0), 100020001) << body << " " << r.body;
  }
  auto bad_time = Call("POST", "/core/taskmanager", R"({"startTime":"soon"})");
  EXPECT_EQ(bad_time.status, 400);
  EXPECT_TRUE(bad_time.Doc().value("detail", "").starts_with("taskManagerSchema field startTime err, "))
      << bad_time.body;
}

TEST_P(TaskManagerTest, ListAnswersProjectedColumnsCountsOnRequestAndRewritesFilters) {
  // A project without the table lists nothing.
  auto empty = Call("GET", "/core/taskmanager");
  // The text itself is compared, so an answer of null would fail here.
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]");

  Create({{"id", "a"}, {"type", "备份数据"}, {"status", "ongoing"}, {"creator", {{"id", "u1"}}}});
  Create({{"id", "b"}, {"type", "还原数据"}, {"status", "finish"}, {"creator", {{"id", "u1"}}}});
  Create({{"id", "c"},
          {"type", "备份数据"},
          {"status", "pause"},
          {"creator", {{"id", "u2"}}},
          {"startTime", "2020-01-01 00:00:00"}});

  auto plain = Call("GET", "/core/taskmanager");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Three rows are there, yet the header says 0: counting is done on request, by withCount.
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  ASSERT_EQ(plain.Doc().size(), 3u) << plain.body;
  // Without a projection a row is answered with its id alone.
  for (const auto& f : plain.Doc()) EXPECT_EQ(Keys(f), std::set<std::string>{"id"}) << f.dump();

  auto projected =
      List({{"project", {{"status", 1}, {"type", 1}}}, {"withCount", true}, {"limit", 2}, {"sort", {{"id", 1}}}});
  ASSERT_EQ(projected.status, 200) << projected.body;
  // The count covers all the matching rows, not the page: 3 here, though the limit lets 2 through.
  // The sort by id makes those two "a" and "b".
  EXPECT_EQ(projected.headers.Get("Count"), "3");
  ASSERT_EQ(projected.Doc().size(), 2u) << projected.body;
  EXPECT_EQ(projected.Doc()[0], Json({{"id", "a"}, {"status", "ongoing"}, {"type", "备份数据"}}));
  EXPECT_EQ(Keys(projected.Doc()[1]), (std::set<std::string>{"id", "status", "type"}));

  // Runs a filter and answers the ids it matched. The sort fixes their order, so the results can
  // be compared as plain lists.
  auto ids = [&](const Json& filter) {
    auto r = List({{"filter", filter}, {"sort", {{"id", 1}}}});
    EXPECT_EQ(r.status, 200) << filter.dump() << " " << r.body;
    std::vector<std::string> out;
    for (const auto& f : r.Doc()) out.push_back(f.value("id", ""));
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({{"creatorId", "u1"}}), (Ids{"a", "b"}));
  EXPECT_EQ(ids({{"creatorId", {{"$in", {"u2"}}}}}), (Ids{"c"}));
  // A creatorId inside $or or $and must be rewritten too, not just one at the top level: "c"
  // matches by its creator and "b" by its status.
  EXPECT_EQ(ids({{"$or", {{{"creatorId", "u2"}}, {{"status", "finish"}}}}}), (Ids{"b", "c"}));
  EXPECT_EQ(ids({{"$and", {{{"creatorId", "u1"}}, {{"type", "还原数据"}}}}}), (Ids{"b"}));
  // A bare date compares with local midnight of that day.
  EXPECT_EQ(ids({{"startTime", {{"$gte", "2021-01-01"}}}}), (Ids{"a", "b"}));
  // "c" starts exactly at midnight of 2020-01-01, so it is kept by the inclusive lower bound; "a"
  // and "b" started during this case and fall to the upper one.
  EXPECT_EQ(ids({{"startTime", {{"$lt", "2020-01-02"}, {"$gte", "2020-01-01"}}}}), (Ids{"c"}));

  auto bad = List({{"filter", {{"startTime", {{"$gte", "bad"}}}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Doc().value("code", 0), 120050006) << bad.body;

  // %7B is an opening brace, so the query decodes to "{nope", which is not JSON.
  auto not_json = Call("GET", "/core/taskmanager?query=%7Bnope");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.Doc().value("code", 0), 400) << not_json.body;
  std::string deep;
  // A filter nested 5000 levels deep must be refused with an answer; following it by unbounded
  // recursion could exhaust the stack.
  for (int i = 0; i < 5000; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  auto too_deep = Call("GET", "/core/taskmanager?query=" + system::testing::Escape(R"({"filter":)" + deep + "}"));
  EXPECT_EQ(too_deep.status, 400) << too_deep.body.substr(0, 200);
}

TEST_P(TaskManagerTest, PatchWritesOnlyTheFieldsItCarries) {
  Create({{"id", "t1"},
          {"type", "备份数据"},
          {"status", "ongoing"},
          {"progress", 0.5},
          {"mark", "m1"},
          {"content", {{"a", 1}}}});
  auto patch = [&](const std::string& body) {
    auto r = Call("PATCH", "/core/taskmanager/t1", body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  };
  // The stored progress is 0.5, so this tells a 0 that was sent from a field that was not.
  patch(R"({"progress":0})");
  EXPECT_EQ(Stored("t1").progress, 0.0) << "a progress back to 0 is written";
  patch(R"({"status":"","id":"other"})");
  EXPECT_EQ(Stored("t1").status, "ongoing") << "an empty status leaves the stored one";
  EXPECT_TRUE(Stored("other").id.empty()) << "the path names the record, not the body";
  patch(R"({"content.b":2,"unknown":true})");
  Json got = Read("t1");
  // The dotted key replaces the content instead of merging into it: {"a":1} becomes {"b":2}. The
  // unknown key beside it is passed over without an error.
  EXPECT_EQ(got["content"], Json({{"b", 2}})) << got.dump();
  EXPECT_EQ(got["mark"], "m1");
  EXPECT_EQ(got["type"], "备份数据");

  auto wrong = Call("PATCH", "/core/taskmanager/t1", R"({"progress":"half"})");
  EXPECT_EQ(wrong.status, 400);
  // A field of the wrong type answers code 400 here, while a body that is no object answers
  // 100020001, the code that POST gives for both.
  EXPECT_EQ(wrong.Doc().value("code", 0), 400) << wrong.body;
  auto not_object = Call("PATCH", "/core/taskmanager/t1", "[1]");
  EXPECT_EQ(not_object.Doc().value("code", 0), 100020001) << not_object.body;

  // An id that no record has changes nothing and is no error.
  auto unknown = Call("PATCH", "/core/taskmanager/nobody", R"({"status":"finish"})");
  EXPECT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_TRUE(Stored("nobody").id.empty());
}

TEST_P(TaskManagerTest, ResumingAPausedRecordAnnouncesItAndNothingElseDoes) {
  Create({{"id", "done"}, {"type", "备份数据"}, {"status", "finish"}, {"content", {{"finish", "完成备份！"}}}});
  Create({{"id", "paused"}, {"type", "备份数据"}, {"status", "pause"}, {"content", {{"k", "v"}}}});
  Create({{"id", "bare"}, {"status", "pause"}});

  // Neither a finished record set going nor a running one set going again is announced ...
  EXPECT_EQ(Call("PATCH", "/core/taskmanager/done", R"({"status":"ongoing"})").status, 200);
  // This record is paused but the patch carries no status, so nothing may be announced. If it
  // were, "paused" would come twice and the topic check on got[1] would fail.
  EXPECT_EQ(Call("PATCH", "/core/taskmanager/paused", R"({"progress":0.3})").status, 200);
  // ... while the paused ones are; messages of one client arrive in order, so the first one seen is the resume.
  EXPECT_EQ(Call("PATCH", "/core/taskmanager/paused", R"({"status":"ongoing"})").status, 200);
  EXPECT_EQ(Call("PUT", "/core/taskmanager/bare", R"({"status":"ongoing"})").status, 200);
  auto got = WaitMessages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "taskmanagerrun/" + project_ + "/paused");
  // With exceptions off, a payload that is not JSON parses to a discarded value, which equals
  // nothing, so the check fails with the payload printed instead of throwing.
  EXPECT_EQ(Json::parse(got[0].payload, nullptr, false), Json({{"content", {{"k", "v"}}}, {"type", "备份数据"}}))
      << got[0].payload;
  EXPECT_EQ(got[1].topic, "taskmanagerrun/" + project_ + "/bare");
  // A record without type and content is announced with both keys present, as an empty string and
  // null.
  EXPECT_EQ(Json::parse(got[1].payload, nullptr, false), Json({{"content", nullptr}, {"type", ""}})) << got[1].payload;
  EXPECT_EQ(Stored("paused").status, "ongoing");
  EXPECT_EQ(Stored("done").status, "ongoing");
  // That no message comes can't be waited for, so a short pause gives a stray one time to arrive.
  // The lock is needed because the subscription is still live.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(mu_);
  EXPECT_EQ(got_.size(), 2u) << "nothing more was announced";
}

TEST_P(TaskManagerTest, PutReplacesEveryFieldAndCreatesAnUnknownId) {
  Create({{"id", "t1"},
          {"type", "还原数据"},
          {"status", "ongoing"},
          {"content", {{"a", 1}}},
          {"mark", "m"},
          {"startTime", "2022-02-02 02:02:02"},
          {"creator", {{"id", "u1"}}}});
  auto r = Call("PUT", "/core/taskmanager/t1", R"({"status":"finish","progress":1,"startTime":"2030-01-01"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Read("t1");
  // The body names neither type, content nor mark, so they are gone from the record; a PATCH would
  // have left them.
  EXPECT_EQ(Keys(got), (std::set<std::string>{"id", "status", "progress", "startTime"})) << got.dump();
  EXPECT_TRUE(got.value("startTime", "").starts_with("2022-02-02T02:02:02")) << "the stored start stays";
  EXPECT_TRUE(Stored("t1").creator_id.empty());

  auto before = std::chrono::system_clock::now();
  // The start in the body is ignored here too: 2001 is sent, and the stored start must still be
  // about now.
  auto created = Call("PUT", "/core/taskmanager/fresh", R"({"type":"备份数据","startTime":"2001-01-01"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto row = Stored("fresh");
  ASSERT_EQ(row.id, "fresh");
  EXPECT_EQ(row.type, "备份数据");
  ASSERT_TRUE(row.start_time.has_value());
  EXPECT_GE(row.start_time->SysTime(), before - 2s) << "a record new under its id starts now";
}

TEST_P(TaskManagerTest, GetAndDeleteOfUnknownIdsAndMissingTables) {
  // Before the project has the table, reads by id are refused as a missing resource.
  for (const char* method : {"GET", "PATCH", "PUT", "DELETE"}) {
    // PATCH and PUT, the two methods that begin with P, get an empty object as their body. The
    // loop has to run before the first Create, which brings the table into being.
    auto r = Call(method, "/core/taskmanager/x", method[0] == 'P' ? "{}" : "");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.Doc().value("code", 0), 100030002) << method << " " << r.body;
  }
  Create({{"id", "t1"}, {"status", "finish"}});
  // Once the table exists, an unknown id is no longer refused: Read expects a 200, and the
  // document is empty.
  EXPECT_EQ(Read("nobody"), Json::object());
  auto gone = Call("DELETE", "/core/taskmanager/nobody");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.Doc(), Json({{"status", "OK"}}));
  auto del = Call("DELETE", "/core/taskmanager/t1");
  EXPECT_EQ(del.Doc(), Json({{"status", "OK"}})) << del.body;
  EXPECT_EQ(Read("t1"), Json::object());
}

TEST_P(TaskManagerTest, HostileIdsAndBodiesGetClearAnswers) {
  Create({{"id", "t1"}});
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 10000; ++i) deep += "}";
  for (const char* method : {"POST", "PATCH", "PUT"}) {
    // PATCH and PUT address the record, while POST, told apart by its second letter, goes to the
    // collection. The content is nested 10000 levels deep for all three.
    auto r = Call(method, std::string("/core/taskmanager") + (method[0] == 'P' && method[1] != 'O' ? "/t1" : ""),
                  R"({"content":)" + deep + "}");
    EXPECT_EQ(r.status, 400) << method;
  }
  // Ids with CR/LF, NUL and quotes are values, never SQL or topics: a clear answer, the other rows untouched.
  for (const std::string id : {"a%0D%0Ab", "a%00b", "x'%20OR%20'1'='1", "%2B%2F%23"}) {
    // The ids are percent-encoded and reach the module decoded; the last one is "+/#", made of the
    // characters that MQTT topics give a meaning to.
    auto r = Call("GET", "/core/taskmanager/" + id);
    EXPECT_TRUE(r.status == 200 || r.status == 400) << id << " " << r.status << " " << r.body;
    if (r.status == 200) {
      EXPECT_EQ(r.Doc(), Json::object()) << id;
    }
    auto d = Call("DELETE", "/core/taskmanager/" + id);
    EXPECT_TRUE(d.status == 200 || d.status == 400) << id << " " << d.body;
  }
  // Had the quoted id been taken as SQL, its condition would hold for every row and the DELETE
  // above would have removed this record.
  EXPECT_EQ(Stored("t1").id, "t1");
  // A NUL inside a text is kept or refused by the database, never cut short silently.
  auto nul = Call("POST", "/core/taskmanager", "{\"id\":\"n1\",\"mark\":\"a\\u0000b\"}");
  if (nul.status == 200) {
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold just "a".
    EXPECT_EQ(Stored("n1").mark, std::string("a\0b", 3));
  } else {
    EXPECT_EQ(nul.status, 400) << nul.body;
  }
}

TEST_P(TaskManagerTest, PausingTheRunsOwnRecordStopsItAndOtherRecordsDoNot) {
  auto& runs = module_->run_control();
  // Both flags are set by the run's body and read by the case from another thread, hence atomics.
  std::atomic<bool> stopped{false};
  std::atomic<bool> started{false};
  // A run needs the gate first: it is taken here and moved into Launch along with the id "run-1",
  // which ties the run to the record of the same id.
  auto gate = runs->TryTake();
  ASSERT_TRUE(gate.has_value());
  ASSERT_TRUE(runs->Launch(std::move(*gate), Ctx{}, "run-1",
                           [&](RunControl::Run& run) {
                             started = true;
                             // The body stands in for an export: it does nothing but ask every 10
                             // ms whether to stop, for at most 30 seconds. Asking once more
                             // afterwards keeps stopped false if the wait merely ran out.
                             core::testing::WaitUntil([&] { return run.ShouldStop(); }, std::chrono::seconds(30), 10ms);
                             stopped = run.ShouldStop();
                           })
                  .has_value());
  core::testing::WaitUntil([&] { return started && runs->CurrentRun() == "run-1"; }, std::chrono::seconds(3), 1ms);
  ASSERT_EQ(runs->CurrentRun(), "run-1");

  Create({{"id", "run-0"}, {"type", "备份数据"}, {"status", "ongoing"}});  // an older run's record
  Create({{"id", "run-1"}, {"type", "备份数据"}, {"status", "ongoing"}});
  Create({{"id", "other"}, {"type", "导入"}, {"status", "ongoing"}});
  EXPECT_EQ(Call("PATCH", "/core/taskmanager/run-0", R"({"status":"pause"})").status, 200);
  EXPECT_EQ(Call("PUT", "/core/taskmanager/other", R"({"status":"pause"})").status, 200);
  // 50 ms spans about five of the run's 10 ms checks, enough for a stop wrongly passed on to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(runs->CurrentRun(), "run-1") << "pausing an older record left the run going";
  EXPECT_EQ(Stored("run-0").status, "pause");

  EXPECT_EQ(Call("PATCH", "/core/taskmanager/run-1", R"({"status":"pause"})").status, 200);
  core::testing::WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(3), 1ms);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(Stored("run-1").status, "pause");
  // stopped is set inside the body, before the run has wound up, so the run may still count as
  // busy for a moment and is waited for separately.
  core::testing::WaitUntil([&] { return !runs->Busy(); }, std::chrono::seconds(3), 1ms);
  EXPECT_FALSE(runs->Busy());
}

// Each case runs once per database, since filters, times and the NUL text depend on how the
// dialect stores and compares them.
INSTANTIATE_TEST_SUITE_P(Dialects, TaskManagerTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
