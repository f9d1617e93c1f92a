// docs/configuration.md names every key the loader reads, and no key it does not; the README's example and links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "frame/config/config.h"
#include "frame/config/config_keys.h"
#include "support/process.h"

namespace core::config {
namespace {

// The first cells of the key tables (the tables whose header's first cell is "key"): "| `App.Redis.Addrs` | ...".
std::multiset<std::string> DocumentedKeys(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::multiset<std::string> keys;
  bool in_key_table = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("|")) {
      in_key_table = false;
      continue;
    }
    auto end = line.find('|', 1);
    if (end == std::string::npos) continue;
    std::string cell = line.substr(1, end - 1);
    while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
    while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    if (cell == "key") {
      in_key_table = true;
      continue;
    }
    if (!in_key_table || cell.starts_with("---")) continue;
    EXPECT_TRUE(cell.size() > 2 && cell.front() == '`' && cell.back() == '`') << "not a key cell: " << line;
    keys.insert(cell.substr(1, cell.size() - 2));
  }
  return keys;
}

TEST(ConfigurationPage, NamesEveryKeyOfTheLoaderOnce) {
  std::string page = CORE_SOURCE_DIR;
  page += "/docs/configuration.md";
  auto documented = DocumentedKeys(page);
  auto keys = Keys();
  std::set<std::string> loader(keys.begin(), keys.end());
  ASSERT_EQ(loader.size(), keys.size()) << "the loader lists a key twice";
  for (const auto& k : loader) EXPECT_EQ(documented.count(k), 1u) << "docs/configuration.md: " << k;
  for (const auto& k : documented) EXPECT_TRUE(loader.contains(k)) << "not a key of the loader: " << k;
}

// The list follows the record: nested sections, lists and maps of sections have their own forms.
TEST(ConfigurationPage, TheLoaderListsNestedListAndMapKeys) {
  auto keys = Keys();
  std::set<std::string> got(keys.begin(), keys.end());
  for (const char* k : {"App.Redis.Addrs", "App.TSDB.Influx.Addr", "App.Log.Syslog.ProjectId", "App.Endpoints[].Host",
                        "App.API.services.<name>.metadata", "App.Server.Metadata", "Backup", "Outside.WechatCallback.Token"}) {
    EXPECT_TRUE(got.contains(k)) << k;
  }
  EXPECT_FALSE(got.contains("App.Redis")) << "a section is not a key";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The leaf key paths of a document, lists of sections written "[]" as in the loader's list.
void LeafKeys(const Json& doc, const std::string& prefix, std::set<std::string>& out) {
  if (doc.is_object() && !doc.empty()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      LeafKeys(*it, prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    }
  } else if (doc.is_array() && !doc.empty() && doc[0].is_object()) {
    LeafKeys(doc[0], prefix + "[]", out);
  } else {
    out.insert(prefix);
  }
}

// The README's deployment example loads, and every key in it is one the loader reads (a misspelt key would be
// ignored without a word).
TEST(ConfigurationPage, TheReadmeExampleLoadsAndNamesOnlyKnownKeys) {
  std::string readme = CORE_SOURCE_DIR;
  readme += "/README.md";
  std::ifstream in(readme);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto open = text.find("```yaml\n");
  ASSERT_NE(open, std::string::npos) << "README.md has no YAML example";
  open += 8;
  auto close = text.find("```", open);
  ASSERT_NE(close, std::string::npos);
  const std::string example = text.substr(open, close - open);

  core::testing::TempDir dir;
  Config record;
  ResetStore();
  auto st = ScanFile(dir.Write("example.yaml", example), record);
  ResetStore();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(record.App.Gorm.DBType, "postgres");
  EXPECT_FALSE(record.App.Gorm.Postgres.Host.empty());

  auto doc = ParseDocument(example, "yaml", "README.md");
  ASSERT_TRUE(doc.has_value());
  std::set<std::string> used;
  LeafKeys(*doc, "", used);
  std::set<std::string> known;
  for (const auto& k : Keys()) known.insert(Lower(k));
  for (const auto& k : used) EXPECT_TRUE(known.contains(Lower(k))) << "README.md example: " << k;
}

// Every page under docs/ is reachable from the README.
TEST(DocsPages, TheReadmeLinksEveryPage) {
  std::string root = CORE_SOURCE_DIR;
  std::ifstream in(root + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string readme = ss.str();
  size_t pages = 0;
  for (const auto& e : std::filesystem::directory_iterator(root + "/docs")) {
    if (e.path().extension() != ".md") continue;
    ++pages;
    const std::string link = "](docs/" + e.path().filename().string() + ")";
    EXPECT_NE(readme.find(link), std::string::npos) << "README.md does not link docs/" << e.path().filename();
  }
  EXPECT_GT(pages, 0u);
}

}  // namespace
}  // namespace core::config
