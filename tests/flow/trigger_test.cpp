// The three triggers end to end: the flows come from the fake flow service, the starts reach the fake flow engine,
// users and tables come through the caches (the shared test Redis) from the data client.
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "trigger_fixture.h"
#include "util/time_util.h"

namespace core::flow::testing {
namespace {

using namespace std::chrono_literals;

std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> out;
  for (const auto& [k, v] : doc.items()) out.insert(k);
  return out;
}

class LoginTriggerTest : public TriggerTest {
 protected:
  void SetUp() override {
    TriggerTest::SetUp();
    if (HasFatalFailure()) return;
    data_->Put("user", "u1", Json{{"id", "u1"}, {"name", "Ann"}, {"rolesIds", {"r1", "r2"}}});
    data_->Put("role", "r1", Json{{"id", "r1"}, {"name", "运维"}});
    data_->Put("role", "r2", Json{{"id", "r2"}, {"name", "审批"}});
  }
  Status Login(const std::string& user) {
    return triggers_->TriggerLoginFlow(TaskCtx(), project_, Json{{"user", user}, {"department", {"d1"}}}, DeptMap{});
  }
};

TEST_F(LoginTriggerTest, AllUsersFlowStartsWithTheLoginData) {
  SetFlows("用户登录", Json::array({Flow("f1", {{"sendTo", "all"}})}));
  ASSERT_TRUE(Login("u1"));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const RunSeen& r = runs[0];
  EXPECT_EQ(r.project_meta, project_);
  EXPECT_EQ(r.project, project_);
  EXPECT_EQ(r.element_text.rfind(R"({"id":"f1","type":"login","_config":)", 0), 0u) << r.element_text;
  EXPECT_EQ(r.element["_config"], (Json{{"sendTo", "all"}}));
  EXPECT_EQ(r.config, Json::array({Json{{"id", "start"}, {"type", "startEvent"}}}));
  EXPECT_EQ(Keys(r.variables), (std::set<std::string>{"#project", "#startTimestamp", "__notSaveJobLog__", "f1"}));
  const Json& d = r.variables["f1"];
  EXPECT_EQ(d["__triggerType__"], "user");
  EXPECT_EQ(d["__user__"], "u1");
  EXPECT_EQ(d["flowTriggerUser"], "u1");
  EXPECT_EQ(d["#$user"], (Json{{"id", "u1"}, {"_tableName", "user"}, {"name", "Ann"}}));
  EXPECT_EQ(d["roleName"], "运维；审批");
  EXPECT_EQ(Keys(d["#$role"]), (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(d["#$department"], (Json{{"d1", {{"id", "d1"}, {"_tableName", "dept"}}}}));
  // RFC 3339 with the local offset and the digits below the millisecond.
  const std::string ts = r.variables["#startTimestamp"].get<std::string>();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))"))) << ts;
}

TEST_F(LoginTriggerTest, RecipientsDecideAndEachStartHasItsOwnTime) {
  SetFlows("用户登录", Json::array({
                          Flow("listed", {{"users", Json::array({Json{{"id", "u1"}}})}}),
                          Flow("others", {{"users", Json::array({"u9"})}}),
                          Flow("nobody", {{"sendTo", "x"}}),
                          Flow("depts", {{"sendTo", "deptRole"}, {"department", {{"dt", {"d7"}}}}}),
                          Flow("any-dept", {{"sendTo", "deptRole"}, {"department", Json::object()}}),
                      }));
  LogFile log;
  ASSERT_TRUE(Login("u1"));
  auto runs = Runs();
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.element["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"listed", "any-dept"}));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].variables["#startTimestamp"], runs[1].variables["#startTimestamp"]);
  const std::string text = log.Text();
  EXPECT_NE(text.find("流程 others allUser 有部门或包含用户id"), std::string::npos);
  EXPECT_NE(text.find("流程 nobody 数据信息中用户ID数组字段不存在或类型错误"), std::string::npos);
  EXPECT_NE(text.find("流程 depts 包含有效部门"), std::string::npos);
}

TEST_F(LoginTriggerTest, EndedFlowIsMarkedInvalidAndNotStarted) {
  Json ended = Flow("f1", {{"sendTo", "all"}});
  ended["endTime"] = "2020-01-01 00:00:00";
  SetFlows("用户登录", Json::array({ended}));
  ASSERT_TRUE(Login("u1"));
  EXPECT_TRUE(Runs().empty());
  auto updates = FlowUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (Json{{"id", "f1"}, {"data", {{"invalid", true}}}}));
  EXPECT_EQ(flow_service_->Last("/flow.FlowService/Update").Metadata("x-request-project"), project_);
}

TEST_F(LoginTriggerTest, UnreadableUserStillGetsAnAllUsersFlow) {
  SetFlows("用户登录", Json::array({Flow("f1", {{"sendTo", "all"}})}));
  ASSERT_TRUE(Login("ghost"));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].variables["f1"]["#$user"]["name"], "");
  EXPECT_EQ(runs[0].variables["f1"]["#$role"], Json::object());
  EXPECT_FALSE(runs[0].variables["f1"].contains("roleName"));
}

