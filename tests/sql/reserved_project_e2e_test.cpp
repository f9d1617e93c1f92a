// The running binary on PostgreSQL, asked for a project whose id names the server's own schemas: 400 before any
// SQL, and nothing appears in those schemas.
#include <gtest/gtest.h>

#include <cstdio>

#include "frame/auth/auther.h"
#include "sql/store.h"
#include "sql_fixture.h"
#include "support/core_config.h"
#include "support/process.h"

namespace core::sql::testing {
namespace {

class NoRevocation : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

std::string Curl(const std::string& url, const std::string& project, const std::string& token) {
  std::string cmd = "curl -s --max-time 10 -o - -w '\\n%{http_code}' -H 'x-request-project: " + project +
                    "' -H 'Authorization: Bearer " + token + "' '" + url + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(ReservedProjectTest, TheBinaryRefusesServerSchemasAsProjects) {
  if (auto miss = MissingEnv("postgres"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
  core::testing::TempDir dir;
  int http = core::testing::FreePort(), grpc = core::testing::FreePort();
  std::string name = "core-reserved-" + std::to_string(http);
  auto cfg = core::testing::CoreConfig(name, http, grpc)
                 .Set("App.JWTAuth.SigningKey", "reserved-test-key")
                 .Set("App.MQ.MQTT.ClientIdPrefix", "corereserved")
                 .Postgres(core::testing::PgConn::Shared())
                 .Set("App.Gorm.LogLevel", 4)
                 .Write(dir);
  core::testing::CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();

  auth::Options o;
  o.signing_key = "reserved-test-key";
  o.expired = 3600;
  auth::JWTAuth auther(o, std::make_shared<NoRevocation>(), core::SystemClock());
  // A table name no other test uses: were the request to reach SQL, it would look for it in the server's schema.
  std::string url = fmt::format("http://127.0.0.1:{}/core/configDb/download?collections=%5B%22role%22%5D", http);
  for (std::string project : {"public", "information_schema", "PG_CATALOG"}) {
    auto token = auther.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, "u1");
    ASSERT_TRUE(token.has_value());
    std::string reply = Curl(url, project, token->access_token);
    auto nl = reply.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(nl + 1), "400") << project << ": " << reply;
    EXPECT_NE(reply.find("100030001"), std::string::npos) << reply;
  }
  p.Signal(SIGTERM);
  p.Wait(std::chrono::seconds(15));
  // The statement log (every statement at level 4) names no reserved schema.
  std::string out = p.Stdout();
  EXPECT_EQ(out.find("\"public\".\"role\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"information_schema\".\"role\""), std::string::npos) << out;
}

}  // namespace
}  // namespace core::sql::testing
