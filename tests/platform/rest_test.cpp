// HTTP calls: discovery of the instance, the service headers, the query parameter and the error decoder.
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/holders.h"
#include "platform/rest.h"

namespace core::platform::testing {
namespace {

class PlatformRest : public PlatformTest {};

// Code, message and field come from the JSON body, while status is the HTTP status 404, which the
// body doesn't contain.
TEST_F(PlatformRest, AnErrorReplyCarriesTheBodysCodeMessageAndTheStatus) {
  auto core = CorePeer();
  core->OnHttp("/core/t/schema", [](const fakes::HttpCall&) {
    return fakes::HttpAnswer{404, R"({"code":100030002,"message":"资源不存在","field":"id","detail":"no rows"})"};
  });
  Client& client = OpenClient();
  Json out;
  auto st = client.RestQueryTableSchema(Ctx(), "p1", Json{{"filter", {{"id", "x"}}}}, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsResponse());
  EXPECT_EQ(st.error().code, 100030002);
  EXPECT_EQ(st.error().message, "资源不存在");
  EXPECT_EQ(st.error().field, "id");
  EXPECT_EQ(st.error().status, 404);
}

TEST_F(PlatformRest, AQueryCarriesTheProjectTheServiceHeadersAndTheEncodedQuery) {
  auto core = CorePeer();
  core->OnHttp("/core/t/schema", [](const fakes::HttpCall&) {
    return fakes::HttpAnswer{200, R"([{"id":"s1","name":"泵"}])"};
  });
  Client& client = OpenClient();
  Json out;
  // The name holds a blank and an ampersand, the characters that would split or break a query
  // string if sent as they are.
  Json query = {{"filter", {{"name", "a b&c"}}}};
  auto st = client.RestQueryTableSchema(Ctx(), "", query, &out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out, Json::parse(R"([{"id":"s1","name":"泵"}])"));
  ASSERT_EQ(core->HttpCalls().size(), 1u);
  auto call = core->HttpCalls()[0];
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.path, "/core/t/schema");
  EXPECT_EQ(call.QueryParam("query"), R"({"filter":{"name":"a b\u0026c"}})");
  EXPECT_EQ(call.query.find(' '), std::string::npos);  // form-encoded: no blank on the wire
  EXPECT_EQ(call.Header("x-request-project"), "default");
  EXPECT_EQ(call.Header("Request-Type"), "service");
  EXPECT_EQ(call.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(call.Header("Content-Type"), "application/json");
  // A GET without content of its own still carries an empty JSON object as its body.
  EXPECT_EQ(call.body, "{}");

  // Without a query the bare path is requested.
  ASSERT_TRUE(client.RestQueryTableSchema(Ctx(), "p2", Doc(), &out));
  call = core->HttpCalls().back();
  // The target would include a query string, so equality with the path proves that no "?query="
  // was added.
  EXPECT_EQ(call.target, "/core/t/schema");
  EXPECT_EQ(call.Header("x-request-project"), "p2");
}

TEST_F(PlatformRest, TheDecoderTable) {
  auto core = CorePeer();
  core->OnHttp("/no-content", [](const fakes::HttpCall&) { return fakes::HttpAnswer{204, ""}; });
  core->OnHttp("/plain-error", [](const fakes::HttpCall&) {
    return fakes::HttpAnswer{500, "upstream exploded", "text/plain"};
  });
  Client& client = OpenClient();
  auto rest = client.CoreClient().GetRestClient();
  ASSERT_TRUE(rest) << rest.error().Text();
  // A sentinel: a 204 reply must count as success and leave the target alone, so the value has to
  // survive the first Invoke.
  Json out = "untouched";
  auto rc = NewClientContext(Ctx(), Transport{});
  ASSERT_TRUE((*rest)->Invoke(rc, "GET", "/no-content", Json::object(), &out));
  EXPECT_EQ(out, "untouched");
  auto st = (*rest)->Invoke(rc, "GET", "/plain-error", Json::object(), &out);
  ASSERT_FALSE(st);
  // A body that isn't JSON becomes the message as it stands. There is no code to read from it,
  // hence 0, while the HTTP status is kept.
  EXPECT_EQ(st.error().message, "upstream exploded");
  EXPECT_EQ(st.error().code, 0);
  EXPECT_EQ(st.error().status, 500);
}

// The two headers are treated in opposite ways: the caller's Authorization wins over the service
// token, but its Request-Type "browser" is overwritten with "service". Other headers pass through.
TEST_F(PlatformRest, TheTransportsHeadersAreSetAndItsAuthorizationKept) {
  auto core = CorePeer();
  core->OnHttp("/echo", [](const fakes::HttpCall&) { return fakes::HttpAnswer{200, "{}"}; });
  Client& client = OpenClient();
  auto rest = client.CoreClient().GetRestClient();
  ASSERT_TRUE(rest);
  Transport tt;
  tt.req_header = {{"Authorization", "Bearer user"}, {"Request-Type", "browser"}, {"x-extra", "1"}};
  Json out;
  ASSERT_TRUE((*rest)->Invoke(NewClientContext(Ctx(), tt), "POST", "/echo", Json{{"a", 1}}, &out));
  auto call = core->HttpCalls().back();
  EXPECT_EQ(call.Header("Authorization"), "Bearer user");
  EXPECT_EQ(call.Header("Request-Type"), "service");
  EXPECT_EQ(call.Header("x-extra"), "1");
  EXPECT_EQ(call.body, R"({"a":1})");
  // With an Authorization already supplied, no service token is requested at all.
  EXPECT_EQ(core->Calls("/core.AppService/GetToken").size(), 0u);
}

TEST_F(PlatformRest, NoInstanceIsTheRestClientsError) {
  // No core peer is started, so the client opens and the failure appears only when the request
  // needs an instance.
  Client& client = OpenClient();
  Json out;
  auto st = client.RestQueryTableSchema(Ctx(), "p1", Doc(), &out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no available node"), std::string::npos) << st.error().Text();
}

TEST(PlatformQueryEscape, FormEncoding) {
  // A blank becomes "+", not "%20"; braces, quotes and colons become percent escapes with
  // upper-case hex digits.
  EXPECT_EQ(QueryEscape(R"({"a":"b c"})"), "%7B%22a%22%3A%22b+c%22%7D");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // Escaping works on UTF-8 bytes, so one character of three bytes gives three escapes.
  EXPECT_EQ(QueryEscape("泵"), "%E6%B3%B5");
}

TEST(PlatformDecodeError, UnreadableBodyAndSuccessRange) {
  EXPECT_TRUE(DecodeError(200, nullptr, ""));
  // 299 is the upper end of the success range; no body is needed for any status inside it.
  EXPECT_TRUE(DecodeError(299, nullptr, ""));
  // The third argument is the reason the body couldn't be read. It ends up at the end of the error
  // text, so the cause isn't lost when there is nothing to decode.
  auto st = DecodeError(502, nullptr, "connection reset");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "未知原因,解析响应错误,connection reset");
}

}  // namespace
}  // namespace core::platform::testing
