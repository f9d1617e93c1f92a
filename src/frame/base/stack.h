// Call stacks kept as return addresses and named only when written out: capturing costs a walk of the stack, the
// names, files and lines come from the binary's own debug information, never from reading source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class CallStack {
 public:
  CallStack() = default;

  // The stack of the caller, innermost frame first, leaving out `skip` frames above the caller and keeping at most
  // `max_frames`. Allocates once; safe to call while an exception is being thrown.
  [[gnu::noinline]] static CallStack Capture(size_t skip = 0, size_t max_frames = 64);

  bool Empty() const { return pcs_.empty(); }
  size_t Size() const { return pcs_.size(); }

  // One entry per frame (an inlined call is a frame of its own): a line with the function name, then a line with a
  // tab, the file path, a colon and the line number ("??" and 0 when the binary does not know them). Frames of the
  // standard library's headers (std::function, invoke) are left out: they say nothing about the fault. So are the
  // leading frames whose file ends with one of `drop_leading` (the capturing code itself: inlining and tail calls
  // make a fixed frame count unreliable).
  std::string Render(std::initializer_list<std::string_view> drop_leading = {}) const;

 private:
  std::vector<uintptr_t> pcs_;
};

}  // namespace core
