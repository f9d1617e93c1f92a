#include "frame/base/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace core {
namespace {

// The symbol tables of the binary, read once on the first rendering. libbacktrace offers no way to free a state, so
// one shared state (built for concurrent use) serves every thread for the life of the process.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr || *name == '\0') return "??";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

struct Collect {
  std::vector<Frame> frames;
};

int OnPc(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* c = static_cast<Collect*>(data);
  if (file == nullptr && function == nullptr) return 0;
  c->frames.push_back(Frame{Demangle(function), file ? file : "??", line});
  return 0;
}

void OnSym(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* name = static_cast<std::string*>(data);
  if (symname != nullptr) *name = Demangle(symname);
}

void OnError(void*, const char*, int) {}

}  // namespace

CallStack CallStack::Capture(size_t skip, size_t max_frames) {
  CallStack s;
  // One more for this function itself.
  const size_t want = max_frames + skip + 1;
  std::vector<void*> raw(want);
  int n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
  if (n <= 0) return s;
  for (size_t i = skip + 1; i < static_cast<size_t>(n); ++i) s.pcs_.push_back(reinterpret_cast<uintptr_t>(raw[i]));
  return s;
}

std::string CallStack::Render(std::initializer_list<std::string_view> drop_leading) const {
  std::string out;
  backtrace_state* state = State();
  bool leading = true;
  for (uintptr_t pc : pcs_) {
    // A return address points after the call; the call itself is one byte before.
    const uintptr_t at = pc > 0 ? pc - 1 : pc;
    Collect c;
    if (state != nullptr) backtrace_pcinfo(state, at, OnPc, OnError, &c);
    // The debug information names a function without its scope; the symbol table has the full name of the
    // outermost (not inlined) function of the frame, and the only name when there is no debug information.
    std::string symbol;
    if (state != nullptr) backtrace_syminfo(state, at, OnSym, OnError, &symbol);
    if (c.frames.empty()) c.frames.push_back(Frame{"??", "??", 0});
    if (!symbol.empty()) c.frames.back().function = symbol;
    for (const auto& f : c.frames) {
      const std::string_view file(f.file);
      if (leading) {
        bool drop = file.ends_with("frame/base/stack.cpp");
        for (auto d : drop_leading) drop = drop || file.ends_with(d);
        if (drop) continue;
        leading = false;
      }
      if (file.starts_with("/usr/include/c++/")) continue;
      out += f.function;
      out += "\n\t";
      out += f.file;
      out += ':';
      out += std::to_string(f.line);
      out += '\n';
    }
  }
  return out;
}

}  // namespace core
