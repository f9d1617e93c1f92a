// Plain text helpers shared by the readers of request parameters and spreadsheet cells.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::util {

// Space, tab, CR, LF, vertical tab and form feed.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The text without the blanks at either end.
inline std::string TrimBlanks(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return std::string(s.substr(b, e - b + 1));
}

inline constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The text with its ASCII letters in lower or upper case; other bytes (UTF-8 included) stay as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The parts of the text between the separators, empty ones kept: "a,,b" gives "a", "" and "b"; "" gives one empty
// part.
inline std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace core::util
