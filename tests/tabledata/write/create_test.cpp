// Record creation over HTTP and gRPC on every dialect: the row, its configuration row, the change log with its
// announcements, the data-point message, the device checks, the value treatment and the serial numbers.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "entity/log.h"
#include "entity/user.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"
#include "settings/offline_settings.h"
#include "support/process.h"
#include "support/test_broker.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/serial_number.h"
#include "tabledata/write/write_fixture.h"
#include "user/user_store.h"

namespace core::tabledata::testing {
namespace {

class TabledataCreate : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    ModuleDeps deps = WriteDeps();
    deps.log = log_ ? std::shared_ptr<const oplog::Log>(log_) : real_log_;
    deps.mq = broker_ ? broker_ : std::shared_ptr<mq::MQ>(mq_);
    ServeWrites(std::move(deps));
  }

  // The module over the log writer of the app: entries land in the project's "log" table.
  void UseRealLog() {
    auto setting = settings::testing::OfflineSettings(Shared());
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    oplog::LogStoreDeps deps;
    deps.db = Shared();
    deps.settings = *setting;
    deps.dependencies = std::make_shared<FixedDependencies>(Json::object());
    deps.departments = std::make_shared<NoDepartments>();
    deps.users = std::make_shared<const user::UserStore>(Shared(), tables_, nullptr);
    real_log_ = std::make_shared<oplog::LogService>(std::make_shared<oplog::LogStore>(deps, core::SystemClock()),
                                                    core::SystemClock());
    log_.reset();
    SetUp();
  }

  Reply Post(const std::string& user, const std::string& table, const std::string& body,
             system::testing::HeaderList extra = {}) {
    return Send("POST", user, "/core/t/" + table + "/d", body, std::move(extra));
  }

  struct NoDepartments final : oplog::RecordDepartments {
    Result<std::vector<std::string>> QueryTableDataDept(const Ctx&, std::string_view, const entity::TableSchema&,
                                                        const std::string&) const override {
      return std::vector<std::string>{};
    }
  };
  std::shared_ptr<const oplog::Log> real_log_;
  std::shared_ptr<mq::MQ> broker_;  // a real broker in place of the recording one
};

TEST_P(TabledataCreate, CreatesTheRowItsConfigurationLogAndAnnouncements) {
  Define("t1", Json{{"name", {{"type", "string"}, {"title", "名称"}}},
                    {"temp", {{"type", "number"}, {"dbType", "Double"}, {"metricStore", true}}},
                    {"hum", {{"type", "number"}, {"metricStore", "true"}}}});
  auto r = Post("root", "t1", R"({"name":"a","temp":21.5,"hum":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc()["InsertedID"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(Rows("t1", Json{{"id", id}}).size(), 1u);
  auto config = Rows("table_record", Json{{"tableData", id}});
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]["tableInfo"], "t1");

  ASSERT_EQ(log_->entries.size(), 1u);
  EXPECT_EQ(log_->entries[0].type, "表记录增加");
  auto handle = mq_->Sent("logHandle/" + project_ + "/");
  ASSERT_EQ(handle.size(), 1u);
  Json notice = Json::parse(handle[0].second);
  EXPECT_EQ(notice["logHandleType"], "tableData");
  EXPECT_EQ(notice["logHandleAction"], "add");
  EXPECT_EQ(notice["extTableName"], "t1");
  EXPECT_EQ(notice["needPermission"], "t1.view");
  EXPECT_EQ(notice["oldData"], Json::object());
  auto record = mq_->Sent("tabledata/" + project_ + "/t1/" + id);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(Json::parse(record[0].second)["name"], "a");

  // Only the boolean metricStore makes a data point; the keys keep their order.
  auto data = mq_->Sent("data/" + project_ + "/t1/" + id);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].second, R"({"tableId":"t1","tableDataId":")" + id + R"(","fields":{"temp":21.5},"id":")" + id +
                                R"(","time":0,"inputMap":null})");
}

