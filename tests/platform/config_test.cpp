// The client configuration: the config centre in the real etcd, the environment, placeholders, the overlay of the
// store's "App.API" section, and the HTTP error body.
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/errors.h"

namespace core::platform::testing {
namespace {

class PlatformConfig : public PlatformTest {
 protected:
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(etcd_->Put(Ctx().WithTimeout(std::chrono::seconds(10)), key, value));
    keys_.push_back(key);
  }
  void TearDown() override {
    for (const auto& k : keys_) (void)etcd_->Delete(Ctx().WithTimeout(std::chrono::seconds(10)), k);
    PlatformTest::TearDown();
  }
  // The store as the frame leaves it: the service configuration with this App.API section.
  static JsonSettingsStore StoreWith(const Config& api) {
    config::Config record;
    record.App.API = api;
    return JsonSettingsStore(StoreDocument(record));
  }
  std::vector<std::string> keys_;
};

TEST_F(PlatformConfig, DefaultKeyFillsAkOnlyWhenTheConfiguredOneIsEmpty) {
  Put(std::string(kDefaultEtcdConfig), R"({"App":{"API":{"ak":"x"}}})");
  for (const std::string configured : {"", "mine"}) {
    Config cfg;
    cfg.ak = configured;
    cfg.type = "tenant";
    auto store = StoreWith(cfg);
    std::vector<std::string> env;
    auto eff = EffectiveConfig(*etcd_, cfg, store, &env);
    ASSERT_TRUE(eff) << eff.error().Text();
    EXPECT_EQ(eff->etcdConfig, kDefaultEtcdConfig);
    EXPECT_EQ(eff->ak, configured.empty() ? "x" : "mine") << "configured ak: '" << configured << "'";
    EXPECT_EQ(eff->type, "tenant");
    EXPECT_EQ(eff->timeout, 120u);
    // The config-centre value stays in the store for every later reader.
    EXPECT_EQ(store.Section("App.API")["ak"], "x");
  }
}

TEST_F(PlatformConfig, EveryKeyUnderThePrefixIsReadAndTheEnvironmentWins) {
  const std::string prefix = cfg_.etcdConfig;
  Put(prefix, R"({"App":{"API":{"ak":"from-etcd","sk":"${SK_SOURCE:fallback}","type":"${NO_SUCH_KEY:tenant}"}}})");
  Put(prefix + ".d/extra.yaml", "App:\n  API:\n    projectId: from-yaml\n    metadata:\n      zone: east\n");
  Config cfg;
  cfg.etcdConfig = prefix;
  cfg.metadata = {{"rack", "r1"}, {"zone", ""}};
  auto store = StoreWith(cfg);
  std::vector<std::string> env{"SK_SOURCE=s3cret", "_App.API.ak=from-env", "app=not-a-section", "PATH=/bin"};
  auto eff = EffectiveConfig(*etcd_, cfg, store, &env);
  ASSERT_TRUE(eff) << eff.error().Text();
  EXPECT_EQ(eff->ak, "from-env");       // the environment over the config centre
  EXPECT_EQ(eff->sk, "s3cret");         // ${name:default} from the loaded tree
  EXPECT_EQ(eff->type, "tenant");       // the default of a missing name
  EXPECT_EQ(eff->projectId, "from-yaml");  // the longer key with the prefix is read too
  EXPECT_EQ(eff->metadata, (std::map<std::string, std::string>{{"rack", "r1"}, {"zone", "east"}}));
  // Every variable reaches the store in lower case; one named like a section leaves the section as it was.
  EXPECT_EQ(store.Section("path"), "/bin");
  EXPECT_TRUE(store.Section("app").is_object());
}

TEST_F(PlatformConfig, TheSectionOverlay) {
  struct Case {
    std::string name;
    std::string section;  // the store's App.API section (JSON), or empty for none
    Config cfg;
    std::function<void(const Config&)> check;
  };
  Config base;
  base.etcdConfig = cfg_.etcdConfig;
  base.ak = "mine";
  base.projectId = "p-configured";
  base.metadata = {{"a", ""}, {"c", "3"}};
  std::vector<Case> cases = {
      {"no section keeps the values", "", base,
       [](const Config& c) {
         EXPECT_EQ(c.ak, "mine");
         EXPECT_EQ(c.projectId, "p-configured");
         EXPECT_EQ(c.timeout, 120u);
       }},
      {"projectId is always taken, even empty", R"({"projectid":"","ak":"other"})", base,
       [](const Config& c) {
         EXPECT_EQ(c.projectId, "");
         EXPECT_EQ(c.ak, "mine");
       }},
      {"metadata keys are added, empty values filled", R"({"metadata":{"a":"1","b":"2","c":"9"}})", base,
       [](const Config& c) {
         EXPECT_EQ(c.metadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
       }},
      {"timeout and services fill empty ones", R"({"timeout":30,"services":{"driver":{"metadata":{"k":"v"}}}})",
       base,
       [](const Config& c) {
         EXPECT_EQ(c.timeout, 30u);
         ASSERT_TRUE(c.services.contains("driver"));
         EXPECT_EQ(c.services.at("driver").metadata.at("k"), "v");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    JsonSettingsStore store(tc.section.empty() ? Json::object() : Json{{"app", {{"api", Json::parse(tc.section)}}}});
    std::vector<std::string> env;
    auto eff = EffectiveConfig(*etcd_, tc.cfg, store, &env);
    ASSERT_TRUE(eff) << eff.error().Text();
    tc.check(*eff);
  }
}

TEST_F(PlatformConfig, FailuresNameTheirStep) {
  std::vector<std::string> env;
  {
    // A timeout given as text cannot be decoded into the record.
    Put(cfg_.etcdConfig, R"({"App":{"API":{"timeout":"30"}}})");
    Config cfg;
    cfg.etcdConfig = cfg_.etcdConfig;
    JsonSettingsStore store;
    auto eff = EffectiveConfig(*etcd_, cfg, store, &env);
    ASSERT_FALSE(eff);
    EXPECT_TRUE(eff.error().Text().starts_with("复制结构配置错误, ")) << eff.error().Text();
  }
  {
    // A key whose extension names no format the loader decodes.
    Put(cfg_.etcdConfig + ".toml", "a = 1");
    Config cfg;
    cfg.etcdConfig = cfg_.etcdConfig;
    JsonSettingsStore store;
    auto eff = EffectiveConfig(*etcd_, cfg, store, &env);
    ASSERT_FALSE(eff);
    EXPECT_TRUE(eff.error().Text().starts_with("加载配置中心错误, ")) << eff.error().Text();
  }
}

TEST(PlatformConfigText, MasksTheSecretKeyAndLeavesOutMetadataValues) {
  Config c;
  c.etcdConfig = "/k";
  c.metadata = {{"zone", "a"}};
  // A selection value filled from the config centre may be a secret: only its key reaches the log line.
  c.services["driver"] = {};
  c.services["flow"].metadata = {{"sm2key", "-----PRIVATE-KEY-abc"}};
  c.type = "project";
  c.ak = "ak1";
  c.sk = "very-secret";
  c.timeout = 120;
  auto text = ConfigText(c);
  EXPECT_EQ(text,
            "{EtcdConfig:/k Metadata:map[zone] Services:map[driver:{Metadata:map[]} flow:{Metadata:map[sm2key]}] "
            "Type:project ProjectId: AK:ak1 SK:****** Timeout:120}");
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
}

TEST(PlatformParseBody, TakesTheErrorFieldsAndTheReplyStatus) {
  struct Case {
    std::string body;
    int64_t code;
    std::string message;
    std::string field;
  };
  std::vector<Case> cases = {
      {R"({"code":100030002,"message":"资源不存在","field":"id","detail":"sql: no rows","statusCode":400})", 100030002,
       "资源不存在", "id"},
      {"<html>bad gateway</html>", 0, "<html>bad gateway</html>", ""},
      {R"({"code":"not a number","message":"m"})", 0, R"({"code":"not a number","message":"m"})", ""},
      {"", 0, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Error e = ParseBody(502, tc.body);
    EXPECT_TRUE(e.IsResponse());
    EXPECT_EQ(e.status, 502);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.message, tc.message);
    EXPECT_EQ(e.Text(), tc.message);
    EXPECT_EQ(e.field, tc.field);
  }
}

}  // namespace
}  // namespace core::platform::testing
