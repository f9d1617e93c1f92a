// The websocket sessions through a real server: opening, refusals, streaming from the registries, the clock, the
// end of a session, hostile clients and a token store that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/http/server.h"
#include "frame/http/websocket.h"
#include "frame/task/pool.h"
#include "realtime/doc_lock.h"
#include "realtime/websocket_api.h"
#include "realtime/ws_client.h"
#include "support/wait.h"
#include "tabledata/permission_source.h"

namespace core::realtime {
namespace {

using namespace std::chrono_literals;
using ::core::testing::WaitUntil;
using tabledata::FilterTableAndData;
using testing::Client;
using testing::UrlEncode;

// Revocation that can be made to fail, as when Redis is gone. It keeps what is revoked, single tokens and users'
// revocation times, as the Redis store does.
class SwitchStorer : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string& token) const override {
    if (down) return Fail(Errorf("dial tcp: connection refused"));
    std::lock_guard lk(mu);
    return tokens.contains(token);
  }
  Status Set(const Ctx&, const std::string& token, std::chrono::milliseconds) const override {
    std::lock_guard lk(mu);
    tokens.insert(token);
    return Ok();
  }
  Result<auth::Revoked> CheckOwned(const Ctx& ctx, const std::string& token,
                                   const auth::TokenOwner& owner) const override {
    auto single = Check(ctx, token);
    if (!single) return Fail(single.error());
    if (*single) return auth::Revoked::kToken;
    std::lock_guard lk(mu);
    auto it = owners.find(std::string(owner.project_id) + "/" + std::string(owner.user_id));
    return it != owners.end() && owner.issued_at <= it->second ? auth::Revoked::kOwner : auth::Revoked::kNo;
  }
  Status SetOwner(const Ctx&, std::string_view project_id, std::string_view user_id, int64_t at,
                  std::chrono::milliseconds) const override {
    std::lock_guard lk(mu);
    owners[std::string(project_id) + "/" + std::string(user_id)] = at;
    return Ok();
  }
  std::atomic<bool> down{false};
  mutable std::mutex mu;
  mutable std::set<std::string> tokens;
  mutable std::map<std::string, int64_t> owners;
};

