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
