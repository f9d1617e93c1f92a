// Every refusal the sources build without a message of their own has a text in the Chinese bundle, so no caller
// ever gets a reply with an empty message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "frame/i18n/bundle.h"
#include "support/files.h"

namespace core::i18n {
namespace {

namespace fs = std::filesystem;

using core::testing::ReadFile;

// The nine-digit constants a file defines: name -> code.
std::map<std::string, std::string> Constants(const std::string& text) {
  static const std::regex def(R"(\b(k\w+)\s*=\s*(\d{9})\b)");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), def), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
  return out;
}

TEST(CodeTexts, EveryCodeBuiltWithoutAMessageHasABundleText) {
  const fs::path root = fs::path(CORE_SOURCE_DIR) / "src";
  std::map<fs::path, std::string> files;
  std::map<std::string, std::set<std::string>> global;  // constant name -> every code it names somewhere
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    files[e.path()] = ReadFile(e.path());
    for (const auto& [name, code] : Constants(files[e.path()])) global[name].insert(code);
  }
  ASSERT_GT(files.size(), 100u);

  // The constructors whose message argument is the empty text; the capture is the code argument.
  const std::regex sites[] = {
      std::regex(R"(New400Response\(\s*([\w:]+)\s*,\s*""\s*\))"),
      std::regex(R"(NewResponse\(\s*\d+\s*,\s*([\w:]+)\s*,\s*[\w:]+\([^()]*\)\s*,\s*""\s*\))"),
      std::regex(R"(New400ErrResponse\(\s*([\w:]+)\s*,\s*[^;]*?,\s*""\s*\))"),
      std::regex(R"(NewResponseWithField\(\s*\d+\s*,\s*[^,]+,\s*([\w:]+)\s*,\s*[^;]*?,\s*""\s*\))"),
  };
  std::map<std::string, std::string> needed;  // code -> one site
  for (const auto& [path, text] : files) {
    // A constant resolves in its own file first, then in the header of the same name, then anywhere.
    auto own = Constants(text);
    auto header = path;
    header.replace_extension(".h");
    if (header != path && files.contains(header)) own.merge(Constants(files[header]));
    for (const auto& re : sites) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        std::string arg = (*it)[1];
        if (auto colon = arg.rfind("::"); colon != std::string::npos) arg = arg.substr(colon + 2);
        std::set<std::string> codes;
        if (std::all_of(arg.begin(), arg.end(), ::isdigit)) {
          codes.insert(arg);
        } else if (own.contains(arg)) {
          codes.insert(own[arg]);
        } else {
          codes = global[arg];
        }
        EXPECT_FALSE(codes.empty()) << "unresolved code " << arg << " in " << path;
        for (const auto& c : codes) needed.emplace(c, path.string() + ": " + it->str());
      }
    }
  }
  ASSERT_FALSE(needed.empty());

  auto bundles = Bundles::Load(std::string(CORE_SOURCE_DIR) + "/configs/locales");
  ASSERT_TRUE(bundles.has_value()) << bundles.error().Text();
  for (const auto& [code, site] : needed) {
    auto text = bundles->Localize("zh", code, Json::object());
    EXPECT_TRUE(text && !text->empty()) << code << " has no text; built at " << site;
  }
}

}  // namespace
}  // namespace core::i18n
