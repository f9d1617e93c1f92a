// The project management calls: bound to no project, over gRPC with only the connection's token and over HTTP
// with only the rest client's headers.
#include "calls_fixture.h"

namespace core::platform::testing {
namespace {

// Drives the project management calls through the client and then checks what a fake peer
// recorded. Each test gets a fresh peer from SetUp, sets the peer's answer before the call that
// needs it, and looks up the recorded request by path afterwards. The HTTP test reads the target
// and headers; the gRPC tests read the request message and its metadata.
class SpmCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    spm_ = Start<fakes::SpmPeer>();
  }
  std::unique_ptr<fakes::SpmPeer> spm_;
};

TEST_F(SpmCalls, RestQueryProjectIsAPlainGetWithTheServiceHeaders) {
  spm_->ProjectAnswer(fakes::HttpAnswer{200, R"([{"id":"p1","name":"a b"}])"});
  Json projects;
  Json query = {{"filter", {{"name", "a b&c"}}}};
  auto st = RestQueryProject(C(), Ctx(), query, &projects);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(projects, Json::parse(R"([{"id":"p1","name":"a b"}])"));
  auto calls = spm_->HttpCalls("/spm/project");
  // Stops the test here unless exactly one request arrived, since calls[0] below would be out of
  // range on an empty list.
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.method, "GET");
  // The JSON text (with "&" escaped as the encoder does), form-encoded: a space as "+".
  EXPECT_EQ(call.target, "/spm/project?query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%5Cu0026c%22%7D%7D");
  EXPECT_EQ(call.QueryParam("query"), R"({"filter":{"name":"a b\u0026c"}})");
  EXPECT_EQ(call.Header("Request-Type"), "service");
  EXPECT_EQ(call.Header("Authorization"), std::string("Bearer ") + kServiceToken);
  // A count of zero proves the header is absent, not merely empty.
  EXPECT_EQ(call.headers.count("x-request-project"), 0u);

  // Without a query: the bare path.
  ASSERT_TRUE(RestQueryProject(C(), Ctx(), Doc(), &projects));
  EXPECT_EQ(spm_->HttpCalls("/spm/project").back().target, "/spm/project");

  // An unsuccessful status is the rest client's error, as the error decoder made it.
  spm_->ProjectAnswer(fakes::HttpAnswer{404, R"({"code":100030002,"message":"资源不存在","detail":"x"})"});
  st = RestQueryProject(C(), Ctx(), Doc(), &projects);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status, 404);
  EXPECT_EQ(st.error().code, 100030002);
  EXPECT_EQ(st.error().message, "资源不存在");

  // NaN has no JSON form. The 404 answer is still set on the peer, so getting the encoder's text
  // shows that this failure wins over the reply.
  st = RestQueryProject(C(), Ctx(), Unencodable(), &projects);
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "序列化查询参数为空, json: unsupported value: NaN");
}

TEST_F(SpmCalls, GrpcCallsSendNoProjectAndKeepTheCallersAuthorization) {
  Json out;
  ASSERT_TRUE(DeleteProject(C(), Ctx(), "p9", &out));
  auto call = spm_->Last("/spm.ProjectService/Delete");
  EXPECT_EQ(call.Request<api::GetOrDeleteRequest>().id(), "p9");
  EXPECT_FALSE(call.HasMetadata("x-request-project"));
  // Over gRPC the token travels bare, while the HTTP call puts "Bearer " in front of it.
  EXPECT_EQ(call.Metadata("authorization"), kServiceToken);

  // Metadata the caller put on the call context travels; its authorization replaces the service's token.
  CallContext cc{Ctx(), {{"authorization", "admin-token"}}};
  ASSERT_TRUE(CreateProject(C(), cc, Json{{"name", "n"}}, &out));
  call = spm_->Last("/spm.ProjectService/Create");
  EXPECT_EQ(call.Request<api::CreateRequest>().data(), R"({"name":"n"})");
  // A metadata key may occur more than once, so the count is needed to show that the caller's
  // value did not simply join the service's token.
  EXPECT_EQ(call.metadata.count("authorization"), 1u);
  EXPECT_EQ(call.Metadata("authorization"), "admin-token");

  ASSERT_TRUE(ReplaceProject(C(), Ctx(), "p9", Json{{"name", "m"}}, &out));
  auto rep = spm_->Last("/spm.ProjectService/Replace").Request<api::UpdateRequest>();
  EXPECT_EQ(rep.id(), "p9");
  EXPECT_EQ(rep.data(), R"({"name":"m"})");
  spm_->Reply("/spm.SettingService/Query", fakes::OkResponse(R"({"theme":"dark"})", 1));
  ASSERT_TRUE(QueryPmSetting(C(), Ctx(), Doc(), &out));
  EXPECT_EQ(out, Json::parse(R"({"theme":"dark"})"));
  // An absent document is sent as the JSON text null here, whereas the HTTP query drops the
  // parameter altogether.
  EXPECT_EQ(spm_->Last("/spm.SettingService/Query").Request<api::QueryRequest>().query(), "null");
}

TEST_F(SpmCalls, FailureForms) {
  Json out;
  ExpectPlain(DeleteProject(C(), Ctx(), "", &out).error(), "id为空");
  // Doc() counts as no data and is refused, while the empty object used further down passes this
  // check and reaches the peer.
  ExpectPlain(UpdateProject(C(), Ctx(), "p1", Doc(), &out).error(), "更新数据为空");
  ExpectPlain(UpdateProject(C(), Ctx(), "p1", Unencodable(), &out).error(), "序列化更新数据为空");
  // Insert and update encoding errors carry no encoder reason; the query variant below appends it.
  ExpectPlain(CreateProject(C(), Ctx(), Unencodable(), &out).error(), "序列化插入数据为空");
  ExpectPlain(QueryPmSetting(C(), Ctx(), Unencodable(), &out).error(),
              "序列化查询参数为空, json: unsupported value: NaN");
  spm_->AnswerAll(fakes::FailedResponse(42, "失败", "denied"));
  // The coded form pairs the reply's code with its last text: 42 and "denied", not the message
  // between them.
  ExpectCoded(UpdateProject(C(), Ctx(), "p1", Json::object(), &out).error(), 42, "denied");
  ExpectCoded(QueryPmSetting(C(), Ctx(), Json::object(), &out).error(), 42, "denied");
  // The reply is a success, but an empty result is not valid JSON, so the decoding step fails.
  spm_->AnswerAll(fakes::OkResponse(""));
  EXPECT_TRUE(QueryPmSetting(C(), Ctx(), Json::object(), &out).error().Text().starts_with("解析请求结果错误, "));
}

TEST_F(SpmCalls, QueryPmSettingLooksUpTheStubFirst) {
  BreakDiscovery();
  Json out;
  // Two faults are present at once, broken discovery and an unencodable query, so the error text
  // tells which step ran first. DeleteProject below meets the same broken discovery with an empty
  // id and reports the id.
  auto st = QueryPmSetting(C(), Ctx(), Unencodable(), &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("获取客户端错误, grpc.Dial error: ")) << st.error().Text();
  // The others check first.
  ExpectPlain(DeleteProject(C(), Ctx(), "", &out).error(), "id为空");
}

}  // namespace
}  // namespace core::platform::testing