TEST_P(TabledataCreate, TwoFlowsStartWithTheRequestCopy) {
  Define("t7", Json{{"name", {{"type", "string"}}}, {"n", {{"type", "number"}, {"dbType", "Int"}}}});
  auto r = Post("root", "t7", R"({"id":"r1","name":"a","n":"7"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<Json> calls = flows_->WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> events;
  for (const auto& c : calls) {
    events.insert(c["data"]["extFlowType"].get<std::string>());
    EXPECT_EQ(c["data"]["_table"], "t7");
    EXPECT_EQ(c["data"]["n"], "7");  // the values as sent, before their treatment
    EXPECT_EQ(c["op"], "add");
    EXPECT_EQ(c["before"], Json::object());
    EXPECT_EQ(c["trigger"], "user");
  }
  EXPECT_EQ(events, (std::set<std::string>{"工作表记录增加", "新增或更新记录时"}));
}

TEST_P(TabledataCreate, MessagesReachTheBrokerInOrder) {
  config::MQConf conf = core::testing::TestMqttConf("tabledata-write-test");
  ASSERT_FALSE(conf.MQTT.Host.empty() || conf.MQTT.Port == 0) << "source <(scripts/services.sh env)";
  // The messages are watched in the order they arrive: one subscription for the three topics, its messages handled
  // one after another (without Order, or with a subscription per topic, the handlers run side by side on the pool
  // and may record them in any order).
  conf.MQTT.Order = true;
  auto broker = mq::NewMQ(conf, "core-test", pool_);
  ASSERT_TRUE(broker.has_value()) << broker.error().Text();
  std::mutex mu;
  std::vector<std::string> order;
  std::map<std::string, std::string> got;
  auto keep = [&](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
    std::lock_guard lock(mu);
    order.push_back(topic.substr(0, topic.find('/')));
    got[topic] = payload;
  };
  broker_ = broker->mq;
  SetUp();
  ASSERT_TRUE(broker->mq->Consume(ctx_, {"+", project_, "#"}, 3, keep).has_value());
  Define("t1", Json{{"name", {{"type", "string"}}}, {"v", {{"type", "number"}, {"metricStore", true}}}});
  auto r = Post("root", "t1", R"({"id":"r1","name":"a","v":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  bool all = false;
  for (int i = 0; i < 1000 && !all; ++i) {
    {
      std::lock_guard lock(mu);
      all = got.size() >= 3;
    }
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(all);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"data", "logHandle", "tabledata"}));
  EXPECT_EQ(Json::parse(got["data/" + project_ + "/t1/r1"])["fields"], (Json{{"v", 2.0}}));
  EXPECT_EQ(Json::parse(got["tabledata/" + project_ + "/t1/r1"])["name"], "a");
  module_.reset();
  broker_.reset();
  broker->cleanup();
}

TEST_P(TabledataCreate, ServiceRequestTypeCountsOnlyForTheRootUser) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("u1", "t1", R"({"name":"a"})", {{"Request-Type", "service"}}).status, 200);
  EXPECT_EQ(log_->entries.size(), 1u);
  ASSERT_EQ(Post("root", "t1", R"({"name":"b"})", {{"Request-Type", "service"}}).status, 200);
  EXPECT_EQ(log_->entries.size(), 1u);
}

TEST_P(TabledataCreate, TheLogWriterStoresTheEntryInTheLogTable) {
  UseRealLog();
  Define("t1", Json{{"name", {{"type", "string"}}}});
  // The acting user exists in every real project; the read-back attaches it.
  entity::User root;
  root.id = "root";
  root.name = "root";
  Put(std::vector<entity::User>{root});
  auto r = Post("root", "t1", R"({"name":"a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto logs = Rows("log", Json{{"type", "表记录增加"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["tableData"], r.Doc()["InsertedID"]);
  ASSERT_EQ(mq_->Sent("logHandle/").size(), 1u);
}

// The record and its configuration row are stored together: a configuration row that cannot be stored leaves no
// record behind, and a project without the configuration table gets it made by the creation.
TEST_P(TabledataCreate, TheConfigurationRowGoesWithTheRecord) {
  Define("t9", Json{{"name", {{"type", "string"}}}});
  auto first = Post("root", "t9", R"({"name":"a"})");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(Rows("table_record", Json{{"tableInfo", "t9"}}).size(), 1u);

  // One configuration row per table from here on: the next creation's row clashes with the first.
  const std::string index = GetParam() == "sqlite3"
                                ? "CREATE UNIQUE INDEX " + Schema(project_) + ".cfg_one_table ON \"table_record\""
                                : "CREATE UNIQUE INDEX cfg_one_table ON " + db_->GetTableName(project_, "table_record");
  auto made = store().Exec(ctx_, project_, sql::SqlText(index + " (" + db_->GetField("tableInfo") + ")"));
  ASSERT_TRUE(made) << made.error().Text();
  auto second = Post("root", "t9", R"({"id":"r2","name":"b"})");
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_TRUE(Rows("t9", Json{{"id", "r2"}}).empty()) << "no record without its configuration row";

  ASSERT_TRUE(db_->DropTable(ctx_, project_, "table_record"));
  auto third = Post("root", "t9", R"({"id":"r3","name":"c"})");
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(Rows("t9", Json{{"id", "r3"}}).size(), 1u);
  auto config = Rows("table_record", Json{{"tableData", "r3"}});
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]["tableInfo"], "t9");
}

TEST_P(TabledataCreate, GrpcCreateIsAServiceRequestWithoutDefaults) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  StartGrpc();
  ASSERT_NE(grpc_.stub, nullptr);
  ::core::CreateDataRequest req;
  req.set_table("t1");
  req.set_data(R"({"name":"a"})");
  api::Response reply;
  auto c = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Create(c.get(), req, &reply).ok());
  EXPECT_FALSE(reply.status());
  EXPECT_EQ(reply.code(), 120010004);
  req.set_data(R"({"id":"r1","name":"a"})");
  auto ok = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Create(ok.get(), req, &reply).ok());
  EXPECT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"InsertedID", "r1"}}));
  EXPECT_TRUE(log_->entries.empty());
  // An ordinary user's token is no service: its creation is logged.
  req.set_data(R"({"id":"r2","name":"b"})");
  auto user = GrpcContext("u1");
  ASSERT_TRUE(grpc_.stub->Create(user.get(), req, &reply).ok());
  EXPECT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(log_->entries.size(), 1u);
  grpc::ClientContext bare;
  bare.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, "root"));
  // The token step of the chain may refuse first; past it the method names what is missing.
  if (grpc_.stub->Create(&bare, req, &reply).ok()) {
    EXPECT_FALSE(reply.status());
    EXPECT_EQ(reply.info(), "无项目信息");
  }
}

