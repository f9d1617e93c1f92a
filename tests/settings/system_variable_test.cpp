// System variables over HTTP and gRPC on real PostgreSQL, MariaDB and SQLite, with the cached variables in the shared
// Redis and the change notices on the shared MQTT broker.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <regex>

#include "core/core.grpc.pb.h"
#include "entity/helpers/store_fixture.h"
#include "entity/setting.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/task/pool.h"
#include "variable_fixture.h"

namespace core::settings {
namespace {

using system::testing::Escape;
using system::testing::Reply;
using testing::Inbox;
using testing::WaitUntil;
using namespace std::chrono_literals;

redis::Client* SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    c.Addrs = {core::testing::Env("CORE_TEST_REDIS_ADDR")};
    auto opened = redis::NewRedisDB(c);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      return std::shared_ptr<redis::Client>();
    }
    return opened->client;
  }();
  return client.get();
}

// One broker client for the program: the service publishes through it and the tests subscribe through it, so a
// message the test publishes after a request arrives after every notice that request sent.
mq::MQ* SharedMQ() {
  static mq::Opened opened = [] {
    config::MQConf c;
    c.MQType = "MQTT";
    c.MQTT.Host = core::testing::Env("CORE_TEST_MQTT_HOST");
    c.MQTT.Port = std::atoll(core::testing::Env("CORE_TEST_MQTT_PORT").c_str());
    c.MQTT.ClientIdPrefix = "sysvar_test";
    auto r = mq::NewMQ(c, "core", std::make_shared<task::Pool>(task::PoolOptions{.workers = 4}));
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return mq::Opened{};
    }
    return std::move(*r);
  }();
  return opened.mq.get();
}

template <class T>
std::shared_ptr<T> Borrow(T* p) {
  return std::shared_ptr<T>(p, [](T*) {});
}

class SystemVariableTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(core::testing::Env("CORE_TEST_REDIS_ADDR").empty()) << "CORE_TEST_REDIS_ADDR is not set";
    ASSERT_FALSE(core::testing::Env("CORE_TEST_MQTT_HOST").empty()) << "CORE_TEST_MQTT_HOST is not set";
    ASSERT_NE(SharedRedis(), nullptr);
    ASSERT_NE(SharedMQ(), nullptr);
    auto err = server_.Build(Borrow(db_), Borrow(SharedRedis()), Borrow(SharedMQ()));
    ASSERT_TRUE(err.empty()) << err;
    // The log entry's read-back attaches the acting user, whose table every real project has. He is an
    // application, so that his claim to write as a service counts.
    entity::User u;
    u.id = "u1";
    u.name = "张三";
    u.type = "app";
    Put(std::vector<entity::User>{u});
    for (const char* kind : {"systemvariable", "logHandle"}) {
      ASSERT_TRUE(SharedMQ()->Consume(ctx_, {kind, project_, "#"}, -1, inbox_.Take()).has_value());
    }
  }
  void TearDown() override {
    if (SharedMQ() != nullptr) {
      for (const char* kind : {"systemvariable", "logHandle"}) (void)SharedMQ()->UnSubscription(ctx_, {kind, project_, "#"});
    }
    if (SharedRedis() != nullptr) (void)SharedRedis()->Del(ctx_, {HashKey(), HashKey() + ":uid"});
    StoreTest::TearDown();
  }

  std::string HashKey() const { return project_ + ":system_variable"; }

  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             std::vector<std::pair<std::string, std::string>> extra = {}, bool token = true) {
    return server_.Call(project_, method, target, std::move(body), std::move(extra), token);
  }
  std::string Create(const Json& doc, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto r = Call("POST", "/core/systemVariable", doc.dump(), std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  entity::SystemVariable Row(const std::string& id) {
    auto row = server_.module->SystemVariable().Store().Get(ctx_, project_, id);
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    return row ? *row : entity::SystemVariable{};
  }
  // Puts the variable into the Redis hash as a cached read would.
  void Cache(const std::string& id) {
    entity::SystemVariableSchema form;
    ASSERT_TRUE(form.FromEntity(Row(id)).has_value());
    ASSERT_TRUE(SharedRedis()->HSet(ctx_, HashKey(), {{id, form.ToJson().dump()}}).has_value());
  }
  bool Cached(const std::string& id) {
    auto all = SharedRedis()->HGetAll(ctx_, HashKey());
    EXPECT_TRUE(all.has_value());
    return all && all->contains(id);
  }
  // Waits until a marker published now has arrived: every notice sent before it has arrived too.
  void Flush() {
    const std::string topic = "systemvariable/" + project_ + "/flush" + std::to_string(++flushes_);
    ASSERT_TRUE(
        SharedMQ()->Publish(ctx_, {"systemvariable", project_, "flush" + std::to_string(flushes_)}, "{}").has_value());
    ASSERT_TRUE(WaitUntil([&] { return inbox_.Has(topic); })) << "the marker did not arrive";
    // Deliveries are handled in parallel: give a notice received just before the marker the moment to land.
    std::this_thread::sleep_for(100ms);
  }
  // Waits until `n` notices of the kind arrived, then lets any further one arrive.
  std::vector<testing::Message> Await(const std::string& kind, size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return Notices(kind).size() >= n; })) << kind;
    Flush();
    return Notices(kind);
  }
  // The notices received, markers left out.
  std::vector<testing::Message> Notices(const std::string& kind) {
    std::vector<testing::Message> out;
    for (auto& m : inbox_.Under(kind + "/" + project_ + "/")) {
      if (m.topic.find("/flush") == std::string::npos) out.push_back(m);
    }
    return out;
  }

  testing::VariableServer server_;
  Inbox inbox_;
  int flushes_ = 0;
};

