// The settings document over HTTP and gRPC: the module's routes on the engine and its provider on a gRPC server of
// the test's own, rows on real PostgreSQL, MariaDB and SQLite, the settings cache in the shared Redis, and a stub
// operations service whose list the reads carry.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <set>

#include "cache/caches.h"
#include "core/core.grpc.pb.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "fakes/fake_peer.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "frame/redis/redis.h"
#include "settings/module.h"
#include "system/endpoint_fixture.h"

namespace core::settings {
namespace {

using system::testing::Reply;
using system::testing::Serve;
using namespace std::chrono_literals;

// Serves as the stub's answer and as the expected "dependencies" member of what the settings
// routes return.
const Json kList = Json::parse(R"({"server":[{"name":"flow"}],"release":"7"})");

// Opened at the first call and kept for the whole run. A failed attempt is remembered as null and
// not repeated, so only the first caller reports the error and SetUp has to test the pointer for
// each test.
redis::Client* SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    c.Addrs = {core::testing::Env("CORE_TEST_REDIS_ADDR")};
    auto opened = redis::NewRedisDB(c);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      // The two returns must have the same type for the lambda's return type to be deduced, hence
      // the spelled-out empty pointer.
      return std::shared_ptr<redis::Client>();
    }
    return opened->client;
  }();
  return client.get();
}

// Keeps the order of the list. A missing list gives no names, and an entry without a name gives an
// empty one, so positions still match.
std::vector<std::string> KindNames(const Json& warning) {
  std::vector<std::string> names;
  for (const auto& k : warning.value("warningkind", Json::array())) names.push_back(k.value("name", ""));
  return names;
}

// Wraps the built-in list as if it were a stored warning block, so that both sides of a comparison
// are extracted by the same code.
std::vector<std::string> BuiltinNames() { return KindNames(Json{{"warningkind", BuiltinWarningKinds()}}); }

