// Values from outside at the platform client's edges: metadata and header values that cannot travel fail the call
// before anything is sent, and replies nested beyond the depth limit are decoding failures. The process stays up.
#include <gtest/gtest.h>

#include "core/core.grpc.pb.h"
#include "fixture.h"
#include "platform/call.h"
#include "platform/holders.h"

namespace core::platform::testing {
namespace {

class PlatformEdgeValues : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    core_ = CorePeer();
    client_ = &OpenClient();
  }
  std::unique_ptr<fakes::FakePeer> core_;
  Client* client_ = nullptr;
};

const std::string kDeep = std::string(250000, '[') + std::string(250000, ']');

TEST_F(PlatformEdgeValues, MetadataThatCannotTravelFailsBeforeTheCall) {
  core_->Reply("/core.TableDataService/Query", fakes::OkResponse("[]", 1));
  const std::string bad_projects[] = {"p\r\nx-evil: 1", "项目", std::string("p\0x", 3), "p\x7f"};
  for (const auto& project : bad_projects) {
    Json rows;
    auto r = client_->QueryTableData(Ctx(), project, "t1", Json::object(), &rows);
    ASSERT_FALSE(r) << project;
    EXPECT_EQ(r.error().Text(), "请求错误, metadata value of x-request-project holds bytes that are not printable ASCII");
  }
  // An end user's token travels as metadata too; the refusal never shows the value.
  Json out;
  auto st = call::BareWithToken(Ctx(), "p1", client_->CoreClient(), &CoreHolder::GetRoleServiceClient,
                                &::core::RoleService::Stub::AdminRoleCheck, api::EmptyRequest(),
                                std::string("tok\r\nsecret"), "无Token认证信息", &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "请求错误, metadata value of authorization holds bytes that are not printable ASCII");
  EXPECT_EQ(core_->Calls("/core.TableDataService/Query").size(), 0u);
  EXPECT_EQ(core_->Calls("/core.RoleService/AdminRoleCheck").size(), 0u);

  // The same client goes on working.
  Json rows;
  auto ok = client_->QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok.count, 1);
}

TEST_F(PlatformEdgeValues, HeaderValuesThatCannotTravelFailBeforeTheRequest) {
  core_->OnHttp("/core/t/schema", [](const fakes::HttpCall&) { return fakes::HttpAnswer{200, "[]"}; });
  for (const std::string& project : std::vector<std::string>{"p\r\nx-evil: 1", "p\nx", std::string("p\0x", 3)}) {
    Json out;
    auto st = client_->RestQueryTableSchema(Ctx(), project, Doc(), &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "请求错误, header value of x-request-project holds a control character");
  }
  EXPECT_EQ(core_->HttpCalls().size(), 0u);
  // Non-ASCII bytes are legal header content.
  Json out;
  ASSERT_TRUE(client_->RestQueryTableSchema(Ctx(), "项目", Doc(), &out));
  ASSERT_EQ(core_->HttpCalls().size(), 1u);
  EXPECT_EQ(core_->HttpCalls()[0].Header("x-request-project"), "项目");
  EXPECT_EQ(core_->HttpCalls()[0].Header("x-evil"), "");
}

TEST_F(PlatformEdgeValues, RepliesNestedTooDeepAreDecodingFailures) {
  core_->Reply("/core.TableDataService/Query", fakes::OkResponse(kDeep, 3));
  Json rows;
  auto r = client_->QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "解析请求结果错误, json: nesting depth exceeds 64");
  EXPECT_EQ(r.count, 3);

  core_->OnHttp("/core/t/schema", [](const fakes::HttpCall&) { return fakes::HttpAnswer{200, kDeep}; });
  Json out;
  auto st = client_->RestQueryTableSchema(Ctx(), "p1", Doc(), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: nesting depth exceeds 64");
  // An error reply whose body is too deep becomes a plain failure carrying the status, not a crash.
  core_->OnHttp("/core/t/schema", [](const fakes::HttpCall&) { return fakes::HttpAnswer{500, kDeep}; });
  EXPECT_FALSE(client_->RestQueryTableSchema(Ctx(), "p1", Doc(), &out));
}

}  // namespace
}  // namespace core::platform::testing