const Json kNumber = {{"name", "a"}, {"uid", "u1"}, {"type", "number"}, {"value", 3}};

TEST_P(SystemVariableTest, CreateStoresTheValueTextAndRefusesWhatDoesNotFit) {
  std::string id = Create(kNumber);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  auto row = Row(id);
  EXPECT_EQ(row.value, "3");
  EXPECT_EQ(row.uid, "u1");
  EXPECT_TRUE(row.create_time.has_value());

  struct Case {
    const char* name;
    Json body;
    int64_t code;
    const char* field;  // the body key that names the refused field, "" for none
    int status = 400;
  };
  const std::vector<Case> cases = {
      {"value as text", {{"name", "b"}, {"uid", "u2"}, {"type", "number"}, {"value", "3"}}, 120140009, ""},
      {"number taken", {{"name", "b"}, {"uid", "u1"}, {"type", "number"}, {"value", 1}}, 120010005, "uid"},
      {"blank in number", {{"name", "b"}, {"uid", "a b"}, {"type", "number"}, {"value", 1}}, 120140008, "uid"},
      {"leading blank in number", {{"name", "b"}, {"uid", " ab"}, {"type", "number"}, {"value", 1}}, 120140008, "uid"},
      {"blank number", {{"name", "b"}, {"uid", "  "}, {"type", "number"}, {"value", 1}}, 120010004, "uid"},
      {"name taken", {{"name", "a"}, {"uid", "u2"}, {"type", "number"}, {"value", 1}}, 120010003, "name"},
      // The name is checked first, before the missing type and value.
      {"blank name", {{"name", " "}}, 120010002, "name"},
      {"id taken", {{"id", id}, {"name", "b"}, {"uid", "u2"}, {"type", "number"}, {"value", 1}}, 120010005, "id"},
      {"no type", {{"name", "b"}, {"uid", "u2"}, {"value", 1}}, 120140002, "type"},
      {"null value", {{"name", "b"}, {"uid", "u2"}, {"type", "string"}, {"value", nullptr}}, 120140004, "value"},
      {"list for object", {{"name", "b"}, {"uid", "u2"}, {"type", "object"}, {"value", {1}}}, 120140009, ""},
      {"unknown type", {{"name", "b"}, {"uid", "u2"}, {"type", "int"}, {"value", 1}}, 120140009, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/core/systemVariable", c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    Json doc = r.Doc();
    EXPECT_EQ(doc.value("code", 0), c.code) << r.body;
    if (*c.field != '\0') EXPECT_TRUE(doc.contains(c.field)) << r.body;
  }
  auto bad = Call("POST", "/core/systemVariable", cases[0].body.dump()).Doc();
  EXPECT_NE(bad.value("message", "").find("存入值类型错误"), std::string::npos) << bad;

  auto anon = Call("POST", "/core/systemVariable", Json{{"name", "c"}, {"uid", "u3"}, {"type", "number"}, {"value", 0}}.dump(),
                   {}, false);
  EXPECT_EQ(anon.status, 401) << anon.body;
  // Zero and false are values.
  Create({{"name", "zero"}, {"uid", "u4"}, {"type", "number"}, {"value", 0}});
  std::string flag = Create({{"name", "flag"}, {"uid", "汉字Ab1_:!@$-"}, {"type", "boolean"}, {"value", false}});
  EXPECT_EQ(Row(flag).value, "false");

  auto list = Call("GET", "/core/systemVariable?query=" + Escape(R"({"withCount":true})"));
  EXPECT_EQ(list.headers.Get("Count"), "3") << list.body;
}

TEST_P(SystemVariableTest, PatchAnnouncesTheChangeOnceLoggedAndDropsTheCache) {
  std::string id = Create({{"name", "a"},
                           {"uid", "u1"},
                           {"type", "number"},
                           {"value", 3},
                           {"i18nProp", {{"en", "A"}}}},
                          {{"Request-Type", "service"}});
  Flush();
  EXPECT_TRUE(Notices("systemvariable").empty());
  Cache(id);

  auto r = Call("PATCH", "/core/systemVariable/" + id, R"({"value":5})", {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  EXPECT_FALSE(Cached(id));
  auto row = Row(id);
  EXPECT_EQ(row.value, "5");
  EXPECT_EQ(row.name, "a");
  EXPECT_EQ(row.uid, "u1");
  EXPECT_EQ(Json::parse(row.i18n_prop.value_or("null")), Json({{"en", "A"}}));

  auto vars = Await("systemvariable", 1);
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].topic, "systemvariable/" + project_ + "/" + id);
  EXPECT_EQ(vars[0].body, Json({{"id", id}, {"type", "number"}, {"value", 5}}));
  auto logs = Await("logHandle", 1);
  ASSERT_EQ(logs.size(), 1u);
  const Json& entry = logs[0].body;
  EXPECT_EQ(logs[0].topic, "logHandle/" + project_ + "/" + entry.value("id", ""));
  EXPECT_EQ(entry["logHandleType"], "systemVariable");
  EXPECT_EQ(entry["logHandleAction"], "edit");
  EXPECT_EQ(entry["type"], "系统变量修改");
  EXPECT_EQ(entry["remoteAddr"], "10.1.2.3");
  // Old data: the stored variable, narrowed to the keys the change sent.
  EXPECT_EQ(entry["oldData"], Json({{"id", id}, {"type", "number"}, {"value", 5}}));
  EXPECT_EQ(entry["data"], vars[0].body);

  // A service's change is neither logged nor announced, and still drops the cache.
  Cache(id);
  Flush();  // the notices of the earlier requests arrive first
  inbox_.Clear();
  ASSERT_EQ(Call("PATCH", "/core/systemVariable/" + id, R"({"value":6})", {{"Request-Type", "service"}}).status, 200);
  EXPECT_FALSE(Cached(id));
  EXPECT_EQ(Row(id).value, "6");
  Flush();
  EXPECT_TRUE(Notices("systemvariable").empty());
  EXPECT_TRUE(Notices("logHandle").empty());
}

TEST_P(SystemVariableTest, AProjectAtItsLogLimitStoresTheChangeAndAnnouncesNothing) {
  std::string id = Create(kNumber, {{"Request-Type", "service"}});
  entity::Setting setting;
  setting.id = "s1";
  setting.name = "s";
  setting.log = R"({"logCountLimit":{"maxCount":-1}})";
  Put(std::vector<entity::Setting>{setting});
  Flush();  // the notices of the earlier requests arrive first
  inbox_.Clear();
  ASSERT_EQ(Call("PATCH", "/core/systemVariable/" + id, R"({"value":7})").status, 200);
  ASSERT_EQ(Call("PUT", "/core/systemVariable/" + id, R"({"uid":"u1","type":"number","value":8})").status, 200);
  EXPECT_EQ(Row(id).value, "8");
  ASSERT_EQ(Call("DELETE", "/core/systemVariable/" + id).status, 200);
  Flush();
  EXPECT_TRUE(Notices("systemvariable").empty());
  EXPECT_TRUE(Notices("logHandle").empty());
}

TEST_P(SystemVariableTest, ReadsListsReplacesAndDeletes) {
  std::string a = Create({{"name", "a"}, {"uid", "u1"}, {"type", "object"}, {"value", {{"k", 1}}}, {"catalog", {{"id", "c1"}}}});
  std::string b = Create({{"name", "b"}, {"uid", "u2"}, {"type", "string"}, {"value", "x"}});

  auto plain = Call("GET", "/core/systemVariable", "", {}, false);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  ASSERT_EQ(plain.Doc().size(), 2u);
  for (const auto& item : plain.Doc()) {
    std::set<std::string> keys;
    for (const auto& [k, _] : item.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "type", "uid"})) << item;
  }
  auto with_value =
      Call("GET", "/core/systemVariable?query=" + Escape(R"({"project":{"value":1},"withCount":true})"), "", {}, false);
  ASSERT_EQ(with_value.status, 200) << with_value.body;
  EXPECT_EQ(with_value.headers.Get("Count"), "2");
  Json values = Json::object();
  for (const auto& item : with_value.Doc()) values[item.value("id", "")] = item.value("value", Json());
  EXPECT_EQ(values, Json({{a, {{"k", 1}}}, {b, "x"}}));

  auto one = Call("GET", "/core/systemVariable/" + a, "", {}, false);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.Doc()["value"], Json({{"k", 1}}));
  EXPECT_TRUE(one.Doc().contains("createTime"));
  auto unknown = Call("GET", "/core/systemVariable/nosuch", "", {}, false);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");
  // A project without any variable yet.
  auto empty = server_.Call(core::testing::RandomName("t_"), "GET", "/core/systemVariable", "", {}, false);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  // A replace writes every column: the name left out is stored empty; the creation time stays.
  auto before = Row(a);
  ASSERT_EQ(Call("PUT", "/core/systemVariable/" + a, R"({"uid":"u9","type":"number","value":2.5})").status, 200);
  auto replaced = Row(a);
  EXPECT_EQ(replaced.name, "");
  EXPECT_EQ(replaced.uid, "u9");
  EXPECT_EQ(replaced.value, "2.5");
  EXPECT_EQ(replaced.catalog_id, "");
  EXPECT_EQ(replaced.create_time, before.create_time);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int64_t code;
  };
  const std::vector<Case> refused = {
      {"replace without number", "PUT", "/core/systemVariable/" + a, R"({"type":"number","value":1})", 120140003},
      {"replace without type", "PUT", "/core/systemVariable/" + a, R"({"uid":"u9","value":1})", 120140002},
      {"replace taking a number", "PUT", "/core/systemVariable/" + a, R"({"uid":"u2","type":"number","value":1})",
       120010005},
      {"replace unknown", "PUT", "/core/systemVariable/nosuch", R"({"uid":"x","type":"number","value":1})", 100030002},
      {"update unknown", "PATCH", "/core/systemVariable/nosuch", R"({"value":1})", 100030002},
      {"update taking a name", "PATCH", "/core/systemVariable/" + a, R"({"name":"b"})", 120010003},
      {"update with a value of another type", "PATCH", "/core/systemVariable/" + b, R"({"value":[1]})", 120140009},
      {"delete unknown", "DELETE", "/core/systemVariable/nosuch", "", 100030002},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), c.code) << r.body;
  }
  EXPECT_EQ(Row(b).value, "x");

  Cache(b);
  Flush();  // the notices of the earlier requests arrive first
  inbox_.Clear();
  ASSERT_EQ(Call("DELETE", "/core/systemVariable/" + b).status, 200);
  EXPECT_EQ(Row(b).id, "");
  EXPECT_FALSE(Cached(b));
  auto logs = Await("logHandle", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body["logHandleAction"], "delete");
  auto vars = Await("systemvariable", 1);
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].body, Json({{"id", b}, {"name", "b"}, {"uid", "u2"}, {"type", "string"}, {"value", "x"},
                                {"createTime", vars[0].body.value("createTime", "")}}));
}