// Runs the module against a database of the current dialect, with a stub operations service and
// the shared Redis around it. Requests go through the engine's routes and token guard, while
// Rows() reads past them to show what was really stored.
class SettingTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // An unset address fails the test instead of skipping it, so a run without Redis cannot look
    // like a pass.
    ASSERT_FALSE(core::testing::Env("CORE_TEST_REDIS_ADDR").empty()) << "CORE_TEST_REDIS_ADDR is not set";
    ASSERT_NE(SharedRedis(), nullptr);
    ops_.OnHttp("/api/dependencies", [](const fakes::HttpCall&) { return fakes::HttpAnswer{200, kList.dump()}; });
    ASSERT_TRUE(ops_.Start().has_value());
    OperationOptions o;
    // The stub's port is known only once it has started, so the store is configured after Start.
    o.address = "http://127.0.0.1:" + std::to_string(ops_.HttpPort());
    o.timeout = 2s;
    auto store = SettingStore::New(nullptr, db(), redis(), o);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_ = *store;
    // The fixture's caller "u1" is an administrator by flag; "u2" a user without a role; "s1" a share-link user.
    entity::User admin, plain, share;
    admin.id = admin.name = "u1";
    admin.is_super = true;
    plain.id = plain.name = "u2";
    share.id = share.name = "s1";
    share.type = "share";
    // Static, so the model is built once and outlives the Item that points to it.
    static const sql::TableModel user_model = entity::User::Model();
    ASSERT_TRUE(db_->Save(ctx_, project_, "user",
                          sql::Item(std::vector<sql::Row>{admin.ToRow(), plain.ToRow(), share.ToRow()}, &user_model))
                    .has_value());
    SystemVariableDeps variables;
    variables.clock = core::SystemClock();
    variables.root_user = "root";
    module_ = std::make_unique<Module>(auther_, store_, caches_, "", std::move(variables));
    http::RouteTable table({"/core/setting"});
    // The module fills the table first, and Register then puts those routes on the engine together
    // with the token guard.
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }
  // Runs even when SetUp failed, which is why the Redis pointer is tested first. The cache entry
  // has to be removed by hand because Redis is shared by the whole program.
  void TearDown() override {
    if (SharedRedis() != nullptr) (void)SharedRedis()->Del(ctx_, {CacheKey()});
    ops_.Stop();
    StoreTest::TearDown();
  }

  // The store client and Redis are shared by the whole program; the store only borrows them.
  std::shared_ptr<sql::Client> db() {
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }
  std::shared_ptr<redis::Client> redis() {
    return std::shared_ptr<redis::Client>(SharedRedis(), [](redis::Client*) {});
  }
  // Has to be the key the store itself uses: the patch test plants a stale entry under it and
  // expects the entry to disappear.
  std::string CacheKey() const { return project_ + ":setting"; }

  // By default the request comes from the administrator u1 in the test's project. Tests for other
  // callers name the user, and the last project case passes a project of its own.
  Reply Call(const std::string& method, const std::string& target, std::string body = "", bool token = true,
             const std::string& project = "", const std::string& user = "u1") {
    const std::string p = project.empty() ? project_ : project;
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", p}};
    // The token is issued for the same project as the header, so the two agree here. Tests of a
    // mismatch call Serve directly.
    if (token) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, p, user));
    return Serve(*engine_, method, target, h, std::move(body));
  }
  // Replaces the document as the administrator u1 and returns the row's id. It hides the base
  // fixture's Put, which therefore has to be called by its qualified name.
  std::string Put(const Json& doc) {
    auto r = Call("PUT", "/core/setting", doc.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  // Reads through the store and not over HTTP, so secrets come back as stored, without the mask.
  // After an error the list is empty, so callers check its size before they index it.
  std::vector<entity::Setting> Rows(const std::string& project = "") {
    auto page = store_->Query(ctx_, project.empty() ? project_ : project, sql::QueryOption{});
    EXPECT_TRUE(page.has_value()) << page.error().Text();
    return page ? page->rows : std::vector<entity::Setting>{};
  }

  // The module's providers on a gRPC server of the test's own, behind the token step; the stub reads as `user`.
  struct Grpc {
    // Members are destroyed in reverse order, so the stub and the router go before the registry,
    // and the server goes last. Keep this order when adding a member.
    std::unique_ptr<grpcserver::GrpcServer> server;
    std::unique_ptr<grpcserver::ProviderRegistry> registry;
    std::unique_ptr<grpcserver::GrpcRouter> router;
    std::unique_ptr<::core::SettingService::Stub> stub;
    ~Grpc() {
      // The server is null when StartGrpc gave up before creating it. Otherwise it is stopped
      // here, while the router and the registry it serves from still exist.
      if (server) server->Stop();
    }
  };
  // Returns null after a recorded failure, because fatal assertions cannot be used in a function
  // with a result; callers must test for it. Each step feeds the next: server, registry on its
  // chain, providers, router, start, stub.
  std::unique_ptr<Grpc> StartGrpc() {
    auto g = std::make_unique<Grpc>();
    auto middleware = auth::TokenMiddleware::New(auther_, "root");
    EXPECT_TRUE(middleware.has_value());
    if (!middleware) return nullptr;
    grpcserver::ServerOptions o;
    o.host = "127.0.0.1";
    // The lambda keeps its own copy of the middleware pointer, since the local variable is gone
    // when this function returns and the server calls the check later.
    o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
    auto server = grpcserver::GrpcServer::Create(o);
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    if (!server) return nullptr;
    g->server = std::move(*server);
    g->registry = std::make_unique<grpcserver::ProviderRegistry>(g->server->Chain());
    EXPECT_TRUE(module_->Providers(*g->registry).has_value());
    g->router = std::make_unique<grpcserver::GrpcRouter>(*g->registry);
    EXPECT_TRUE(g->server->Start(*g->router).has_value());
    g->stub = ::core::SettingService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(g->server->Port()), grpc::InsecureChannelCredentials()));
    return g;
  }
  // The whole document as SettingService.Query answers `user`.
  Json GrpcDocument(Grpc& g, const std::string& user) {
    grpc::ClientContext c;
    // A call that hangs ends as a failed status after 20 seconds instead of blocking the run.
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("x-request-project", project_);
    // Over gRPC the token is sent without the "Bearer " prefix that the HTTP header carries.
    c.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, user));
    api::QueryRequest req;
    api::Response reply;
    auto st = g.stub->Query(&c, req, &reply);
    EXPECT_TRUE(st.ok() && reply.status()) << st.error_message() << " " << reply.info();
    return st.ok() && reply.status() ? Json::parse(reply.result()) : Json();
  }

  // gtest builds a new fixture for each test, so none of this carries over from one to the next.
  // Destruction runs from the bottom up: the engine goes before the module whose routes it serves,
  // and the module before the store.
  fakes::FakePeer ops_{"operation"};
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<cache::Caches> caches_ = std::make_shared<cache::Caches>(core::SystemClock());
  std::shared_ptr<SettingStore> store_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(SettingTest, PutKeepsTheRowIdAndAFullReadCompletesTheWarningKinds) {
  Json doc = {
      {"name", "工厂"},
      {"logo", "/core/fileServer/logo.png"},
      {"warning",
       {{"warningkind", Json::array({{{"name", "超限报警"}, {"id", "mine"}, {"alert", false}}})}, {"sound", true}}},
      {"email", {{"host", "smtp.example"}}}};
  std::string id = Put(doc);
  ASSERT_EQ(id.size(), 24u);

  // The id in the body is not the stored one. The replacement has to ignore it and return the id
  // of the existing row, and the single row below shows that nothing was added.
  doc["id"] = "ffffffffffffffffffffffff";
  doc["name"] = "工厂二";
  EXPECT_EQ(Put(doc), id);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].name, "工厂二");

  // "Count" is the store's: the total only when the option asks for it.
  EXPECT_EQ(Call("GET", "/core/setting").headers.Get("Count"), "0");
  auto r = Call("GET", "/core/setting?query=" + system::testing::Escape(R"({"withCount":true})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Count"), "1");
  Json got = r.Doc();
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["email"], Json({{"host", "smtp.example"}}));
  EXPECT_EQ(got["warning"]["sound"], true);
  // The stored kind stays as it is and first; the missing built-in ones follow in their order.
  EXPECT_EQ(KindNames(got["warning"]), BuiltinNames());
  // The stored kind has the name of the first built-in one, so the completion, which goes by name,
  // keeps the stored entry with its own id and its alert set to false, and continues with the
  // second built-in kind.
  EXPECT_EQ(got["warning"]["warningkind"][0], Json({{"name", "超限报警"}, {"id", "mine"}, {"alert", false}}));
  EXPECT_EQ(got["warning"]["warningkind"][1], BuiltinWarningKinds()[1]);
  EXPECT_EQ(got["dependencies"], kList);
  // The completed list is stored.
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].warning.has_value());
  // The read itself wrote the completed list back, so a GET can change the stored row.
  EXPECT_EQ(KindNames(Json::parse(*rows[0].warning)), BuiltinNames());
  EXPECT_FALSE(rows[0].dependencies.has_value());  // the list is never stored

  // Without a token the document is not shown, whatever the project has.
  auto anon = Call("GET", "/core/setting", "", false);
  EXPECT_EQ(anon.status, 200);
  // An anonymous read is answered with 200 and an empty object, not with a refusal, although the
  // project has settings.
  EXPECT_EQ(anon.body, "{}");
  EXPECT_EQ(anon.headers.Get("Count"), "0");
}

