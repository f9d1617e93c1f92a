// The flow engine's calls: the project travels unchanged (also empty), no envelope, every failure a plain
// "流程执行错误,...".
#include "calls_fixture.h"
#include "engine/engine.pb.h"

namespace core::platform::testing {
namespace {

class EngineCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    engine_ = Start<fakes::FlowEnginePeer>();
  }
  std::unique_ptr<fakes::FlowEnginePeer> engine_;
};

TEST_F(EngineCalls, RunReceivesTheProjectUnchanged) {
  auto r = C().Run(Ctx(), "p1", R"({"nodes":[]})", R"({"id":"e1","type":"start","_config":{}})", Json{{"v", 1}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->job, "job-1");
  auto call = engine_->Last("/engine.EngineService/Run");
  auto req = call.Request<engine::RunRequest>();
  EXPECT_EQ(req.projectid(), "p1");
  EXPECT_EQ(req.config(), R"({"nodes":[]})");
  EXPECT_EQ(req.element(), R"({"id":"e1","type":"start","_config":{}})");
  EXPECT_EQ(req.variables(), R"({"v":1})");
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");
  EXPECT_EQ(call.Metadata("authorization"), kServiceToken);

  // An empty project stays empty, in the request and in the metadata.
  ASSERT_TRUE(C().Run(Ctx(), "", "{}", "", Doc()));
  call = engine_->Last("/engine.EngineService/Run");
  EXPECT_EQ(call.Request<engine::RunRequest>().projectid(), "");
  EXPECT_TRUE(call.HasMetadata("x-request-project"));
  EXPECT_EQ(call.Metadata("x-request-project"), "");
  EXPECT_EQ(call.Request<engine::RunRequest>().variables(), "null");
}

TEST_F(EngineCalls, ResumeAndFailRequestsAndFailures) {
  ASSERT_TRUE(C().Resume(Ctx(), "", "j1", "e2", Json{{"ok", true}}));
  auto resume = engine_->Last("/engine.EngineService/Resume").Request<engine::ResumeRequest>();
  EXPECT_EQ(resume.projectid(), "");
  EXPECT_EQ(resume.jobid(), "j1");
  EXPECT_EQ(resume.elementid(), "e2");
  EXPECT_EQ(resume.variables(), R"({"ok":true})");
  ASSERT_TRUE(C().Fail(Ctx(), "p1", "j1", "e2", "timeout"));
  EXPECT_EQ(engine_->Last("/engine.EngineService/Fail").Request<engine::FailRequest>().errormessage(), "timeout");

  auto st = C().Resume(Ctx(), "p1", "j1", "e2", Unencodable());
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "序列化变量错误,json: unsupported value: NaN");
  engine_->OnGrpc("/engine.EngineService/Run", [](const fakes::ReceivedCall&, std::vector<std::string>*) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "flow disabled");
  });
  auto r = C().Run(Ctx(), "p1", "{}", "", Json::object());
  ASSERT_FALSE(r);
  ExpectPlain(r.error(), "流程执行错误,rpc error: code = FailedPrecondition desc = flow disabled");
}

}  // namespace
}  // namespace core::platform::testing
