// The driver service's calls: requests, the order of their first steps, and the coded failure.
#include "calls_fixture.h"
#include "driver/driver.pb.h"

namespace core::platform::testing {
namespace {

class DriverCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    driver_ = Start<fakes::DriverPeer>();
  }
  std::unique_ptr<fakes::DriverPeer> driver_;
};

TEST_F(DriverCalls, RequestsAndMetadata) {
  Json out;
  ASSERT_TRUE(BatchCommand(C(), Ctx(), "p1", Json{{"cmd", "on"}}, &out));
  auto batch = driver_->Last("/driver.DriverService/BatchCommand");
  EXPECT_EQ(batch.Request<api::CreateRequest>().data(), R"({"cmd":"on"})");
  EXPECT_EQ(batch.Metadata("x-request-project"), "p1");
  EXPECT_EQ(batch.Metadata("authorization"), kServiceToken);

  ASSERT_TRUE(ChangeCommand(C(), Ctx(), "p1", "", Json{{"v", 1}}, &out));  // an empty id is the driver's concern
  auto change = driver_->Last("/driver.DriverService/ChangeCommand").Request<api::UpdateRequest>();
  EXPECT_EQ(change.id(), "");
  EXPECT_EQ(change.data(), R"({"v":1})");

  ASSERT_TRUE(HttpProxy(C(), Ctx(), "", "modbus", "g1", Json{{"X-A", "1"}}, Json{{"path", "/x"}}, &out));
  auto call = driver_->Last("/driver.DriverService/HttpProxy");
  auto proxy = call.Request<driver::ClientHttpProxyRequest>();
  EXPECT_EQ(proxy.projectid(), "default");  // the project of the metadata
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  EXPECT_EQ(proxy.type(), "modbus");
  EXPECT_EQ(proxy.groupid(), "g1");
  EXPECT_EQ(proxy.headers(), R"({"X-A":"1"})");
  EXPECT_EQ(proxy.data(), R"({"path":"/x"})");
  // Absent headers leave the field empty.
  ASSERT_TRUE(HttpProxy(C(), Ctx(), "p1", "t", "g", Doc(), Json::object(), &out));
  EXPECT_EQ(driver_->Last("/driver.DriverService/HttpProxy").Request<driver::ClientHttpProxyRequest>().headers(), "");
}

TEST_F(DriverCalls, FailureForms) {
  Json out;
  ExpectPlain(BatchCommand(C(), Ctx(), "p1", Doc(), &out).error(), "插入数据为空");
  ExpectPlain(BatchCommand(C(), Ctx(), "p1", Unencodable(), &out).error(), "marshal 插入数据为空");
  ExpectPlain(ChangeCommand(C(), Ctx(), "p1", "c1", Doc(), &out).error(), "更新数据为空");
  ExpectPlain(ChangeCommand(C(), Ctx(), "p1", "c1", Unencodable(), &out).error(), "marshal 更新数据为空");
  ExpectPlain(HttpProxy(C(), Ctx(), "p1", "t", "g", Json::object(), Doc(), &out).error(), "数据为空");
  ExpectPlain(HttpProxy(C(), Ctx(), "p1", "t", "g", Unencodable(), Unencodable(), &out).error(), "headers序列化失败");
  ExpectPlain(HttpProxy(C(), Ctx(), "p1", "t", "g", Doc(), Unencodable(), &out).error(), "数据为空");
  EXPECT_TRUE(driver_->Calls().empty());

  // A reply with status false and code 500: status 400, code 500, the detail; the info is not used.
  driver_->AnswerAll(fakes::FailedResponse(500, "驱动错误", "offline"));
  for (auto st : {BatchCommand(C(), Ctx(), "p1", Json::object(), &out),
                  ChangeCommand(C(), Ctx(), "p1", "c1", Json::object(), &out),
                  HttpProxy(C(), Ctx(), "p1", "t", "g", Doc(), Json::object(), &out)}) {
    ASSERT_FALSE(st);
    ExpectCoded(st.error(), 500, "offline");
  }
  // A success with an empty result fails to decode.
  driver_->AnswerAll(fakes::OkResponse(""));
  auto st = BatchCommand(C(), Ctx(), "p1", Json::object(), &out);
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "解析请求结果错误, unexpected end of JSON input");
}

TEST_F(DriverCalls, OnlyBatchCommandChecksItsDataBeforeTheHolder) {
  BreakDiscovery();
  Json out;
  ExpectPlain(BatchCommand(C(), Ctx(), "p1", Doc(), &out).error(), "插入数据为空");
  for (auto st : {ChangeCommand(C(), Ctx(), "p1", "c1", Doc(), &out),
                  HttpProxy(C(), Ctx(), "p1", "t", "g", Doc(), Doc(), &out)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("获取客户端错误,grpc.Dial error: ")) << st.error().Text();
  }
}

}  // namespace
}  // namespace core::platform::testing
