// The data service's calls: the proxy's answer taken as the data service gives it, the record pairs, and the coded
// failures with count 0.
#include "calls_fixture.h"
#include "dataService/ds.pb.h"

namespace core::platform::testing {
namespace {

class DataServiceCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    ds_ = Start<fakes::DataServicePeer>();
  }
  static dataService::ProxyResponse Proxy(bool status, int32_t code, int32_t http_code, const std::string& body) {
    dataService::ProxyResponse r;
    r.set_status(status);
    r.set_code(code);
    r.set_info(status ? "ok" : "接口失败");
    r.set_detail(status ? "" : "timeout");
    r.set_http_code(http_code);
    r.set_headers(R"({"Content-Type":["application/json"]})");
    r.set_result(body);
    return r;
  }
  std::unique_ptr<fakes::DataServicePeer> ds_;
};

TEST_F(DataServiceCalls, ProxyAnswersWhateverHttpStatusTheInterfaceGave) {
  ds_->Reply("/dataService.DataService/Proxy", Proxy(true, 200, 500, R"({"err":"upstream"})"));
  auto r = DataInterfaceProxy(C(), Ctx(), "", "if-1", Json{{"id", "r1"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->code, 500);
  EXPECT_EQ(r->body, R"({"err":"upstream"})");
  EXPECT_EQ(r->headers, R"({"Content-Type":["application/json"]})");
  auto call = ds_->Last("/dataService.DataService/Proxy");
  auto req = call.Request<dataService::Request>();
  EXPECT_EQ(req.key(), "if-1");
  EXPECT_EQ(req.data(), R"({"id":"r1"})");
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  EXPECT_EQ(call.Metadata("authorization"), kServiceToken);

  // An empty map is sent as {}.
  ASSERT_TRUE(DataInterfaceProxy(C(), Ctx(), "p1", "if-1", Json::object()));
  EXPECT_EQ(ds_->Last("/dataService.DataService/Proxy").Request<dataService::Request>().data(), "{}");
}

TEST_F(DataServiceCalls, ProxyFailures) {
  // Checks in order, before anything is sent.
  ExpectPlain(DataInterfaceProxy(C(), Ctx(), "p1", "", Doc()).error(), "key为空");
  ExpectPlain(DataInterfaceProxy(C(), Ctx(), "p1", "if-1", Doc()).error(), "请求数据为空");
  ExpectPlain(DataInterfaceProxy(C(), Ctx(), "p1", "if-1", Unencodable()).error(),
              "序列化请求数据错误,json: unsupported value: NaN");
  EXPECT_TRUE(ds_->Calls().empty());

  // Status false: status 400, the reply's code, info and detail in the text, an empty object as data, a cause of
  // the same text.
  ds_->Reply("/dataService.DataService/Proxy", Proxy(false, 7, 0, ""));
  auto r = DataInterfaceProxy(C(), Ctx(), "p1", "if-1", Json::object());
  ASSERT_FALSE(r);
  const Error& e = r.error();
  EXPECT_EQ(e.Text(), "响应不成功, 接口失败, timeout");
  EXPECT_EQ(e.message, "响应不成功, 接口失败, timeout");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.data, Json::object());
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->Text(), "响应不成功, 接口失败, timeout");

  ds_->FailWith("/dataService.DataService/Proxy", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  r = DataInterfaceProxy(C(), Ctx(), "p1", "if-1", Json::object());
  ASSERT_FALSE(r);
  ExpectPlain(r.error(), "请求错误, rpc error: code = Unavailable desc = down");
}

TEST_F(DataServiceCalls, RecordPairsSendTheirRequestsAndAnswerTheCount) {
  ds_->Reply("/dataService.DataGroupService/Query", fakes::OkResponse(R"([{"id":"g1"}])", 12));
  Json groups;
  auto q = QueryDataGroup(C(), Ctx(), "p1", Doc(), &groups);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q.count, 12);
  EXPECT_EQ(groups, Json::parse(R"([{"id":"g1"}])"));
  EXPECT_EQ(ds_->Last("/dataService.DataGroupService/Query").Request<api::QueryRequest>().query(), "null");

  ds_->Reply("/dataService.DataInterfaceService/CreateMany", fakes::OkResponse("", 2));
  Json ignored;
  auto cm = CreateDataInterfaces(C(), Ctx(), "p1", Json::array({{{"id", "i1"}}, {{"id", "i2"}}}), &ignored);
  ASSERT_TRUE(cm) << cm.error().Text();
  EXPECT_EQ(cm.count, 2);
  EXPECT_EQ(ds_->Last("/dataService.DataInterfaceService/CreateMany").Request<api::CreateRequest>().data(),
            R"([{"id":"i1"},{"id":"i2"}])");

  // Replace, update and delete send an empty id unchanged and decode nothing.
  ds_->AnswerAll(fakes::OkResponse(""));
  ASSERT_TRUE(ReplaceDataGroup(C(), Ctx(), "p1", "", Json{{"name", "g"}}));
  auto rep = ds_->Last("/dataService.DataGroupService/Replace").Request<api::UpdateRequest>();
  EXPECT_EQ(rep.id(), "");
  EXPECT_EQ(rep.data(), R"({"name":"g"})");
  ASSERT_TRUE(UpdateDataInterface(C(), Ctx(), "p1", "i1", Json::object()));
  EXPECT_EQ(ds_->Last("/dataService.DataInterfaceService/Update").Request<api::UpdateRequest>().id(), "i1");
  ASSERT_TRUE(DeleteDataGroup(C(), Ctx(), "p1", ""));
  EXPECT_EQ(ds_->Calls("/dataService.DataGroupService/Delete").size(), 1u);
  ds_->Reply("/dataService.DataInterfaceService/DeleteMany", fakes::OkResponse("", 3));
  auto dm = DeleteManyDataInterfaces(C(), Ctx(), "p1", Json{{"group", "g1"}});
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm.count, 3);
  EXPECT_EQ(ds_->Last("/dataService.DataInterfaceService/DeleteMany").Request<api::QueryRequest>().query(),
            R"({"group":"g1"})");
}

