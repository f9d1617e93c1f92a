// Flow validity, the pieces a start hands the engine, and the unique start times.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cache/client.h"
#include "flow/flow_start.h"
#include "util/time_util.h"

namespace core::flow {
namespace {

// Records the flow updates; fails them when asked.
class UpdateRecorder final : public cache::DataAquisitionClient {
 public:
  // The reads return empty successes, only to satisfy the interface; the tests look at Update
  // alone.
  Result<std::string> Get(const Ctx&, const std::string&, const std::string&, const std::string&) override {
    return std::string();
  }
  Result<std::string> GetData(const Ctx&, const std::string&, const std::string&, const Json&) override {
    return std::string();
  }
  Result<cache::QueryResult> Query(const Ctx&, const std::string&, const std::string&,
                                   const sql::QueryOption&) override {
    return cache::QueryResult{};
  }
  Status Update(const Ctx&, const std::string& resource, const std::string& project_id, const std::string& id,
                const Json& data, Json*) override {
    // Recorded before the failure check, so a refused update is counted too.
    updates.push_back(Json{{"resource", resource}, {"project", project_id}, {"id", id}, {"data", data}});
    if (fail) return Fail(Errorf("flow service down"));
    return Ok();
  }
  std::vector<Json> updates;
  bool fail = false;
};

// A flow that CheckFlow accepts: published, with settings, a non-empty graph and no start or end
// time. Each test changes only the fields it is about.
entity::FlowSchema Valid() {
  entity::FlowSchema f;
  f.id = "f1";
  f.name = "n";
  f.settings = Json{{"sendTo", "all"}};
  f.status = "published";
  f.publish_flow = Json::array({Json{{"id", "start"}}});
  return f;
}

util::Time At(const char* text) {
  // Dereferenced unchecked, so the text must match the pattern exactly. The local zone keeps the
  // clock and the cases' schedule texts in step wherever the tests run.
  return *util::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text, util::Zone::Local());
}

TEST(FlowCheck, RefusalsInOrder) {
  // A frozen clock makes the one-second borders exact. At 14:30:15 a start of 14:30:15 passes and
  // 14:30:16 is refused, while an end of 14:30:15 is already over and 14:30:16 passes.
  FakeClock clock(At("2024-05-15 14:30:15").SysTime());
  using Change = std::function<void(entity::FlowSchema&)>;
  // Cases that break two things pin the order of the checks: an invalid flow with an empty graph
  // reports invalid, and an unreadable start is reported although the end is fine.
  struct Case {
    const char* name;
    Change change;
    std::string want;  // empty: passes
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no id", [](auto& f) { f.id.clear(); }, "流程id为空"},
      {"no settings", [](auto& f) { f.settings = Json::object(); }, "流程 f1 配置不存在"},
      {"draft without the flag passes", [](auto& f) { f.status = "draft"; }, ""},
      {"draft with the flag", [](auto& f) { f.status = "draft", f.has_no_publish = true; }, "流程 f1 未发版"},
      {"published with the flag", [](auto& f) { f.has_no_publish = true; }, ""},
      {"invalid before the graph",
       [](auto& f) { f.invalid = true, f.publish_flow = Json::array(); }, "流程 f1 已经失效"},
      {"false flags count as absent", [](auto& f) { f.invalid = false, f.disable = false, f.is_delete = false; }, ""},
      {"disabled", [](auto& f) { f.disable = true; }, "流程 f1 已经被禁用"},
      {"empty graph", [](auto& f) { f.publish_flow = Json::array(); }, "流程 f1 未发布"},
      {"recycled", [](auto& f) { f.is_delete = true; }, "流程 f1 已经被回收"},
      {"start in this second", [](auto& f) { f.start_time = "2024-05-15 14:30:15"; }, ""},
      {"start ahead", [](auto& f) { f.start_time = "2024-05-15 14:30:16"; }, "流程 f1 的定时任务开始时间未到,不执行"},
      {"start with slashes beats a good end",
       [](auto& f) { f.start_time = "2024/05/15 10:00:00", f.end_time = "2030-01-01"; },
       "流程 f1 开始时间范围字段值格式错误,"},
      {"end unreadable", [](auto& f) { f.end_time = "soon"; }, "流程 f1 时间范围字段值格式错误,"},
      {"end ahead", [](auto& f) { f.end_time = "2024-05-15 14:30:16"; }, ""},
      {"end in this second", [](auto& f) { f.end_time = "2024-05-15 14:30:15"; }, "流程 f1 的结束时间已到,不执行"},
  };
  for (const auto& c : cases) {
    // A fresh recorder and flow per case, so no change or update leaks into the next one.
    UpdateRecorder data;
    entity::FlowSchema f = Valid();
    c.change(f);
    auto st = CheckFlow(Ctx{}, data, "p1", f, clock);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      // A flow that passes must not be written back.
      EXPECT_TRUE(data.updates.empty()) << c.name;
      continue;
    }
    // Asserts rather than expects, since the lines below read the error, which exists only on
    // refusal.
    ASSERT_FALSE(st) << c.name;
    // Parse failures carry the parser's text after the message.
    EXPECT_EQ(st.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << st.error().Text();
    EXPECT_EQ(st.error().code, 0) << c.name;
  }
}

TEST(FlowCheck, EndedFlowIsMarkedInvalidAndAFailedMarkIsTheError) {
  FakeClock clock(At("2024-05-15 14:30:15").SysTime());
  UpdateRecorder data;
  entity::FlowSchema f = Valid();
  // A date without a time is accepted as an end; this one lies two weeks before the clock.
  f.end_time = "2024-05-01";
  auto st = CheckFlow(Ctx{}, data, "p1", f, clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "流程 f1 的结束时间已到,不执行");
  ASSERT_EQ(data.updates.size(), 1u);
  // The update carries only the changed field, not the whole flow.
  EXPECT_EQ(data.updates[0], (Json{{"resource", "flow"}, {"project", "p1"}, {"id", "f1"}, {"data", {{"invalid", true}}}}));

  // The same flow is checked again with the update failing. The caller then gets the update's
  // error, with its cause after the comma, instead of the message that the flow has ended.
  data.fail = true;
  st = CheckFlow(Ctx{}, data, "p1", f, clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "失效流程 f1 更新失败,flow service down");
}

TEST(FlowParams, VariablesElementAndConfiguration) {
  UniqueTime unique(45, 6788, core::SystemClock());
  entity::FlowSchema f = Valid();
  // The old "__user__" is there to show that GetParams overwrites it with the user passed in.
  Json data = {{"a", 1}, {"__user__", "old"}};
  auto p = GetParams(unique, "p1", "u1", f, "service", kElementLogin, data);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->config, R"([{"id":"start"}])");
  // Compared as text, which also pins the key order: "_config" comes last, though sorting would
  // put it first.
  EXPECT_EQ(p->element, R"({"id":"f1","type":"login","_config":{"sendTo":"all"}})");
  std::set<std::string> keys;
  for (const auto& [k, v] : p->variables.items()) keys.insert(k);
  // The exact set catches extra variables as well as missing ones. "#startTimestamp" changes with
  // the system clock, so only its presence is checked.
  EXPECT_EQ(keys, (std::set<std::string>{"#project", "#startTimestamp", "__notSaveJobLog__", "f1"}));
  EXPECT_EQ(p->variables["#project"], "p1");
  EXPECT_EQ(p->variables["__notSaveJobLog__"], false);
  // The trigger data sits under the flow's own id, here "f1", with the trigger type and user
  // added.
  EXPECT_EQ(p->variables["f1"], (Json{{"a", 1}, {"__triggerType__", "service"}, {"__user__", "u1"}}));
  EXPECT_EQ(data["__user__"], "u1");  // the caller's document itself carries the two keys