class TableTriggerTest : public TriggerTest {
 protected:
  Json Change(const std::string& type, Json extra = Json::object()) {
    Json doc = {{"table", "T1"},   {"tableTitle", "泵站"}, {"type", type}, {"time", "2024-01-01 00:00:00"},
                {"data", {{"a", 1}}}, {"oldData", {{"a", 0}}}, {"message", "m"}};
    doc.update(extra);
    return doc;
  }
};

TEST_F(TableTriggerTest, ChangeStartsMatchingFlowsWithTheFilledContent) {
  SetFlows("表事件", Json::array({
                        Flow("f1", {{"eventType", "修改数据表"}, {"table", Json::array({Json{{"id", "T1"}}})},
                                    {"content", "表{{tableTitle}}已修改"}}),
                        Flow("single", {{"eventType", "修改数据表"}, {"table", "T1"}}),
                        Flow("other-table", {{"eventType", "修改数据表"}, {"table", Json::array({"T2"})}}),
                        Flow("no-table", {{"eventType", "修改数据表"}}),
                        Flow("deleted", {{"eventType", "删除数据表"}, {"table", "T1"}}),
                        Flow("number", {{"eventType", 3}, {"table", "T1"}}),
                        Flow("range", {{"eventType", "修改数据表"}, {"eventRange", "all"}, {"table", "T1"}}),
                    }));
  LogFile log;
  ASSERT_TRUE(triggers_->TriggerTableModifyFlow(TaskCtx(), project_, "user", "u1", Change("表修改")));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].element["id"], "f1");
  EXPECT_EQ(runs[0].element["type"], "worksheet");
  // The converted settings travel: table documents reduced to their ids.
  EXPECT_EQ(runs[0].element["_config"]["table"], Json::array({"T1"}));
  const Json& d = runs[0].variables["f1"];
  EXPECT_EQ(d["content"], "表泵站已修改");
  EXPECT_EQ(d["#$table"], (Json{{"id", "T1"}, {"_tableName", "table"}, {"title", "泵站"}}));
  EXPECT_FALSE(d.contains("data"));
  EXPECT_FALSE(d.contains("oldData"));
  EXPECT_TRUE(d.contains("time"));
  EXPECT_EQ(d["__user__"], "u1");
  EXPECT_EQ(runs[1].element["id"], "single");
  EXPECT_NE(log.Text().find("范围字段值 all 未匹配到"), std::string::npos);

  // A table creation reaches only flows without an event.
  SetFlows("表事件", Json::array({Flow("plain", {{"eventType", ""}, {"table", "T1"}})}));
  ASSERT_TRUE(triggers_->TriggerTableModifyFlow(TaskCtx(), project_ + "-b", "user", "u1", Change("表增加")));
  EXPECT_EQ(Runs().size(), 3u);
}

TEST_F(TableTriggerTest, DashboardKindsAndMalformedEvents) {
  SetFlows("表事件", Json::array({Flow("f1", {{"eventType", "编辑工作表画面"}, {"table", "T1"}})}));
  ASSERT_TRUE(triggers_->TriggerTableModifyFlow(TaskCtx(), project_, "service", "u1",
                                                Change("编辑工作表画面", {{"dashboard", {{"id", "db1"}, {"name", "大屏"}}}})));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].variables["f1"]["#$dashboard"], (Json{{"id", "db1"}, {"_tableName", "dashboard"}}));
  EXPECT_EQ(runs[0].variables["f1"]["dashboardName"], "大屏");
  EXPECT_EQ(runs[0].variables["f1"]["__triggerType__"], "service");

  struct Bad {
    Json doc;
    const char* want;
  } bad[] = {
      {Json{{"type", "表修改"}, {"tableTitle", "t"}}, "数据消息中table字段不存在或类型错误"},
      {Json{{"table", "T1"}, {"type", 1}, {"tableTitle", "t"}}, "数据消息中command对象中name字段不存在或类型错误"},
      {Json{{"table", "T1\r\nx"}, {"type", "表修改"}}, "数据消息中title字段不存在或类型错误"},
  };
  for (const auto& b : bad) {
    auto st = triggers_->TriggerTableModifyFlow(TaskCtx(), project_, "user", "u1", b.doc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), b.want);
  }
}

