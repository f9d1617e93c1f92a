// The harness's own parts that the other tests lean on: the configuration a test's core reads is the one a hand
// would have written, and the waits end when they should.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "frame/config/config.h"
#include "support/core_config.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// The tree the core reads from a YAML text.
nlohmann::json Read(const std::string& yaml) {
  auto doc = config::ParseDocument(yaml, "yaml", "test");
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void. A
  // text that does not parse is reported here and gives a null tree, so the caller goes on to
  // compare instead of dereferencing an empty result.
  EXPECT_TRUE(doc.has_value()) << yaml;
  return doc ? *doc : nlohmann::json();
}

TEST(CoreConfigText, ReadsAsTheHandWrittenText) {
  // The test runs on one thread: nothing reads the environment while it is set.
  setenv("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:2379", 1);  // NOLINT(concurrency-mt-unsafe)
  // The last argument, 1, replaces a value the run already had, so the addresses match the fixed
  // ones in by_hand. The variables stay set for later tests in the same process.
  setenv("CORE_TEST_REDIS_ADDR", "127.0.0.1:6379", 1);            // NOLINT(concurrency-mt-unsafe)
  setenv("CORE_TEST_MQTT_HOST", "127.0.0.1", 1);                  // NOLINT(concurrency-mt-unsafe)
  setenv("CORE_TEST_MQTT_PORT", "1883", 1);                       // NOLINT(concurrency-mt-unsafe)
  // The signing key holds ": " and " #", which an unquoted YAML scalar would take for a mapping
  // and a comment, so the writer has to quote it. nullptr must come out as the `~` of the other
  // text.
  const std::string built = CoreConfig("core-x-1", 8001, 9001)
                                .Set("App.Log.Level", 2)
                                .Set("App.JWTAuth.SigningKey", "key: with #marks and \"quotes\"")
                                .Set("App.JWTAuth.Expired", nullptr)
                                .Set("App.Server.ImportAllowHosts", nlohmann::json::array({"127.0.0.1", "::1"}))
                                .Set("App.RestoreHtml", false)
                                .Set("App.Name", "名称")
                                .Erase("App.Root")
                                .Postgres({.host = "h", .port = "5432", .user = "u", .password = "", .db = "d"})
                                .Set("Backup", "/tmp/b")
                                .Yaml();
  // Backup stands beside App here because its path above has no "App." in front.
  const std::string by_hand = R"(App:
  ServerName: "core-x-1"
  RunMode: test
  Log: {Level: 2, Format: text, Output: stdout}
  Etcd: {Endpoints: ["http://127.0.0.1:2379"], DialTimeout: 5}
  EtcdConfig: /core-test/config/
  JWTAuth: {Enable: true, SigningMethod: HS512, SigningKey: 'key: with #marks and "quotes"', Expired: ~, RedisPrefix: "jwt:"}
  Redis: {Addrs: ["127.0.0.1:6379"]}
  Server:
    HTTP: {Host: 127.0.0.1, Port: 8001, Timeout: 30}
    GRPC: {Host: 127.0.0.1, Port: 9001, Timeout: 30}
    ImportAllowHosts: [127.0.0.1, "::1"]
  RestoreHtml: false
  Name: 名称
  MQ:
    MQType: MQTT
    MQTT: {Host: "127.0.0.1", Port: 1883, ClientIdPrefix: coretest}
  Gorm:
    DBType: postgres
    MaxIdleConns: 4
    Postgres: {Host: "h", Port: 5432, User: "u", Password: "", DBName: "d", SSLMode: disable}
Backup: /tmp/b
)";
  // Trees are compared, not texts, so key order, quoting style and flow or block layout may
  // differ.
  EXPECT_EQ(Read(built), Read(by_hand)) << built;
}