class FixedPermissions final : public tabledata::PermissionSource {
 public:
  Result<Json> GetCurrentUserInfo(const Ctx&, std::string_view, const std::string&) const override {
    return Json::object();
  }
  Result<Json> FilterPermissionDataSQLV2(const Ctx&, std::string_view, const std::string&, const Json&, const Json&,
                                         std::string_view) const override {
    return Json::object();
  }
  Result<std::vector<FilterTableAndData>> GetFilterIDs(const Ctx&, std::string_view,
                                                       const std::string& user) const override {
    auto it = by_user.find(user);
    if (it == by_user.end()) return std::vector<FilterTableAndData>{};
    return it->second;
  }
  std::map<std::string, std::vector<FilterTableAndData>> by_user;
};

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storer_ = std::make_shared<SwitchStorer>();
    auth::Options o;
    o.signing_key = "session-test-signing-key";
    o.expired = 3600;
    auther_ = std::make_shared<auth::JWTAuth>(o, storer_, core::SystemClock());
    perms_ = std::make_shared<FixedPermissions>();
    perms_->by_user["u1"] = {{"T1", Json::array({"5"}), false}};
    perms_->by_user["u2"] = {{"T1", nullptr, true}};
    pool_ = std::make_shared<task::Pool>(task::PoolOptions{4, 0, 1});
    auto env = std::make_shared<SessionEnv>();
    env->auther = auther_;
    env->root_user = "root";
    env->clock = core::SystemClock();
    env->admin_check = [](const Ctx&, const std::string&, const std::string& user) -> Result<bool> {
      if (user == "broken") return Fail(Errorf("user row missing"));
      return user == "admin";
    };
    env->permissions = perms_;
    env->tags = [](const Ctx&, const std::string&, const std::string&, const Json&,
                   const std::string& tag) -> Result<std::shared_ptr<const Json>> {
      if (tag == "t1") return std::make_shared<const Json>(Json{{"id", "t1"}, {"fixed", 1}});
      return std::make_shared<const Json>(Json{{"id", tag}});
    };
    env->pool = pool_;
    env->registries = std::make_shared<Registries>();
    env->ticker = std::make_shared<Ticker>();
    env->locks = std::make_shared<DocLocks>(env->registries, pool_);
    env->first_message_timeout = 400ms;
    env->time_interval = 300ms;
    env->revocation_poll = 50ms;
    env->revocation_recheck = 400ms;
    env_ = env;
    api_ = std::make_shared<WebsocketAPI>(env_);
    engine_ = std::make_shared<http::Engine>("test");
    engine_->Group("/core").GET("/ws/:type", [api = api_](http::Context& c) { api->ReceiveDataWs(c); });
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    server_->Stop(500ms);
    pool_->Shutdown(500ms);
  }

  std::string Token(const std::string& project, const std::string& user) {
    auto t = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, user);
    EXPECT_TRUE(t.has_value());
    return t ? t->access_token : std::string();
  }
  std::string Target(const std::string& type, const std::string& user, const std::string& project = "p",
                     const std::string& extra = "") {
    std::string t = "/core/ws/" + type + "?x-request-project=" + project;
    if (!user.empty()) t += "&token=" + UrlEncode("Bearer " + Token(project, user));
    return t + extra;
  }
  std::unique_ptr<Client> Open(const std::string& target) { return std::make_unique<Client>(server_->Port(), target); }
  // Opens a data session and waits until its queue is registered.
  std::unique_ptr<Client> Subscribe(const std::string& type, const std::string& user, const std::string& data,
                                    size_t registered) {
    auto c = Open(Target(type, user));
    c->Send(R"({"type":"x","data":)" + data + "}");
    WaitUntil([&] { return Count(type) >= registered; });
    EXPECT_GE(Count(type), registered) << type << " " << data;
    return c;
  }
  size_t Count(const std::string& type, const std::string& project = "p") {
    auto& r = *env_->registries;
    if (type == "data") return r.data.Count(project);
    if (type == "logs") return r.log.Count(project);
    if (type == "tabledata") return r.node.Count(project);
    if (type == "systemvariable") return r.system_variable.Count(project);
    return 0;
  }
  void PushData(const std::string& record, Json fields, const std::string& project = "p") {
    auto d = std::make_shared<DataMessageWebsocket>();
    d->tableId = "T1";
    d->tableDataId = record;
    d->id = record;
    d->fields = std::move(fields);
    env_->registries->data.Range(project, d);
  }

  std::shared_ptr<SwitchStorer> storer_;
  std::shared_ptr<auth::JWTAuth> auther_;
  std::shared_ptr<FixedPermissions> perms_;
  std::shared_ptr<task::Pool> pool_;
  std::shared_ptr<const SessionEnv> env_;
  std::shared_ptr<WebsocketAPI> api_;
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(SessionTest, DataSessionStreamsItsRecordRoundedAndLeavesTheRegistryWhenClosed) {
  auto all = Subscribe("data", "root", R"([{"tableId":"T1","id":"r1","allTag":true}])", 1);
  auto t2 = Subscribe("data", "root", R"([{"tableId":"T1","id":"r1","tagId":"t2"}])", 2);
  PushData("r2", {{"t1", 1.0}});
  PushData("r1", {{"b", true}, {"t2", 1.23456}, {"s", "x"}, {"t1", 2.25}});
  Json f = all->NextJson();
  EXPECT_EQ(f["code"], 200);
  EXPECT_EQ(f["data"]["fields"], (Json{{"b", 1}, {"t2", 1.235}, {"s", "x"}, {"t1", 2.2}})) << f.dump();
  EXPECT_EQ(f["data"]["tableDataId"], "r1") << "the message of r2 came first and did not arrive";
  EXPECT_GT(f["data"]["time"].get<int64_t>(), 1700000000000);
  EXPECT_EQ(t2->NextJson()["data"]["fields"], (Json{{"t2", 1.235}}));
  PushData("r1", {{"t1", 2.35}});
  EXPECT_EQ(all->NextJson()["data"]["fields"]["t1"], 2.4);
  EXPECT_FALSE(t2->Next(200ms).has_value()) << "t1 is not subscribed there";

  // Later client messages change nothing.
  all->Send(R"({"type":"x","data":[{"tableId":"T1","id":"r2","allTag":true}]})");
  PushData("r2", {{"s", "y"}});
  EXPECT_FALSE(all->Next(200ms).has_value());

  all->Close();
  ASSERT_TRUE(WaitUntil([&] { return Count("data") == 1; })) << "the closed session leaves its registry";
  PushData("r1", {{"t2", 3.0}});
  EXPECT_EQ(t2->NextJson()["data"]["fields"]["t2"], 3.0) << "the others still receive";
}

