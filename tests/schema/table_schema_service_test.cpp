// The table definitions served in process on the engine against real databases: listing and reading under the
// caller's visibility, creation with its order, rules, notices and change log, the gRPC face, hostile input and
// servers that are not there.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/core.grpc.pb.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/role.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/module.h"
#include "schema/fixture.h"
#include "schema/module.h"
#include "schema/served_test.h"
#include "schema/service_fixture.h"
#include "settings/setting_store.h"
#include "system/endpoint_fixture.h"
#include "system/grpc_fixture.h"
#include "support/test_broker.h"

namespace core::schema {
namespace {

using namespace std::chrono_literals;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;
using testing::FixedLogin;
using testing::IsHex24;
using testing::RecordingFlows;
using testing::RecordingMQ;
using testing::WaitUntil;

class TableSchemaTest : public testing::SchemaServedTest {
 protected:
  void SetUp() override {
    SchemaServedTest::SetUp();
    // A failed ASSERT in the base class only returns from the base SetUp. Without this check Build
    // would go on and dereference a log module that was never made.
    if (HasFatalFailure()) return;
    Build(login_, mq_);
  }

  // (Re)builds the module over the given permission context and broker.
  void Build(std::shared_ptr<const LoginContextSource> login, std::shared_ptr<mq::MQ> broker) {
    // Only the module and the engine are replaced. The store, the log module and the recorders are
    // kept, so definitions created before a rebuild can still be read after it.
    TableSchemaDeps deps;
    deps.clock = core::SystemClock();
    deps.store = store_;
    // The login source may be null: the visibility test passes nullptr to see how plain users are
    // answered without one.
    deps.login = std::move(login);
    deps.log = log_module_->LogWriter();
    deps.mq = std::move(broker);
    deps.pool = pool_;
    deps.flows = flows_;
    deps.rules = rules_;
    deps.dependencies = deps_list_;
    deps.root_user = "root";
    ServeModule(std::move(deps));
  }

  Reply Call(const std::string& user, const std::string& method, const std::string& target, std::string body = "",
             system::testing::HeaderList extra = {}) {
    return Send(user, method, target, std::move(body), std::move(extra));
  }

  // Returns the id the service reports, or an empty string when the answer has none. The status
  // check is not fatal, so a caller that goes on to use the id should assert on it first.
  std::string Create(const std::string& user, const Json& doc,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto r = Call(user, "POST", "/core/t/schema", doc.dump(), std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }

  Reply List(const std::string& user, const Json& query = Json()) {
    std::string target = "/core/t/schema";
    // A null query sends no parameter at all, which is a different request from an empty query
    // object.
    if (!query.is_null()) target += "?query=" + Escape(query.dump());
    return Call(user, "GET", target);
  }

  // Reads through the store and not over HTTP, so the caller's visibility plays no part. An id
  // without a row is not an error here: it gives a table whose id is empty, which the check on
  // system table ids relies on.
  entity::Table Row(const std::string& id) {
    auto t = store_->Get(ctx_, project_, id);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : entity::Table{};
  }

  static std::vector<std::string> Ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.value("id", ""));
    // Sorting lets the tests compare sets of ids without depending on the order in which a
    // database returns the rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<FixedLogin> login_ = std::make_shared<FixedLogin>();
  std::shared_ptr<RecordingFlows> flows_ = std::make_shared<RecordingFlows>();
};

// The "key" must match the property name "ref" under which the tests place it, because the notice
// payload is compared with this whole object, field by field.
const Json kLookup{{"config", "查找引用"}, {"title", "关联"}, {"key", "ref"}, {"type", "string"}};

TEST_P(TableSchemaTest, CreateStoresTheRowAndSendsItsNoticesAndLog) {
  // An order given by the caller is kept as it is. The next definition gives none and gets the
  // existing 2.5 plus one, which is the 3.5 checked below.
  const std::string first = Create("u1", {{"id", "first"}, {"title", "first"}, {"order", 2.5}});
  EXPECT_EQ(first, "first");
  const std::string id =
      Create("u1", {{"title", "资产"},
                    {"creator", {{"id", "someone"}, {"name", "x"}}},
                    {"schema", {{"properties", {{"ref", kLookup}, {"name", {{"type", "string"}, {"title", "名称"}}}}}}}},
             {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}});
  // No id was sent, so the service made one of 24 hex digits; "first" above kept the id it came
  // with.
  ASSERT_TRUE(IsHex24(id)) << id;
  auto row = Row(id);
  EXPECT_EQ(row.title, "资产");
  // The body claimed "someone" as creator, but the stored creator is the user of the token.
  EXPECT_EQ(row.creator_id, "u1");
  ASSERT_TRUE(row.order.has_value());
  EXPECT_DOUBLE_EQ(*row.order, 3.5);
  EXPECT_EQ(Row(first).order.value_or(-1), 2.5);