TEST(CoreConfigText, MergedTextJoinsTheSectionsItNames) {
  struct Case {
    const char* name;
    std::string yaml;
    // Dotted path of the section the lines belong to; empty when the text starts at the top level.
    std::string under;
    // Numbers are expected as strings, since the tree keeps them so. Each value is compared whole:
    // merging Level 1 into Log must still leave Format and Output there.
    nlohmann::json app;  // App after the merge, compared key by key below
    nlohmann::json top;  // further top-level keys
  } cases[] = {
      {"into App",
       "  API: {type: tenant}\n  Log: {Level: 1}\n",
       "App",
       {{"API", {{"type", "tenant"}}}, {"Log", {{"Level", "1"}, {"Format", "text"}, {"Output", "stdout"}}}},
       nlohmann::json::object()},
      {"App's tail and a top-level section",
       "App:\n  TSDB:\n    DBName: h\ninflux:\n  host: x\n",
       "",
       {{"TSDB", {{"DBName", "h"}}}, {"ServerName", "n"}},
       {{"influx", {{"host", "x"}}}}},
      {"a reopened App without lines", "App:\n", "", {{"ServerName", "n"}}, nlohmann::json::object()},
      {"a deeper section",
       "    Metadata: {zone: test}\n",
       "App.Server",
       {{"Server",
         {{"Metadata", {{"zone", "test"}}},
          {"HTTP", {{"Host", "127.0.0.1"}, {"Port", "1"}, {"Timeout", "30"}}},
          {"GRPC", {{"Host", "127.0.0.1"}, {"Port", "2"}, {"Timeout", "30"}}}}}},
       nlohmann::json::object()},
      {"nothing", "", "App", {{"ServerName", "n"}}, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case, so no merge builds on an earlier one. Its 1 and 2 are the
    // HTTP and GRPC ports the deeper case expects back.
    auto read = Read(CoreConfig("n", 1, 2).Merge(c.yaml, c.under).Yaml());
    // On this non-const tree, [] gives null for a missing key, so the loss shows as a mismatch.
    for (const auto& [key, value] : c.app.items()) EXPECT_EQ(read["App"][key], value) << key;
    for (const auto& [key, value] : c.top.items()) EXPECT_EQ(read[key], value) << key;
    EXPECT_EQ(read["App"]["RunMode"], "test") << "the other keys stay";
    // App plus the named extras: 2 for the influx case, 1 for the others. A section that landed
    // beside App instead of in it is caught here.
    EXPECT_EQ(read.size(), 1 + c.top.size());
  }
  // A sequence has no keys to join to a section.
  EXPECT_THROW(CoreConfig("n", 1, 2).Merge("- a\n- b\n"), std::invalid_argument);
}

TEST(CoreConfigText, TheWrittenFileLoadsIntoTheRecord) {
  TempDir dir;
  const std::string path = CoreConfig("core-file", 8002, 9002)
                               .SqliteIn(dir.path())
                               .Set("App.Server.HTTP.Timeout", 60)
                               .Set("MaxFreeDiskSpaceForBackup", 1)
                               .Write(dir);
  config::ResetStore();
  config::Config record;
  auto st = config::ScanFile(path, record);
  // Ends the test before the checks below read a record that was not filled.
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(record.App.ServerName, "core-file");
  EXPECT_EQ(record.App.Server.HTTP.Port, 8002);
  // 60 differs from the 30 a configuration has unless told otherwise, so this shows that the Set
  // value arrived.
  EXPECT_EQ(record.App.Server.HTTP.Timeout, 60u);
  EXPECT_EQ(record.App.Server.GRPC.Port, 9002);
  EXPECT_EQ(record.App.Gorm.DBType, "sqlite3");
  EXPECT_EQ(record.App.Gorm.Sqlite3.Path, dir.path() + "/db/core.db");
  // Not set in this test: it comes from what CoreConfig writes by itself.
  EXPECT_TRUE(record.App.JWTAuth.Enable);
  config::ResetStore();
}

TEST(WaitUntil, EndsWhenTheConditionHoldsOrTheLimitHasPassed) {
  int asked = 0;
  // False, false, true: the wait must return on the third ask.
  EXPECT_TRUE(WaitUntil([&] { return ++asked == 3; }, 10s, 1ms));
  EXPECT_EQ(asked, 3) << "no ask after the condition held";

  asked = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last;
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++asked;
        last = std::chrono::steady_clock::now();
        return false;
      },
      50ms, 5ms));
  // One more ask after the limit means that a condition that came true during the final sleep is
  // not missed.
  EXPECT_GE(last - start, 50ms) << "the last ask comes after the limit";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitLimit) << "it ended at its own limit, not the default";
  // No exact count, as the number of 5 ms sleeps that fit in 50 ms depends on the machine's load.
  EXPECT_GT(asked, 1);

  // A condition that comes true while the waiter sleeps is seen.
  std::atomic<bool> flag{false};
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return flag.load(); }, 5s, 1ms));
  // Joined before flag goes out of scope; destroying a thread that is still joinable would end the
  // program.
  later.join();
}

TEST(WaitUntil, ValueVariantGivesTheFirstValueOrNothing) {
  int asked = 0;
  // Asks 1 to 3 give nothing and the fourth gives 4 * 10 = 40; a further ask would have made it
  // 50.
  auto v = WaitForValue([&]() -> std::optional<int> { return ++asked < 4 ? std::nullopt : std::optional(asked * 10); },
                        10s, 1ms);
  ASSERT_TRUE(v.has_value());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the assertion above ends the test when it is empty
  EXPECT_EQ(*v, 40);
  // A source that never has a value ends at the 20 ms limit with an empty result.
  EXPECT_FALSE(WaitForValue([] { return std::optional<int>(); }, 20ms, 1ms).has_value());
}

}  // namespace
}  // namespace core::testing
