/*
 * Handles paths and names purely as text and never asks the disk, so symbolic links are not
 * resolved here. Clean is the base: JoinPath and both containment checks pass their input through
 * it and then rely on its canonical form, while ClientFileName, TrimSpace and IsValidUtf8 judge
 * the raw text on their own. The functions keep no state and can be called in any order.
 */
#include "media/path_rules.h"

#include <cstdint>
#include <vector>

namespace core::media {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t e = path.find('/', i);
    if (e == std::string_view::npos) e = path.size();
    std::string_view el = path.substr(i, e - i);
    i = e + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." that was kept cannot be cancelled by the next one: "a/../../b" drops "a", keeps one
      // ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..". The result must not be empty, because IsWithin reads
  // its first character.
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (name.empty()) return Clean(dir);
  if (dir.empty()) return Clean(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return Clean(joined);
}

std::string JoinPath(std::string_view dir, std::string_view a, std::string_view b) {
  return JoinPath(JoinPath(dir, a), b);
}

bool IsWithin(std::string_view root, std::string_view path) {
  std::string r = Clean(root);
  std::string p = Clean(path);
  if (p == r) return true;
  // Testing for "../" with its separator lets a plain name such as "..a" count as inside.
  if (r == ".") return p != ".." && p.rfind("../", 0) != 0 && p.front() != '/';
  if (r == "/") return p.front() == '/';
  // The separator after the prefix is required, otherwise "/data/upload" would count as lying
  // below "/data/up".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

bool IsStrictlyWithin(std::string_view root, std::string_view path) {
  return IsWithin(root, path) && Clean(root) != Clean(path);
}

std::string ClientFileName(std::string_view sent) {
  std::string_view last = sent;
  size_t i = 0;
  while (i <= sent.size()) {
    size_t e = sent.find_first_of("/\\", i);
    if (e == std::string_view::npos) e = sent.size();
    std::string_view el = sent.substr(i, e - i);
    if (el == "..") return "";
    last = el;
    i = e + 1;
  }
  if (!IsPlainSegment(last)) return "";
  return std::string(last);
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut off by the end fails
    // here before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms: C0 AF decodes to 0x2F, a "/" spelled in two bytes, and is refused because
    // two bytes must give at least 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace core::media
