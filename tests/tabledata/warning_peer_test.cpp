// The warning relations against the fake warning service, reached through the platform client: what the service
// receives for a relation read and for a warning read by id.
#include "fixture.h"
#include "platform/calls/calls_fixture.h"
#include "tabledata/query_digest.h"
#include "warning/warning.pb.h"

namespace core::tabledata::testing {
namespace {

// Runs the table store on SQLite while warnings come from a fake gRPC service that records its
// calls. The test stores a record that holds only a warning id, reads it through the store and
// compares both the joined result and the request that the service received. The same store then
// reads one warning by id, and at the end both service methods are made to fail. Replies must be
// registered before the store makes the matching call.
class TabledataWarningPeer : public platform::testing::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    // GTEST_FAIL returns from SetUp, so a missing setting fails the test instead of skipping it,
    // and db_ stays null.
    if (auto miss = sql::testing::MissingEnv("sqlite3"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
    db_ = sql::testing::SharedClient("sqlite3");
    ASSERT_NE(db_, nullptr);
    // The client is shared, so a random project name keeps this test's tables apart from those of
    // other runs.
    project_ = "t_" + sql::testing::RandomSuffix();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, hence the null check. The result is dropped because
    // the project may never have been created.
    if (db_ != nullptr) (void)db_->DropDB(Ctx{}, project_);
    CallsTest::TearDown();
  }
  sql::Client* db_ = nullptr;
  std::string project_;
};

TEST_F(TabledataWarningPeer, RelationReadSendsTheIdsAndTheLiveArchiveFlag) {
  auto warning = Start<fakes::WarningPeer>();
  warning->Reply("/warning.WarnService/Query", fakes::OkResponse(R"([{"id":"w1","desc":"高温"}])", 1));
  warning->Reply("/warning.WarnService/Get", fakes::OkResponse(R"({"id":"w1","desc":"高温"})"));
  // The empty deleter lends the shared client to the store without passing on ownership; a normal
  // deleter would destroy it when this test ends.
  std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
  std::shared_ptr<platform::Client> client(&C(), [](platform::Client*) {});
  auto deps = std::make_shared<FixedDependencies>(WarningDeployed());
  auto tables = std::make_shared<schema::TableSchemaStore>(
      db, nullptr, deps, std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
  TableDataStore store(db, tables, deps, PlatformWarnings(client));

  auto def = Definition("T", Json{{"alarms", {{"type", "array"}, {"relateTo", "Warning"}}}});
  Ctx ctx;
  ASSERT_TRUE(db_->CreateDB(ctx, project_));
  ASSERT_TRUE(tables->ChangeTableStruct(ctx, project_, "T", def));
  // The relation field is stored as JSON text holding ids only, here ["w1"].
  ASSERT_TRUE(db_->Save(ctx, project_, "T", sql::Item(Json{{"id", "r1"}, {"alarms", R"(["w1"])"}})));
  Json none = Json::object();
  auto digest = DigestDefinition(def, none);

  sql::QueryOption q;
  q.project = Json{{"alarms", 1}};
  std::vector<Json> out;
  auto n = store.Query(ctx, project_, "T", q, digest.relate_mapping, def, out);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]["alarms"].size(), 1u) << out[0].dump();
  // The stored row has no description, so this text can only have come from the service's reply.
  EXPECT_EQ(out[0]["alarms"][0]["desc"], "高温");

  auto call = warning->Last("/warning.WarnService/Query");
  auto req = call.Request<::warning::QueryWarningRequest>();
  EXPECT_EQ(req.archive(), "false");
  Json sent = Json::parse(req.query());
  // The filter travels as JSON text inside the request, with the ids collected from the rows that
  // were read.
  EXPECT_EQ(sent["filter"]["id"], Json::array({"w1"}));
  EXPECT_EQ(call.Metadata("x-request-project"), project_);

  // The table name "warning" sends this read to the service's Get method; the project itself has
  // only table T.
  auto one = store.Get(ctx, project_, "warning", "w1", def, {});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ((*one)["desc"], "高温");
  auto get = warning->Last("/warning.WarnService/Get").Request<::warning::GetOrDeleteWarningRequest>();
  EXPECT_EQ(get.id(), "w1");
  EXPECT_EQ(get.archive(), "false");

  // A failing service fails the list read with its code and leaves the single read empty.
  warning->FailWith("/warning.WarnService/Query", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  n = store.Query(ctx, project_, "T", q, digest.relate_mapping, def, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, 120050018);
  warning->FailWith("/warning.WarnService/Get", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  one = store.Get(ctx, project_, "warning", "w1", def, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Json::object());
}

}  // namespace
}  // namespace core::tabledata::testing
