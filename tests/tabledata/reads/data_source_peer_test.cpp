// A data-source table's page through the platform client against the fake data service: the interface keys and
// the caller's query document it receives, the count read from the count interface's body, and the grant applied
// to what the interface answers.
#include "dataService/ds.pb.h"
#include "platform/calls/calls_fixture.h"
#include "tabledata/data_source.h"

namespace core::tabledata {
namespace {

class TabledataDataSourcePeer : public platform::testing::CallsTest {};

TEST_F(TabledataDataSourcePeer, PageAndCountComeFromTheirInterfaces) {
  auto ds = Start<fakes::DataServicePeer>();
  ds->OnGrpc("/dataService.DataService/Proxy", [](const fakes::ReceivedCall& call, std::vector<std::string>* out) {
    auto req = call.Request<dataService::Request>();
    dataService::ProxyResponse r;
    r.set_status(true);
    r.set_code(200);
    r.set_http_code(200);
    r.set_result(req.key() == "cnt" ? "12" : R"([{"id":"a","creator":"u1"},{"id":"b","creator":"u2"}])");
    out->push_back(r.SerializeAsString());
    return grpc::Status::OK;
  });
  std::shared_ptr<platform::Client> client(&C(), [](platform::Client*) {});
  auto source = PlatformDataInterfaces(client);
  entity::TableSchema def;
  def.id = "DS";
  def.function = std::vector<std::string>{"dataSource"};
  def.data_source = entity::DataServiceOp{};
  def.data_source->get_many = "gm";
  def.data_source->count = "cnt";

  const std::string text = R"({"filter":{"name":"x"},"withCount":true})";
  auto page = QueryDataSource(Ctx(), source.get(), "p1", def, text, RecordGrant{});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->count, 12);
  ASSERT_EQ(page->records.size(), 2u);
  auto calls = ds->Calls("/dataService.DataService/Proxy");
  ASSERT_EQ(calls.size(), 2u);
  auto first = calls[0].Request<dataService::Request>();
  EXPECT_EQ(first.key(), "gm");
  EXPECT_EQ(Json::parse(first.data()), Json::parse(text));
  EXPECT_EQ(calls[1].Request<dataService::Request>().key(), "cnt");
  EXPECT_EQ(calls[0].Metadata("x-request-project"), "p1");

  RecordGrant grant;
  grant.restricted = true;
  grant.ids = std::vector<std::string>{"a", "b"};
  grant.creator_conditions = Json::array({Json{{"creator", {{"$in", {"u2"}}}}}});
  auto narrowed = QueryDataSource(Ctx(), source.get(), "p1", def, R"({})", grant);
  ASSERT_TRUE(narrowed) << narrowed.error().Text();
  ASSERT_EQ(narrowed->records.size(), 1u);
  EXPECT_EQ(narrowed->records[0]["id"], "b");

  // A peer that is gone: the page is empty, the count call's failure is coded.
  ds->Stop();
  auto gone = QueryDataSource(Ctx(), source.get(), "p1", def, "", RecordGrant{});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->records.empty());
}

}  // namespace
}  // namespace core::tabledata
