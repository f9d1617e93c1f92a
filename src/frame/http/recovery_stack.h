// The call stack of a stray exception, taken where it was thrown. While a capture object lives on a thread, every
// throw on that thread records its stack (cheaply: return addresses only); other threads pay one thread-local test per
// throw. Rendering names the frames from the binary's debug information and never reads source files.
#pragma once

#include <string>

namespace core::http {

class ThrowStackCapture {
 public:
  ThrowStackCapture();
  ~ThrowStackCapture();
  ThrowStackCapture(const ThrowStackCapture&) = delete;
  ThrowStackCapture& operator=(const ThrowStackCapture&) = delete;

  // The stack of the last throw on this thread since the capture began, innermost frame first: per frame a line with
  // the function, then a line with a tab, the file, a colon and the line. Empty when nothing was thrown.
  std::string Render() const;
};

}  // namespace core::http
