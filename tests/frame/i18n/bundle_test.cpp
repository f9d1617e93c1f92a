/*
 * Checks how language tags are normalised, how an Accept-Language header picks a supported
 * language, and how a folder of YAML files becomes a set of translated texts. Tests that need
 * their own locales write them into a temporary folder, hand it to Bundles::Load and query the
 * result. Localize falls back to Chinese, while Translate stays within the language asked for. The
 * last test loads the locales in the source tree, so CORE_SOURCE_DIR must point there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame/i18n/bundle.h"
#include "frame/i18n/language.h"

namespace core::i18n {
namespace {

namespace fs = std::filesystem;

class TempLocales {
 public:
  TempLocales() {
    char tmpl[] = "/tmp/core-i18n-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable array; dir_ copies the name before
    // that array goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  ~TempLocales() { fs::remove_all(dir_); }
  // The unnamed stream closes at the end of the statement, so the text is written out before a
  // later Load reads it.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name) << text; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Language, CanonicalTags) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"zh", "zh"},          {"EN", "en"},
      {"en-us", "en-US"},    {"zh_cn", "zh-CN"},
      {"zh-hant-tw", "zh-Hant-TW"}, {"es-419", "es-419"},
      {"de-CH-1996", "de-CH-1996"}, {"en-US-x-twain", "en-US-x-twain"},
      {"README", std::nullopt},      {"e", std::nullopt},
      {"en--US", std::nullopt},      {"en-US-XX", std::nullopt},
      {"", std::nullopt},            {"zh.yaml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalTag(c.in), c.out);
  }
}

TEST(Language, AcceptLanguageMatching) {
  const std::vector<std::string> supported = {"en", "zh"};
  struct Case {
    std::string header;
    int want;
  };
  // The wanted number is an index into supported, or -1 for no match. In the last row de is not
  // supported and zh-TW at 0.4 beats en-GB at 0.3, which gives 1.
  const std::vector<Case> cases = {
      {"zh-CN,zh;q=0.9,en;q=0.8", 1}, {"en-US,en;q=0.9", 0}, {"fr-FR", -1},
      {"fr;q=1, zh;q=0.5", 1},        {"*", -1},             {"en;q=0, zh;q=0.1", 1},
      {"de, en-GB;q=0.3, zh-TW;q=0.4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto w = ParseAcceptLanguage(c.header);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(MatchLanguage(*w, supported), c.want);
  }
  EXPECT_FALSE(ParseAcceptLanguage("en;q=abc").has_value());
  EXPECT_FALSE(ParseAcceptLanguage("!!").has_value());
}

TEST(Bundles, LoadsInFileOrderAndChoosesTheLanguage) {
  TempLocales d;
  d.Write("zh.yaml", "\"400\": 请求发生错误\n\"100030003\": 未找到请求路由\n\"1\": \"表 {{.table}} 第 {{ .row }} 行\"\n");
  // The bare 400 is a YAML number yet must be found as the text "400", and a nested "other" entry
  // must serve as the message.
  d.Write("en.yaml", "400: Bad request\n\"2\":\n  other: Only in English\n");
  fs::create_directory(d.dir() + "/sub");  // directories are not bundles
  auto b = Bundles::Load(d.dir());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Languages(), (std::vector<std::string>{"en", "zh"}));

  Json data{{"table", "t1"}, {"row", 3}};
  // HTTP: the language, then Chinese.
  EXPECT_EQ(b->Localize("en", "400", data), "Bad request");
  EXPECT_EQ(b->Localize("en", "100030003", data), "未找到请求路由");
  EXPECT_EQ(b->Localize("en", "2", data), "Only in English");
  EXPECT_EQ(b->Localize("fr", "400", data), "请求发生错误");
  EXPECT_EQ(b->Localize("EN", "400", data), "请求发生错误");  // exact canonical text only
  EXPECT_EQ(b->Localize("zh", "1", data), "表 t1 第 3 行");
  // A placeholder without data is rendered as <no value>; the lookup itself still succeeds.
  EXPECT_EQ(b->Localize("zh", "1", Json()), "表 <no value> 第 <no value> 行");
  EXPECT_EQ(b->Localize("en", "999", data), std::nullopt);
  // gRPC: exactly one language.
  EXPECT_EQ(b->Translate("en", "100030003", data), std::nullopt);
  EXPECT_EQ(b->Translate("fr", "400", data), std::nullopt);
  EXPECT_TRUE(b->Has("en"));

  struct Case {
    std::string lang, locale;
    std::optional<std::string> accept;
    std::string want;
  };
  // An explicit lang wins even without a bundle (fr), then locale, then the header. A header that
  // matches nothing gives en, but no header at all gives an empty language.
  const std::vector<Case> cases = {
      {"fr", "en", "zh", "fr"},      {"", "en", "zh", "en"}, {"", "", "zh-CN", "zh"},
      {"", "", "fr-FR", "en"},       {"", "", "%%%", "en"},  {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + "|" + c.locale + "|" + c.accept.value_or("-"));
    EXPECT_EQ(b->ChooseLanguage(c.lang, c.locale, c.accept ? &*c.accept : nullptr), c.want);
  }
  std::string any = "zh";
  EXPECT_EQ(Bundles().ChooseLanguage("", "", &any), "");  // no bundle at all: no language
}

TEST(Bundles, LoadFailures) {
  {
    TempLocales d;
    // README is not a language tag, so the folder holds no bundle, and that is a failure rather
    // than an empty result.
    d.Write("README", "hello");
    EXPECT_FALSE(Bundles::Load(d.dir()).has_value());
  }
  {
    TempLocales d;
    d.Write("en.yaml", "\"400\": [unclosed");
    EXPECT_FALSE(Bundles::Load(d.dir()).has_value());
  }
  {
    TempLocales d;
    d.Write("en.yaml", "- a list\n- not a map\n");
    EXPECT_FALSE(Bundles::Load(d.dir()).has_value());
  }
  EXPECT_FALSE(Bundles::Load("/nonexistent/locales").has_value());
  EXPECT_FALSE(Bundles::DirExists("/nonexistent/locales"));
  {
    // A tag written in another case loads from its own file.
    TempLocales d;
    d.Write("zh-cn.yaml", "\"400\": x\n");
    auto b = Bundles::Load(d.dir());
    ASSERT_TRUE(b.has_value());
    // The language is listed in canonical form while the file must be opened under its spelling on
    // disk, zh-cn.yaml.
    EXPECT_EQ(b->Languages(), std::vector<std::string>{"zh-CN"});
  }
}

TEST(Bundles, ShippedBundlesLoad) {
  auto b = Bundles::Load(std::string(CORE_SOURCE_DIR) + "/configs/locales");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // These texts are pinned to the shipped files, so rewording one there means changing it here
  // too.
  EXPECT_EQ(b->Localize("en", "100030003", Json::object()), "Route not found");
  EXPECT_EQ(b->Localize("zh", "100030003", Json::object()), "未找到请求路由");
  EXPECT_EQ(b->Localize("zh", "429", Json::object()), "请求过于频繁");
}

}  // namespace
}  // namespace core::i18n