class RecordTriggerTest : public TriggerTest {
 protected:
  void SetUp() override {
    TriggerTest::SetUp();
    if (HasFatalFailure()) return;
    data_->Put("user", "u1", Json{{"id", "u1"}, {"name", "Ann"}});
    data_->Put("table", "T1", Json{{"id", "T1"}, {"title", "泵站"},
                                   {"schema", {{"properties", {
                                                   {"name", {{"type", "string"}}},
                                                   {"temp", {{"type", "number"}}},
                                                   {"status", {{"type", "string"}}},
                                                   {"day", {{"type", "string"}, {"format", "datetime"}}},
                                               }}}}});
  }
  static Json Record(const std::string& id, const std::string& event, Json fields) {
    fields["id"] = id;
    fields["extFlowType"] = event;
    fields["_table"] = "T1";
    fields["_title"] = "泵站";
    return fields;
  }
  Status Fire(Json& record, const Json& old, const std::string& op = "") {
    return triggers_->TriggerExtModifyFlowInPlace(TaskCtx(), project_, "T1", "user", record, old, op, "u1");
  }
};

TEST_F(RecordTriggerTest, UpdateFlowRunsOnlyWhenAWatchedFieldChanges) {
  SetFlows("表事件", Json::array({Flow("f1", {{"eventType", "更新记录时"}, {"table", {{"id", "T1"}}},
                                              {"field", {"temp"}}})}));
  Json same = Record("r1", "工作表记录修改", {{"temp", 1}, {"name", "b"}});
  ASSERT_TRUE(Fire(same, Json{{"id", "r1"}, {"temp", 1}, {"name", "a"}}));
  EXPECT_TRUE(Runs().empty());
  Json changed = Record("r1", "工作表记录修改", {{"temp", 2}});
  ASSERT_TRUE(Fire(changed, Json{{"id", "r1"}, {"temp", 1}, {"name", "a"}}));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const Json& d = runs[0].variables["f1"];
  EXPECT_EQ(runs[0].element["type"], "worksheetRecord");
  EXPECT_EQ(d["extFlowType"], "表记录修改");
  EXPECT_EQ(d["temp"], 2);
  EXPECT_EQ(d["name"], "a");         // the old value of a field the update left out
  EXPECT_TRUE(d["status"].is_null());  // a table field neither document has
  EXPECT_EQ(d["flowTriggerUserMap"], (Json{{"#$user", {{"id", "u1"}, {"_tableName", "user"}, {"name", "Ann"}}}}));
  EXPECT_EQ(d["#$table"], (Json{{"id", "T1"}, {"_tableName", "table"}, {"title", "泵站"}}));
  EXPECT_EQ(Keys(runs[0].element["_config"]),
            (std::set<std::string>{"table", "query", "eventType", "selectType", "selectRecord", "rangeType", "field",
                                   "updateField"}));
}

TEST_F(RecordTriggerTest, DeletionFlowWithAFilterRunsOnlyForMatchingRecords) {
  SetFlows("表事件", Json::array({Flow("f1", {{"eventType", "删除记录时"}, {"table", {{"id", "T1"}}},
                                              {"selectType", "范围定义"}, {"query", {{"filter", {{"status", "on"}}}}}}),
                                  Flow("all", {{"eventType", "删除记录时"}, {"table", {{"id", "T1"}}}})}));
  data_->Records("T1", Json::array({Json{{"id", "r1"}, {"status", "on"}}, Json{{"id", "r2"}, {"status", "off"}}}));
  for (const std::string id : {"r1", "r2"}) {
    Json rec = Record(id, "工作表记录删除", {{"status", id == "r1" ? "on" : "off"}});
    rec["_deleteTrigger"] = true;
    const Json before = rec;
    ASSERT_TRUE(Fire(rec, before));  // the pass before the row goes: no start, markers left
    EXPECT_TRUE(Runs().empty() || id == "r2");
    EXPECT_EQ(rec.contains("_isValid|f1"), id == "r1");
    rec.erase("_deleteTrigger");
    const Json same = rec;  // the delete path hands the record as its own old values
    ASSERT_TRUE(Fire(rec, same));
  }
  std::vector<std::string> started;
  for (const auto& r : Runs()) started.push_back(r.element["id"].get<std::string>() + "/" +
                                                 r.variables[r.element["id"].get<std::string>()]["id"].get<std::string>());
  EXPECT_EQ(started, (std::vector<std::string>{"f1/r1", "all/r1", "all/r2"}));
  EXPECT_FALSE(Runs()[0].variables["f1"].contains("_isValid|f1"));
  EXPECT_EQ(Runs()[0].variables["f1"]["extFlowType"], "表记录删除");

  // Only the second call (no pass before the deletion): the filtered flow starts nothing.
  Json late = Record("r1", "工作表记录删除", {{"status", "on"}});
  ASSERT_TRUE(Fire(late, late));
  EXPECT_EQ(Runs().size(), 4u);
  EXPECT_EQ(Runs().back().element["id"], "all");
}