  auto relate = mq_->Sent("searchRelate/add/" + project_ + "/" + id);
  ASSERT_EQ(relate.size(), 1u);
  EXPECT_EQ(Json::parse(relate[0].second), Json::array({kLookup}));
  // The first definition has no lookup property: no add notice for it.
  EXPECT_TRUE(mq_->Sent("searchRelate/add/" + project_ + "/first").empty());

  std::string log_id;
  // Both creations wrote a log row, so the right one is picked by its table id. Its own id is
  // needed next, because the log notice carries it in the topic.
  for (const auto& l : LogRows())
    if (l.table_id == id) log_id = l.id;
  ASSERT_TRUE(IsHex24(log_id));
  auto stored = LogRows();
  auto it = std::find_if(stored.begin(), stored.end(), [&](const entity::Log& l) { return l.id == log_id; });
  // The iterator cannot be the end here: the id was taken from these same rows, and the assertion
  // above stops the test when none matched.
  EXPECT_EQ(it->type, "表增加");
  EXPECT_EQ(it->message.value_or(""), "表增加");
  // Of the two forwarded addresses, the first one in the list is logged.
  EXPECT_EQ(it->remote_addr, "10.1.2.3");
  EXPECT_EQ(it->user_id, "u1");
  EXPECT_EQ(it->data_tmp_name.value_or(""), "资产");

  auto handle = mq_->Sent("logHandle/" + project_ + "/" + log_id);
  ASSERT_EQ(handle.size(), 1u);
  Json notice = Json::parse(handle[0].second);
  EXPECT_EQ(notice["logHandleType"], "table");
  EXPECT_EQ(notice["logHandleAction"], "add");
  // A creation has no earlier state, and the notice says so with an empty object, not with null or
  // a missing field.
  EXPECT_EQ(notice["oldData"], Json::object());
  EXPECT_EQ(notice["data"]["title"], "资产");