TEST_F(DataServiceCalls, RecordFailuresAreCodedWithCountZero) {
  Json out;
  ExpectPlain(CreateDataGroups(C(), Ctx(), "p1", Doc(), &out).error(), "插入数据为空");
  ExpectPlain(ReplaceDataInterface(C(), Ctx(), "p1", "i1", Doc()).error(), "更新数据为空");
  ExpectPlain(UpdateDataGroup(C(), Ctx(), "p1", "g1", Unencodable()).error(),
              "marshal 更新数据错误,json: unsupported value: NaN");
  ExpectPlain(CreateDataInterfaces(C(), Ctx(), "p1", Unencodable(), &out).error(), "marshal 插入数据为空");
  ExpectPlain(DeleteManyDataGroups(C(), Ctx(), "p1", Unencodable()).error(),
              "序列化查询参数为空, json: unsupported value: NaN");

  // A success with an empty result is a decoding failure for the query pair; an empty list succeeds.
  ds_->Reply("/dataService.DataGroupService/Query", fakes::OkResponse("", 5));
  auto q = QueryDataGroup(C(), Ctx(), "p1", Json::object(), &out);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.count, 0);
  EXPECT_TRUE(q.error().Text().starts_with("解析请求结果错误, ")) << q.error().Text();
  ds_->Reply("/dataService.DataGroupService/Query", fakes::OkResponse("[]", 5));
  q = QueryDataGroup(C(), Ctx(), "p1", Json::object(), &out);
  ASSERT_TRUE(q);
  EXPECT_EQ(q.count, 5);

  ds_->AnswerAll(fakes::FailedResponse(500, "失败", "db down"));
  auto c = CreateDataGroups(C(), Ctx(), "p1", Json::array(), &out);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.count, 0);
  ExpectCoded(c.error(), 500, "db down");
  ExpectCoded(DeleteDataInterface(C(), Ctx(), "p1", "i1").error(), 500, "db down");
  auto d = DeleteManyDataInterfaces(C(), Ctx(), "p1", Json::object());
  EXPECT_EQ(d.count, 0);
  ExpectCoded(d.error(), 500, "db down");
}

}  // namespace
}  // namespace core::platform::testing
