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
  std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find("recovery_test.cpp:" + std::to_string(kThrowLine) + " (0x"), std::string::npos) << stack;
  // Without a capture on the thread nothing is recorded.
  {
    ThrowStackCapture capture;
    EXPECT_EQ(capture.Render(), "");
  }
}

}  // namespace
}  // namespace core::http
