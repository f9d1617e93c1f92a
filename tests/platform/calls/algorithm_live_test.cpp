// The algorithm service's run by id (judged by the reply's code alone) and the live service's stream pull.
#include "algorithm/algorithm.pb.h"
#include "calls_fixture.h"

namespace core::platform::testing {
namespace {

// The fixture puts two more fakes beside the core fake of CallsTest. Each test scripts a fake's
// answer, makes the call through C(), and then checks both the returned value and the request that
// the fake recorded.
class AlgorithmLiveCalls : public CallsTest {
 protected:
  // The base runs first because Start needs the etcd_ connection and the run_ word that it sets
  // up.
  void SetUp() override {
    CallsTest::SetUp();
    algorithm_ = Start<fakes::AlgorithmPeer>();
    live_ = Start<fakes::LivePeer>();
  }
  // Status and code are set independently, so a test can make them contradict each other and see
  // which one decides.
  static api::Response Reply(bool status, int32_t code, const std::string& result, const std::string& detail = "") {
    api::Response r;
    r.set_status(status);
    r.set_code(code);
    r.set_result(result);
    r.set_detail(detail);
    return r;
  }
  std::unique_ptr<fakes::AlgorithmPeer> algorithm_;
  std::unique_ptr<fakes::LivePeer> live_;
};

TEST_F(AlgorithmLiveCalls, AlgorithmRunByIdIsJudgedByTheCodeAlone) {
  // Status false with code 200 is a success: the result bytes unchanged.
  algorithm_->Reply("/algorithm.AlgorithmService/Run", Reply(false, 200, "\x01raw"));
  // The empty project goes out as "default" in the x-request-project metadata, checked below.
  auto r = AlgorithmRunById(C(), Ctx(), "", "alg-1", Json{{"x", 1}});
  ASSERT_TRUE(r) << r.error().Text();
  // These are the four bytes 01, r, a, w. They are not JSON, so a call that tried to decode the
  // result could not return them.
  EXPECT_EQ(*r, "\x01raw");
  auto call = algorithm_->Last("/algorithm.AlgorithmService/Run");
  auto req = call.Request<algorithm::ClientRunByIdRequest>();
  EXPECT_EQ(req.id(), "alg-1");
  EXPECT_EQ(req.data(), R"({"x":1})");
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  EXPECT_EQ(call.Metadata("authorization"), kServiceToken);

  // Status true with code 0 fails, coded with the reply's code and the algorithm service's own message.
  algorithm_->Reply("/algorithm.AlgorithmService/Run", Reply(true, 0, "{}", "no such algorithm"));
  // The code 0 in the error is the one from the reply. The status 400 is what sets this failure
  // apart from a plain one, where ExpectPlain wants status 0 and code 0.
  r = AlgorithmRunById(C(), Ctx(), "p1", "alg-2", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "算法服务调用失败, no such algorithm");
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(r.error().cause, nullptr);

  // An absent document and one holding NaN give the same text here, while RtspPull below has a
  // separate text for each.
  ExpectPlain(AlgorithmRunById(C(), Ctx(), "p1", "a", Doc()).error(), "数据为空");
  ExpectPlain(AlgorithmRunById(C(), Ctx(), "p1", "a", Unencodable()).error(), "数据为空");
  // A gRPC failure leaves no reply code to judge, so the error is plain and its text carries the
  // gRPC code and message.
  algorithm_->FailWith("/algorithm.AlgorithmService/Run", grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  ExpectPlain(AlgorithmRunById(C(), Ctx(), "p1", "a", Json::object()).error(),
              "请求错误, rpc error: code = NotFound desc = gone");
}

TEST_F(AlgorithmLiveCalls, RtspPullAnswersTheResultAsText) {
  live_->Reply("/live.LiveService/Create", fakes::OkResponse("rtmp://x/live/1"));
  auto r = RtspPull(C(), Ctx(), "", Json{{"url", "rtsp://cam"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "rtmp://x/live/1");
  auto call = live_->Last("/live.LiveService/Create");
  EXPECT_EQ(call.Request<api::CreateRequest>().data(), R"({"url":"rtsp://cam"})");
  EXPECT_EQ(call.Metadata("x-request-project"), "default");

  // An empty result is still a success and comes back as an empty string.
  live_->Reply("/live.LiveService/Create", fakes::OkResponse(""));
  r = RtspPull(C(), Ctx(), "p1", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  ExpectPlain(RtspPull(C(), Ctx(), "p1", Doc()).error(), "插入数据为空");
  ExpectPlain(RtspPull(C(), Ctx(), "p1", Unencodable()).error(), "序列化插入数据为空");
  // The reply's code 3 reaches the error and its detail becomes the text "响应不成功, bad url". The
  // info "拉流失败" does not appear in it.
  live_->Reply("/live.LiveService/Create", fakes::FailedResponse(3, "拉流失败", "bad url"));
  r = RtspPull(C(), Ctx(), "p1", Json::object());
  ASSERT_FALSE(r);
  ExpectCoded(r.error(), 3, "bad url");
}

}  // namespace
}  // namespace core::platform::testing