TEST_F(RecordTriggerTest, CreationFilterTimeWordsReachTheRecordQueryExpanded) {
  SetFlows("表事件", Json::array({Flow("f1", {{"eventType", "新增记录时"}, {"table", {{"id", "T1"}}},
                                              {"query", {{"filter", {{"createTime", "今天"}}}}}})}));
  const util::Time now = util::Now(*SystemClock());  // the triggers' clock
  const std::string today = util::GetUnixToNewTimeDay(now, 0).Text();
  const std::string tomorrow = util::GetUnixToNewTimeDay(now, 1).Text();
  data_->Records("T1", Json::array({Json{{"id", "r1"}}}));
  Json rec = Record("r1", "工作表记录增加", {{"day", "2024-05-15"}});
  ASSERT_TRUE(Fire(rec, Json::object(), "add"));
  auto queries = data_->DataQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["filter"]["createTime"], (Json{{"$gte", today}, {"$lt", tomorrow}}));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].variables["f1"]["extFlowType"], "表记录增加");
  EXPECT_EQ(runs[0].variables["f1"]["day"], "2024-05-15 00:00:00");  // a datetime field written as a date
}

TEST_F(RecordTriggerTest, EventNamesAndUnreadableFlows) {
  SetFlows("表事件", Json::array({Flow("f1", {{"eventType", "添加或更新记录时"}, {"table", {{"id", "T1"}}}})}));
  Json rec = Record("r1", "新增或更新记录时", {{"temp", 1}});
  ASSERT_TRUE(Fire(rec, Json::object(), "add"));
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].variables["f1"]["extFlowType"], "新增或更新记录时");

  Json no_event = {{"id", "r1"}, {"extFlowType", 5}};
  ASSERT_TRUE(Fire(no_event, Json::object()));
  EXPECT_EQ(Runs().size(), 1u);

  // A flow whose settings do not fit the typed form is skipped; the other flows of the project still start.
  SetFlows("表事件", Json::array({Flow("ok", {{"eventType", "新增记录时"}, {"table", {{"id", "T1"}}}}),
                                  Flow("bad", {{"eventType", "新增记录时"}, {"table", "T1"}})}));
  Json other_project_rec = Record("r2", "工作表记录增加", {});
  auto st = triggers_->TriggerExtModifyFlowInPlace(TaskCtx(), project_ + "-b", "T1", "user", other_project_rec,
                                                   Json::object(), "add", "u1");
  ASSERT_TRUE(st) << st.error().Text();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[1].variables.contains("ok")) << runs[1].variables.dump();
  EXPECT_FALSE(runs[1].variables.contains("bad")) << runs[1].variables.dump();
}

// A peer that stops or stalls costs a trigger at most the platform call's time limit; the failure is logged and
// the trigger (run by the writers on the task pool) returns.
TEST_F(LoginTriggerTest, StoppedOrStalledPeersEndWithinTheCallLimit) {
  // A stalled peer answers only after this, well past the platform call's limit: a trigger that returns sooner was
  // ended by its limit, not by the peer.
  static constexpr auto kStall = 6s;
  SetFlows("用户登录", Json::array({Flow("f1", {{"sendTo", "all"}})}));
  LogFile log;
  engine_->OnGrpc("/engine.EngineService/Run", [](const fakes::ReceivedCall&, std::vector<std::string>* out) {
    std::this_thread::sleep_for(kStall);
    out->push_back(::engine::RunResponse().SerializeAsString());
    return grpc::Status::OK;
  });
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Login("u1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStall) << "the login waited for the stalled engine";
  EXPECT_NE(log.Text().find("流程 f1 名称 flow f1 推进到下一阶段失败,流程触发失败:"), std::string::npos);

  engine_->Stop();
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Login("u1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStall) << "a stopped engine is no slower than a stalled one";

  // The flow service: a fresh project misses the flow cache and asks it.
  flow_service_->OnGrpc("/flow.FlowService/Query", [](const fakes::ReceivedCall&, std::vector<std::string>* out) {
    std::this_thread::sleep_for(kStall);
    out->push_back(fakes::OkResponse("[]").SerializeAsString());
    return grpc::Status::OK;
  });
  t0 = std::chrono::steady_clock::now();
  auto st = triggers_->TriggerLoginFlow(TaskCtx(), project_ + "-b", Json{{"user", "u1"}}, DeptMap{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStall) << "the trigger waited for the stalled flow service";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("获取用户登录流程失败:", 0), 0u) << st.error().Text();
  flow_service_->Stop();
  st = triggers_->TriggerLoginFlow(TaskCtx(), project_ + "-c", Json{{"user", "u1"}}, DeptMap{});
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace core::flow::testing