TEST_F(SessionTest, OpeningRefusalsSendOneFrameThenClose) {
  const std::string root = Token("p", "root");
  struct Case {
    std::string target;
    std::string first;  // the first message, when one is sent
    std::string error;
    std::string message;  // a prefix
  } cases[] = {
      {"/core/ws/data?x-request-project=p&token=" + root, "", "user", "获取当前用户ID失败:"},
      {"/core/ws/data?x-request-project=p", "", "token", "websocket请求未包含token"},
      {Target("foo", "root"), R"({"data":[]})", "query", "请求参数中订阅类型的值不正确"},
      {Target("data", "root"), R"({"data":[{"id":"r1","allTag":true}]})", "table", "请求的请求参数query中表ID字段为空"},
      {Target("logs", "root"), R"({"data":{"tableId":"T1","id":"r1"}})", "level",
       "请求参数query中level字段不存在或格式错误"},
      {Target("data", "root"), "[1,2]", "query", "解序列化发送过来的请求参数失败:"},
      {Target("data", "root"), "not json", "query", "解序列化发送过来的请求参数失败:"},
      {Target("data", "broken"), "", "user", "获取当前用户登录信息失败:user row missing"},
      // A token of another project than the URL's; without the parameter the session's project is "default".
      {"/core/ws/data?x-request-project=q&token=" + UrlEncode("Bearer " + root), "", "user",
       "获取当前用户ID失败:请求中项目id与认证中项目id不一致"},
      {"/core/ws/time?token=" + UrlEncode("Bearer " + root), "", "user",
       "获取当前用户ID失败:请求中项目id与认证中项目id不一致"},
  };
  for (const auto& c : cases) {
    auto client = Open(c.target);
    if (!c.first.empty()) client->Send(c.first);
    Json f = client->NextJson();
    EXPECT_EQ(f["code"], 400) << c.target << " " << f.dump();
    EXPECT_EQ(f["error"], c.error) << c.target;
    EXPECT_TRUE(f["message"].get<std::string>().starts_with(c.message)) << c.target << " -> " << f.dump();
    EXPECT_TRUE(client->WaitClosed()) << c.target;
  }
  // A client that never sends its subscription is answered and closed after the first-message time.
  auto silent = Open(Target("data", "root"));
  Json late = silent->NextJson(2s);
  EXPECT_EQ(late["error"], "query");
  EXPECT_TRUE(late["message"].get<std::string>().starts_with("获取发送过来的请求参数失败:")) << late.dump();
  EXPECT_TRUE(silent->WaitClosed());
}

TEST_F(SessionTest, PermissionsDecideWhatAUserReceives) {
  // u1 may see record "5" (a text): the number 5 is another id.
  auto number = Subscribe("data", "u1", R"([{"tableId":"T1","id":5,"tagId":"t1"}])", 1);
  auto text = Subscribe("data", "u1", R"([{"tableId":"T1","id":"5","tagId":"t1"}])", 2);
  auto whole = Subscribe("data", "u2", R"([{"tableId":"T1","id":"5","tagId":"t1"}])", 3);
  PushData("5", {{"t1", 1.0}});
  EXPECT_EQ(text->NextJson()["data"]["fields"]["t1"], 1.0);
  EXPECT_EQ(whole->NextJson()["data"]["fields"]["t1"], 1.0) << "a grant of the whole table";
  EXPECT_FALSE(number->Next(200ms).has_value());
  EXPECT_FALSE(number->closed());

  // Logs of a record the user may not see: nothing, and the session stays open.
  auto logs = Subscribe("logs", "u1", R"({"tableId":"T1","id":"r1","level":["error"]})", 1);
  auto own = Subscribe("logs", "u2", R"({"tableId":"T1","id":"r1","level":["error"]})", 2);
  for (const char* level : {"info", "error"}) {
    auto l = std::make_shared<DriverLog>();
    l->id = "r1";
    l->tableId = "T1";
    l->level = level;
    l->message = "line";
    env_->registries->log.Range("p", l);
  }
  Json line = own->NextJson();
  EXPECT_EQ(line["data"]["level"], "error");
  EXPECT_FALSE(own->Next(200ms).has_value()) << "the info line did not pass";
  EXPECT_FALSE(logs->Next(100ms).has_value());
  EXPECT_FALSE(logs->closed());
}