  // The flows run on the pool, with a context of their own.
  ASSERT_TRUE(WaitUntil([&] { return flows_->Count() == 2; }));
  // Pool threads append to the calls under this mutex. It is taken only after the wait, since
  // Count locks the same mutex, which is not recursive; calling Count from here on would deadlock.
  std::lock_guard lock(flows_->mu_);
  const Json* flow = nullptr;
  for (const auto& c : flows_->calls)
    if (c["data"]["table"] == id) flow = &c;
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ((*flow)["type"], "user");
  EXPECT_EQ((*flow)["user"], "u1");
  // The recorder copies this from the context it was called with, which shows that the flow did
  // not simply run with the request's own.
  EXPECT_EQ((*flow)["module"], "流程触发修改数据表");
  EXPECT_EQ((*flow)["data"]["type"], "表增加");
  EXPECT_EQ((*flow)["data"]["tableTitle"], "资产");
  // Nineteen characters is the length of a time such as "2000-01-01 00:00:00", with no fraction or
  // zone.
  EXPECT_EQ((*flow)["data"]["time"].get<std::string>().size(), 19u);
}

TEST_P(TableSchemaTest, ServiceRequestsWriteNoLogButStillAnnounceLookups) {
  const std::string id = Create("root", {{"title", "svc"}, {"schema", {{"properties", {{"ref", kLookup}}}}}},
                                {{"Request-Type", "service"}});
  ASSERT_TRUE(IsHex24(id));
  // With no other definition in the project the order starts at 0. The fallback of -1 keeps an
  // order that was never set from passing as 0.
  EXPECT_EQ(Row(id).order.value_or(-1), 0);
  EXPECT_EQ(mq_->Sent("searchRelate/add/" + project_ + "/" + id).size(), 1u);
  EXPECT_TRUE(mq_->Sent("logHandle/").empty());
  EXPECT_TRUE(LogRows().empty());
  // Flows start on the pool after the answer, and something that must not happen cannot be waited
  // for, so the test gives the pool a moment before it counts.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(flows_->Count(), 0u);
  // An ordinary user's claim to be a service is his own write, logged.
  ASSERT_TRUE(IsHex24(Create("u1", {{"title", "claimed"}}, {{"Request-Type", "service"}})));
  auto logged = LogRows();
  // Exactly one row also confirms that the service request by root above left none.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].user_id, "u1");
}

TEST_P(TableSchemaTest, CreateChecksPropertiesAndMakesTranslatedCopies) {
  struct Case {
    const char* key;
    int64_t code;
  };
  // A key such as "12.5" has a code of its own, while a leading underscore and a leading dollar
  // sign share another.
  for (const auto& c : std::vector<Case>{{"12.5", 120200010}, {"_x", 120200011}, {"$y", 120200011}}) {
    SCOPED_TRACE(c.key);
    auto r = Call("admin", "POST", "/core/t/schema",
                  Json{{"title", std::string("t") + c.key}, {"schema", {{"properties", {{c.key, {{"type", "string"}}}}}}}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), c.code) << r.body;
  }
  // Nothing of the refused creations was stored.
  EXPECT_EQ(List("admin", {{"withCount", true}}).headers.Get("Count"), "0");

  const std::string id = Create(
      "admin", {{"title", "i18n"},
                {"languageType", {{"checked", true}, {"languages", {"en", "ja"}}}},
                {"schema", {{"properties", {{"k", {{"config", "文本"}, {"type", "string"}, {"title", "名"}}}}}}}});
  auto got = Call("admin", "GET", "/core/t/schema/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const Json props = got.Doc()["schema"]["properties"];
  // Each checked language adds a copy of the property under its key, an underscore and the
  // language: "k" with "en" and "ja" gives "k_en" and "k_ja". The copy's own "key" field must
  // change with it.
  for (const char* k : {"k_en", "k_ja"}) {
    ASSERT_TRUE(props.contains(k)) << props.dump();
    EXPECT_EQ(props[k]["isI18n"], true);
    EXPECT_EQ(props[k]["key"], k);
  }
}

TEST_P(TableSchemaTest, CreateCompletesDefaultPropertiesAndReducesTheCatalog) {
  // A data point shown in the table becomes a column named "tags_" plus its id, titled with its
  // name: here "tags_t1" with the title 温度.
  const Json shown_tag{{"id", "t1"}, {"name", "温度"}, {"showInTableSetting", {{"showInTable", true}}}};
  const std::string id =
      Create("admin", {{"title", "device"},
                       {"catalog", {{"id", "cat1"}, {"name", "目录"}}},
                       {"function", {"device"}},
                       {"device", {{"tags", Json::array({shown_tag})}}},
                       {"defaultProperties", {{"name", {{"title", "名称"}, {"type", "string"}}}}}});
  ASSERT_TRUE(IsHex24(id));
  // Only the id of the catalog object reaches the row; the name sent beside it is not part of this
  // column.
  EXPECT_EQ(Row(id).catalog_id, "cat1");
  auto got = Call("admin", "GET", "/core/t/schema/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const Json doc = got.Doc();
  EXPECT_EQ(doc["defaultProperties"]["tags_t1"]["title"], "温度");
  // The request sent neither a schema nor a draft, so both were built from the completed default
  // properties and must both hold the added column.
  for (const char* which : {"schema", "draft"}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(doc[which]["title"], "模型属性");
    EXPECT_EQ(doc[which]["form"][0], "name");
    EXPECT_TRUE(doc[which]["properties"].contains("tags_t1")) << doc[which].dump();
  }
  EXPECT_EQ(doc["device"]["tags"][0]["id"], "t1");
  // Without default properties a shown data point adds no column.
  const std::string plain = Create("admin", {{"title", "plain"}, {"device", {{"tags", Json::array({shown_tag})}}}});
  EXPECT_FALSE(Call("admin", "GET", "/core/t/schema/" + plain).Doc().contains("defaultProperties"));
}

TEST_P(TableSchemaTest, CreateRefusesBadIdsTitlesAndShapes) {
  // This definition is what the first two cases collide with, one by id and one by title. It is
  // also the single row counted at the end.
  Create("admin", {{"id", "taken"}, {"title", "taken"}});
  struct Case {
    std::string body;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {R"({"id":"taken","title":"other"})", 120200028},
      {R"({"id":"x","title":"taken"})", 120010003},
      {R"({"id":"a\r\nb","title":"crlf"})", 120200024},
      {R"({"id":"a/b","title":"slash"})", 120200024},
      {R"({"title":""})", 120010002},
      {R"({"title":"c","catalog":"text"})", 400},
      {R"({"title":"c","creator":5})", 400},
      {R"({"title":"c","device":{"tags":"no list"}})", 400},
      {R"({"title":"c","function":"no list"})", 400},
      {R"({"title":5})", 400},
      {"[1]", 100020001},
      {"{", 100020001},
      {std::string("{\"title\":\"a\0b\"}", 14), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto r = Call("admin", "POST", "/core/t/schema", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.Doc().is_object()) << r.body;
    // A code of 0 in the table means that the code is not compared; the 400 status and the object
    // body are still required.
    if (c.code != 0) {
      EXPECT_EQ(r.Doc().value("code", 0), c.code) << r.body;
    }
  }
  const std::string deep = R"({"title":"deep","schema":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = Call("admin", "POST", "/core/t/schema", deep);
  // The body is cut to 200 characters in the message, so a failure does not print thousands of
  // brackets.
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  // Only the first definition exists.
  EXPECT_EQ(List("admin", {{"withCount", true}}).headers.Get("Count"), "1");
  EXPECT_EQ(Call("", "POST", "/core/t/schema", R"({"title":"anon"})").status, 401);
}

TEST_P(TableSchemaTest, QueryShapesToTheProjectionAndCountsWhenAsked) {
  // Definition "a" fills the optional fields and "b" has only an id and a title, so the projection
  // below can be checked both for a field that is there and for one that is not.
  Create("admin", {{"id", "a"}, {"title", "A"}, {"icon", ""}, {"function", {"device"}},
                   {"device", {{"tags", Json::array({{{"id", "t"}, {"name", "n"}}})}}}, {"schema", {{"type", "object"}}}});
  Create("admin", {{"id", "b"}, {"title", "B"}});
  auto plain = List("admin");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Two rows come back, yet the header stays at "0", because counting is done only when the query
  // asks for it.
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  for (const auto& d : plain.Doc()) EXPECT_EQ(d.size(), 2u) << d.dump();
  EXPECT_EQ(Ids(plain.Doc()), (std::vector<std::string>{"a", "b"}));

  auto projected = List("admin", {{"withCount", true}, {"project", {{"schema", 1}, {"device", 1}}}});
  ASSERT_EQ(projected.status, 200) << projected.body;
  EXPECT_EQ(projected.headers.Get("Count"), "2");
  for (const auto& d : projected.Doc()) {
    if (d["id"] == "a") {
      EXPECT_EQ(d["schema"], (Json{{"type", "object"}}));
      EXPECT_EQ(d["device"]["tags"][0]["id"], "t");
      // The icon was not asked for in the projection and so must not appear.
      EXPECT_FALSE(d.contains("icon"));
    } else {
      // A projected field that the row does not hold is left out, not returned as null or as an
      // empty object.
      EXPECT_FALSE(d.contains("device")) << d.dump();
    }
  }
  // Asking for no body is enough to get the count, without "withCount", and the list itself is
  // then empty.
  auto only_count = List("admin", {{"withoutBody", true}});
  EXPECT_EQ(only_count.headers.Get("Count"), "2");
  EXPECT_EQ(only_count.Doc(), Json::array());

  // Times of the filter are read as local times; a text that is none is refused.
  EXPECT_EQ(List("admin", {{"withCount", true}, {"filter", {{"createTime", {{"$gte", "2000-01-01 00:00:00"}}}}}})
                .headers.Get("Count"),
            "2");
  auto bad_time = List("admin", {{"filter", {{"createTime", {{"$gte", "abc"}}}}}});
  EXPECT_EQ(bad_time.status, 400);
  EXPECT_EQ(bad_time.Doc().value("code", 0), 120050006) << bad_time.body;
  // A query parameter that is no query option is refused as a bad request.
  for (const std::string& q : {std::string("not json"), std::string(R"({"limit":"x"})"),
                               std::string(R"({"filter":)") + std::string(3000, '[') + std::string(3000, ']') + "}"}) {
    auto r = Call("admin", "GET", "/core/t/schema?query=" + Escape(q));
    EXPECT_EQ(r.status, 400) << q.substr(0, 30) << r.body.substr(0, 200);
  }
  EXPECT_EQ(Call("", "GET", "/core/t/schema").status, 401);
}

TEST_P(TableSchemaTest, PlainUsersSeeTheirOwnAndGrantedTables) {
  Create("u1", {{"id", "mine"}, {"title", "mine"}});
  Create("u2", {{"id", "theirs"}, {"title", "theirs"}});
  Create("admin", {{"id", "granted"}, {"title", "granted"}});
  // The grant also names "gone", which has no definition, so a stale permission must neither fail
  // the listing nor add to the count. The fixture looks grants up at each request, so setting them
  // after the module was built works.
  login_->granted["u1"] = Json::array({"granted", "gone"});

  auto seen = List("u1", {{"withCount", true}, {"filter", {{"id", {"mine", "theirs", "granted"}}}}});
  ASSERT_EQ(seen.status, 200) << seen.body;
  // The count follows visibility as well: three ids are asked for, "theirs" is hidden, and 2
  // remain.
  EXPECT_EQ(seen.headers.Get("Count"), "2");
  EXPECT_EQ(Ids(seen.Doc()), (std::vector<std::string>{"granted", "mine"}));
  // A single-document "$and" still gets the visibility condition.
  auto and_doc = List("u1", {{"filter", {{"$and", {{"title", "theirs"}}}}}});
  // The filter alone would match the table of u2, so an empty list shows that the visibility
  // condition was joined to it.
  EXPECT_EQ(and_doc.Doc(), Json::array()) << and_doc.body;
  // "boss" has no super flag; the link to the administrator role alone lets him see all three.
  EXPECT_EQ(Ids(List("boss").Doc()).size(), 3u);
  // A user who created nothing and was granted nothing sees nothing.
  auto nothing = List("nobody", {{"withCount", true}});
  EXPECT_EQ(nothing.headers.Get("Count"), "0");
  EXPECT_EQ(nothing.Doc(), Json::array());

  // A definition the caller may not see reads as a bare empty object, not as a refusal.
  EXPECT_EQ(Call("u1", "GET", "/core/t/schema/theirs").Doc(), Json::object());
  EXPECT_EQ(Call("u1", "GET", "/core/t/schema/granted").Doc().value("title", ""), "granted");
  // PutUsers stores no row for "root"; the name is known only from the root_user setting given in
  // Build.
  EXPECT_EQ(Call("root", "GET", "/core/t/schema/theirs").Doc().value("title", ""), "theirs");
  // An id without a definition answers the shaped empty row, not an error.
  auto missing = Call("admin", "GET", "/core/t/schema/missing");
  EXPECT_EQ(missing.status, 200);
  EXPECT_FALSE(missing.Doc().contains("id")) << missing.body;
  for (const std::string& id : {std::string("a%0D%0Ab"), std::string("a%00b"), std::string(300, 'x')}) {
    auto r = Call("u1", "GET", "/core/t/schema/" + id);
    // Either status is accepted for these ids. What matters is that the answer is an object and
    // not a server error.
    EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status << r.body;
    EXPECT_TRUE(r.Doc().is_object()) << r.body;
  }

  // Without the permission context a plain user is refused, never served as if every table were visible.
  Build(nullptr, mq_);
  auto refused = List("u1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Doc().value("code", 0), 120080001) << refused.body;
  EXPECT_EQ(Call("u1", "GET", "/core/t/schema/mine").status, 400);
  // The administrator and root do not depend on the permission context, so they are still served
  // in full without it.
  EXPECT_EQ(Ids(List("admin").Doc()).size(), 3u);
  EXPECT_EQ(Call("root", "GET", "/core/t/schema/mine").Doc().value("title", ""), "mine");
}

TEST_P(TableSchemaTest, AStoppedBrokerLeavesTheCreationStanding) {
  mq_->fail = true;
  const std::string id = Create("u1", {{"title", "quiet"}, {"schema", {{"properties", {{"ref", kLookup}}}}}});
  ASSERT_TRUE(IsHex24(id));
  EXPECT_EQ(Row(id).title, "quiet");
  // The log row is written even though the broker refused its notice, so the record does not
  // depend on delivery.
  EXPECT_EQ(LogRows().size(), 1u);
  EXPECT_TRUE(mq_->Sent("").empty());
}

TEST_P(TableSchemaTest, GrpcFaceChecksTheCallerAndWritesAsAService) {
  system::testing::ServedGrpc served;
  ASSERT_NO_FATAL_FAILURE(served.Start(*module_, auther_, "root", /*locales=*/false));
  auto stub = ::core::TableSchemaService::NewStub(served.channel);
  const std::string token = system::testing::TokenFor(*auther_, project_, "u1");
  // This token is made without a project, for the call that leaves the project out. That call then
  // gets past the missing-token check and fails on the project.
  auto spm = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeSpm)}, "", "svc");
  ASSERT_TRUE(spm.has_value());
  // A refusal may arrive as a gRPC status or as a response whose own status is false, so the text
  // of both is joined before it is searched.
  auto text = [](const grpc::Status& st, const api::Response& r) {
    return st.error_message() + "|" + r.info() + "|" + r.detail();
  };
  // A gRPC client context serves one call only, so each call below makes its own and passes it
  // through here. The deadline turns a call that hangs into a failure.
  auto prepare = [&](grpc::ClientContext& c, bool with_token, bool with_project) {
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    if (with_project) c.AddMetadata("x-request-project", project_);
    if (with_token) c.AddMetadata("authorization", with_project ? token : spm->access_token);
  };

  {
    grpc::ClientContext c;
    prepare(c, false, true);
    api::GetOrDeleteRequest req;
    req.set_id("x");
    api::Response r;
    auto st = stub->Get(&c, req, &r);
    EXPECT_FALSE(st.ok() && r.status());
    EXPECT_NE(text(st, r).find("无Token认证信息"), std::string::npos) << text(st, r);
  }
  {
    grpc::ClientContext c;
    prepare(c, true, false);
    api::GetOrDeleteRequest req;
    api::Response r;
    auto st = stub->Get(&c, req, &r);
    EXPECT_FALSE(st.ok() && r.status());
    EXPECT_NE(text(st, r).find("无项目信息"), std::string::npos) << text(st, r);
  }
  const std::string deep = R"({"title":"d","schema":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& bad : {std::string("not json"), std::string("[1]"), std::string(), deep,
                                 std::string("{\"title\":\"a\0b\"}", 14)}) {
    grpc::ClientContext c;
    prepare(c, true, true);
    api::CreateRequest req;
    req.set_data(bad);
    api::Response r;
    auto st = stub->Create(&c, req, &r);
    EXPECT_FALSE(st.ok() && r.status()) << bad.substr(0, 20);
    // The joined text always holds its two separators, so a size above 2 means that at least one
    // of the three parts says something.
    EXPECT_GT(text(st, r).size(), 2u);
  }
  std::string id;
  {
    grpc::ClientContext c;
    prepare(c, true, true);
    api::CreateRequest req;
    req.set_data(Json{{"title", "grpc"}, {"schema", {{"properties", {{"ref", kLookup}}}}}}.dump());
    api::Response r;
    auto st = stub->Create(&c, req, &r);
    ASSERT_TRUE(st.ok() && r.status()) << text(st, r);
    EXPECT_EQ(r.info(), "ok");
    id = Json::parse(r.result()).value("InsertedID", "");
    ASSERT_TRUE(IsHex24(id)) << r.result();
  }
  EXPECT_EQ(Row(id).creator_id, "u1");
  // The id of one of the project's own tables is refused here as over HTTP.
  for (const char* system_id : {"user_role", "message"}) {
    grpc::ClientContext c;
    prepare(c, true, true);
    api::CreateRequest req;
    req.set_data(Json{{"id", system_id}, {"title", system_id}}.dump());
    api::Response r;
    auto st = stub->Create(&c, req, &r);
    EXPECT_FALSE(st.ok() && r.status()) << system_id;
    EXPECT_NE(text(st, r).find("系统表"), std::string::npos) << text(st, r);
    // Besides the refusal, the store must hold no definition under that id.
    EXPECT_TRUE(Row(system_id).id.empty()) << system_id;
  }
  // An ordinary user's call is his own write, logged; only the platform's (root's) writes as a service.
  auto logged = LogRows();
  // Only the successful creation by u1 is logged; the refused calls before and after it left no
  // row.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].type, "表增加");
  EXPECT_EQ(logged[0].user_id, "u1");
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("x-request-project", project_);
    c.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, "root"));
    api::CreateRequest req;
    req.set_data(Json{{"title", "by-root"}}.dump());
    api::Response r;
    auto st = stub->Create(&c, req, &r);
    ASSERT_TRUE(st.ok() && r.status()) << text(st, r);
    // The count is still 1 after root's creation succeeded, so that write added no log row.
    EXPECT_EQ(LogRows().size(), 1u);
  }
  EXPECT_EQ(mq_->Sent("searchRelate/add/" + project_ + "/" + id).size(), 1u);
  {
    grpc::ClientContext c;
    prepare(c, true, true);
    api::QueryRequest req;
    req.set_query(R"({"project":{"schema":1}})");
    api::Response r;
    auto st = stub->Query(&c, req, &r);
    ASSERT_TRUE(st.ok() && r.status()) << text(st, r);
    Json list = Json::parse(r.result());
    // The project now holds two definitions, but u1 sees one: the table that root made is hidden
    // from him here as it is over HTTP.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_TRUE(list[0].contains("schema"));
  }
  {
    grpc::ClientContext c;
    prepare(c, true, true);
    api::QueryRequest req;
    req.set_query("{bad");
    api::Response r;
    auto st = stub->Query(&c, req, &r);
    EXPECT_FALSE(st.ok() && r.status());
    EXPECT_NE(text(st, r).find("unmarshal query err"), std::string::npos) << text(st, r);
  }
  {
    grpc::ClientContext c;
    prepare(c, true, true);
    api::GetOrDeleteRequest req;
    req.set_id(id);
    api::Response r;
    auto st = stub->Get(&c, req, &r);
    ASSERT_TRUE(st.ok() && r.status()) << text(st, r);
    EXPECT_EQ(Json::parse(r.result()).value("title", ""), "grpc");
  }
  // The server stops while module_ is still alive, since it serves that module's methods.
  served.Stop();
}

