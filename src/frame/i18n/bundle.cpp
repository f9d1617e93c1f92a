/*
 * Turns YAML message files into flat maps of id to text, one per language tag, and answers lookups
 * by filling the placeholders of the text found. Load and FromMessages build a complete Data first
 * and only then hand it to a Bundles, whose copies share it as const. A request goes through
 * ChooseLanguage to get a language, then Localize, which tries that language and then the default
 * through Translate, and FillTemplate does the substitution. An empty text counts as a missing one
 * throughout, which is what lets the fallback work.
 */
#include "frame/i18n/bundle.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "frame/i18n/language.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace core::i18n {
namespace fs = std::filesystem;

namespace {

// Keys that mark a map as one message (with plural forms) rather than a level of nesting.
bool IsMessageKey(const std::string& k) {
  static const char* const kKeys[] = {"id",  "description", "hash", "leftdelim", "rightdelim", "zero",
                                      "one", "two",         "few",  "many",      "other",      "translation"};
  for (const char* m : kKeys) {
    if (k == m) return true;
  }
  return false;
}

// Nested levels become dotted ids: {"errors": {"1001": "bad"}} recurses with prefix "errors" and
// stores "errors.1001". An id met twice keeps the later text. Key and value conversions may throw,
// so the caller must catch YAML exceptions as well as check the Status.
Status AddMessages(const YAML::Node& node, const std::string& prefix,
                   std::unordered_map<std::string, std::string>& out) {
  if (!node.IsMap()) return Fail(Errorf("message file is not a map of message ids"));
  for (const auto& kv : node) {
    std::string key = kv.first.as<std::string>();
    std::string id = prefix.empty() ? key : prefix + "." + key;
    const YAML::Node& v = kv.second;
    if (v.IsScalar()) {
      out[id] = v.as<std::string>();
    } else if (v.IsNull()) {
      out[id] = "";
    } else if (v.IsMap()) {
      // One reserved key is enough to make the whole map a message, and its other keys are then
      // ignored. A level of nesting therefore must not use a name such as "other" or "id" for a
      // child.
      bool message = false;
      for (const auto& inner : v) {
        if (IsMessageKey(inner.first.as<std::string>())) message = true;
      }
      if (message) {
        // The plural-free form: "other" (or "translation") carries the text.
        std::string text;
        if (v["other"] && v["other"].IsScalar()) text = v["other"].as<std::string>();
        else if (v["translation"] && v["translation"].IsScalar()) text = v["translation"].as<std::string>();
        // Without a scalar "other" or "translation" the text stays empty, which Translate later
        // reports as missing.
        out[id] = text;
      } else if (auto st = AddMessages(v, id, out); !st) {
        return st;
      }
    } else {
      // Sequences end up here, and one such entry fails the whole load.
      return Fail(Errorf("message " + id + " is not a text"));
    }
  }
  return Ok();
}

// Strings are handled first because a JSON dump would put quotes around them. A null value reads
// the same as an absent key.
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return util::FormatFloatG(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<no value>";
  return util::JsonEncode(v);
}

}  // namespace