TEST_F(SessionTest, TimeAndSystemVariableSessions) {
  auto clock = Open(Target("time", "root"));
  Json first = clock->NextJson(1s);
  ASSERT_TRUE(first.contains("time")) << first.dump();
  EXPECT_GT(first["time"].get<int64_t>(), 1700000000000);
  Json second = clock->NextJson(2s);
  EXPECT_GE(second["time"].get<int64_t>() - first["time"].get<int64_t>(), 250) << "one interval later";

  auto sv = Open(Target("systemvariable", "root"));
  ASSERT_TRUE(WaitUntil([&] { return Count("systemvariable") == 1; }));
  env_->registries->system_variable.Range("p", std::make_shared<const Json>(Json{{"id", "v1"}, {"value", 3}}));
  env_->registries->system_variable.Range("p", std::make_shared<const Json>(Json("not an object")));
  env_->registries->system_variable.Range("p", std::make_shared<const Json>(Json{{"id", "v2"}}));
  EXPECT_EQ(sv->NextJson()["data"]["id"], "v1");
  EXPECT_EQ(sv->NextJson()["data"]["id"], "v2");
  sv->Close();
  EXPECT_TRUE(WaitUntil([&] { return Count("systemvariable") == 0; }));
}

TEST_F(SessionTest, HostileFirstMessagesAreRefusedWithoutHarm) {
  std::string deep = R"({"data":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto d = Open(Target("data", "root"));
  d->Send(deep);
  Json f = d->NextJson();
  EXPECT_EQ(f["error"], "query") << f.dump();
  EXPECT_TRUE(d->WaitClosed());

  auto big = Open(Target("data", "root"));
  big->Send(std::string(20u << 20, 'x'));
  auto answer = big->Next(5s);
  if (answer) {
    EXPECT_EQ(Json::parse(*answer)["error"], "query");
  }
  EXPECT_TRUE(big->WaitClosed(5s));

  // The server still serves.
  auto after = Subscribe("data", "root", R"([{"tableId":"T1","id":"r1","allTag":true}])", 1);
  PushData("r1", {{"s", "ok"}});
  EXPECT_EQ(after->NextJson()["data"]["fields"]["s"], "ok");
}

TEST_F(SessionTest, ManySessionsHoldNoThreadOfTheirOwn) {
  // Warm up: the first session may start the transport's spare threads.
  { auto warm = Subscribe("data", "root", R"([{"tableId":"T1","id":"r1","allTag":true}])", 1); }
  ASSERT_TRUE(WaitUntil([&] { return Count("data") == 0; }));
  const int before = Threads();
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(Open(Target("data", "root")));
      clients.back()->Send(R"({"data":[{"tableId":"T1","id":"r1","allTag":true}]})");
    }
    ASSERT_TRUE(WaitUntil([&] { return Count("data") == 200; }, 10s)) << Count("data");
    PushData("r1", {{"s", "x"}});
    EXPECT_TRUE(clients.front()->Next().has_value());
    EXPECT_TRUE(clients.back()->Next().has_value());
    EXPECT_LE(Threads(), before + 2) << "round " << round;
    for (auto& c : clients) c->Close();
    ASSERT_TRUE(WaitUntil([&] { return Count("data") == 0; }, 10s)) << Count("data");
  }
  EXPECT_TRUE(WaitUntil([&] { return env_->open->load() == 0; }));
  EXPECT_LE(Threads(), before + 2);
}

TEST_F(SessionTest, AFailingTokenStoreRefusesNewSessionsOnly) {
  auto open = Subscribe("data", "root", R"([{"tableId":"T1","id":"r1","allTag":true}])", 1);
  storer_->down = true;
  auto refused = Open(Target("data", "root"));
  Json f = refused->NextJson();
  EXPECT_EQ(f["error"], "user");
  EXPECT_TRUE(f["message"].get<std::string>().starts_with("获取当前用户ID失败:")) << f.dump();
  EXPECT_TRUE(refused->WaitClosed());
  PushData("r1", {{"s", "still"}});
  EXPECT_EQ(open->NextJson()["data"]["fields"]["s"], "still");
  storer_->down = false;
  auto again = Subscribe("data", "root", R"([{"tableId":"T1","id":"r1","allTag":true}])", 2);
  PushData("r1", {{"s", "back"}});
  EXPECT_EQ(again->NextJson()["data"]["fields"]["s"], "back");
}