TEST_P(TableSchemaTest, ADeclinedLogEntrySendsNoNoticeAndStartsNoFlow) {
  entity::Setting s;
  s.id = entity::NewObjectId();
  s.name = "s";
  // The rule is keyed by the type of the log entry, and false declines the kind that a creation
  // writes. It is stored before the creation, which has to find it.
  s.log_save_rule = R"({"表增加":false})";
  Put(std::vector<entity::Setting>{s});
  const std::string id = Create("u1", {{"title", "declined"}, {"schema", {{"properties", {{"ref", kLookup}}}}}});
  ASSERT_TRUE(IsHex24(id));
  EXPECT_TRUE(LogRows().empty());
  EXPECT_TRUE(mq_->Sent("logHandle/").empty());
  // The lookup notice does not hang on the log entry: it is sent although the entry was declined.
  EXPECT_EQ(mq_->Sent("searchRelate/add/" + project_ + "/" + id).size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(flows_->Count(), 0u);
}

TEST_P(TableSchemaTest, AProjectIdThatCannotNameADatabaseIsRefused) {
  for (const std::string& project : {std::string("a\r\nb"), std::string("a'b"), std::string(100, 'p')}) {
    SCOPED_TRACE(project);
    // The headers are built by hand because Call always uses the fixture's own project. The token
    // is signed for the same odd name, so the two agree and the refusal is about the name itself.
    const std::vector<std::pair<std::string, std::string>> h{
        {"x-request-project", project},
        {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, project, "admin")}};
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/core/t/schema", ""}, {"GET", "/core/t/schema/x", ""},
             {"POST", "/core/t/schema", R"({"title":"p"})"}}) {
      auto r = Serve(*engine_, method, target, h, body);
      EXPECT_EQ(r.status, 400) << method << " " << target << " " << r.body;
      EXPECT_TRUE(r.Doc().is_object()) << r.body;
    }
  }
}