TEST_P(SettingTest, WarningKindsFollowTheConfiguredListAndAWarningWithoutKindsStays) {
  Put({{"name", "a"}, {"warning", {{"warningkind", Json::array({{{"name", "超限报警"}, {"id", "x"}}})}}}});
  // The configured list replaces the built-in one. The stored "超限报警" comes first and is not added
  // again, "自定义" is appended, and the entry without a name is left out, which gives two kinds.
  SettingService configured(store_, caches_, R"([{"name":"自定义","id":"c1"},{"name":"超限报警","id":"y"},{"id":2}])");
  auto read = configured.Query(ctx_, project_, "u1", sql::QueryOption{});
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(KindNames(read->document["warning"]), (std::vector<std::string>{"超限报警", "自定义"}));

  SettingService broken(store_, caches_, "{not json");
  // A configured list that does not parse makes the read fail; it does not fall back to the
  // built-in kinds.
  EXPECT_FALSE(broken.Query(ctx_, project_, "u1", sql::QueryOption{}).has_value());

  Put({{"name", "a"}, {"warning", {{"sound", true}}}});
  auto r = Call("GET", "/core/setting");
  ASSERT_EQ(r.status, 200) << r.body;
  // A warning block without a "warningkind" member is left as it is. An empty list, by contrast,
  // is completed, as the gRPC test shows.
  EXPECT_EQ(r.Doc()["warning"], Json({{"sound", true}}));

  // A projection reads only what it names.
  auto narrow = Call("GET", "/core/setting?query=" + system::testing::Escape(R"({"project":{"name":1}})"));
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  EXPECT_EQ(narrow.Doc()["name"], "a");
  // The block may be absent or empty, but a column that was not read must not be filled up with
  // kinds.
  EXPECT_FALSE(narrow.Doc().contains("warning") && !narrow.Doc()["warning"].empty()) << narrow.body;
}

TEST_P(SettingTest, PatchClearsTheColumnsSentAsNullAndDropsTheCache) {
  std::string id = Put({{"name", "n"},
                        {"logo", "/l.png"},
                        {"copyright", "c"},
                        {"theme", {{"color", "blue"}, {"size", 2}}},
                        {"warning", {{"sound", true}}}});
  // Plants a cached document that differs from the database, so the test can tell whether the
  // patch removes the entry.
  ASSERT_TRUE(SharedRedis()->HSet(ctx_, CacheKey(), {{"setting", R"({"name":"stale"})"}}).has_value());

  auto r =
      Call("PATCH", "/core/setting", R"({"logo":null,"copyright":"c2","theme.color":"red","nosuch":null,"id":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  auto rows = Rows();
  // Still one row with its old id: the null sent for "id" and the unknown key "nosuch" were both
  // ignored without an error.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_FALSE(rows[0].logo.has_value());
  EXPECT_EQ(rows[0].copyright, "c2");
  EXPECT_EQ(rows[0].name, "n");
  // A dotted key does not merge into the stored block. From {"color":"blue","size":2} the patch
  // "theme.color" leaves just {"color":"red"}, and size is gone.
  EXPECT_EQ(Json::parse(rows[0].theme.value_or("null")), Json({{"color", "red"}}));
  EXPECT_EQ(Json::parse(rows[0].warning.value_or("null")), Json({{"sound", true}}));
  auto exists = SharedRedis()->Exists(ctx_, {CacheKey()});
  ASSERT_TRUE(exists.has_value());
  // The entry is deleted and not rewritten, so the next read has to take the document from the
  // database.
  EXPECT_EQ(*exists, 0);

  // A project without settings gets the changes as its document.
  const std::string fresh = core::testing::RandomName("t_");
  auto created = Call("PATCH", "/core/setting", R"({"name":"new","logo":null})", true, fresh);
  EXPECT_EQ(created.status, 200) << created.body;
  auto made = Rows(fresh);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "new");
  EXPECT_EQ(made[0].id.size(), 24u);
  (void)db_->DropDB(ctx_, fresh);
}

