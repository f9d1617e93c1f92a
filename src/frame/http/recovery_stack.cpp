#define BOOST_STACKTRACE_USE_BACKTRACE
#include "frame/http/recovery_stack.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <typeinfo>
#include <vector>

namespace core::http {
namespace {

thread_local int tl_depth = 0;
thread_local boost::stacktrace::stacktrace* tl_stack = nullptr;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

void RecordThrowStack() {
  if (tl_depth <= 0) return;
  try {
    // Skip this function and the throw hook.
    boost::stacktrace::stacktrace st(2, 64);
    if (tl_stack == nullptr) tl_stack = new boost::stacktrace::stacktrace(std::move(st));
    else *tl_stack = std::move(st);
  } catch (...) {
    // Recording is best effort; the exception being thrown matters more.
  }
}

ThrowStackCapture::ThrowStackCapture() {
  if (tl_depth++ == 0 && tl_stack != nullptr) *tl_stack = boost::stacktrace::stacktrace(0, 0);
}

ThrowStackCapture::~ThrowStackCapture() { --tl_depth; }

std::string ThrowStackCapture::Render() const {
  if (tl_stack == nullptr || tl_stack->empty()) return "";
  std::string out;
  std::string cached_file;
  std::vector<std::string> lines;
  bool cached_ok = false;
  for (const auto& f : *tl_stack) {
    std::string file = f.source_file();
    // The standard library's call plumbing (std::function, invoke) says nothing about the fault.
    if (file.starts_with("/usr/include/c++/")) continue;
    size_t line = f.source_line();
    char pc[32];
    std::snprintf(pc, sizeof(pc), "0x%zx", reinterpret_cast<size_t>(f.address()));
    out += (file.empty() ? std::string("???") : file) + ":" + std::to_string(line) + " (" + pc + ")\n";
    if (file.empty()) continue;
    if (file != cached_file) {
      cached_file = file;
      lines.clear();
      std::ifstream in(file);
      cached_ok = static_cast<bool>(in);
      for (std::string l; cached_ok && std::getline(in, l);) lines.push_back(l);
    }
    if (!cached_ok) continue;
    std::string name = f.name();
    if (name.empty()) name = "???";
    std::string src = (line >= 1 && line <= lines.size()) ? Trim(lines[line - 1]) : "???";
    out += "\t" + name + ": " + src + "\n";
  }
  return out;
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