TEST_P(TableSchemaTest, NoticesReachTheBroker) {
  const config::MQConf conf = core::testing::TestMqttConf("schema-test");
  ASSERT_FALSE(conf.MQTT.Host.empty() || conf.MQTT.Port == 0) << "source <(scripts/services.sh env)";
  auto broker = mq::NewMQ(conf, "core-test", pool_);
  ASSERT_TRUE(broker.has_value()) << broker.error().Text();
  std::mutex mu;
  std::map<std::string, std::string> got;
  // The callback may run on another thread than the test, so the map is touched under the mutex.
  // Payloads are kept by topic, which means that a message delivered twice still counts once.
  auto keep = [&](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
    std::lock_guard lock(mu);
    got[topic] = payload;
  };
  // Both subscriptions are in place before the module is rebuilt and the definition created, so
  // that neither notice can be published before someone listens.
  ASSERT_TRUE(broker->mq->Consume(ctx_, {"searchRelate", "add", project_, "#"}, 4, keep).has_value());
  ASSERT_TRUE(broker->mq->Consume(ctx_, {"logHandle", project_, "#"}, 3, keep).has_value());
  Build(login_, broker->mq);

  const std::string id = Create("u1", {{"title", "broker"}, {"schema", {{"properties", {{"ref", kLookup}}}}}});
  ASSERT_TRUE(IsHex24(id));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    // Two topics are expected from one creation: the lookup notice and the log notice.
    return got.size() == 2;
  })) << got.size();
  std::lock_guard lock(mu);
  EXPECT_EQ(Json::parse(got["searchRelate/add/" + project_ + "/" + id]), Json::array({kLookup}));
  for (const auto& [topic, payload] : got) {
    if (topic.rfind("logHandle/", 0) != 0) continue;
    Json notice = Json::parse(payload);
    // The log id is not known beforehand, so it is read from the payload and must match the last
    // part of the topic.
    EXPECT_EQ(topic, "logHandle/" + project_ + "/" + notice.value("id", ""));
    EXPECT_EQ(notice["logHandleAction"], "add");
    EXPECT_EQ(notice["oldData"], Json::object());
  }
  // The module holds the broker's client, so it is let go before the connection is cleaned up.
  module_.reset();
  broker->cleanup();
}

// Each TEST_P above runs once for each of the three databases, so an expectation that holds on
// only one of them fails here.
INSTANTIATE_TEST_SUITE_P(Db, TableSchemaTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::schema