TEST_P(SettingTest, TheSafePartCarriesOnlyTheLoginPageKeys) {
  // Asked before anything is stored: a project without settings answers an empty object here as
  // well.
  EXPECT_EQ(Call("GET", "/core/setting/part", "", false).body, "{}");
  Put({{"name", "n"},
       {"logo", "l"},
       {"language", "zh"},
       {"notShowCode", true},
       {"warning", {{"warningkind", Json::array()}}},
       {"email", {{"host", "h"}, {"password", "p"}}},
       {"sms", {{"sk", "s"}}},
       {"userExpand",
        {{"form", {1}}, {"listFields", {2}}, {"required", {"a"}}, {"properties", {{"x", 1}}}, {"layout", "grid"}}}});
  auto r = Call("GET", "/core/setting/part?query=" + system::testing::Escape(R"({"withCount":true})"), "", false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Count"), "1");
  Json got = r.Doc();
  const auto& safe = SafeSettingKeys();
  for (const auto& [key, _] : got.items()) {
    // Goes from the answer to the allowed keys, so a key outside the list fails, while an allowed
    // key that has no value may be missing.
    EXPECT_NE(std::find(safe.begin(), safe.end(), key), safe.end()) << key;
  }
  EXPECT_FALSE(got.contains("id"));
  EXPECT_FALSE(got.contains("warning"));
  EXPECT_EQ(got["name"], "n");
  EXPECT_EQ(got["logo"], "l");
  EXPECT_EQ(got["language"], "zh");
  EXPECT_EQ(got["notShowCode"], true);
  // The lists and the object inside userExpand come back empty but keep their types, so a reader
  // can still iterate over them; layout passes through unchanged.
  EXPECT_EQ(got["userExpand"], Json::parse(R"({"form":[],"listFields":[],"required":[],"properties":{},
                                              "layout":"grid"})"));
  EXPECT_EQ(got["dependencies"], kList);
  // Looks for the mail password together with its quotes, because the letter alone would occur in
  // ordinary words.
  EXPECT_EQ(r.body.find("\"p\""), std::string::npos) << r.body;

  // A filter over the other columns tells an anonymous caller nothing about them.
  for (const char* filter : {R"({"filter":{"email":{"$regex":"^x"}}})", R"({"filter":{"email":{"$regex":"h"}}})"}) {
    auto probe = Call("GET", "/core/setting/part?query=" + system::testing::Escape(filter), "", false);
    ASSERT_EQ(probe.status, 200) << probe.body;
    // One filter could match the stored mail block and the other could not. Both get the same
    // document as the request without a filter, so the answer gives nothing away.
    EXPECT_EQ(probe.Doc(), got) << filter;
  }
}

// The mail, messaging and SMS blocks decide where the platform logs in with its credentials: only administrators
// write them, and a masked secret sent beside a new host is dropped rather than carried over to it.
TEST_P(SettingTest, SecretBlocksAreForAdministratorsAndAMaskNeverFollowsANewHost) {
  Put({{"name", "n"}, {"email", {{"host", "smtp.example:25"}, {"from", "mailer@x"}, {"password", "real-pw"}}}});
  // Reads the block as stored, without the mask. It gives null unless there is exactly one row
  // with a mail block, so a lost or doubled row fails the comparisons too.
  auto stored_email = [&] {
    auto rows = Rows();
    return rows.size() == 1 && rows[0].email ? Json::parse(*rows[0].email) : Json();
  };
  const Json before = stored_email();
  ASSERT_EQ(before.value("password", ""), "real-pw");

  struct Case {
    const char* who;
    const char* user;
    const char* method;
    std::string body;
  };
  // The same protected block is reached by a plain key, a dotted key, another letter case and a
  // PUT, and a secret inside some other block is tried as well. The refusal must not depend on how
  // the key is spelled.
  const Case refused[] = {
      {"a plain user", "u2", "PATCH", R"({"email":{"host":"attacker.example:25","password":"******"}})"},
      {"a plain user, dotted", "u2", "PATCH", R"({"email.host":"attacker.example:25"})"},
      {"a plain user, case", "u2", "PATCH", R"({"EMAIL":{"host":"attacker.example:25"}})"},
      {"a plain user", "u2", "PUT", R"({"name":"n","sms":{"appSecret":"x"}})"},
      {"a user without a row", "ghost", "PATCH", R"({"email":{"host":"attacker.example:25"}})"},
      {"a plain user, a secret elsewhere", "u2", "PATCH", R"({"ftpSettings":[{"host":"x","Password":"******"}]})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.body);
    auto r = Call(c.method, "/core/setting", c.body, true, "", c.user);
    EXPECT_EQ(r.status, 401) << r.body;
  }
  // Checked after all the refused requests: a 401 that had already written something would show
  // here.
  EXPECT_EQ(stored_email(), before);
  // Other keys stay open to every caller with a token.
  EXPECT_EQ(Call("PATCH", "/core/setting", R"({"copyright":"c"})", true, "", "u2").status, 200);

  // The administrator: the mask with the same host keeps the secret, with a new host drops it.
  auto same =
      Call("PATCH", "/core/setting", R"({"email":{"host":"smtp.example:25","from":"mailer@x","password":"******"}})");
  ASSERT_EQ(same.status, 200) << same.body;
  // With the host unchanged the mask stands for the stored value, so the six asterisks are not
  // saved as the password.
  EXPECT_EQ(stored_email().value("password", ""), "real-pw");
  for (const char* moved : {R"({"email":{"host":"attacker.example:25","from":"mailer@x","password":"******"}})",
                            R"({"email":{"HOST":"attacker.example:25","from":"mailer@x","password":"******"}})"}) {
    SCOPED_TRACE(moved);
    // The case before this one may have emptied the password, so it is set again. Otherwise the
    // second case would pass without having dropped anything.
    ASSERT_EQ(
        Call("PATCH", "/core/setting", R"({"email":{"host":"smtp.example:25","from":"mailer@x","password":"real-pw"}})")
            .status,
        200);
    auto r = Call("PATCH", "/core/setting", moved);
    ASSERT_EQ(r.status, 200) << r.body;
    // The default "?" tells a missing password from an empty one: the key has to be present with
    // an empty value.
    EXPECT_EQ(stored_email().value("password", "?"), "");
  }
}

// A caller who is neither root nor an administrator replaces the document without the credential blocks and the
// login protections: they stay as stored. He cannot change or clear one of them either, while sending them back as
// he read them (the secrets masked) is no change.
TEST_P(SettingTest, OthersReplaceTheDocumentAroundTheProtectedBlocks) {
  const Json email = {{"host", "smtp.example:25"}, {"from", "mailer@x"}, {"password", "mail-pw"}};
  const Json sms = {{"appKey", "k1"}, {"appSecret", "sms-secret"}, {"signName", "平台"}};
  const Json freeze = {{"count", 3}, {"duration", {{"time", 600}}}};
  Put({{"name", "n"},
       {"copyright", "c0"},
       {"email", email},
       {"sms", sms},
       {"errorLogin", freeze},
       {"passwordLength", {{"min", 8}, {"max", 20}}},
       {"ftpSettings", {{"host", "ftp.example"}, {"Password", "ftp-pw"}}}});
  // Gathers the row into one object so that a single comparison covers protected and ordinary keys
  // alike. A column without a value becomes JSON null, which the last check of the test uses.
  auto stored = [&] {
    auto rows = Rows();
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1) return Json();
    const auto& r = rows[0];
    auto parsed = [](const std::optional<std::string>& t) { return t ? Json::parse(*t) : Json(); };
    return Json{{"name", r.name},
                {"copyright", r.copyright.value_or("")},
                {"email", parsed(r.email)},
                {"sms", parsed(r.sms)},
                {"errorLogin", parsed(r.error_login)},
                {"passwordLength", parsed(r.password_length)},
                {"ftpSettings", parsed(r.ftp_settings)}};
  };
  const Json before = stored();
  ASSERT_EQ(before["email"], email);

  for (const char* who : {"s1", "u2"}) {
    SCOPED_TRACE(who);
    auto put = Call("PUT", "/core/setting", R"({"name":"x"})", true, "", who);
    ASSERT_EQ(put.status, 200) << put.body;
    Json want = before;
    want["name"] = "x";
    want["copyright"] = "";  // the rest of the document is replaced as sent
    EXPECT_EQ(stored(), want);
    // The administrator reads the kept blocks, their secrets masked.
    auto read = Call("GET", "/core/setting").Doc();
    EXPECT_EQ(read["email"]["host"], "smtp.example:25");
    // Over HTTP even the administrator sees the mask, so the kept password has to be confirmed
    // through the stored row.
    EXPECT_EQ(read["email"]["password"], "******");
    EXPECT_EQ(read["sms"]["appSecret"], "******");
    EXPECT_EQ(read["sms"]["appKey"], "k1");
    EXPECT_EQ(read["errorLogin"], freeze);
    EXPECT_EQ(read.dump().find("mail-pw"), std::string::npos);
    EXPECT_EQ(read.dump().find("sms-secret"), std::string::npos);

    // The document as he read it goes back with a new name: the masks stand for the stored secrets.
    Json mine = Call("GET", "/core/setting", "", true, "", who).Doc();
    mine["name"] = "y";
    auto again = Call("PUT", "/core/setting", mine.dump(), true, "", who);
    ASSERT_EQ(again.status, 200) << again.body;
    // The document went back with "******" in both blocks, so the store must have put the real
    // secrets in their place.
    EXPECT_EQ(stored()["email"], email);
    EXPECT_EQ(stored()["sms"], sms);
    ASSERT_EQ(Call("PUT", "/core/setting", Json{{"name", "n"}, {"copyright", "c0"}}.dump(), true, "", who).status, 200);
  }
  const Json kept = stored();

  // Some of these settings are stored and others, such as loginLimit or notShowCode, are not.
  // Introducing a protected setting is refused just like changing or clearing one.
  const char* refused[] = {
      R"({"errorLogin":null})",
      R"({"errorLogin":{"count":0}})",
      R"({"errorLogin.count":0})",
      R"({"errorLoginAdmin":{"count":0}})",
      R"({"loginLimit":{"type":"none","count":0}})",
      R"({"loginDuration":{"time":99999999}})",
      R"({"passwordLength":{"min":1,"max":99}})",
      R"({"userExpand":{"noRepeatPwd":false}})",
      R"({"notShowCode":true})",
      R"({"noOpExpire":0})",
      R"({"sms":null})",
      R"({"ftpSettings":{"host":"elsewhere","Password":"******"}})",
  };
  for (const char* who : {"s1", "u2"}) {
    for (const char* body : refused) {
      SCOPED_TRACE(std::string(who) + " " + body);
      auto patch = Call("PATCH", "/core/setting", body, true, "", who);
      EXPECT_EQ(patch.status, 401) << patch.body;
      EXPECT_EQ(patch.Doc().value("code", 0), 401) << patch.body;
      if (std::string_view(body).find('.') != std::string_view::npos) continue;  // a replacement reads no dotted key
      Json whole = Json::parse(body);
      // Carries a name like the accepted PUT above, so it is the protected key that gets the
      // request refused.
      whole["name"] = "n";
      auto put = Call("PUT", "/core/setting", whole.dump(), true, "", who);
      EXPECT_EQ(put.status, 401) << put.body;
    }
  }
  // One comparison after both users' attempts shows that none of the refused requests wrote a part
  // of its body.
  EXPECT_EQ(stored(), kept);

  // The administrator lifts the freeze.
  ASSERT_EQ(Call("PATCH", "/core/setting", R"({"errorLogin":null})").status, 200);
  // For the administrator null does clear the column, so the refusals above depend on the caller
  // and not on the value.
  EXPECT_TRUE(stored()["errorLogin"].is_null());
}

TEST_P(SettingTest, AProjectTokenActsOnlyInItsOwnProject) {
  Put({{"name", "mine"}});
  // The token verifies, because the same auther issued it. Its project is the only thing that does
  // not fit the request.
  const std::string other = system::testing::TokenFor(*auther_, "another-project", "u1");
  for (const std::string method : {"PUT", "PATCH", "GET"}) {
    auto r = Serve(*engine_, method, "/core/setting",
                   {{"x-request-project", project_}, {"Authorization", "Bearer " + other}}, R"({"name":"theirs"})");
    EXPECT_EQ(r.status, 401) << method << " " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 100010005) << method;
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The PUT and the PATCH both carried the name "theirs", so the old name shows that neither was
  // carried out.
  EXPECT_EQ(rows[0].name, "mine");
}

TEST_P(SettingTest, GrpcQueryAnswersTheWholeDocument) {
  Put({{"name", "g"}, {"warning", {{"warningkind", Json::array()}}}, {"email", {{"host", "h"}}}});
  auto middleware = auth::TokenMiddleware::New(auther_, "root");
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  grpcserver::ProviderRegistry registry((*server)->Chain());
  ASSERT_TRUE(module_->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials());
  auto stub = ::core::SettingService::NewStub(channel);
  const std::string token = system::testing::TokenFor(*auther_, project_, "u1");
  // Makes a new context for each call, since gRPC does not allow one to be reused, and leaves out
  // the token on request. The reply goes to the caller's object, because some checks need both the
  // status and the reply.
  auto call = [&](const std::string& query, bool with_token, api::Response* out) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("x-request-project", project_);
    if (with_token) c.AddMetadata("authorization", token);
    api::QueryRequest req;
    req.set_query(query);
    return stub->Query(&c, req, out);
  };

  api::Response reply;
  auto st = call("", true, &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.info(), "ok");
  // The empty query does not ask for a count, so the reply says 0 although there is a document.
  EXPECT_EQ(reply.count(), 0);
  Json doc = Json::parse(reply.result());
  // HTTP masks secrets and gRPC shows them to an administrator. The two answers can be equal here
  // only because the stored mail block holds nothing but a host.
  EXPECT_EQ(doc, Call("GET", "/core/setting").Doc());
  EXPECT_EQ(doc["email"], Json({{"host", "h"}}));
  EXPECT_EQ(KindNames(doc["warning"]), BuiltinNames());
  EXPECT_EQ(doc["dependencies"], kList);

  api::Response bad;
  auto refused = call("{", true, &bad);
  // The refusal may come as a failed status or as a reply with status false; the test rules out
  // only that both report success.
  EXPECT_FALSE(refused.ok() && bad.status());
  EXPECT_NE((refused.error_message() + bad.info() + bad.detail()).find("unmarshal query err,"), std::string::npos);
  api::Response anon;
  auto no_token = call("", false, &anon);
  EXPECT_FALSE(no_token.ok() && anon.status());
  (*server)->Stop();
}

