// The typed call template against a fake core: the order of the checks, the three failure forms, the decoding
// rules and what each shape returns.
#include <gtest/gtest.h>

#include <limits>

#include "core/core.grpc.pb.h"
#include "fixture.h"
#include "platform/call.h"
#include "platform/holders.h"

namespace core::platform::testing {
namespace {

// Starts a core peer and a client for each test, so a test only has to script replies and look at
// the recorded calls.
class PlatformTemplate : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // code below would go on with a null etcd client.
    if (HasFatalFailure()) return;
    core_ = CorePeer();
    // The fixture's opened_ owns the client and lives until the test ends, so a plain pointer is
    // enough here.
    client_ = &OpenClient();
  }
  CoreHolder& Core() { return client_->CoreClient(); }
  // Setting a reply again for the same method replaces the earlier one; the tests rely on this to
  // move from case to case.
  void Answer(const std::string& method, const api::Response& r) { core_->Reply(method, r); }
  size_t CallsOf(const std::string& method) { return core_->Calls(method).size(); }

  std::unique_ptr<fakes::FakePeer> core_;
  Client* client_ = nullptr;
};

// JSON has no form for NaN, so any document holding it fails to encode.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(PlatformTemplate, TableQueryIsTheModelMember) {
  // A sentinel that shows whether a call wrote to the target.
  Json rows = "untouched";
  // The table check comes first: nothing is sent, no connection needed.
  auto r = client_->QueryTableData(Ctx(), "p1", "", Json::object(), &rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "表为空");
  // Counts calls of every method, so not even a token was requested.
  EXPECT_EQ(core_->Calls().size(), 0u);

  // An empty result decodes nothing and returns the count.
  Answer("/core.TableDataService/Query", fakes::OkResponse("", 42));
  // Covers two defaults in one call: the empty project is sent as "default" and the absent query
  // as null.
  r = client_->QueryTableData(Ctx(), "", "t1", Doc(), &rows);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.count, 42);
  EXPECT_EQ(rows, "untouched");
  auto sent = core_->Calls("/core.TableDataService/Query").back();
  EXPECT_EQ(sent.Metadata("x-request-project"), "default");
  auto req = sent.Request<::core::QueryDataRequest>();
  EXPECT_EQ(req.table(), "t1");
  EXPECT_EQ(req.query(), "null");  // an absent query is the JSON text null

  // A result that does not decode: the count stands beside the failure.
  Answer("/core.TableDataService/Query", fakes::OkResponse("not json", 5));
  r = client_->QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.count, 5);
  EXPECT_TRUE(r.error().Text().starts_with("解析请求结果错误, ")) << r.error().Text();

  // A failed reply: count 0 whatever the reply holds.
  auto failed = fakes::FailedResponse(400, "表 %s 不存在 100%", "");
  // A non-zero count is planted in the failed reply to show that it is ignored: 9 here, 0 in the
  // result.
  failed.set_count(9);
  Answer("/core.TableDataService/Query", failed);
  r = client_->QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.count, 0);
  // The "%s" and the trailing "%" would be altered if the info were ever used as a format string.
  EXPECT_EQ(r.error().message, "表 %s 不存在 100%");  // the reply's info, character for character
  // Message and Text differ on purpose: message holds the reply's info for display, while Text
  // gives the cause, built from the detail. An empty detail leaves the prefix with its comma and
  // blank.
  EXPECT_EQ(r.error().Text(), "响应不成功, ");       // the cause: the detail, here empty
  EXPECT_EQ(r.error().status, 0);
  EXPECT_EQ(r.error().code, 0);
}

TEST_F(PlatformTemplate, TheReplyFailureForms) {
  auto failed = fakes::FailedResponse(100030002, "资源不存在", "sql: no rows");
  Answer("/core.UserService/Query", failed);
  Json out;
  // No form is given, so this is the default one: info in the message, detail in the cause, and
  // the reply's code not carried.
  auto text = call::Query(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Query,
                          Json::object(), &out);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "资源不存在");
  EXPECT_EQ(text.error().Text(), "响应不成功, sql: no rows");

  // The same reply in the coded form: status is 400, the reply's code is kept, and the detail goes
  // into the message. The info "资源不存在" doesn't appear in that message, and there is no separate
  // cause.
  auto coded = call::Query(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Query,
                           Json::object(), &out, call::ReplyForm::kCoded);
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error().status, 400);
  EXPECT_EQ(coded.error().code, 100030002);
  EXPECT_EQ(coded.error().message, "响应不成功, sql: no rows");
  EXPECT_EQ(coded.error().cause, nullptr);

  // Status true decides success, whatever the code says.
  auto odd = fakes::OkResponse(R"({"n":1})");
  // A success reply with an error-like code: were the code consulted, 500 would turn it into a
  // failure.
  odd.set_code(500);
  Answer("/core.UserService/Query", odd);
  ASSERT_TRUE(call::Query(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Query,
                          Json::object(), &out));
  EXPECT_EQ(out, Json::parse(R"({"n":1})"));

  // A status error of the peer is the plain "请求错误" failure.
  core_->OnGrpc("/core.UserService/Query", [](const fakes::ReceivedCall&, std::vector<std::string>*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Query not implemented");
  });
  auto st = call::Query(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Query,
                        Json::object(), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "请求错误, rpc error: code = Unimplemented desc = method Query not implemented");
}

