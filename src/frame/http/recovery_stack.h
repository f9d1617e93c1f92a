// The call stack of a stray exception, taken where it was thrown. While a capture object lives on a thread, every
// throw on that thread records its stack (cheaply: addresses only); rendering resolves names, files and lines.
#pragma once

#include <string>

namespace core::http {

class ThrowStackCapture {
 public:
  ThrowStackCapture();
  ~ThrowStackCapture();
  ThrowStackCapture(const ThrowStackCapture&) = delete;
  ThrowStackCapture& operator=(const ThrowStackCapture&) = delete;

  // The stack of the last throw on this thread since the capture began, innermost frame first. Per frame a line
  // "file:line (0xpc)", then, when the source file can be read, a line with a tab, the function, ": " and the source
  // line. Empty when nothing was thrown.
  std::string Render() const;
};

}  // namespace core::http