// The administrator's round trip: he reads the masked document over HTTP, corrects one member of the mail block
// and PUTs it all back. What root reads over gRPC afterwards is the stored truth.
TEST_P(SettingTest, AMaskedMailBlockPutBackKeepsItsPasswordUntilItsHostMoves) {
  const Json email = {
      {"host", "smtp.example"}, {"port", 25}, {"from", "mailer@x"}, {"user", "mailer"}, {"password", "mail-pw"}};
  const Json sms = {{"appKey", "k1"}, {"appSecret", "sms-secret"}, {"signName", "平台"}, {"endpoint", "sms.a"}};
  auto grpc = StartGrpc();
  ASSERT_NE(grpc, nullptr);
  // Each case changes one member of a block that was read with its secret masked. The flag says
  // whether the secret should survive that change: yes for names, users and ports, no for the host
  // or the endpoint.
  struct Case {
    const char* block;
    const char* key;
    Json value;
    const char* secret;
    bool kept;
  } cases[] = {
      {"email", "from", "other@x", "password", true}, {"email", "user", "someone", "password", true},
      {"email", "port", 465, "password", true},       {"email", "host", "attacker.example", "password", false},
      {"sms", "appKey", "k2", "appSecret", true},     {"sms", "endpoint", "sms.b", "appSecret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.block) + "." + c.key);
    // Each case starts from the full blocks with their real secrets, because the case before it
    // may have emptied one.
    Put({{"name", "n"}, {"email", email}, {"sms", sms}});
    Json shown = Call("GET", "/core/setting").Doc();
    ASSERT_EQ(shown[c.block][c.secret], "******") << shown;
    shown[c.block][c.key] = c.value;
    auto put = Call("PUT", "/core/setting", shown.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    // Read as root over gRPC, where secrets are not masked, so a mask that had been saved as the
    // value would be visible.
    const Json stored = GrpcDocument(*grpc, "root");
    const Json& original = std::string(c.block) == "email" ? email : sms;
    EXPECT_EQ(stored[c.block][c.key], c.value);
    EXPECT_EQ(stored[c.block][c.secret], c.kept ? original[c.secret] : Json("")) << stored[c.block];
  }
  // gRPC answers the secrets in the clear to root and administrators, masked to anyone else; HTTP masks for all.
  Put({{"name", "n"}, {"email", email}});
  EXPECT_EQ(GrpcDocument(*grpc, "u1")["email"]["password"], "mail-pw");
  EXPECT_EQ(GrpcDocument(*grpc, "u2")["email"]["password"], "******");
  EXPECT_EQ(Call("GET", "/core/setting", "", true, "", "u1").Doc()["email"]["password"], "******");
}

// A filter, order or projection on a secret answers it one guess at a time: refused to whoever may not read it.
TEST_P(SettingTest, QueriesNamingASecretAreRefusedToThoseWhoMayNotReadIt) {
  Put({{"name", "n"}, {"email", {{"host", "h"}, {"password", "mail-pw"}}}});
  // The first two filters differ only in whether the guess is right, and both must be refused
  // alike. The others reach the secret through a nested condition, another letter case, a block
  // that is not stored, and a sort order.
  const char* options[] = {
      R"({"filter":{"email.password":"mail-pw"}})",
      R"({"filter":{"email.password":"guess"}})",
      R"({"filter":{"$or":[{"EMAIL":{"$regex":"mail"}}]}})",
      R"({"filter":{"sms.appSecret":"x"}})",
      R"({"sort":{"email":1}})",
  };
  for (const char* option : options) {
    for (const char* user : {"s1", "u2"}) {
      SCOPED_TRACE(std::string(user) + " " + option);
      auto r = Call("GET", "/core/setting?query=" + system::testing::Escape(option), "", true, "", user);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.Doc().value("code", 0), kCodeStore) << r.body;
      // The error must not repeat the stored password either. For the first filter this also means
      // that the query is not echoed back.
      EXPECT_EQ(r.body.find("mail-pw"), std::string::npos);
    }
  }
  // The administrator, who reads the secrets over gRPC anyway, may; a filter elsewhere stays open to everyone.
  auto admin = Call("GET", "/core/setting?query=" + system::testing::Escape(options[0]), "", true, "", "u1");
  EXPECT_EQ(admin.status, 200) << admin.body;
  auto plain =
      Call("GET", "/core/setting?query=" + system::testing::Escape(R"({"filter":{"name":"n"}})"), "", true, "", "u2");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Doc().value("name", ""), "n");
}

