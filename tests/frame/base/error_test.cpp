#include <gtest/gtest.h>

#include "frame/base/error.h"

namespace core {
namespace {

TEST(ErrorTest, TextComesFromTheCauseAndMessageStaysForTheUser) {
  Error cause = Errorf("dial tcp: refused");
  Error e = WrapResponse(cause, 400, 100030006, Json(), "查询 Rate Limit 错误");
  EXPECT_EQ(e.Text(), "dial tcp: refused");
  EXPECT_EQ(e.message, "查询 Rate Limit 错误");
  EXPECT_EQ(e.status, 400);
  EXPECT_TRUE(e.IsResponse());
  EXPECT_NE(e.StackText().find("error_test.cpp"), std::string::npos);
}

[[gnu::noinline]] Error WrapDeep() {
  Error e = Wrap400ErrResponse(Errorf("boom"), 100020001, Json(), "解析请求参数发生错误 - boom");
  asm volatile("");  // keeps the call from becoming a jump, so this frame stays on the stack
  return e;
}
constexpr int kWrapLine = __LINE__ - 4;

[[gnu::noinline]] Error CallsWrapDeep() {
  Error e = WrapDeep();
  asm volatile("");
  return e;
}

// The detailed rendering holds the whole call stack of the wrapping site, one entry per frame (a line with the
// function, a line with a tab and file:line), innermost first; the wrapping code itself is not part of it.
TEST(ErrorTest, StackTextListsEveryFrameFromTheWrapSiteOutwards) {
  Error e = CallsWrapDeep();
  const std::string text = e.StackText();
  ASSERT_EQ(text.rfind("boom\n", 0), 0u) << text;
  std::vector<std::string> lines;
  for (size_t at = 5; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 6u) << text;
  ASSERT_EQ(lines.size() % 2, 0u) << text;
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_NE(lines[i].front(), '\t') << text;
    EXPECT_EQ(lines[i + 1].front(), '\t') << text;
    EXPECT_NE(lines[i + 1].rfind(':'), std::string::npos) << text;
  }
  EXPECT_NE(lines[0].find("WrapDeep"), std::string::npos) << text;
  EXPECT_NE(lines[1].find("error_test.cpp:" + std::to_string(kWrapLine)), std::string::npos) << text;
  EXPECT_NE(lines[2].find("CallsWrapDeep"), std::string::npos) << text;
  EXPECT_EQ(text.find("error.cpp"), std::string::npos) << text;
  EXPECT_EQ(text.find("Wrap400ErrResponse"), std::string::npos) << text;
  // Names come from the binary, not from the source: no source text appears.
  EXPECT_EQ(text.find("asm volatile"), std::string::npos) << text;
}

TEST(ErrorTest, WrapOfAbsentCauseHasEmptyText) {
  Error e = Wrap400Err(nullptr, 100020001);
  EXPECT_EQ(e.cause, nullptr);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.message, "");
}

TEST(ErrorTest, SharedErrors) {
  struct Case {
    const Error& e;
    int64_t status;
    int64_t code;
    const char* text;
    bool empty_map_data;
  } cases[] = {
      {errs::NotFound(), 400, 100030002, "资源不存在", false},
      {errs::BadRequest(), 400, 400, "请求发生错误", true},
      {errs::NoPerm(), 401, 401, "无访问权限", false},
      {errs::TooManyRequests(), 429, 429, "请求过于频繁", false},
      {errs::AuthInvalidToken(), 401, 100010002, "无效令牌或者签名方法", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.status, c.status);
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_EQ(c.e.Text(), c.text);
    EXPECT_EQ(c.e.data.is_object() && c.e.data.empty(), c.empty_map_data);
  }
  // A copy can be changed without touching the shared value.
  Error copy = errs::NotFound();
  copy.status = 404;
  EXPECT_EQ(errs::NotFound().status, 400);
}

}  // namespace
}  // namespace core