TEST_P(SystemVariableTest, ADeleteWhoseRowCannotBeReadBackStillDropsTheCache) {
  entity::SystemVariable bad;
  bad.id = "broken";
  bad.name = "broken";
  bad.uid = "broken";
  bad.type = "string";
  bad.value = "v";
  bad.i18n_prop = "{not json";
  Put(std::vector<entity::SystemVariable>{bad});
  ASSERT_TRUE(SharedRedis()->HSet(ctx_, HashKey(), {{"broken", R"({"id":"broken","uid":"broken"})"}}).has_value());

  auto r = Call("DELETE", "/core/systemVariable/broken");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), kCodeUnnumbered) << r.body;
  EXPECT_EQ(Row("broken").id, "");
  EXPECT_FALSE(Cached("broken"));
}

TEST_P(SystemVariableTest, StoreChecksCompareTheTextAsSent) {
  const auto& store = server_.module->SystemVariable().Store();
  // A project without a database yet passes every check.
  const std::string none = core::testing::RandomName("t_");
  EXPECT_TRUE(store.CheckID(ctx_, none, "x").has_value());
  EXPECT_TRUE(store.CheckName(ctx_, none, "x", "n").has_value());
  EXPECT_TRUE(store.CheckUID(ctx_, none, "u").has_value());

  std::string a = Create(kNumber);
  struct Case {
    const char* name;
    std::function<Status()> check;
    int64_t code;  // 0: passes
  };
  std::string holder = "stale";
  const std::vector<Case> cases = {
      {"blank id", [&] { return store.CheckID(ctx_, project_, "  "); }, 120010004},
      {"id taken", [&] { return store.CheckID(ctx_, project_, a); }, 120010005},
      {"free id", [&] { return store.CheckID(ctx_, project_, "free"); }, 0},
      {"own name", [&] { return store.CheckName(ctx_, project_, a, "a"); }, 0},
      {"another's name", [&] { return store.CheckName(ctx_, project_, "other", "a"); }, 120010003},
      {"name with a leading blank", [&] { return store.CheckName(ctx_, project_, "other", " a"); }, 0},
      {"free number", [&] { return store.CheckUID(ctx_, project_, "汉字Ab1_:", &holder); }, 0},
      {"number with a full stop", [&] { return store.CheckUID(ctx_, project_, "a.b"); }, 120140008},
      {"own number", [&] { return store.CheckUIDWithID(ctx_, project_, a, "u1"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.check();
    if (c.code == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().code, c.code);
    }
  }
  EXPECT_EQ(holder, "");
  auto taken = store.CheckUID(ctx_, project_, "u1", &holder);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, 120010005);
  EXPECT_EQ(taken.error().message, "编号[u1]已被占用");
  EXPECT_EQ(holder, a);
}

TEST_P(SystemVariableTest, GrpcServesTheVariablesAsAService) {
  std::string a = Create(kNumber);
  auto middleware = auth::TokenMiddleware::New(server_.auther, "root");
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  grpcserver::ProviderRegistry registry((*server)->Chain());
  ASSERT_TRUE(server_.module->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials());
  auto stub = ::core::SystemVariableService::NewStub(channel);
  const std::string token = system::testing::TokenFor(*server_.auther, project_, "u1");
  auto context = [&](grpc::ClientContext& c, const std::string& project) {
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    if (!project.empty()) c.AddMetadata("x-request-project", project);
    c.AddMetadata("authorization", token);
  };

  api::Response reply;
  {
    grpc::ClientContext c;
    context(c, project_);
    api::QueryRequest req;
    req.set_query(R"({"withCount":true})");
    auto st = stub->Query(&c, req, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.count(), 0);
  EXPECT_EQ(Json::parse(reply.result()), Json::array({{{"id", a}, {"name", "a"}, {"type", "number"}, {"uid", "u1"}}}));

  // A write of another service: stored, not announced.
  Flush();  // the notices of the earlier requests arrive first
  inbox_.Clear();
  api::Response created;
  {
    grpc::ClientContext c;
    context(c, project_);
    api::CreateRequest req;
    req.set_data(R"({"name":"g","uid":"g1","type":"string","value":"v"})");
    auto st = stub->Create(&c, req, &created);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  ASSERT_TRUE(created.status()) << created.info() << created.detail();
  std::string g = Json::parse(created.result()).value("id", "");
  EXPECT_EQ(Row(g).value, "v");
  Flush();
  EXPECT_TRUE(Notices("systemvariable").empty());

  // No project (the token step or the provider refuses it): nothing changes.
  api::Response refused;
  {
    grpc::ClientContext c;
    context(c, "");
    api::GetOrDeleteRequest req;
    req.set_id(g);
    auto st = stub->Delete(&c, req, &refused);
    EXPECT_FALSE(st.ok() && refused.status());
    EXPECT_NE((st.error_message() + refused.info() + refused.detail()).find("无项目"), std::string::npos)
        << st.error_message() << refused.info() << refused.detail();
  }
  EXPECT_EQ(Row(g).id, g);
  api::Response bad;
  {
    grpc::ClientContext c;
    context(c, project_);
    api::QueryRequest req;
    req.set_query("{");
    auto st = stub->Query(&c, req, &bad);
    EXPECT_FALSE(st.ok() && bad.status());
    EXPECT_NE((st.error_message() + bad.info() + bad.detail()).find("unmarshal query err,"), std::string::npos);
  }
  (*server)->Stop();
}

TEST_P(SystemVariableTest, HostileInputIsAnsweredWithAClearError) {
  std::string a = Create(kNumber);
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string other_token = system::testing::TokenFor(*server_.auther, "another-project", "u1");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool token = true;
  };
  const std::vector<Case> cases = {
      {"deep create", "POST", "/core/systemVariable", R"({"name":"d","uid":"d","type":"array","value":)" + deep + "}"},
      {"deep patch", "PATCH", "/core/systemVariable/" + a, R"({"value":)" + deep + "}"},
      {"deep replace", "PUT", "/core/systemVariable/" + a, R"({"value":)" + deep + "}"},
      {"deep query", "GET", "/core/systemVariable?query=" + Escape(R"({"filter":)" + deep + "}"), ""},
      {"broken query", "GET", "/core/systemVariable?query=%7Bbad", ""},
      {"list body", "POST", "/core/systemVariable", "[]"},
      {"no json", "POST", "/core/systemVariable", R"({"name":)"},
      {"list patch", "PATCH", "/core/systemVariable/" + a, "[1]"},
      {"name as number", "POST", "/core/systemVariable", R"({"name":5,"uid":"n","type":"number","value":1})"},
      {"value object for a number", "PATCH", "/core/systemVariable/" + a, R"({"value":{"a":1}})"},
      {"nul in number", "POST", "/core/systemVariable", R"({"name":"n","uid":"a\u0000b","type":"number","value":1})"},
      {"crlf in id", "PATCH", "/core/systemVariable/a%0D%0Ab", R"({"value":1})"},
      {"crlf in project", "PATCH", "/core/systemVariable/" + a, R"({"value":1})", {{"x-request-project", "p\r\nx"}}},
      {"token of another project", "DELETE", "/core/systemVariable/" + a, "",
       {{"Authorization", "Bearer " + other_token}}, false},
      {"token that does not verify", "PATCH", "/core/systemVariable/" + a, R"({"value":1})",
       {{"Authorization", "Bearer x.y.z"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    bool project_given = false;
    for (const auto& [k, v] : c.headers) project_given |= k == "x-request-project";
    if (!project_given) h.emplace_back("x-request-project", project_);
    if (c.token) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*server_.auther, project_, "u1"));
    for (const auto& e : c.headers) h.push_back(e);
    auto r = system::testing::Serve(*server_.engine, c.method, c.target, h, c.body);
    EXPECT_GE(r.status, 400) << r.body.substr(0, 300);
    EXPECT_LT(r.status, 500) << r.body.substr(0, 300);
    EXPECT_TRUE(r.Doc().contains("code")) << r.body.substr(0, 300);
  }
  // A NUL byte in a read's id finds nothing, or is refused by the database: never a crash.
  auto nul = Call("GET", "/core/systemVariable/a%00b", "", {}, false);
  EXPECT_TRUE(nul.status == 200 ? nul.body == "{}" : nul.Doc().contains("code")) << nul.body;
  auto row = Row(a);
  EXPECT_EQ(row.value, "3");
  EXPECT_EQ(row.name, "a");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SystemVariableTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::settings
