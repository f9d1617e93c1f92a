#include "frame/http/recovery_stack.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>

#include "frame/base/stack.h"

namespace core::http {
namespace {

// Only the recovery step's own thread records, and only while its capture lives: the depth says whether one does.
thread_local int tl_depth = 0;
thread_local std::optional<CallStack> tl_stack;

}  // namespace

void RecordThrowStack() {
  if (tl_depth <= 0) return;
  try {
    tl_stack = CallStack::Capture(0, 64);
  } catch (...) {
    // Recording is best effort; the exception being thrown matters more.
  }
}

ThrowStackCapture::ThrowStackCapture() {
  if (tl_depth++ == 0) tl_stack.reset();
}

ThrowStackCapture::~ThrowStackCapture() {
  if (--tl_depth == 0) tl_stack.reset();
}

std::string ThrowStackCapture::Render() const {
  if (!tl_stack || tl_stack->Empty()) return "";
  // The hook and the recording are not part of the fault.
  return tl_stack->Render({"frame/http/recovery_stack.cpp"});
}

}  // namespace core::http

// Every throw passes here; the stack is recorded only on threads that run a capture (the recovery step), then the
// C++ runtime's own __cxa_throw takes over.
extern "C" [[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  using Real = void (*)(void*, void*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  core::http::RecordThrowStack();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
