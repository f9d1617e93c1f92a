#include <gtest/gtest.h>

#include <stdexcept>

#include "frame/http/recovery_stack.h"

namespace core::http {
namespace {

[[gnu::noinline]] void Thrower() { throw std::runtime_error("kaboom"); }  // the line the stack must start at
constexpr int kThrowLine = __LINE__ - 1;

TEST(RecoveryStack, StartsWhereTheExceptionWasThrown) {
  std::string stack;
  {
    ThrowStackCapture capture;
    try {
      Thrower();
    } catch (const std::exception&) {
      stack = capture.Render();
    }
  }
  // Innermost first: the thrower's name, then a tab and its file and line; the hook itself is not shown, and no
  // source text is read.
  std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find("Thrower"), std::string::npos) << stack;
  std::string second = stack.substr(first.size() + 1, stack.find('\n', first.size() + 1) - first.size() - 1);
  EXPECT_EQ(second.front(), '\t') << stack;
  EXPECT_TRUE(second.ends_with("recovery_test.cpp:" + std::to_string(kThrowLine))) << stack;
  EXPECT_NE(stack.find("StartsWhereTheExceptionWasThrown"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("__cxa_throw"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("runtime_error(\"kaboom\")"), std::string::npos) << stack;
  // Without a capture on the thread nothing is recorded.
  {
    ThrowStackCapture capture;
    EXPECT_EQ(capture.Render(), "");
  }
}

}  // namespace
}  // namespace core::http
