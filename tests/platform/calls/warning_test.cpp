// The warning service's calls: what the peer receives (fields, project, the user's token) and the two reply
// failure forms the members are split into.
#include "calls_fixture.h"
#include "warning/warning.pb.h"

namespace core::platform::testing {
namespace {

// Checks the warning service's calls against a fake peer that records requests and plays back set
// answers. SetUp starts a new peer for each test, so recorded calls and answers do not carry over.
// Tests set a reply, make the call, then read the last request by its path; where authorization
// may occur twice, Authorizations collects the values.
class WarningCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    warning_ = Start<fakes::WarningPeer>();
  }
  // Returns every authorization value of a call, since the key may repeat and a single lookup
  // could hide a second token. Sorting makes the comparison independent of arrival order; a call
  // without the key gives an empty vector.
  std::vector<std::string> Authorizations(const fakes::ReceivedCall& call) {
    std::vector<std::string> out;
    auto [b, e] = call.metadata.equal_range("authorization");
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<fakes::WarningPeer> warning_;
};

TEST_F(WarningCalls, QueryWarnCarriesTheUsersTokenAndTheArchiveFlag) {
  warning_->Reply("/warning.WarnService/Query", fakes::OkResponse(R"([{"id":"w1"}])", 7));
  Json alarms;
  // After the project come the user's token and then the archive flag. The flag is text, not a
  // bool, and is sent as given.
  auto r = QueryWarn(C(), Ctx(), "p1", "user-tok", "false", Json{{"filter", {{"level", 2}}}}, &alarms);
  ASSERT_TRUE(r) << r.error().Text();
  // The reply says 7 while its array holds one alarm, so the count is taken from the reply and not
  // measured from the rows.
  EXPECT_EQ(r.count, 7);
  EXPECT_EQ(alarms, Json::parse(R"([{"id":"w1"}])"));

  auto call = warning_->Last("/warning.WarnService/Query");
  auto req = call.Request<warning::QueryWarningRequest>();
  EXPECT_EQ(req.query(), R"({"filter":{"level":2}})");
  EXPECT_EQ(req.archive(), "false");
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");
  EXPECT_EQ(Authorizations(call), std::vector<std::string>{"user-tok"});  // the service's token is not added

  // An empty token travels empty and the service's token goes beside it; an empty archive is left out.
  r = QueryWarn(C(), Ctx(), "", "", "", Doc(), &alarms);
  ASSERT_TRUE(r) << r.error().Text();
  call = warning_->Last("/warning.WarnService/Query");
  // The empty string sorts before the service's token, which fixes the order of this expected
  // list.
  EXPECT_EQ(Authorizations(call), (std::vector<std::string>{"", kServiceToken}));
  // An empty project id is sent as "default", not left out.
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  req = call.Request<warning::QueryWarningRequest>();
  EXPECT_EQ(req.query(), "null");
  EXPECT_EQ(req.archive(), "");
}

TEST_F(WarningCalls, RequestsOfTheOtherMembers) {
  Json out;
  ASSERT_TRUE(GetWarn(C(), Ctx(), "p1", "true", "w1", &out));
  auto get = warning_->Last("/warning.WarnService/Get").Request<warning::GetOrDeleteWarningRequest>();
  EXPECT_EQ(get.id(), "w1");
  EXPECT_EQ(get.archive(), "true");

  // The nested braces build an array with one object in it, so the request data is [{"id":"r1"}]
  // and not a bare object.
  ASSERT_TRUE(BatchCreateRule(C(), Ctx(), "p1", Json::array({{{"id", "r1"}}}), &out));
  EXPECT_EQ(warning_->Last("/warning.RuleService/BatchCreate").Request<api::CreateRequest>().data(), R"([{"id":"r1"}])");
  ASSERT_TRUE(ReplaceRule(C(), Ctx(), "p1", "r1", Json{{"name", "n"}}, &out));
  auto rep = warning_->Last("/warning.RuleService/Replace").Request<api::UpdateRequest>();
  EXPECT_EQ(rep.id(), "r1");
  EXPECT_EQ(rep.data(), R"({"name":"n"})");
  ASSERT_TRUE(DeleteRule(C(), Ctx(), "p1", "r1", &out));
  EXPECT_EQ(warning_->Last("/warning.RuleService/Delete").Request<api::GetOrDeleteRequest>().id(), "r1");
  ASSERT_TRUE(CreateWarn(C(), Ctx(), "", Json::object(), &out));
  EXPECT_EQ(warning_->Last("/warning.WarnService/Create").Metadata("x-request-project"), "default");
  // CreateWarn takes no user token, so the service's own token is the one that travels.
  EXPECT_EQ(warning_->Last("/warning.WarnService/Create").Metadata("authorization"), kServiceToken);
}

TEST_F(WarningCalls, ReplyFailuresAreCodedForAlarmsAndQueriesAndCarryTheInfoForRuleChanges) {
  warning_->AnswerAll(fakes::FailedResponse(100030002, "资源%s不存在", "no rows"));
  Json out;
  auto q = QueryWarn(C(), Ctx(), "p1", "t", "false", Json::object(), &out);
  ASSERT_FALSE(q);
  // A failed query reports a count of zero along with its error.
  EXPECT_EQ(q.count, 0);
  ExpectCoded(q.error(), 100030002, "no rows");
  auto g = GetWarn(C(), Ctx(), "p1", "false", "w1", &out);
  ASSERT_FALSE(g);
  ExpectCoded(g.error(), 100030002, "no rows");
  auto b = BatchCreateRule(C(), Ctx(), "p1", Json::array(), &out);
  ASSERT_FALSE(b);
  ExpectCoded(b.error(), 100030002, "no rows");

  // The three calls all run, left to right, while the list is built; only then does the loop check
  // their results.
  for (auto st : {UpdateRule(C(), Ctx(), "p1", "r1", Json::object(), &out), DeleteRule(C(), Ctx(), "p1", "r1", &out),
                  ReplaceRule(C(), Ctx(), "p1", "r1", Json::object(), &out)}) {
    ASSERT_FALSE(st);
    // Rule changes report the reply's message together with its detail, in place of the coded form
    // above. The %s in the message is expected unfilled.
    ExpectReplyText(st.error(), "资源%s不存在", "no rows");
  }
}

TEST_F(WarningCalls, ChecksEncodingsDecodingAndTransportFailures) {
  Json out;
  // Checks run before anything is sent, the id first.
  auto st = UpdateRule(C(), Ctx(), "p1", "", Doc(), &out);
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "id为空");
  ExpectPlain(ReplaceRule(C(), Ctx(), "p1", "r1", Doc(), &out).error(), "更新数据为空");
  ExpectPlain(CreateWarn(C(), Ctx(), "p1", Doc(), &out).error(), "插入数据为空");
  ExpectPlain(GetWarn(C(), Ctx(), "p1", "false", "", &out).error(), "id为空");
  // Encoding failures and their message variants.
  auto q = QueryRule(C(), Ctx(), "p1", Unencodable(), &out);
  ExpectPlain(q.error(), "序列化查询参数为空, json: unsupported value: NaN");
  ExpectPlain(BatchCreateWarn(C(), Ctx(), "p1", Unencodable(), &out).error(), "序列化插入数据为空");
  ExpectPlain(UpdateRule(C(), Ctx(), "p1", "r1", Unencodable(), &out).error(), "marshal 更新数据为空");
  // None of the calls above reached the peer. This has to stay ahead of the first call that does
  // send, because the peer keeps what it receives.
  EXPECT_TRUE(warning_->Calls().empty());