// A session lives as long as its token: the user's deletion (every road revokes his tokens), a logout of the token
// and a revocation another process made (seen only in the store) each end it with the opening's "user" frame, and
// no record change reaches it after. The sessions of other users, and of his other tokens on a logout, go on.
TEST_F(SessionTest, ARevokedTokenEndsItsOpenSessions) {
  struct Case {
    const char* name;
    int64_t code;  // a token revoked with its deleted user is refused as the routes refuse it
  } cases[] = {{"deletion", 401}, {"logout", 400}, {"elsewhere", 401}};
  auto open = [&](const std::string& token) {
    auto c = Open("/core/ws/tabledata?x-request-project=p&token=" + UrlEncode("Bearer " + token));
    c->Send(R"({"type":"x","data":[{"tableId":"T1","all":true}]})");
    return c;
  };
  // A change of record 5, which both users may see; `mark` tells the changes apart.
  auto change = [&](const std::string& mark) {
    env_->registries->node.Range("p", std::make_shared<Json>(Json{{"tableId", "T1"}, {"uid", "5"}, {"mark", mark}}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // A user of his own per case: a revocation covers every token of its second.
    const std::string user = "v-" + name;
    perms_->by_user[user] = {{"T1", nullptr, true}};
    const std::string token = Token("p", user);
    const std::string other = Token("p", "u1");
    const size_t before = Count("tabledata");
    auto mine = open(token);
    auto theirs = open(other);
    WaitUntil([&] { return Count("tabledata") >= before + 2; });
    ASSERT_EQ(Count("tabledata"), before + 2);
    change("before");
    ASSERT_EQ(mine->NextJson()["data"]["mark"], "before");
    ASSERT_EQ(theirs->NextJson()["data"]["mark"], "before");

    if (name == "deletion") {
      ASSERT_TRUE(auther_->RevokeUser(Ctx{}, "p", user).has_value());
    } else if (name == "logout") {
      ASSERT_TRUE(auther_->DestroyToken(Ctx{}, token).has_value());
    } else {
      ASSERT_TRUE(storer_
                      ->SetOwner(Ctx{}, "p", user,
                                 std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count(),
                                 1h)
                      .has_value());
    }
    // A change right after a revocation in this process is never sent; one elsewhere is found within the recheck.
    if (name != "elsewhere") change("after");
    Json f = mine->NextJson(2s);
    ASSERT_TRUE(f.is_object()) << "no frame";
    EXPECT_EQ(f["error"], "user") << f.dump();
    EXPECT_EQ(f["code"], c.code) << f.dump();
    EXPECT_TRUE(f.value("message", "").starts_with("获取当前用户ID失败:")) << f.dump();
    EXPECT_TRUE(mine->WaitClosed());
    change("after");
    EXPECT_EQ(mine->Next(200ms), std::nullopt);
    WaitUntil([&] { return Count("tabledata") == before + 1; });
    EXPECT_EQ(Count("tabledata"), before + 1);

    // The other user's session saw every change and goes on.
    change("last");
    Json last = Json::object();
    for (int i = 0; i < 5 && last.is_object() && last.value("/data/mark"_json_pointer, "") != "last"; ++i) {
      last = theirs->NextJson();
    }
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last.value("/data/mark"_json_pointer, ""), "last") << last.dump();
    EXPECT_FALSE(theirs->closed());
    theirs->Close();
    WaitUntil([&] { return Count("tabledata") == before; });
    // His next session with the revoked token is refused at the opening.
    auto again = Open("/core/ws/tabledata?x-request-project=p&token=" + UrlEncode("Bearer " + token));
    EXPECT_EQ(again->NextJson()["error"], "user");
    EXPECT_TRUE(again->WaitClosed());
  }
}

// A connection whose transport backlog the test sets, as for a client that stopped reading.
class SlowConn final : public http::WebSocket {
 public:
  void OnMessage(MessageHandler h) override { on_message = std::move(h); }
  void OnClose(CloseHandler h) override { on_close = std::move(h); }
  Status Send(std::string m) override {
    std::lock_guard lk(mu);
    sent.push_back(std::move(m));
    return Ok();
  }
  Status SendBinary(std::string m) override { return Send(std::move(m)); }
  void Close() override { closed = true; }
  bool Closed() const override { return closed; }
  size_t Pending() const override { return backlog.load(); }
  const std::string& RemoteAddr() const override { return addr; }
  size_t Sent() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  MessageHandler on_message;
  CloseHandler on_close;
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<bool> closed{false};
  std::atomic<size_t> backlog{0};
  std::string addr = "127.0.0.1";
};

TEST_F(SessionTest, ASessionHoldsBackWhileItsClientDoesNotRead) {
  auto conn = std::make_shared<SlowConn>();
  conn->backlog = 100000;
  OpenRequest req;
  req.type = "data";
  req.token = "Bearer " + Token("p", "root");
  req.project = "p";
  req.query = R"([{"tableId":"T1","id":"r1","allTag":true}])";
  Session::Open(env_, conn, req, Ctx{});
  ASSERT_EQ(Count("data"), 1u);
  for (int i = 0; i < 6000; ++i) PushData("r1", {{"s", i}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(conn->Sent(), 0u) << "nothing is written past the transport's backlog";
  conn->backlog = 0;
  ASSERT_TRUE(WaitUntil([&] { return conn->Sent() >= 2500; }));
  EXPECT_LE(conn->Sent(), 5000u) << "the queue and its grace park hold the rest; the excess was given up";
  auto closed = std::move(conn->on_close);  // the transport releases its close handler once called
  closed("");
  EXPECT_EQ(Count("data"), 0u);
  EXPECT_TRUE(conn->closed);
}

// ---- document locks ----

std::string LockOp(const std::string& doc, const std::string& op) {
  return Json{{"type", "x"}, {"data", {{"docId", doc}, {"op", op}}}}.dump();
}

TEST_F(SessionTest, LockSessionsRacingForOneDocumentHaveOneWinner) {
  constexpr int kSessions = 12;
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < kSessions; ++i) {
    viewers.push_back(Open(Target("lock", "u" + std::to_string(i))));
    viewers.back()->Send(LockOp("D", "query"));
    ASSERT_EQ(viewers.back()->NextJson()["code"], 200);
  }
  ASSERT_EQ(env_->registries->doc_lock.Get("p", "D")->ViewSissionIds.size(), static_cast<size_t>(kSessions));
  std::vector<std::thread> racers;
  for (auto& v : viewers) racers.emplace_back([&v] { v->Send(LockOp("D", "lock")); });
  for (auto& t : racers) t.join();
  // Every viewer hears of the one lock once, and every one but the winner (whom the lock frame names) hears its own
  // request refused. The lock frame comes from the dispatcher, a refusal from the session's own turn: each viewer
  // is read until both have come, then a moment more for anything extra.
  std::set<std::string> holders;  // the lock's session, as the viewers heard it
  int refused = 0;
  for (int i = 0; i < kSessions; ++i) {
    const std::string user = "u" + std::to_string(i);
    int lock_frames = 0, refusals = 0;
    std::string winner;
    auto take = [&](const std::string& text) {
      Json j = Json::parse(text);
      if (j["code"] == 400) {
        EXPECT_EQ(j["message"], "文档已锁") << user;
        ++refusals;
      } else if (j["data"]["lock"] == true) {
        holders.insert(j["data"]["lockUser"].value("sessionId", ""));
        winner = j["data"]["lockUser"].value("userId", "");
        ++lock_frames;
      }
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
          if (auto f = viewers[i]->Next(50ms)) take(*f);
          return lock_frames > 0 && (refusals > 0 || winner == user);
        },
        10s))
        << user << " heard " << lock_frames << " lock frame(s), " << refusals << " refusal(s)";
    for (auto f = viewers[i]->Next(200ms); f; f = viewers[i]->Next(200ms)) take(*f);
    EXPECT_EQ(lock_frames, 1) << user << ": every viewer hears of the one lock once";
    EXPECT_EQ(refusals, winner == user ? 0 : 1) << user;
    refused += refusals;
  }
  EXPECT_EQ(refused, kSessions - 1);
  ASSERT_EQ(holders.size(), 1u) << "one holder for every viewer";
  auto state = env_->registries->doc_lock.Get("p", "D");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Lock);
  EXPECT_EQ(state->LockSissionId, *holders.begin());
}

