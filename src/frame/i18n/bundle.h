// Translation bundles: one YAML message file per language tag in the locale directory; message ids are the decimal
// error codes, texts may hold {{.key}} placeholders filled from the error's data. Shared by HTTP and gRPC; loaded
// once at start and read-only afterwards, so any number of threads may read one set at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/base/error.h"

namespace core::i18n {

// The language every lookup falls back to.
inline constexpr std::string_view kDefaultLanguage = "zh";

class Bundles {
 public:
  Bundles() = default;

  // Whether the directory exists (the translation steps are installed only then).
  static bool DirExists(const std::string& dir);
  // Loads every file of the directory, in file-name order: its name without a final ".yaml" must be a language tag,
  // and its content a YAML map of message ids to texts. Fails on an unreadable directory, a name that is not a tag,
  // or a file that cannot be read or parsed.
  static Result<Bundles> Load(const std::string& dir);
  // Builds a set from texts (tests, tools): language tag -> (message id -> text).
  static Result<Bundles> FromMessages(const std::vector<std::pair<std::string, std::map<std::string, std::string>>>& m);

  // The bundle languages (canonical tags) in file-name order.
  const std::vector<std::string>& Languages() const;
  // Whether a bundle exists for exactly this canonical tag.
  bool Has(std::string_view lang) const;

  // The message of exactly this language, filled from data; nullopt when the language or the id is missing or the
  // text is empty. (The gRPC error translation: one language, no fall-back.)
  std::optional<std::string> Translate(std::string_view lang, std::string_view id, const Json& data) const;
  // The HTTP lookup: the localizer of the language whose canonical text equals `lang` exactly, else the "zh" one;
  // an id missing in the language is taken from "zh". nullopt when both miss it.
  std::optional<std::string> Localize(std::string_view lang, std::string_view id, const Json& data) const;

  // The HTTP language choice: the query "lang" when not empty, else the "x-request-locale" header when not empty,
  // else, when "Accept-Language" is present, its best match among the bundle languages (the first bundle language
  // when nothing matches or the list does not parse, "" when there is no bundle); else "".
  std::string ChooseLanguage(std::string_view query_lang, std::string_view locale_header,
                             const std::string* accept_language) const;

 private:
  struct Data {
    std::vector<std::string> languages;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> messages;
  };
  const std::unordered_map<std::string, std::string>* Messages(std::string_view lang) const;
  std::shared_ptr<const Data> data_ = std::make_shared<Data>();
};

// Fills the {{.key}} (also {{ .key }}) placeholders of a text from the entries of data; an absent entry gives
// "<no value>". Texts are used as they are, numbers in their shortest form, other values as JSON.
std::string FillTemplate(std::string_view text, const Json& data);

}  // namespace core::i18n
