// The websocket endpoint of the running process: a seeded project on PostgreSQL, a device table whose data points
// carry their decimals, messages published on the broker with mosquitto_pub, and a system variable changed over HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/seeded_core.h"
#include "realtime/ws_client.h"

namespace core::realtime {
namespace {

using core::testing::Env;
using core::testing::SeededCore;
using core::testing::SeededProject;
using testing::Client;
using testing::UrlEncode;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Publishes one message on the shared broker, as the platform's drivers do.
bool Publish(const std::string& topic, const Json& payload) {
  const std::string cmd =
      fmt::format("mosquitto_pub -h {} -p {} -t '{}' -m '{}'", Env("CORE_TEST_MQTT_HOST", "127.0.0.1"),
                  Env("CORE_TEST_MQTT_PORT", "51883"), topic, payload.dump());
  return std::system(cmd.c_str()) == 0;
}

class WebsocketE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return;
    }
    auto p = core_->Seed("ws_p" + std::to_string(core_->HttpPort()), &why);
    auto q = core_->Seed("ws_q" + std::to_string(core_->HttpPort()), &why);
    if (!p || !q) {
      failure_ = why;
      return;
    }
    project_ = *p;
    other_ = *q;
    Json table{
        {"id", "T1"},
        {"title", "T1"},
        {"function", {"device"}},
        {"schema", {{"properties", {{"name", {{"title", "Name"}, {"type", "string"}}}}}}},
        {"device",
         {{"tags", Json::array({{{"id", "t1"}, {"name", "t1"}, {"fixed", 1}}, {{"id", "t2"}, {"name", "t2"}}})}}}};
    auto t = core_->Http("POST", "/core/t/schema", project_.id, project_.root_token, table.dump());
    if (t.status != 200) failure_ = "table: " + t.text;
    for (const char* id : {"r1", "r2"}) {
      auto r =
          core_->Http("POST", "/core/t/T1/d", project_.id, project_.root_token, Json{{"id", id}, {"name", id}}.dump());
      if (r.status != 200) failure_ = std::string("record: ") + r.text;
    }
  }
  static void TearDownTestSuite() {
    if (!project_.id.empty()) SeededCore::DropProject(project_.id);
    if (!other_.id.empty()) SeededCore::DropProject(other_.id);
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  std::unique_ptr<Client> Open(const std::string& type, const std::string& token, const std::string& project) {
    std::string target = "/core/ws/" + type + "?token=" + UrlEncode(token) + "&x-request-project=" + project;
    return std::make_unique<Client>(core_->HttpPort(), target);
  }
  // Sends the subscription and gives the session a moment to register its queue.
  std::unique_ptr<Client> Subscribe(const std::string& type, const std::string& token, const Json& data) {
    auto c = Open(type, token, project_.id);
    c->Send(Json{{"type", "x"}, {"data", data}}.dump());
    EXPECT_FALSE(c->Next(300ms).has_value()) << "nothing is answered to a subscription";
    return c;
  }
  std::string DataTopic(const std::string& record) { return "data/" + project_.id + "/T1/" + record; }

  static SeededCore* core_;
  static SeededProject project_;
  static SeededProject other_;
  static std::string failure_;
};

SeededCore* WebsocketE2E::core_ = nullptr;
SeededProject WebsocketE2E::project_;
SeededProject WebsocketE2E::other_;
std::string WebsocketE2E::failure_;

TEST_F(WebsocketE2E, DataOfTheBrokerArrivesRoundedByTheDefinition) {
  auto all = Subscribe("data", project_.root_token, Json::array({{{"tableId", "T1"}, {"id", "r1"}, {"allTag", true}}}));
  auto t2 = Subscribe("data", project_.root_token, Json::array({{{"tableId", "T1"}, {"id", "r1"}, {"tagId", "t2"}}}));
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(
      Publish(DataTopic("r1"), {{"fields", {{"b", true}, {"t2", 1.23456}, {"s", "x"}, {"t1", 2.25}}}, {"time", 0}}));
  Json f = all->NextJson(5s);
  EXPECT_EQ(f["code"], 200) << f.dump();
  EXPECT_EQ(f["data"]["fields"], (Json{{"b", 1}, {"t2", 1.235}, {"s", "x"}, {"t1", 2.2}})) << f.dump();
  EXPECT_EQ(f["data"]["tableDataId"], "r1");
  EXPECT_EQ(f["data"]["id"], "r1");
  EXPECT_GE(f["data"]["time"].get<int64_t>(), before);
  EXPECT_EQ(t2->NextJson(5s)["data"]["fields"], (Json{{"t2", 1.235}}));

  ASSERT_TRUE(Publish(DataTopic("r2"), {{"fields", {{"t1", 9.0}}}, {"time", 1}}));
  ASSERT_TRUE(Publish(DataTopic("r1"), {{"fields", {{"t1", 2.35}}}, {"time", 2}}));
  Json next = all->NextJson(5s);
  EXPECT_EQ(next["data"]["tableDataId"], "r1") << "r2's message does not arrive: " << next.dump();
  EXPECT_EQ(next["data"]["fields"]["t1"], 2.4);
  EXPECT_FALSE(t2->Next(300ms).has_value()) << "t1 is not subscribed there";
}