  f.not_save_log = true;
  p = GetParams(unique, "p1", "u1", f, "user", kElementRecord, data);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->variables["__notSaveJobLog__"], true);

  // A null graph, unlike the empty array in the CheckFlow cases.
  f.publish_flow = Json();
  p = GetParams(unique, "p1", "u1", f, "user", kElementRecord, data);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "流程配置为空");
}

TEST(FlowStartTime, DigitsBelowTheMillisecond) {
  auto clock = std::make_shared<FakeClock>(util::Time::Unix(1715754615, 123000000).SysTime());
  UniqueTime unique(45, 6788, clock);  // the next counter value is 6789
  const int64_t t = unique.GetTime();
  // The milliseconds fill the upper digits. Below them 45 is scaled by 10000 to 450000 and the
  // counter adds 6789, giving 456789, so the fraction of the second reads .123456789.
  EXPECT_EQ(t, int64_t{1715754615123} * 1000000 + 450000 + 6789);
  const std::string text = FormatStartTime(t);
  EXPECT_NE(text.find("15.123456789"), std::string::npos) << text;
  // Offset or Z after the fraction, as RFC 3339 wants.
  EXPECT_TRUE(text.back() == 'Z' || text[text.size() - 3] == ':') << text;
  EXPECT_NE(unique.GetTime(), t);  // same millisecond, next counter

  // Trailing zeros are dropped, a whole second has no fraction.
  EXPECT_NE(FormatStartTime(int64_t{1715754615} * 1000000000 + 120000000).find("15.12"), std::string::npos);
  // 1715754615 is a whole second, so not even the point may appear.
  EXPECT_EQ(FormatStartTime(int64_t{1715754615} * 1000000000).find('.'), std::string::npos);
}

TEST(FlowStartTime, CounterRepeatsOnlyAfter9999CallsAndThreadsNeverShare) {
  auto clock = std::make_shared<FakeClock>(util::Time::Unix(1715754615, 0).SysTime());
  UniqueTime unique(0, 0, clock);
  const int64_t first = unique.GetTime();
  int64_t again = 0;
  // The clock stands still, so only the counter moves. `first` is call 1 and the loop makes calls
  // 2 to 10000; the last is 9999 steps on, where the counter is back at its starting point.
  for (int i = 0; i < 9999; ++i) again = unique.GetTime();
  EXPECT_EQ(again, first);

  // Four threads of 2000 calls make 8000 values, below the 9999 of one counter round, so any
  // repeat would come from two threads sharing a value.
  UniqueTime shared(7, 100, clock);
  // Sized before the threads start, so their references stay valid; each thread appends only to
  // its own vector.
  std::vector<std::vector<int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen)
    threads.emplace_back([&shared, &out] {
      for (int i = 0; i < 2000; ++i) out.push_back(shared.GetTime());
    });
  // All threads must finish before their vectors are read.
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  // The set drops duplicates, so a size of 8000 means every value was different.
  EXPECT_EQ(all.size(), 8000u);
}

TEST(FlowStartTime, CreateDrawsItsState) {
  auto a = UniqueTime::Create(core::SystemClock());
  ASSERT_TRUE(a) << a.error().Text();
  // The state isn't known to the test, so it can only require a positive time. The first
  // dereference opens the Result, the arrow follows the pointer inside.
  EXPECT_GT((*a)->GetTime(), 0);
}

}  // namespace
}  // namespace core::flow