TEST_P(TabledataCreate, DeviceTablesCheckNameAndId) {
  Define("dev", Json{{"name", {{"type", "string"}}}}, {"device"});
  ASSERT_EQ(Post("root", "dev", R"({"id":"d1","name":"a"})").status, 200);
  auto dup = Post("root", "dev", R"({"id":"d2","name":"a"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Doc()["code"], 120010003) << dup.body;
  auto bad = Post("root", "dev", R"({"id":"a b","name":"x"})");
  EXPECT_EQ(bad.Doc()["code"], 120210002) << bad.body;
}

TEST_P(TabledataCreate, ValuesAreTreatedAndUniqueValuesRefused) {
  Define("t2", Json{{"n", {{"type", "number"}, {"dbType", "Int"}}},
                    {"code", {{"type", "string"}, {"unique", true}, {"title", "编码"}}}});
  auto text = Post("root", "t2", R"({"n":"3.5"})");
  EXPECT_EQ(text.Doc()["code"], 120210013) << text.body;
  auto ok = Post("root", "t2", R"({"n":3.9,"code":"c1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto rows = Rows("t2", Json{{"id", ok.Doc()["InsertedID"]}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["n"].get<double>(), 3.0);
  auto clash = Post("root", "t2", R"({"code":"c1"})");
  EXPECT_EQ(clash.Doc()["code"], 120010008) << clash.body;
}

// Whole numbers past 2^53 are stored and answered as sent; one past int64 in an integer column is refused naming
// the property, never rounded or wrapped.
TEST_P(TabledataCreate, IntegersAreStoredAndAnsweredExactly) {
  Define("big", Json{{"n", {{"type", "number"}}}, {"d", {{"type", "number"}, {"dbType", "Double"}}}});
  for (const std::string n :
       {"1735000000123456789", "9223372036854775807", "-9223372036854775808", "9007199254740993"}) {
    SCOPED_TRACE(n);
    auto r = Post("root", "big", R"({"n":)" + n + R"(,"d":0.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc()["InsertedID"].get<std::string>();
    auto rows = Rows("big", Json{{"id", id}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"].dump(), n);
    auto got = Send("GET", "root", "/core/t/big/d/" + id, "");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Json::parse(got.body)["n"].dump(), n) << got.body;
    auto listed = Send("GET", "root",
                       "/core/t/big/d?query=" +
                           system::testing::Escape(Json{{"filter", {{"id", id}}}, {"project", {{"n", 1}}}}.dump()),
                       "");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(Json::parse(listed.body).at(0)["n"].dump(), n) << listed.body;
  }
  for (const std::string n :
       {"9223372036854775808", "18446744073709551615", "-9223372036854775809", "123456789012345678901234567890"}) {
    SCOPED_TRACE(n);
    auto r = Post("root", "big", R"({"n":)" + n + "}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(R"("n")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Rows("big").size(), 4u);

  // An update keeps the integer too, and so does the gRPC face.
  const std::string id = Rows("big").front()["id"];
  ASSERT_EQ(Send("PATCH", "root", "/core/t/big/d/" + id, R"({"n":1735000000123456790})").status, 200);
  EXPECT_EQ(Rows("big", Json{{"id", id}}).at(0)["n"].dump(), "1735000000123456790");
  StartGrpc();
  ASSERT_NE(grpc_.stub, nullptr);
  ::core::CreateDataRequest req;
  req.set_table("big");
  req.set_data(R"({"id":"g1","n":9223372036854775807})");
  api::Response reply;
  auto c = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Create(c.get(), req, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Rows("big", Json{{"id", "g1"}}).at(0)["n"].dump(), "9223372036854775807");
  req.set_data(R"({"id":"g2","n":123456789012345678901234567890})");
  auto refused = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Create(refused.get(), req, &reply).ok());
  EXPECT_FALSE(reply.status());
  EXPECT_TRUE(Rows("big", Json{{"id", "g2"}}).empty());
}

// A list answers only what it read: the record list without a query (which reads the ids) and with a partial
// projection answers no zero for a column it did not select.
TEST_P(TabledataCreate, ListsAnswerNoValueTheyDidNotRead) {
  Define("pump", Json{{"name", {{"type", "string"}}},
                      {"flow", {{"type", "number"}}},
                      {"on", {{"type", "boolean"}}},
                      {"rate", {{"type", "number"}, {"dbType", "Double"}}}});
  for (const char* body : {R"({"name":"p1","flow":12,"on":true,"rate":1.5})", R"({"name":"p2","flow":3})"}) {
    ASSERT_EQ(Post("root", "pump", body).status, 200);
  }
  auto plain = Send("GET", "root", "/core/t/pump/d", "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(plain.Doc().size(), 2u) << plain.body;
  for (const auto& doc : plain.Doc()) {
    for (const char* key : {"flow", "on", "rate"}) EXPECT_FALSE(doc.contains(key)) << key << " in " << doc.dump();
    EXPECT_TRUE(doc.contains("id")) << doc.dump();
  }
  const Json query{{"project", {{"name", 1}, {"flow", 1}}}, {"filter", {{"flow", 12}}}};
  auto part = Send("GET", "root", "/core/t/pump/d?query=" + system::testing::Escape(query.dump()), "");
  ASSERT_EQ(part.status, 200) << part.body;
  ASSERT_EQ(part.Doc().size(), 1u) << part.body;
  EXPECT_EQ(part.Doc()[0]["flow"], 12);
  EXPECT_EQ(part.Doc()[0]["name"], "p1");
  EXPECT_FALSE(part.Doc()[0].contains("on")) << part.body;
  EXPECT_FALSE(part.Doc()[0].contains("rate")) << part.body;
  // Read, but stored as nothing: the form's zero (p2 holds no "on").
  const Json all{{"project", {{"on", 1}, {"name", 1}}}, {"sort", {{"name", 1}}}};
  auto read = Send("GET", "root", "/core/t/pump/d?query=" + system::testing::Escape(all.dump()), "");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_EQ(read.Doc().size(), 2u) << read.body;
  EXPECT_EQ(read.Doc()[0]["on"], true);
  EXPECT_EQ(read.Doc()[1]["on"], false);
}

TEST_P(TabledataCreate, LinearSerialNumbersFollowTheCount) {
  Json rules = Json::array({Json{{"type", "text"}, {"text", "A-"}},
                            Json{{"type", "num"},
                                 {"num", {{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}}}}});
  Define("t3", Json{{"sn", {{"type", "string"}, {"config", "编号"}, {"serialRules", rules}}}});
  auto a = Post("root", "t3", R"({})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = Post("root", "t3", R"({})");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Rows("t3", Json{{"id", a.Doc()["InsertedID"]}})[0]["sn"], "A-0001");
  EXPECT_EQ(Rows("t3", Json{{"id", b.Doc()["InsertedID"]}})[0]["sn"], "A-0002");

  // The newest record's stored number moves the count on when it is wholly a number; "A-0007" does not.
  Json digits = Json::array({rules[1]});
  Define("t9", Json{{"sn", {{"type", "string"}, {"config", "编号"}, {"serialRules", digits}}}});
  auto first = Post("root", "t9", R"({})");
  ASSERT_EQ(first.status, 200) << first.body;
  const sql::Row stored{{"sn", "0007"}};
  auto updated = db_->UpdateByID(ctx_, project_, "t9", first.Doc()["InsertedID"], sql::Item(stored));
  ASSERT_TRUE(updated) << updated.error().Text();
  auto next = Post("root", "t9", R"({})");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(Rows("t9", Json{{"id", next.Doc()["InsertedID"]}})[0]["sn"], "0008");
  const sql::Row text_number{{"sn", "A-0007"}};
  updated = db_->UpdateByID(ctx_, project_, "t3", b.Doc()["InsertedID"], sql::Item(text_number));
  ASSERT_TRUE(updated) << updated.error().Text();
  auto c = Post("root", "t3", R"({})");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(Rows("t3", Json{{"id", c.Doc()["InsertedID"]}})[0]["sn"], "A-0003");

  // A record brought back by a restore keeps the number it holds, alone and in a batch; one without a number still
  // gets one counted, and a user's creation counts afresh whatever it sends.
  const auto writer = module_->Writer();
  InputParam kept;
  kept.project_id = project_;
  kept.user_id = "root";
  kept.table_id = "t3";
  kept.keep_serials = true;
  kept.doc = std::make_shared<Json>(Json{{"id", "r-kept"}, {"sn", "A-0042"}});
  auto alone = writer->Create(ctx_, kept);
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_EQ(Rows("t3", Json{{"id", "r-kept"}})[0]["sn"], "A-0042");
  kept.doc = nullptr;
  kept.docs = std::make_shared<std::vector<Json>>(
      std::vector<Json>{Json{{"id", "r-b1"}, {"sn", "A-0077"}}, Json{{"id", "r-b2"}, {"sn", ""}}});
  for (const auto& r : writer->CreateMany(ctx_, kept, nullptr)) ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Rows("t3", Json{{"id", "r-b1"}})[0]["sn"], "A-0077");
  const std::string counted = Rows("t3", Json{{"id", "r-b2"}})[0]["sn"].get<std::string>();
  EXPECT_TRUE(counted.starts_with("A-0") && counted != "A-0077") << counted;
  auto user = Post("root", "t3", R"({"id":"r-user","sn":"A-0999"})");
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_NE(Rows("t3", Json{{"id", "r-user"}})[0]["sn"], "A-0999");
}

TEST_P(TabledataCreate, ADefinitionChangedInThisProcessShapesTheNextCreation) {
  auto def = Define("t8", Json{{"name", {{"type", "string"}}}});
  auto a = Post("root", "t8", R"({"name":"a"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // A serial number and a unique property arrive with the definition's update.
  Json rules = Json::array({Json{{"type", "text"}, {"text", "A-"}},
                            Json{{"type", "num"},
                                 {"num", {{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}}}}});
  def.schema["properties"]["sn"] = Json{{"type", "string"}, {"config", "编号"}, {"serialRules", rules}};
  def.schema["properties"]["name"]["unique"] = true;
  Json map = def.ToJson();
  auto row = tables_->GetTableStruct(project_, map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables_->UpdateWrap(ctx_, project_, def.id, &item, def, Json::object(), schema::DashboardIdsOf(map),
                                  {}));
  ASSERT_TRUE(tables_->ChangeTableStruct(ctx_, project_, def.id, def));

  auto b = Post("root", "t8", R"({"name":"b"})");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Rows("t8", Json{{"id", b.Doc()["InsertedID"]}})[0]["sn"], "A-0002");
  auto again = Post("root", "t8", R"({"name":"b"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Doc()["code"], 120010008) << again.body;
}

TEST_P(TabledataCreate, KeysSharingAFieldNameCannotBeWritten) {
  // The definition row alone: its data table cannot be built.
  entity::TableSchema def;
  def.id = "t4";
  def.title = "t4";
  def.schema = Json{{"properties", {{"a-b", {{"type", "string"}}}, {"ab", {{"type", "string"}}}}}};
  def.function = std::vector<std::string>{};
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  ASSERT_TRUE(tables_->ChangeTableStructStruct(ctx_, project_, def));
  Json map = def.ToJson();
  auto row = tables_->GetTableStruct(project_, map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables_->CreateWrap(ctx_, project_, &item, def, schema::DashboardIdsOf(map), {}));
  auto r = Post("root", "t4", R"({"a-b":"x","ab":"y"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Doc()["code"], 120200029) << r.body;
}

TEST_P(TabledataCreate, AStoppedBrokerNeverFailsTheWrite) {
  Define("t1", Json{{"v", {{"type", "number"}, {"metricStore", true}}}});
  mq_->fail = true;
  auto r = Post("root", "t1", R"({"v":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows("t1", Json{{"id", r.Doc()["InsertedID"]}}).size(), 1u);
  EXPECT_EQ(log_->entries.size(), 1u);
}

TEST_P(TabledataCreate, EditsNeedTheRecordUnderTheCallersEditFilter) {
  entity::User u;
  u.id = "u1";
  u.name = "u1";
  Put(std::vector<entity::User>{u});
  auto def = Define("t5", Json{{"name", {{"type", "string"}}}}, {},
                    Json{{"edit", {{"permissionLimit", Json::array({"self"})}}}});
  ASSERT_EQ(Post("root", "t5", R"({"id":"mine","creator":"u1"})").status, 200);
  ASSERT_EQ(Post("root", "t5", R"({"id":"theirs","creator":"u2"})").status, 200);
  const auto& writer = *module_->Writer();
  auto check = [&](const std::string& user, const std::string& type, std::vector<std::string> ids) {
    return writer.CheckWriteRights(ctx_, project_, user, type, def, "t5", ids);
  };
  // Without an entry in his record filter the user reaches none of the table's records.
  EXPECT_FALSE(check("u1", "user", {"mine"}));
  permissions_->filters["u1"] = {FilterTableAndData{"t5", Json(), true}};
  EXPECT_TRUE(check("u1", "user", {"mine"}));
  auto denied = check("u1", "user", {"theirs"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, kCodeNotEditable);
  EXPECT_EQ(denied.error().status, 401);
  EXPECT_FALSE(check("u1", "user", {"mine", "theirs"}));
  EXPECT_FALSE(check("u1", "user", {"missing"}));
  EXPECT_TRUE(check("root", "user", {"theirs"}));
  EXPECT_TRUE(check("u1", "service", {"theirs"}));
}

TEST_P(TabledataCreate, DepartmentsNamedByARecordListItAndNewDepartmentsJoinGrantedRecords) {
  Define("dept1", Json{{"name", {{"type", "string"}}}, {"tableSetting", {{"type", "array"}}},
                       {"tableDataSetting", {{"type", "array"}}}},
         {"dataAuth"});
  Define("t6", Json{{"name", {{"type", "string"}}},
                    {"depts", {{"type", "array"}, {"relate", {{"id", "dept1"}}}}}});
  PutRows("dept1", {Json{{"id", "d1"}, {"name", "一部"}, {"tableDataSetting", ""}},
                    Json{{"id", "d2"}, {"name", "二部"}, {"tableSetting", R"([{"id":"t6"}])"}}});
  auto r = Post("root", "t6", R"({"id":"r1","name":"x","depts":[{"id":"d1"},{"id":"d2"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d1 = Rows("dept1", Json{{"id", "d1"}});
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(Json::parse(d1[0]["tableDataSetting"].get<std::string>()),
            Json::parse(R"([{"table":{"id":"t6","title":"t6"},"selectRecord":[{"id":"r1","name":"x"}]}])"));
  // A department that sees the whole table is left alone.
  auto d2 = Rows("dept1", Json{{"id", "d2"}});
  EXPECT_TRUE(d2[0]["tableDataSetting"].is_null() || d2[0]["tableDataSetting"] == "") << d2[0].dump();

  // A new department granting the whole table joins the department field of its records.
  auto d3 = Post("root", "dept1", R"({"id":"d3","name":"三部","tableSetting":[{"id":"t6"}]})");
  ASSERT_EQ(d3.status, 200) << d3.body;
  auto rec = Rows("t6", Json{{"id", "r1"}});
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(Json::parse(rec[0]["depts"].get<std::string>()), Json::parse(R"(["d1","d2","d3"])"));
}

TEST_P(TabledataCreate, DataSourceTablesWriteThroughTheirInterface) {
  entity::TableSchema def;
  def.id = "ds";
  def.title = "ds";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}}}};
  def.function = std::vector<std::string>{"dataSource"};
  def.data_source = entity::DataServiceOp{};
  def.data_source->create = "k-create";
  CreateDefinition(def);
  // A failed call is answered, never passed off as a success.
  auto failed = Post("root", "ds", R"({"name":"a"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Doc()["code"], 120210035) << failed.body;
  interfaces_->bodies["k-create"] = R"({"ok":1})";
  auto ok = Post("root", "ds", R"({"name":"a"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Doc(), (Json{{"ok", 1}}));
  ASSERT_FALSE(interfaces_->calls.empty());
  EXPECT_EQ(interfaces_->calls.back().data["name"], "a");
  EXPECT_TRUE(Rows("ds").empty());
}

TEST_P(TabledataCreate, ATableWhoseCreatorIsGoneTakesNoRecordFromUsers) {
  entity::User u;
  u.id = "u1";
  u.name = "u1";
  Put(std::vector<entity::User>{u});
  entity::TableSchema def;
  def.id = "t8";
  def.title = "t8";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}}}};
  def.function = std::vector<std::string>{};
  def.permission = Json{{"add", {{"permissionLimit", Json::array({"self"})}}}};
  CreateDefinition(def);
  // The creator's user row is gone.
  auto set = db_->Update(ctx_, project_, "table", Json("t8"), sql::Item(Json{{"creator", "ghost"}}));
  ASSERT_TRUE(set) << set.error().Text();
  auto r = Post("u1", "t8", R"({"name":"a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"addPermission", false}}));
  EXPECT_TRUE(Rows("t8").empty());
}

TEST_P(TabledataCreate, HostileRequestsAreRefusedClearly) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  auto escape = Post("root", "t1%zz", R"({})");
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(escape.Doc()["code"], 400);
  EXPECT_EQ(escape.Doc().value("message", "").rfind("url解码表表名失败:", 0), 0u) << escape.body;
  std::string deep(5000, '[');
  EXPECT_EQ(Post("root", "t1", deep).status, 400);
  EXPECT_EQ(Post("root", "t1", "null").status, 400);
  EXPECT_EQ(Post("root", "t1", R"([1])").status, 400);
  EXPECT_EQ(Post("", "t1", R"({})").status / 100, 4);
  EXPECT_EQ(Post("root", "t1", std::string("{\"name\":\"a\0b\"}", 15)).status / 100, 4);
}

TABLEDATA_DIALECTS(TabledataCreate);

// The batch form counts from its sequence number and refuses unreadable widths with its own code.
TEST(TabledataSerial, BatchFormUsesTheSequenceAndItsOwnCode) {
  const util::Time now = util::Now(*SystemClock());
  entity::TableSchema def;
  Json rules = Json::array({Json{
      {"type", "num"}, {"num", {{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 2}, {"bitNum", 2}}}}});
  def.schema = Json{{"properties", {{"sn", {{"type", "string"}, {"config", "编号"}, {"serialRules", rules}}}}}};
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    Json doc = Json::object();
    ASSERT_TRUE(CheckTablePropertyManyDefaultSerialNumber(doc, 10 + i, def, now));
    got.push_back(doc["sn"]);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"21", "23", "25"}));
  def.schema["properties"]["sn"]["serialRules"][0]["num"].erase("bitNum");
  Json doc = Json::object();
  auto st = CheckTablePropertyManyDefaultSerialNumber(doc, 0, def, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kCodeUnnumbered);
  EXPECT_EQ(st.error().message, "编号字段的bitNum错误: 该字段值为空");
  // A random width beyond a 64-bit number is refused, not overflowed.
  def.schema["properties"]["sn"]["serialRules"][0]["num"] = Json{{"orderType", "random"}, {"bitNum", 40}};
  Json single = Json::object();
  auto r = CheckTablePropertyDefaultSerialNumber(def, single, 0, Json::object(), now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kCodeSerialBitNum);
}