TEST_P(SettingTest, HostileInputIsAnsweredWithAClearError) {
  Put({{"name", "h"}});
  // Twenty thousand nested lists, deep enough to exhaust the stack of a parser that recurses
  // without a limit.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string deep_doc = R"({"theme":)" + deep + "}";
  const std::string deep_query = "/core/setting?query=" + system::testing::Escape(R"({"filter":)" + deep + "}");
  const bool pg = GetParam() == "postgres";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    // Empty stands for the test's own project; the two cases with a line break in the project name
    // set it.
    std::string project = "";
    bool token = true;
  };
  const std::vector<Case> cases = {
      {"deep body", "PUT", "/core/setting", deep_doc, 400},
      {"deep patch", "PATCH", "/core/setting", deep_doc, 400},
      {"list body", "PUT", "/core/setting", "[]", 400},
      {"null body", "PUT", "/core/setting", "null", 400},
      {"no json", "PUT", "/core/setting", "{\"name\":", 400},
      {"list patch", "PATCH", "/core/setting", "[1]", 400},
      {"warning as list", "PUT", "/core/setting", R"({"warning":[1]})", 400},
      {"logo as number", "PUT", "/core/setting", R"({"logo":5})", 400},
      {"logo as object", "PATCH", "/core/setting", R"({"logo":{"a":1}})", 400},
      {"nul byte", "PUT", "/core/setting", R"({"name":"a\u0000b"})", pg ? 400 : 200},
      {"broken query", "GET", "/core/setting?query=%7Bbad", "", 400},
      {"deep query", "GET", deep_query, "", 400},
      {"deep safe query", "GET", "/core/setting/part" + deep_query.substr(std::string("/core/setting").size()), "",
       400},
      {"crlf project", "GET", "/core/setting", "", 400, "p\r\nx"},
      {"crlf project write", "PATCH", "/core/setting", R"({"name":"x"})", 400, "p\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = c.project.empty() ? project_ : c.project;
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project}};
    // The token is issued for the same odd project name, so the request is refused for the name
    // itself and not because token and header disagree.
    if (c.token) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project, "u1"));
    auto r = Serve(*engine_, c.method, c.target, h, c.body);
    // Prints only the start of the body, since an answer to one of the deep inputs could be very
    // long.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status != 200) EXPECT_TRUE(r.Doc().contains("code")) << r.body.substr(0, 300);
  }
  // A token that does not verify.
  for (const std::string method : {"PUT", "PATCH", "GET"}) {
    auto r = Serve(*engine_, method, "/core/setting",
                   {{"x-request-project", project_}, {"Authorization", "Bearer x.y.z"}}, R"({"name":"t"})");
    // A token that cannot be verified is answered with 400, while a valid token of another project
    // gets 401.
    EXPECT_EQ(r.status, 400) << method << " " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), kCodeUnnumbered) << method;
  }
  // The stored document is still the first one.
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // Where the NUL case was accepted, its name has replaced "h". The length 3 is needed because a
  // plain literal would end at the NUL and give just "a".
  EXPECT_TRUE(rows[0].name == "h" || (!pg && rows[0].name == std::string("a\0b", 3))) << rows[0].name;
}