  // A success with an empty result fails to decode, except for a get without a target, which answers the bytes.
  warning_->AnswerAll(fakes::OkResponse(""));
  ExpectPlain(DeleteRule(C(), Ctx(), "p1", "r1", &out).error(), "解析请求结果错误, unexpected end of JSON input");
  // A reply set for one path takes precedence over the answer given for all paths.
  warning_->Reply("/warning.WarnService/Get", fakes::OkResponse(R"({"id":"w1"})"));
  // This overload has no output document and returns the result text unparsed, so the caller gets
  // the exact bytes of the reply.
  auto raw = GetWarn(C(), Ctx(), "p1", "false", "w1");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, R"({"id":"w1"})");

  // This fails the call itself, so there is no reply to decode. The error names the status code as
  // Internal and carries its text as desc.
  warning_->FailWith("/warning.RuleService/Query", grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  q = QueryRule(C(), Ctx(), "p1", Json::object(), &out);
  ASSERT_FALSE(q);
  ExpectPlain(q.error(), "请求错误, rpc error: code = Internal desc = boom");
}

TEST_F(WarningCalls, TheCallersOutgoingMetadataIsReplacedNotMerged) {
  Ctx ctx;
  // These keys sit on the plain Ctx, not on a CallContext. Merging would show in three ways: a
  // second authorization value, a surviving x-extra, or the project "other" in place of p1.
  ctx.metadata = {{"authorization", "forwarded-user-token"}, {"x-extra", "1"}, {"x-request-project", "other"}};
  Json out;
  ASSERT_TRUE(QueryRule(C(), ctx, "p1", Json::object(), &out));
  auto call = warning_->Last("/warning.RuleService/Query");
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");
  EXPECT_EQ(Authorizations(call), std::vector<std::string>{kServiceToken});
  EXPECT_FALSE(call.HasMetadata("x-extra"));
}

}  // namespace
}  // namespace core::platform::testing