TEST_F(PlatformTemplate, ChecksEncodingAndDecodingRules) {
  Json out;
  // encode-first: an unencodable query is reported before anything else.
  auto st = call::Query(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Query,
                        Json{{"x", kNaN}}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "序列化查询参数为空, json: unsupported value: NaN");

  // create: an absent document fails before any connection; an empty one is sent.
  st = call::Create(Ctx(), "p1", Core(), &CoreHolder::GetLogServiceClient, &::core::LogService::Stub::Create, Doc(),
                    &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "插入数据为空");
  Answer("/core.LogService/Create", fakes::OkResponse(R"({"id":"l1"})"));
  ASSERT_TRUE(call::Create(Ctx(), "p1", Core(), &CoreHolder::GetLogServiceClient, &::core::LogService::Stub::Create,
                           Json::object(), &out));
  // An empty object counts as given data and travels as "{}"; only an absent document is refused.
  EXPECT_EQ(core_->Calls("/core.LogService/Create").back().Request<api::CreateRequest>().data(), "{}");
  st = call::Create(Ctx(), "p1", Core(), &CoreHolder::GetLogServiceClient, &::core::LogService::Stub::Create,
                    Json{{"v", kNaN}}, &out);
  ASSERT_FALSE(st);
  // Unlike the query error above, this text leaves out the encoder's reason, so NaN isn't named.
  EXPECT_EQ(st.error().Text(), "marshal 插入数据为空");

  // update: the id is tested before the data.
  st = call::Update(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Replace, "",
                    Doc(), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "id为空");
  st = call::Update(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Replace, "u1",
                    Doc(), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "更新数据为空");

  // Always decoded: an empty result, or no target, is a decoding failure although the peer succeeded.
  Answer("/core.UserService/Delete", fakes::OkResponse(""));
  st = call::Delete(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Delete, "u1",
                    &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "解析请求结果错误, unexpected end of JSON input");
  // The result is now valid JSON, so the failure that follows can come only from the missing
  // target.
  Answer("/core.UserService/Delete", fakes::OkResponse(R"({"status":"ok"})"));
  st = call::Delete(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Delete, "u1",
                    Target());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("解析请求结果错误, ")) << st.error().Text();
}

TEST_F(PlatformTemplate, GetReturnsTheRawResultAndDecodesOnlyIntoAGivenTarget) {
  Answer("/core.UserService/Get", fakes::OkResponse(R"({"id":"u1","name":"李"})"));
  // An empty Target is allowed here, in contrast to Delete: Get returns the result text itself, so
  // a caller may skip decoding.
  auto raw = call::Get(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Get, "u1",
                       Target());
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, R"({"id":"u1","name":"李"})");
  // A typed container instead of Json: the target decides what the result is decoded into, and the
  // raw text is still returned.
  std::map<std::string, std::string> typed;
  raw = call::Get(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Get, "u1",
                  &typed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(typed.at("name"), "李");
  EXPECT_EQ(core_->Calls("/core.UserService/Get").back().Request<api::GetOrDeleteRequest>().id(), "u1");

  // A failed reply returns no bytes.
  Answer("/core.UserService/Get", fakes::FailedResponse(400, "x", "y"));
  raw = call::Get(Ctx(), "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Get, "u1",
                  Target());
  EXPECT_FALSE(raw);
}

TEST_F(PlatformTemplate, CountedQueryReturnsZeroOnEveryFailure) {
  // The reply succeeds and says 3, but its empty result can't be decoded. The count is then 0,
  // where QueryTableData would hand back the reply's count beside a decoding error.
  Answer("/core.LogService/Query", fakes::OkResponse("", 3));
  Json out;
  auto r = call::CountedQuery(Ctx(), "p1", Core(), &CoreHolder::GetLogServiceClient, &::core::LogService::Stub::Query,
                              Json::object(), &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.count, 0);
  Answer("/core.LogService/Query", fakes::OkResponse("[1,2,3]", 3));
  r = call::CountedQuery(Ctx(), "p1", Core(), &CoreHolder::GetLogServiceClient, &::core::LogService::Stub::Query,
                         Json::object(), &out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(out, Json::parse("[1,2,3]"));
}

TEST_F(PlatformTemplate, ACancelledContextIsNotSent) {
  Answer("/core.UserService/Query", fakes::OkResponse("{}"));
  Ctx ctx;
  // Cancelled before the call starts, so the outcome doesn't depend on timing.
  ctx.Cancel();
  Json out;
  auto st = call::Query(ctx, "p1", Core(), &CoreHolder::GetUserServiceClient, &::core::UserService::Stub::Query,
                        Json::object(), &out);
  ASSERT_FALSE(st);
  // The local refusal has the same text form as a status from the peer, so callers see one format
  // for both.
  EXPECT_EQ(st.error().Text(), "请求错误, rpc error: code = Canceled desc = context canceled");
  // A reply was scripted, so zero calls shows that the request never left the client.
  EXPECT_EQ(CallsOf("/core.UserService/Query"), 0u);
}

TEST(PlatformDoc, AbsentGivenAndUnencodable) {
  EXPECT_FALSE(Doc().Given());
  EXPECT_FALSE(Doc(nullptr).Given());
  EXPECT_TRUE(Doc(Json()).Given());  // a given null is a document
  // An absent document still encodes, as null; callers that must refuse it have to ask Given
  // first.
  EXPECT_EQ(Doc().Encode().value(), "null");
  EXPECT_EQ(Doc(Json{{"b", "<&>"}, {"a", 1.5}}).Encode().value(), R"({"a":1.5,"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(Doc(std::map<std::string, int>{{"k", 1}}).Encode().value(), R"({"k":1})");
  // The bad number sits inside an array, so values below the top level are checked too. Infinity
  // is reported with its sign.
  auto bad = Doc(Json::array({1, std::numeric_limits<double>::infinity()})).Encode();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace core::platform::testing
