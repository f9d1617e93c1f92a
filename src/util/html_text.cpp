/*
 * Copies the text byte by byte, replacing five ASCII characters, so UTF-8 sequences pass
 * unchanged; escaping twice turns "&lt;" into "&amp;lt;".
 */
#include "util/html_text.h"

namespace core::util {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace core::util