TEST_F(SessionTest, LockSessionKeepsOneStatePerViewedDocumentAndLeavesNothingBehind) {
  auto walker = Open(Target("lock", "u1"));
  walker->Send(LockOp("w0", "query"));
  ASSERT_EQ(walker->NextJson()["code"], 200);
  walker->Send(LockOp("w0", "lock"));
  for (int i = 1; i < 1000; ++i) walker->Send(LockOp("w" + std::to_string(i), "query"));
  ASSERT_TRUE(WaitUntil([&] { return env_->registries->doc_lock.Get("p", "w999").has_value(); }));
  EXPECT_EQ(env_->registries->doc_lock.Count("p"), 1u);
  EXPECT_FALSE(env_->registries->doc_lock.Get("p", "w0").has_value()) << "the lock went with its last viewer";

  // Another project's document of the same id is its own.
  auto other = Open(Target("lock", "u2", "q"));
  other->Send(LockOp("w999", "query"));
  Json f = other->NextJson();
  EXPECT_EQ(f["data"]["viewUsers"], Json::array({"u2"})) << f.dump();
  EXPECT_EQ(env_->registries->doc_lock.Count("q"), 1u);

  walker->Close();
  other->Close();
  EXPECT_TRUE(
      WaitUntil([&] { return env_->registries->doc_lock.Count("p") + env_->registries->doc_lock.Count("q") == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return env_->locks->Sessions() == 0; })) << "the session map is left empty";
}

