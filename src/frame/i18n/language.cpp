/*
 * Rewrites language tags into one canonical spelling, parses an Accept-Language list into weighted
 * wishes and picks the supported language that serves them best. ParseAcceptLanguage runs each tag
 * other than "*" through CanonicalTag and orders the result by weight, and MatchLanguage walks
 * that order. Matching compares plain strings, so wishes and supported tags must both be canonical
 * beforehand. No state is kept between calls.
 */
#include "frame/i18n/language.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace core::i18n {
namespace {

// True for an empty string too, so callers check the length themselves. The unsigned char
// parameter matters: std::isalpha is undefined for negative char values.
bool AllAlpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}
bool AllDigit(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
bool AllAlnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string Title(std::string_view s) {
  std::string out = Lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept ("en--US" gives
// "en", "", "US"), and the result has at least one element, so parts[0] exists even for empty
// text.
std::vector<std::string_view> SplitSubtags(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The language and script of a canonical tag ("zh-Hant" of "zh-Hant-TW"; "en" of "en-US").
std::string LanguageScript(std::string_view canonical) {
  auto parts = SplitSubtags(canonical);
  std::string out(parts[0]);
  // The letters check keeps a four-character variant out: "de-1996" yields "de".
  if (parts.size() > 1 && parts[1].size() == 4 && AllAlpha(parts[1])) {
    out += '-';
    out += parts[1];
  }
  return out;
}

}  // namespace

std::optional<std::string> CanonicalTag(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parts = SplitSubtags(text);
  for (auto p : parts) {
    if (p.empty() || p.size() > 8 || !AllAlnum(p)) return std::nullopt;
  }
  // `i` only moves forward, so subtags must come in the order of the steps below. In "en-US-Latn"
  // the script comes too late, no step takes it, and the last loop refuses it.
  size_t i = 0;
  std::string out;
  auto append = [&](const std::string& s) {
    if (!out.empty()) out += '-';
    out += s;
  };
  // Language: two or three letters, optionally followed by up to three extended language subtags.
  if (!AllAlpha(parts[0]) || parts[0].size() < 2 || parts[0].size() > 3) return std::nullopt;
  append(Lower(parts[i++]));
  for (int ext = 0; ext < 3 && i < parts.size() && parts[i].size() == 3 && AllAlpha(parts[i]); ++ext) {
    append(Lower(parts[i++]));
  }
  if (i < parts.size() && parts[i].size() == 4 && AllAlpha(parts[i])) append(Title(parts[i++]));
  // Two letters or three digits, as in "en-US" or "es-419".
  if (i < parts.size() &&
      ((parts[i].size() == 2 && AllAlpha(parts[i])) || (parts[i].size() == 3 && AllDigit(parts[i])))) {
    append(Upper(parts[i++]));
  }
  // Variants.
  while (i < parts.size() && ((parts[i].size() >= 5) ||
                              (parts[i].size() == 4 && std::isdigit(static_cast<unsigned char>(parts[i][0]))))) {
    append(Lower(parts[i++]));
  }
  // Extensions and private use.
  while (i < parts.size()) {
    if (parts[i].size() != 1) return std::nullopt;
    // After "x" everything left belongs to it, single characters included ("en-x-a-b"). After
    // another singleton, a one-character subtag starts the next extension.
    bool private_use = parts[i] == "x" || parts[i] == "X";
    append(Lower(parts[i++]));
    size_t n = 0;
    while (i < parts.size() && (private_use || parts[i].size() >= 2)) {
      if (!private_use && parts[i].size() < 2) break;
      append(Lower(parts[i++]));
      ++n;
    }
    // A singleton with nothing after it, as in "en-a", is malformed.
    if (n == 0) return std::nullopt;
  }
  return out;
}

std::string_view BaseLanguage(std::string_view canonical) {
  auto pos = canonical.find('-');
  return pos == std::string_view::npos ? canonical : canonical.substr(0, pos);
}

std::optional<std::vector<WeightedTag>> ParseAcceptLanguage(std::string_view header) {
  std::vector<WeightedTag> out;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view entry = Trim(header.substr(start, end - start));
    start = end + 1;
    // Empty entries are skipped, so "en,,fr" gives two wishes and an empty header gives an empty
    // list, not nullopt.
    if (entry.empty()) {
      if (end >= header.size()) break;
      continue;
    }
    WeightedTag w;
    std::string_view tag = entry;
    if (auto semi = entry.find(';'); semi != std::string_view::npos) {
      tag = Trim(entry.substr(0, semi));
      std::string_view param = Trim(entry.substr(semi + 1));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return std::nullopt;
      std::string_view num = Trim(param.substr(2));
      double q = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
      // The number must fill the whole parameter: "q=" and "q=0.5;x=1" both fail the entire
      // header.
      if (ec != std::errc() || p != num.data() + num.size() || q < 0 || q > 1) return std::nullopt;
      w.q = q;
    }
    if (tag == "*") {
      // Not `= "*"`: GCC 12 at -O2 reports that assignment, inlined here, as a memcpy overflow (a false positive that
      // -Werror would turn into a failed build).
      w.tag.assign(1, '*');
    } else {
      auto canonical = CanonicalTag(tag);
      if (!canonical) return std::nullopt;
      w.tag = *canonical;
    }
    // Checked only after parsing, so a malformed entry of weight 0 still fails the header.
    if (w.q > 0) out.push_back(std::move(w));
    if (end >= header.size()) break;
  }
  // "fr;q=0.8, en, de;q=0.8" becomes en, fr, de.
  std::stable_sort(out.begin(), out.end(), [](const WeightedTag& a, const WeightedTag& b) { return a.q > b.q; });
  return out;
}

int MatchLanguage(const std::vector<WeightedTag>& wishes, const std::vector<std::string>& supported) {
  // A loose match for an earlier wish beats an exact one for a later: wishes en-GB, fr against
  // supported fr, en-US return 1.
  for (const auto& w : wishes) {
    if (w.tag == "*") continue;
    for (size_t i = 0; i < supported.size(); ++i) {
      if (supported[i] == w.tag) return static_cast<int>(i);
    }
    // Comes before the language-only pass so that zh-Hant-HK picks zh-Hant-TW even when zh-CN is
    // listed first.
    std::string ls = LanguageScript(w.tag);
    for (size_t i = 0; i < supported.size(); ++i) {
      if (LanguageScript(supported[i]) == ls) return static_cast<int>(i);
    }
    auto base = BaseLanguage(w.tag);
    for (size_t i = 0; i < supported.size(); ++i) {
      if (BaseLanguage(supported[i]) == base) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace core::i18n