TEST_F(WebsocketE2E, RefusalsAndTheTokenOfAnotherProject) {
  struct Case {
    std::string type, token, project, first, error, message;
  } cases[] = {
      {"data", project_.root_token.substr(7), project_.id, "", "user", "获取当前用户ID失败:"},
      {"data", "", project_.id, "", "token", "websocket请求未包含token"},
      {"foo", project_.root_token, project_.id, R"({"data":[]})", "query", "请求参数中订阅类型的值不正确"},
      {"logs", project_.root_token, project_.id, R"({"data":{"tableId":"T1"}})", "level",
       "请求参数query中level字段不存在或格式错误"},
      {"data", other_.root_token, project_.id, "", "user", "获取当前用户ID失败:请求中项目id与认证中项目id不一致"},
  };
  for (const auto& c : cases) {
    auto client = c.token.empty()
                      ? std::make_unique<Client>(core_->HttpPort(), "/core/ws/data?x-request-project=" + c.project)
                      : Open(c.type, c.token, c.project);
    if (!c.first.empty()) client->Send(c.first);
    Json f = client->NextJson(5s);
    EXPECT_EQ(f["error"], c.error) << c.type << " " << f.dump();
    EXPECT_TRUE(f.value("message", "").starts_with(c.message)) << f.dump();
    EXPECT_TRUE(client->WaitClosed(5s));
  }
}

TEST_F(WebsocketE2E, MessagesReachTheirRecipientsAndVariablesEveryone) {
  auto root = Subscribe("message", project_.root_token, {{"all", true}});
  auto user = Subscribe("message", project_.user_token, {{"all", true}});
  ASSERT_TRUE(
      Publish("message/" + project_.id + "/m1",
              {{"id", "m1"}, {"messageType", "notice"}, {"user", Json::array({{{"id", "root"}, {"name", "r"}}})}}));
  EXPECT_EQ(root->NextJson(5s)["data"]["id"], "m1");
  EXPECT_FALSE(user->Next(500ms).has_value());

  auto vars = Open("systemvariable", project_.root_token, project_.id);
  EXPECT_FALSE(vars->Next(300ms).has_value());
  auto created = core_->Http("POST", "/core/systemVariable", project_.id, project_.root_token,
                             R"({"name":"wsvar","uid":"wsvar","type":"number","value":1})");
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body.value("InsertedID", "");
  ASSERT_FALSE(id.empty()) << created.text;
  auto patched = core_->Http("PATCH", "/core/systemVariable/" + id, project_.id, project_.root_token, R"({"value":2})");
  ASSERT_EQ(patched.status, 200) << patched.text;
  bool seen = false;
  for (int i = 0; i < 3 && !seen; ++i) {
    Json f = vars->NextJson(5s);
    seen = f["code"] == 200 && f["data"].is_object() && f["data"].value("value", Json()) == Json(2);
  }
  EXPECT_TRUE(seen) << "the change of the variable reached the session";
}

// The resident size of the process in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Outside JSON is read under the bounds of a body whatever road it takes: a 16 MiB message of nested lists on a
// session and a `query` parameter nested 200,000 deep are refused while they are read, before a document is built.
TEST_F(WebsocketE2E, HostileDocumentsAreRefusedBeforeTheyAreBuilt) {
  const pid_t pid = core_->Process().pid();
  const long before = ResidentKiB(pid);
  {
    auto c = Open("data", project_.root_token, project_.id);
    c->Send(std::string(8 << 20, '[') + std::string(8 << 20, ']'));
    Json f = c->NextJson(10s);
    EXPECT_TRUE(f.is_object() ? f.value("message", "").find("nesting depth") != std::string::npos : c->closed())
        << f.dump();
  }
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto listed = core_->Http("GET", "/core/t/schema?query=" + deep, project_.id, project_.root_token);
  EXPECT_GE(listed.status, 400) << listed.text.substr(0, 200);
  EXPECT_LT(listed.status, 500) << listed.text.substr(0, 200);
  const long after = ResidentKiB(pid);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 64 * 1024) << "resident KiB before " << before << ", after " << after;
#else
  (void)before;
  (void)after;
#endif
  // Still serving the session's own kind.
  auto time = core_->Http("GET", "/core/time", project_.id, "");
  EXPECT_EQ(time.status, 200);
}

}  // namespace
}  // namespace core::realtime