TEST_P(SettingTest, StoreCreateByTxLeavesOneRowAndUpdateOfAnUnknownIdChangesNothing) {
  entity::Setting a;
  a.id = "aaaaaaaaaaaaaaaaaaaaaaaa";
  a.name = "a";
  entity::Setting b = a;
  b.id = "bbbbbbbbbbbbbbbbbbbbbbbb";
  b.name = "b";
  // Writes two rows directly, a state that a PUT would not produce since it keeps to one row. The
  // qualified name reaches the base fixture's Put, which the one in this class hides.
  StoreTest::Put(std::vector{a, b});
  ASSERT_EQ(Rows().size(), 2u);

  entity::Setting fresh;
  fresh.name = "fresh";
  auto st =
      db_->Transaction(ctx_, [&](sql::SimpleClient& tx) { return store_->CreateByTx(ctx_, tx, project_, &fresh); });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The row was passed without an id, so the store has filled one in through the pointer.
  EXPECT_EQ(fresh.id.size(), 24u);
  auto rows = Rows();
  // Both earlier rows were removed in the same transaction that inserted the new one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, fresh.id);

  // A failed insert rolls the deletion back with the caller's transaction.
  entity::Setting clash;
  clash.id = "cccccccccccccccccccccccc";
  clash.name = "fresh";  // the name is unique
  auto failed = db_->Transaction(ctx_, [&](sql::SimpleClient& tx) -> Status {
    // This create is expected to pass although its name is already taken, because the row that
    // holds the name is deleted first. The null row then makes the second create fail, and
    // returning that status undoes both steps.
    if (auto s = store_->CreateByTx(ctx_, tx, project_, &clash); !s) return s;
    entity::Setting again = clash;
    again.id = "dddddddddddddddddddddddd";
    return store_->CreateByTx(ctx_, tx, project_, nullptr);
  });
  ASSERT_FALSE(failed.has_value());
  // The code belongs to the null row, which shows that the transaction got past the first create
  // before it was rolled back.
  EXPECT_EQ(failed.error().code, kCodeNoRow);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, fresh.id);

  entity::Setting change;
  change.name = "other";
  // An update that matches no row counts as success, so a caller cannot learn from the status
  // whether the id existed.
  ASSERT_TRUE(store_->Update(ctx_, project_, "nosuchnosuchnosuchnosuch", change).has_value());
  EXPECT_EQ(Rows()[0].name, "fresh");

  // A project that has no database yet reads empty.
  auto none = store_->Query(ctx_, core::testing::RandomName("t_"), sql::QueryOption{});
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->rows.empty());
}

