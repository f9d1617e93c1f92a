// Language tags (BCP 47): syntax check, canonical case, Accept-Language lists and matching.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::i18n {

// The tag in canonical case ("zh", "en-US", "zh-Hant-TW", "de-CH-1996"), nullopt when it is not a well-formed tag.
// "_" is accepted as a separator. Only the syntax is checked: a two- or three-letter language need not be registered,
// but the long (five to eight letters) and reserved (four letters) language forms that no real tag uses are refused,
// so that a file such as "README" is not taken for a language.
std::optional<std::string> CanonicalTag(std::string_view text);

// The language subtag of a canonical tag ("en" of "en-US").
std::string_view BaseLanguage(std::string_view canonical);

struct WeightedTag {
  std::string tag;  // canonical, or "*"
  double q = 1;
};

// The entries of an Accept-Language header, best first (stable for equal weights), weight-0 entries dropped;
// nullopt when the list cannot be parsed.
std::optional<std::vector<WeightedTag>> ParseAcceptLanguage(std::string_view header);

// The position in `supported` (canonical tags) that best serves the wishes: for each wish in order, an exact match,
// then one with the same language and script, then one with the same language. -1 when nothing matches.
int MatchLanguage(const std::vector<WeightedTag>& wishes, const std::vector<std::string>& supported);

}  // namespace core::i18n