// A batch creation leaves what creating each record alone leaves: the same answer per document, rows,
// configuration rows, change-log entries in the records' order, data-point messages, announcements and flows. Twin
// tables get the same documents; one is written record by record, the other in one batch. The cases cross the
// batch's runs, a second document of one id (it must meet the first as stored), ids taken or missing, values the
// treatment refuses, a unique property and a linear serial number (whose checks read the records before: the batch
// goes record by record there) and an insert the id check cannot foresee (the id the caller made himself, which is
// not checked: the run's transaction fails and each record is written alone).
TEST_P(TabledataCreate, ABatchCreationLeavesWhatCreatingEachLeaves) {
  struct Case {
    const char* name;
    Json props;
    std::vector<Json> docs;
    std::string fresh_id;
  };
  const Json plain{{"name", {{"type", "string"}}},
                   {"n", {{"type", "number"}}},
                   {"b", {{"type", "boolean"}}},
                   {"s", {{"type", "string"}}},
                   {"o", {{"type", "object"}}},
                   {"l", {{"type", "array"}}},
                   {"temp", {{"type", "number"}, {"metricStore", true}}}};
  Json unique = plain;
  unique["s"]["unique"] = true;
  unique["s"]["title"] = "S";
  Json serial = plain;
  serial["sn"] =
      Json{{"type", "string"},
           {"config", "编号"},
           {"serialRules",
            Json::array({Json{{"type", "num"},
                              {"num", {{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}}}}})}};
  std::vector<Json> many;
  for (int i = 0; i < 1100; ++i) {
    Json d{{"id", "m" + std::to_string(i)}, {"name", "v" + std::to_string(i)}, {"n", i}, {"temp", i % 3}};
    if (i % 97 == 5) d["n"] = "not a number";
    many.push_back(std::move(d));
  }
  const std::vector<Case> cases = {
      {"plain",
       plain,
       {Json{{"id", "a1"},
             {"name", "zero"},
             {"n", 0},
             {"b", false},
             {"s", ""},
             {"o", Json::object()},
             {"l", Json::array()},
             {"temp", 0}},
        Json{{"id", "a2"},
             {"name", "nested"},
             {"n", -15},
             {"b", true},
             {"o", {{"a", {{"b", Json::array({0, false, ""})}}}}},
             {"l", Json::array({Json{{"k", nullptr}}, 0})},
             {"temp", 21.5}},
        Json{{"id", "a3"}, {"name", "nulls"}, {"s", nullptr}}, Json{{"id", "r0"}, {"name", "taken"}},
        Json{{"id", "a1"}, {"name", "again"}}, Json{{"name", "no id"}}, Json("not a record"),
        Json{{"id", 12}, {"name", "number id"}}, Json{{"id", "a4"}, {"n", "abc"}},
        Json{{"id", "a5"}, {"name", "dated"}, {"createTime", "2020-01-02 03:04:05"}}},
       ""},
      {"runs", plain, many, ""},
      {"unique",
       unique,
       {Json{{"id", "u1"}, {"s", "x"}}, Json{{"id", "u2"}, {"s", "x"}}, Json{{"id", "u3"}, {"s", "y"}}},
       ""},
      {"serial", serial, {Json{{"id", "s1"}}, Json{{"id", "s2"}, {"sn", "kept?"}}, Json{{"id", "s3"}}}, ""},
      {"unforeseen", plain, {Json{{"id", "c1"}}, Json{{"id", "r0"}, {"name", "dup"}}, Json{{"id", "c2"}}}, "r0"},
  };
  auto text = [](const Result<Json>& r) { return r ? r->dump() : r.error().Text(); };
  // The times of the writes themselves differ between the tables by the moments between them.
  auto stable = [](Json row) {
    for (const char* k : {"createTime", "createTime_default", "modifyTime", "modifyTime_default"}) row.erase(k);
    return row;
  };
  const auto writer = module_->Writer();
  size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string each = std::string("e_") + c.name, batch = std::string("b_") + c.name;
    for (const auto& t : {each, batch}) {
      Define(t, c.props);
      ASSERT_EQ(Post("root", t, R"({"id":"r0","name":"stored"})").status, 200) << t;
    }
    const size_t logs_before = log_->Size();
    InputParam in;
    in.project_id = project_;
    in.user_id = "root";
    in.fresh_id = c.fresh_id;
    std::vector<std::string> alone;
    for (const auto& d : c.docs) {
      InputParam one = in;
      one.table_id = each;
      one.doc = std::make_shared<Json>(d);
      alone.push_back(text(writer->Create(ctx_, one)));
    }
    in.table_id = batch;
    in.docs = std::make_shared<std::vector<Json>>(c.docs);
    std::vector<std::string> together;
    {
      ChangeLogLane lane(writer, pool_, project_, "", "root", batch, "表记录增加", c.docs.size());
      for (const auto& r : writer->CreateMany(ctx_, in, &lane)) together.push_back(text(r));
    }
    // A failure names its table.
    for (auto& t : together) {
      for (size_t at = 0; (at = t.find(batch, at)) != std::string::npos; at += each.size())
        t.replace(at, batch.size(), each);
    }
    EXPECT_EQ(together, alone);
    for (const auto& a : alone) written += a.find("InsertedID") != std::string::npos ? 1 : 0;

    // The rows, column by column, and one configuration row each.
    std::map<std::string, Json> rows_each, rows_batch;
    for (const auto& r : Rows(each)) rows_each[r.value("id", "")] = r;
    for (const auto& r : Rows(batch)) rows_batch[r.value("id", "")] = r;
    ASSERT_EQ(rows_each.size(), rows_batch.size());
    for (const auto& [id, row] : rows_each) {
      ASSERT_TRUE(rows_batch.contains(id)) << id;
      EXPECT_EQ(stable(rows_batch[id]), stable(row)) << id;
      auto config_each = Rows("table_record", Json{{"tableInfo", each}, {"tableData", id}});
      auto config_batch = Rows("table_record", Json{{"tableInfo", batch}, {"tableData", id}});
      ASSERT_EQ(config_batch.size(), 1u) << id;
      ASSERT_EQ(config_each.size(), 1u) << id;
      EXPECT_EQ(config_batch[0].value("creator", Json()), config_each[0].value("creator", Json())) << id;
    }
    if (rows_each.contains("a5")) EXPECT_EQ(rows_batch["a5"]["createTime"], rows_each["a5"]["createTime"]);

    // The change-log entries: one per record written, in the records' order, with the same data.
    const auto logged = EntriesBothWays(*log_, logs_before, "表记录增加", each, stable);
    EXPECT_EQ(logged.ids_batch, logged.ids_each);
    EXPECT_EQ(logged.data_batch, logged.data_each);
    EXPECT_FALSE(logged.ids_each.empty());

    // The data-point messages and the record announcements, per record; the entries' announcements per table.
    for (const auto& [id, row] : rows_each) {
      for (const char* kind : {"data", "tabledata"}) {
        EXPECT_EQ(mq_->Sent(fmt::format("{}/{}/{}/{}", kind, project_, batch, id)).size(),
                  mq_->Sent(fmt::format("{}/{}/{}/{}", kind, project_, each, id)).size())
            << kind << " " << id;
      }
    }
    std::map<std::string, size_t> handles;
    for (const auto& [topic, payload] : mq_->Sent("logHandle/" + project_ + "/")) {
      handles[Json::parse(payload).value("extTableName", "")]++;
    }
    EXPECT_EQ(handles[batch], handles[each]);
    EXPECT_GT(handles[each], 0u);
  }
  // The flows: both events of every record written (two tables, one more record each stored first), for either
  // table alike.
  auto calls = flows_->WaitFor(2 * 2 * (written + cases.size()));
  for (const auto& c : cases) {
    std::multiset<std::string> e, b;
    for (const auto& call : calls) {
      if (call["op"] != "add") continue;
      const std::string key = call["data"]["id"].dump() + call["data"].value("extFlowType", "");
      if (call["table"] == std::string("e_") + c.name) e.insert(key);
      if (call["table"] == std::string("b_") + c.name) b.insert(key);
    }
    EXPECT_EQ(b, e) << c.name;
  }
}

}  // namespace
}  // namespace core::tabledata::testing