std::string FillTemplate(std::string_view text, const Json& data) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    // An opening without a closing ends the scan with `pos` unmoved, so the final append copies
    // the rest of the text as written.
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // Dashes go before spaces: "{{- .name -}}" has the inner text "- .name -", which shrinks to
    // ".name".
    if (!inner.empty() && inner.front() == '-') inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == '-') inner.remove_suffix(1);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.remove_prefix(1);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
    out.append(text.substr(pos, open - pos));
    // The size test protects inner[0] and demands a name after the dot. Forms like "{{.a.b}}" or
    // "{{if .x}}" fail the test and are copied unchanged.
    bool simple = inner.size() >= 2 && inner[0] == '.' &&
                  std::all_of(inner.begin() + 1, inner.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if (simple) {
      std::string key(inner.substr(1));
      if (data.is_object() && data.contains(key)) out += ValueText(data.at(key));
      else out += "<no value>";
    } else {
      out.append(text.substr(open, close + 2 - open));  // not a placeholder we fill: kept as written
    }
    // Scanning resumes after the closing braces in the source text, so braces inside a filled-in
    // value are never expanded.
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

// The error_code overload makes a missing or inaccessible path give false instead of throwing.
bool Bundles::DirExists(const std::string& dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_directory(dir, ec);
}

Result<Bundles> Bundles::Load(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("open " + dir + ": " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("read " + dir + ": " + ec.message()));
    entries.push_back(*it);
  }
  // Directory iteration has no specified order. Sorting fixes which language comes first,
  // ChooseLanguage's fallback, and which file wins when two share a tag.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  auto data = std::make_shared<Data>();
  for (const auto& e : entries) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    std::string stem = name;
    // "zh.yaml" becomes "zh", while a file named just ".yaml" keeps its name and is checked as a
    // tag like that.
    if (stem.size() > 5 && stem.ends_with(".yaml")) stem.resize(stem.size() - 5);
    auto tag = CanonicalTag(stem);
    if (!tag) return Fail(Errorf("language: tag is not well-formed: " + stem));
    // The file is read under its own name: a tag written in another case (zh-cn.yaml) still loads on a
    // case-sensitive file system.
    std::unordered_map<std::string, std::string> msgs;
    try {
      YAML::Node root = YAML::LoadFile(e.path().string());
      // An empty file parses to null, which AddMessages would refuse. It is accepted here and
      // still registers its language, with no messages.
      if (!root.IsNull()) {
        if (auto st = AddMessages(root, "", msgs); !st) return Fail(Errorf(e.path().string() + ": " + st.error().Text()));
      }
    } catch (const std::exception& ex) {
      return Fail(Errorf(e.path().string() + ": " + ex.what()));
    }
    // Files with the same tag merge into one map and list the language once. With "zh" and
    // "zh.yaml", the second sorts later, so its texts replace equal ids.
    auto& target = data->messages[*tag];
    if (std::find(data->languages.begin(), data->languages.end(), *tag) == data->languages.end()) {
      data->languages.push_back(*tag);
    }
    for (auto& [k, v] : msgs) target[k] = std::move(v);
  }
  Bundles b;
  b.data_ = std::move(data);
  return b;
}

// Languages keep the order of the given vector, without sorting, and a repeated tag merges with
// later texts winning.
Result<Bundles> Bundles::FromMessages(
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>>& m) {
  auto data = std::make_shared<Data>();
  for (const auto& [lang, msgs] : m) {
    auto tag = CanonicalTag(lang);
    if (!tag) return Fail(Errorf("language: tag is not well-formed: " + lang));
    if (std::find(data->languages.begin(), data->languages.end(), *tag) == data->languages.end()) {
      data->languages.push_back(*tag);
    }
    auto& target = data->messages[*tag];
    for (const auto& [k, v] : msgs) target[k] = v;
  }
  Bundles b;
  b.data_ = std::move(data);
  return b;
}

const std::vector<std::string>& Bundles::Languages() const { return data_->languages; }

bool Bundles::Has(std::string_view lang) const { return data_->messages.contains(std::string(lang)); }

// The pointer refers into the shared data, so it is valid only while some Bundles still holds that
// data.
const std::unordered_map<std::string, std::string>* Bundles::Messages(std::string_view lang) const {
  auto it = data_->messages.find(std::string(lang));
  return it == data_->messages.end() ? nullptr : &it->second;
}

std::optional<std::string> Bundles::Translate(std::string_view lang, std::string_view id, const Json& data) const {
  const auto* msgs = Messages(lang);
  if (msgs == nullptr) return std::nullopt;
  auto it = msgs->find(std::string(id));
  if (it == msgs->end() || it->second.empty()) return std::nullopt;
  std::string text = FillTemplate(it->second, data);
  // Filling can also leave nothing, as when "{{.x}}" meets an empty string, and Localize then
  // falls back.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> Bundles::Localize(std::string_view lang, std::string_view id, const Json& data) const {
  if (!lang.empty() && lang != kDefaultLanguage && Has(lang)) {
    if (auto t = Translate(lang, id, data)) return t;
  }
  return Translate(kDefaultLanguage, id, data);
}

std::string Bundles::ChooseLanguage(std::string_view query_lang, std::string_view locale_header,
                                    const std::string* accept_language) const {
  // The query and header values are returned as sent, neither canonicalized nor checked against
  // the bundles. Localize compares exactly, so an unknown spelling gets the default language.
  if (!query_lang.empty()) return std::string(query_lang);
  if (!locale_header.empty()) return std::string(locale_header);
  if (accept_language == nullptr) return "";
  const auto& langs = data_->languages;
  // This must precede the calls to front() below, which need a non-empty list.
  if (langs.empty()) return "";
  auto wishes = ParseAcceptLanguage(*accept_language);
  if (!wishes) return langs.front();
  int idx = MatchLanguage(*wishes, langs);
  return idx < 0 ? langs.front() : langs[static_cast<size_t>(idx)];
}

}  // namespace core::i18n