// Every type bounds the messages of its client by what it takes: past the bound the connection is closed with 1009
// before the message is held, whatever the type, in the opening phase and after it.
TEST_F(SessionTest, EachTypeBoundsTheMessagesOfItsClient) {
  struct Case {
    std::string type;
    size_t bound;  // of the first message
  } cases[] = {
      {"time", kIdleMessageBytes},
      {"systemvariable", kIdleMessageBytes},
      {"report", kIdleMessageBytes},
      {"foo", kIdleMessageBytes},
      {"lock", kLockMessageBytes},
      {"data", kQueryMessageBytes},
      {"logs", kQueryMessageBytes},
      {"warning", kQueryMessageBytes},
      {"message", kQueryMessageBytes},
      {"tabledata", kQueryMessageBytes},
      {"historycomputed", kQueryMessageBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto client = Open(Target(c.type, "root"));
    client->Send(std::string(c.bound + 1, ' '));
    EXPECT_TRUE(client->WaitClosed(5s));
    EXPECT_EQ(client->close_code(), 1009);
  }
  EXPECT_TRUE(WaitUntil([&] { return env_->open->load() == 0; })) << env_->open->load() << " sessions left";

  // A query far over the few KiB of later messages is taken as the first message; once subscribed, the client's
  // messages are bounded as every idle one is, and the session that ends leaves its registry.
  Json items = Json::array();
  for (int i = 0; items.dump().size() < 200 * 1024; ++i) {
    items.push_back({{"tableId", "T1"}, {"id", "r" + std::to_string(i)}, {"allTag", true}});
  }
  auto data = Subscribe("data", "root", items.dump(), 1);
  PushData("r7", {{"s", "ok"}});
  EXPECT_EQ(data->NextJson()["data"]["fields"]["s"], "ok");
  data->Send(std::string(kIdleMessageBytes, ' '));
  data->Send(std::string(kIdleMessageBytes + 1, ' '));
  EXPECT_TRUE(data->WaitClosed(5s));
  EXPECT_EQ(data->close_code(), 1009);
  EXPECT_TRUE(WaitUntil([&] { return Count("data") == 0; }));
  EXPECT_EQ(server_->WebsocketReadsHeld(), 0u);
}

TEST_F(SessionTest, LongDocumentIdsAreRefusedAndAnIdIsHeldOnce) {
  const std::string longest(kMaxDocIdBytes, 'L');
  const std::string refused_text =
      fmt::format("websocket请求参数不支持:文档编号长{}字节,超过{}字节", kMaxDocIdBytes + 1, kMaxDocIdBytes);

  // The first request: an id at the bound is a document; one byte more ends the session with its frame, before the
  // session map or the registry keep anything of it.
  auto at = Open(Target("lock", "u1"));
  at->Send(LockOp(longest, "query"));
  Json joined = at->NextJson();
  EXPECT_EQ(joined["data"]["docId"], longest) << joined.dump().substr(0, 200);
  auto over = Open(Target("lock", "u1"));
  over->Send(LockOp(longest + "L", "query"));
  EXPECT_EQ(over->NextJson(), (Json{{"code", 400}, {"error", "query"}, {"message", refused_text}}));
  EXPECT_TRUE(over->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return env_->locks->Sessions() == 1; }));
  EXPECT_EQ(env_->registries->doc_lock.Count("p"), 1u);

  // A second viewer of the document shares the id the registry keeps: the registry, both session-map entries and
  // both sessions hold one string.
  auto second = Open(Target("lock", "u2"));
  second->Send(LockOp(longest, "query"));
  ASSERT_EQ(second->NextJson()["code"], 200);
  auto key = env_->registries->doc_lock.Key("p", longest);
  ASSERT_TRUE(key);
  EXPECT_GE(key.use_count(), 6) << "the registry, two entries, two sessions and this one";

  // In the loop a long id is refused and the session goes on with its document; a request of the longest id with
  // every byte escaped is still read.
  // (Leaving a document announces the departure to its viewers, the session itself still among them.)
  auto joined_frame = [&](const std::string& doc, size_t viewers) {
    for (Json f = at->NextJson(); f.is_object(); f = at->NextJson()) {
      if (f["data"]["docId"] == doc && f["data"]["viewUsers"].size() == viewers) return true;
    }
    return false;
  };
  at->Send(LockOp(std::string(kMaxDocIdBytes, '\x01'), "query"));
  EXPECT_TRUE(joined_frame(std::string(kMaxDocIdBytes, '\x01'), 1));
  at->Send(LockOp(longest, "query"));
  EXPECT_TRUE(joined_frame(longest, 2));
  at->Send(LockOp(longest + "L", "lock"));
  EXPECT_EQ(at->NextJson(), (Json{{"code", 400}, {"error", "query"}, {"message", refused_text}}));
  at->Send(LockOp(longest, "lock"));
  EXPECT_EQ(at->NextJson()["data"]["lock"], true);

  // Ids of 8 MiB: each session is closed by the transport (1009) and none keeps a trace.
  std::vector<std::unique_ptr<Client>> huge;
  for (int i = 0; i < 8; ++i) {
    huge.push_back(Open(Target("lock", "u3")));
    huge.back()->Send(LockOp(std::string(size_t{8} << 20, static_cast<char>('a' + i)), "query"));
  }
  for (auto& h : huge) {
    EXPECT_TRUE(h->WaitClosed(10s));
    EXPECT_EQ(h->close_code(), 1009);
  }
  EXPECT_EQ(env_->locks->Sessions(), 2u);
  EXPECT_EQ(env_->registries->doc_lock.Count("p"), 1u);
}

