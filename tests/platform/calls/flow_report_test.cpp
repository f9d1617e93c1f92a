// The flow and report services' calls: members of the standard shapes whose reply failure is fixed per member,
// the encoding variants, and the flow tasks' filter update.
#include "calls_fixture.h"

namespace core::platform::testing {
namespace {

class FlowCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    flow_ = Start<fakes::FlowPeer>();
  }
  std::unique_ptr<fakes::FlowPeer> flow_;
};

TEST_F(FlowCalls, RequestsAndCounts) {
  flow_->Reply("/flow.FlowService/Query", fakes::OkResponse(R"([{"id":"f1"}])", 31));
  Json flows;
  auto q = QueryFlow(C(), Ctx(), "p1", Json{{"limit", 1}}, &flows);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q.count, 31);
  EXPECT_EQ(flows, Json::parse(R"([{"id":"f1"}])"));
  auto call = flow_->Last("/flow.FlowService/Query");
  EXPECT_EQ(call.Request<api::QueryRequest>().query(), R"({"limit":1})");
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");

  Json out;
  ASSERT_TRUE(BatchCreateFlowTask(C(), Ctx(), "", Json::array({{{"id", "t1"}}}), &out));
  call = flow_->Last("/flow.FlowTaskService/BatchCreate");
  EXPECT_EQ(call.Request<api::CreateRequest>().data(), R"([{"id":"t1"}])");
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  ASSERT_TRUE(CreateFlowTriggerRecord(C(), Ctx(), "p1", Json{{"flow", "f1"}}, &out));
  EXPECT_EQ(flow_->Calls("/flow.FlowTriggerRecordService/Create").size(), 1u);

  // The filter update: query and data, nothing decoded (an empty result is fine).
  flow_->Reply("/flow.FlowTaskService/UpdateFilter", fakes::OkResponse(""));
  ASSERT_TRUE(UpdateFlowTaskFilter(C(), Ctx(), "p1", Doc(), Json{{"state", "done"}}));
  auto uf = flow_->Last("/flow.FlowTaskService/UpdateFilter").Request<api::UpdateFilter>();
  EXPECT_EQ(uf.query(), "null");
  EXPECT_EQ(uf.data(), R"({"state":"done"})");

  flow_->Reply("/flow.FlowService/Get", fakes::OkResponse(R"({"id":"f1"})"));
  auto raw = GetFlow(C(), Ctx(), "p1", "f1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"id":"f1"})");
}

TEST_F(FlowCalls, FailureFormsAndVariants) {
  Json out;
  ExpectPlain(UpdateFlow(C(), Ctx(), "p1", "f1", Unencodable(), &out).error(), "序列化更新数据为空");
  ExpectPlain(UpdateFlowTask(C(), Ctx(), "p1", "t1", Unencodable(), &out).error(), "marshal 更新数据为空");
  ExpectPlain(ReplaceFlow(C(), Ctx(), "p1", "f1", Unencodable(), &out).error(), "marshal 更新数据为空");
  ExpectPlain(CreateFlowTriggerRecord(C(), Ctx(), "p1", Unencodable(), &out).error(), "序列化插入数据为空");
  ExpectPlain(GetFlow(C(), Ctx(), "p1", "", &out).error(), "id为空");
  // The filter update encodes its query before it checks the data.
  ExpectPlain(UpdateFlowTaskFilter(C(), Ctx(), "p1", Unencodable(), Doc()).error(),
              "序列化查询参数为空, json: unsupported value: NaN");
  ExpectPlain(UpdateFlowTaskFilter(C(), Ctx(), "p1", Json::object(), Doc()).error(), "更新数据为空");
  EXPECT_TRUE(flow_->Calls().empty());

  flow_->AnswerAll(fakes::FailedResponse(9, "流程%v错误", "bad flow"));
  auto q = QueryFlow(C(), Ctx(), "p1", Json::object(), &out);
  EXPECT_EQ(q.count, 0);
  ExpectCoded(q.error(), 9, "bad flow");
  ExpectCoded(UpdateFlow(C(), Ctx(), "p1", "f1", Json::object(), &out).error(), 9, "bad flow");
  ExpectCoded(CreateFlowTask(C(), Ctx(), "p1", Json::object(), &out).error(), 9, "bad flow");
  ExpectReplyText(DeleteFlowTask(C(), Ctx(), "p1", "t1", &out).error(), "流程%v错误", "bad flow");
  ExpectReplyText(ReplaceFlowTask(C(), Ctx(), "p1", "t1", Json::object(), &out).error(), "流程%v错误", "bad flow");
  ExpectReplyText(UpdateFlowTaskFilter(C(), Ctx(), "p1", Json::object(), Json::object()).error(), "流程%v错误",
                  "bad flow");

  flow_->AnswerAll(fakes::OkResponse(""));
  EXPECT_TRUE(UpdateFlowTask(C(), Ctx(), "p1", "t1", Json::object(), &out).error().Text().starts_with(
      "解析请求结果错误, "));
}

class ReportCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    report_ = Start<fakes::ReportPeer>();
  }
  std::unique_ptr<fakes::ReportPeer> report_;
};

TEST_F(ReportCalls, RequestsAndFailureForms) {
  report_->Reply("/report.ReportCopyService/Query", fakes::OkResponse("[]", 4));
  Json out;
  auto q = QueryReportCopy(C(), Ctx(), "", Json{{"skip", 50}}, &out);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q.count, 4);
  auto call = report_->Last("/report.ReportCopyService/Query");
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  EXPECT_EQ(call.Request<api::QueryRequest>().query(), R"({"skip":50})");
  ASSERT_TRUE(ReplaceReport(C(), Ctx(), "p1", "r1", Json{{"name", "x"}}, &out));
  auto rep = report_->Last("/report.ReportService/Replace").Request<api::UpdateRequest>();
  EXPECT_EQ(rep.id(), "r1");
  EXPECT_EQ(rep.data(), R"({"name":"x"})");

  ExpectPlain(CreateReport(C(), Ctx(), "p1", Unencodable(), &out).error(), "序列化插入数据为空");
  ExpectPlain(UpdateReportCopy(C(), Ctx(), "p1", "c1", Unencodable(), &out).error(), "marshal 更新数据为空");
  ExpectPlain(UpdateReport(C(), Ctx(), "p1", "", Doc(), &out).error(), "id为空");
  ExpectPlain(UpdateReport(C(), Ctx(), "p1", "r1", Doc(), &out).error(), "更新数据为空");

  report_->AnswerAll(fakes::FailedResponse(11, "报表错误", "locked"));
  ExpectCoded(BatchCreateReport(C(), Ctx(), "p1", Json::array(), &out).error(), 11, "locked");
  ExpectCoded(GetReport(C(), Ctx(), "p1", "r1").error(), 11, "locked");
  ExpectReplyText(ReplaceReport(C(), Ctx(), "p1", "r1", Json::object(), &out).error(), "报表错误", "locked");
  ExpectReplyText(DeleteReportCopy(C(), Ctx(), "p1", "c1", &out).error(), "报表错误", "locked");

  report_->AnswerAll(fakes::OkResponse(""));
  EXPECT_TRUE(DeleteReportCopy(C(), Ctx(), "p1", "c1", &out).error().Text().starts_with("解析请求结果错误, "));
  auto raw = GetReport(C(), Ctx(), "p1", "r1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "");
}

}  // namespace
}  // namespace core::platform::testing