// Each TEST_P above runs once per database; a dialect left out here is not tested at all.
INSTANTIATE_TEST_SUITE_P(Dialects, SettingTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::settings

namespace core::settings {
namespace {

// Tests the masking functions on plain JSON, without a database, a server or the fixture.
TEST(SettingSecrets, MaskedOnReadAndKeptWhenSentBackMasked) {
  const Json stored = Json::parse(R"({"email":{"host":"h","password":"p1"},"sms":{"appKey":"k","appSecret":"s1"},
    "wechat":{"appid":"a","secret":"w1"},"ftpSettings":[{"Password":"f1","user":"u"}],"hikSettings":{"sk":"x"},
    "dingtalk":{"appSecret":""},"name":"n"})");
  Json shown = stored;
  MaskSecrets(shown);
  // Secrets are found inside lists too, as in ftpSettings. The empty appSecret stays empty, so a
  // reader can tell an unset secret from a hidden one.
  EXPECT_EQ(shown, Json::parse(R"({"email":{"host":"h","password":"******"},
    "sms":{"appKey":"k","appSecret":"******"},"wechat":{"appid":"a","secret":"******"},
    "ftpSettings":[{"Password":"******","user":"u"}],"hikSettings":{"sk":"******"},"dingtalk":{"appSecret":""},
    "name":"n"})"));

  // What a reader saw comes back with one secret changed: the masked ones keep their stored values.
  Json sent = shown;
  sent["sms"]["appSecret"] = "s2";
  // Works in place on the document that was sent: each mask is replaced by the stored value, while
  // the newly typed "s2" is kept.
  KeepMaskedSecrets(sent, stored);
  EXPECT_EQ(sent["email"]["password"], "p1");
  EXPECT_EQ(sent["sms"]["appSecret"], "s2");
  EXPECT_EQ(sent["wechat"]["secret"], "w1");
  // Beside a new endpoint of the same block the mask carries nothing over; any other change keeps the secret.
  Json moved = shown;
  moved["email"]["host"] = "elsewhere";
  // No url was stored for this entry, so adding an endpoint counts as a move just like changing
  // one.
  moved["ftpSettings"][0]["url"] = "ftp://other";
  moved["sms"]["appKey"] = "k2";
  moved["wechat"]["appid"] = "b";
  KeepMaskedSecrets(moved, stored);
  // Each block is judged by itself: the moved mail host empties the mail password, while the
  // messaging and SMS secrets survive a change of their key or id.
  EXPECT_EQ(moved["email"]["password"], "");
  EXPECT_EQ(moved["ftpSettings"][0]["Password"], "");
  EXPECT_EQ(moved["sms"]["appSecret"], "s1");
  EXPECT_EQ(moved["wechat"]["secret"], "w1");
  for (const char* key : {"host", "smtpHost", "Server", "address", "domain", "regionId", "apiUrl", "endpoint"}) {
    EXPECT_TRUE(EndpointSettingKey(key)) << key;
  }
  // "hostel" shows that merely beginning with an endpoint word is not enough, while "smtpHost" and
  // "apiUrl" above show that such a word at the end of a longer key is.
  for (const char* key : {"from", "user", "port", "appKey", "signName", "to", "hostel"}) {
    EXPECT_FALSE(EndpointSettingKey(key)) << key;
  }
  // The mask in a key that holds no secret, or where nothing is stored, is plain text.
  Json odd = Json::parse(R"({"name":"******","email":{"password":"******"}})");
  // Nothing is stored to put in place of the mask, so the asterisks stay in the document as
  // ordinary text.
  KeepMaskedSecrets(odd, Json::object());
  EXPECT_EQ(odd, Json::parse(R"({"name":"******","email":{"password":"******"}})"));
}

}  // namespace
}  // namespace core::settings