// What a lock session keeps counts against its user's ceiling: past it the user's sessions holding the most are
// closed (1008), the departures are announced as any, and another user's session is untouched.
TEST_F(SessionTest, LockSessionsCountAgainstTheirUsersCeiling) {
  server_->Stop(500ms);
  http::ServerOptions o;
  o.websocket_send_owner_bytes = 6 * kMaxDocIdBytes;
  server_ = std::make_unique<http::Server>(engine_, o);
  ASSERT_TRUE(server_->Start().has_value());

  auto other = Open(Target("lock", "u2"));
  other->Send(LockOp(std::string(kMaxDocIdBytes, 'o'), "query"));
  ASSERT_EQ(other->NextJson()["code"], 200);
  std::vector<std::unique_ptr<Client>> mine;
  for (int i = 0; i < 8; ++i) {
    mine.push_back(Open(Target("lock", "u1")));
    mine.back()->Send(LockOp(std::string(kMaxDocIdBytes, static_cast<char>('a' + i)), "query"));
  }
  int open = 0, shed = 0;
  for (auto& m : mine) {
    if (m->WaitClosed(1s)) {
      // The close frame goes out only when no write is under way (the joining frame may still be).
      EXPECT_TRUE(m->close_code() == 1008 || m->close_code() == 0) << m->close_code();
      ++shed;
    } else {
      ++open;
    }
  }
  EXPECT_GE(shed, 2);
  EXPECT_LE(open, 6);
  EXPECT_EQ(server_->Stats().websockets_shed.load(), static_cast<uint64_t>(shed));
  EXPECT_TRUE(WaitUntil([&] { return env_->registries->doc_lock.Count("p") == static_cast<size_t>(open) + 1; }))
      << env_->registries->doc_lock.Count("p") << " documents for " << open << " open sessions of u1";
  EXPECT_FALSE(other->closed());
  other->Send(LockOp(std::string(kMaxDocIdBytes, 'o'), "lock"));
  EXPECT_EQ(other->NextJson()["data"]["lock"], true);
}

}  // namespace
}  // namespace core::realtime
