/*
 * Loads configuration from files in a temporary directory, from environment variables and from a
 * replaced shared reader, then checks the filled Config or the error text. Loading works on a
 * store that outlives a single call, so the fixture resets it around each test, and tests that
 * load several times reset it in between. The last tests call Decrypt and the two printing
 * functions directly, without the store. Error texts must name the source of a fault without
 * quoting its content.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>

#include "frame/config/config.h"
#include "support/process.h"

namespace core::config {
namespace {

class ScanFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetStore(); }
  void TearDown() override {
    for (auto& n : env_) unsetenv(n.c_str());
    ResetStore();
  }
  // Overwrites an existing variable and records its name, so that TearDown removes it even when an
  // ASSERT ends the test early. A variable set with plain setenv would stay and override the files
  // of later tests.
  void SetEnv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  core::testing::TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(ScanFileTest, FormatsByExtension) {
  // The extension decides: a.yml holds the same text as a.yaml and is still refused.
  struct Case {
    const char* name;
    const char* content;
    bool ok;
  } cases[] = {
      {"a.yaml", "App:\n  ServerName: y\n", true},
      {"a.json", R"({"App":{"ServerName":"y"}})", true},
      {"a.xml", "<config><App><ServerName>y</ServerName></App></config>", true},
      {"a.yml", "App:\n  ServerName: y\n", false},
      {"a.toml", "[App]\nServerName = \"y\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStore();
    Config cfg;
    auto st = ScanFile(dir_.Write(c.name, c.content), cfg);
    EXPECT_EQ(st.has_value(), c.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test. st.error() may
    // be read only when st holds no value, hence the branch.
    if (c.ok) EXPECT_EQ(cfg.App.ServerName, "y");
    else EXPECT_EQ(st.error().Text().rfind("config local load err, ", 0), 0u) << st.error().Text();
  }
}

// A root element named App holds the App section itself; any other root's children are the top-level keys.
TEST_F(ScanFileTest, XmlRootNamedAppIsTheAppSection) {
  // Repeated Addrs elements become one list in document order. The second case shows that the
  // root's name is compared without case. The third needs another root because FileServerType lies
  // beside App, not inside it.
  struct Case {
    const char* content;
    const char* server_name;
    const char* file_server_type;
  } cases[] = {
      {"<App><ServerName>y</ServerName><Redis><Addrs>a:1</Addrs><Addrs>b:2</Addrs></Redis></App>", "y", ""},
      {"<app><ServerName>y</ServerName><Redis><Addrs>a:1</Addrs><Addrs>b:2</Addrs></Redis></app>", "y", ""},
      {"<config><App><ServerName>y</ServerName><Redis><Addrs>a:1</Addrs><Addrs>b:2</Addrs></Redis></App>"
       "<FileServerType>minio</FileServerType></config>",
       "y", "minio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ResetStore();
    Config cfg;
    auto st = ScanFile(dir_.Write("c.xml", c.content), cfg);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(cfg.App.ServerName, c.server_name);
    EXPECT_EQ(cfg.App.Redis.Addrs, (Strings{"a:1", "b:2"}));
    EXPECT_EQ(cfg.FileServerType, c.file_server_type);
  }
}

// A malformed document fails the load naming the file and the position; nothing of its text (a secret may stand
// right beside the fault) reaches the message.
TEST_F(ScanFileTest, ParseErrorsNameThePositionButNeverTheText) {
  // bad2.json breaks on its third line, at the unquoted value, and bad2.yaml on its fourth, so
  // positions count lines from 1. bad.yaml leaves a bracket open to the end and is checked only
  // for the kind of error.
  struct Case {
    const char* name;
    const char* content;
    const char* position;
  } cases[] = {
      {"bad.json", "{\"App\": {\"Redis\": {\"Password\": \"hunter2-secret\" \"Addrs\": []}}}", "第 1 行"},
      {"bad2.json", "{\n  \"App\": {\n    \"JWTAuth\": {\"SigningKey\": hunter2-secret}\n  }\n}", "第 3 行"},
      {"bad.yaml", "App:\n  Redis:\n    Password: 'hunter2-secret'\n    Addrs: [a, b\n", "YAML 语法错误"},
      {"bad2.yaml", "App:\n  JWTAuth:\n    SigningKey: hunter2-secret\n   - x: [\n", "第 4 行"},
      {"bad.xml", "<App><Redis><Password>hunter2-secret</Passwrd></Redis></App>", "XML 语法错误，第 1 行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStore();
    Config cfg;
    const std::string path = dir_.Write(c.name, c.content);
    auto st = ScanFile(path, cfg);
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_EQ(text.rfind("config local load err, " + path + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.position), std::string::npos) << text;
    // The searched text includes the path, so a case's file name must not contain any of these
    // words.
    for (const char* leak : {"hunter2", "secret", "Addrs", "Passwrd"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << text;
    }
  }
}

// The same for a value of the shared configuration: the key names the source.
TEST_F(ScanFileTest, SharedParseErrorsNameTheKey) {
  // This reader ignores the etcd parameters and returns one entry whose JSON breaks right after
  // the password, so no server is needed at the endpoint below.
  SetSharedReader([](const EtcdParams&) -> std::expected<std::vector<SharedEntry>, SharedReadError> {
    return std::vector<SharedEntry>{{"/cfg/core.json", R"({"App": {"Redis": {"Password": "hunter2-secret" x}}})"}};
  });
  EtcdParams etcd;
  etcd.endpoints = {"http://127.0.0.1:1"};
  etcd.prefix = "/cfg/";
  Config cfg;
  auto st = Scan(dir_.Write("c.yaml", "App:\n  ServerName: y\n"), etcd, cfg);
  // Removed before the first ASSERT, since a failing ASSERT returns from the test and would leave
  // this reader installed for the tests that follow.
  SetSharedReader(nullptr);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  EXPECT_EQ(text.rfind("config load err, /cfg/core.json: JSON 语法错误，第 1 行", 0), 0u) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(ScanFileTest, MissingFileFailsTheLocalLoad) {
  Config cfg;
  auto st = ScanFile("/nonexistent/config.yaml", cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("config local load err, ", 0), 0u);
}

TEST_F(ScanFileTest, KeysMatchWithoutCaseAndTypesConvert) {
  // Scalars are converted to the type of the field: "a:1,b:2" is split at the comma into two
  // addresses, "7" becomes a number and "true" a bool.
  auto path = dir_.Write("c.yaml", R"(
app:
  SERVERNAME: core
  redis:
    addrs: "a:1,b:2"
    poolsize: "7"
  rateLimiter:
    enable: "true"
  server:
    metadata: {Zone: east}
  endpoints:
    - host: 10.0.0.1
      metadata: {role: extra}
ServerName: top-level-is-ignored
MaxFreeDiskSpaceForBackup: 12
)");
  Config cfg;
  ASSERT_TRUE(ScanFile(path, cfg));
  EXPECT_EQ(cfg.App.ServerName, "core");
  EXPECT_EQ(cfg.App.Redis.Addrs, (Strings{"a:1", "b:2"}));
  EXPECT_EQ(cfg.App.Redis.PoolSize, 7);
  EXPECT_TRUE(cfg.App.RateLimiter.Enable);
  // Keys of a map are data, not field names, so Zone must keep its capital letter.
  EXPECT_EQ(cfg.App.Server.Metadata.at("Zone"), "east");
  ASSERT_EQ(cfg.App.Endpoints.size(), 1u);
  EXPECT_EQ(cfg.App.Endpoints[0].Host, "10.0.0.1");
  EXPECT_EQ(cfg.MaxFreeDiskSpaceForBackup, 12u);
}

TEST_F(ScanFileTest, BadNumberFailsTheDecode) {
  Config cfg;
  auto st = ScanFile(dir_.Write("c.yaml", "App:\n  Redis:\n    PoolSize: many\n"), cfg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("PoolSize"), std::string::npos);
}

TEST_F(ScanFileTest, EnvironmentOverridesTheFileAndDecodesWrappedValues) {
  auto path = dir_.Write("c.yaml", "App:\n  ServerName: file\n  Redis:\n    Password: plain\n");
  // The variable name is the dotted path of the field, matched without case, as the second one
  // shows.
  SetEnv("App.ServerName", "ENC(Y29yZQ==)");
  SetEnv("app.redis.password", "ENC()");
  Config cfg;
  ASSERT_TRUE(ScanFile(path, cfg));
  EXPECT_EQ(cfg.App.ServerName, "core");
  EXPECT_EQ(cfg.App.Redis.Password, "");
}

TEST_F(ScanFileTest, WrappedValuesInsideListsAndMapsAreDecoded) {
  auto path = dir_.Write("c.json", R"J({"App":{"Redis":{"Addrs":["ENC(YTox)","ENC(Yjoy)"]},
    "Endpoints":[{"Host":"ENC(aG9zdA==)","Metadata":{"k":"ENC(dg==)"}}]}})J");
  Config cfg;
  ASSERT_TRUE(ScanFile(path, cfg));
  EXPECT_EQ(cfg.App.Redis.Addrs, (Strings{"a:1", "b:2"}));
  EXPECT_EQ(cfg.App.Endpoints.at(0).Host, "host");
  EXPECT_EQ(cfg.App.Endpoints.at(0).Metadata.at("k"), "v");
}

TEST_F(ScanFileTest, DirectoryMergesFilesNotStartingWithDot) {
  // Both files set ServerName and b.json must win, so it has to be applied after a.yaml. RunMode,
  // which b.json lacks, keeps its value: the merge goes key by key and does not replace the whole
  // App section.
  dir_.Write("conf/a.yaml", "App:\n  ServerName: a\n  RunMode: debug\n");
  dir_.Write("conf/b.json", R"({"App":{"ServerName":"b"}})");
  dir_.Write("conf/.hidden.yaml", "App:\n  RunMode: hidden\n");
  Config cfg;
  ASSERT_TRUE(ScanFile(dir_.path() + "/conf", cfg));
  EXPECT_EQ(cfg.App.ServerName, "b");
  EXPECT_EQ(cfg.App.RunMode, "debug");
}

// Builds the base64 text that goes inside AES(...). The key must hold at least 32 bytes, because
// AES-256 reads that many through the raw pointer.
std::string EncryptForTest(const std::string& plain, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. For the 6 bytes of s3cret the update
  // call writes nothing and the final call writes one block: n1 is 0 and n2 is 16.
  std::string out(plain.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. 16 bytes give 4 * ((16 +
  // 2) / 3) = 24 characters, and resizing to the returned 24 drops the NUL.
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

TEST_F(ScanFileTest, AesValuesNeedTheDeploymentKey) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  auto path = dir_.Write("c.yaml", "App:\n  Redis:\n    Password: AES(" + EncryptForTest("s3cret", key) + ")\n");
  Config cfg;
  // This load must fail for lack of a key, so CORE_CONFIG_KEY must not be set in the environment
  // that starts the tests.
  auto no_key = ScanFile(path, cfg);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text().rfind("解析密码错误,", 0), 0u);

  SetEnv("CORE_CONFIG_KEY", hex);
  ResetStore();
  ASSERT_TRUE(ScanFile(path, cfg));
  EXPECT_EQ(cfg.App.Redis.Password, "s3cret");
}

TEST(DecryptTest, Failures) {
  // A key of valid length, so that the first three failures come from the input text.
  std::string key(32, 'k');
  auto empty = Decrypt("", key);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, 100050041);
  EXPECT_EQ(empty.error().message, "加密字符串错误！");
  EXPECT_FALSE(Decrypt("YWJj", key));           // not whole blocks
  EXPECT_FALSE(Decrypt("not base64!", key));
  EXPECT_FALSE(Decrypt("YWJj", "short"));
}

TEST(PrintTest, SecretsAreMaskedWithoutRevealingLength) {
  Config c;
  c.App.ServerName = "core";
  c.App.Redis.Password = "a-very-long-password";
  c.App.JWTAuth.SigningKey = "k";
  c.App.API.sk = "sk-value";
  c.App.TSDB.Influx2.Token = "tok";
  c.App.FileServer.MinioConfig.SecretAccessKey = "minio";
  c.App.Etcd.Password = "";
  c.Influx.Password = "flux-password";
  for (const std::string& text : {ToJSONText(c), ToGoText(c)}) {
    // The search respects case, so the field name MinioConfig does not match minio. The one-letter
    // signing key is left out because k occurs in ordinary words.
    for (const char* secret : {"a-very-long-password", "sk-value", "tok\"", "minio", "flux-password"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find(kSecretMask), std::string::npos);
  }
  std::string json = ToJSONText(c);
  // Each level is indented by one space, and fields are not sorted by name: Version stands before
  // ServerName.
  EXPECT_NE(json.find("\n \"App\": {\n  \"Version\": \"\",\n  \"ServerName\": \"core\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"Password\": \"\""), std::string::npos);  // empty stays empty
}

}  // namespace
}  // namespace core::config
