// The running binary on PostgreSQL: entries written through POST /core/log are listed by GET /core/log with the
// joins the projection names and the total in "Count"; the reads need a token.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "entity/helpers/store_fixture.h"
#include "frame/auth/auther.h"
#include "support/core_config.h"
#include "support/process.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

// Stands in for the token store that JWTAuth takes. Check finds no token revoked and Set drops
// what it is given, so the test can sign a token without any store behind it.
class NoRevocation : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

struct Answer {
  int status = 0;
  std::string headers;
  Json body;
};

// One request through curl: status, headers and the body as JSON.
Answer Curl(const std::string& method, const std::string& url, const std::string& project,
            const std::string& token, const std::string& body = "") {
  std::string cmd = "curl -s --max-time 20 -D - -o - -X " + method + " -H 'x-request-project: " + project + "'";
  if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data '" + body + "'";
  // A line end and the status code follow the body, so the last line end of the output divides
  // them even when the body has line ends of its own. A request that gets no answer prints 000,
  // which becomes status 0.
  cmd += " -w '\\n%{http_code}' '" + url + "'";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  Answer a;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  out.resize(nl);
  // Headers and body both go to standard output, and the first blank line ends the headers.
  // Without one, the whole text is taken as headers and the body is parsed from an empty string.
  auto split = out.find("\r\n\r\n");
  a.headers = out.substr(0, split);
  // Parsing without exceptions turns a body that is no JSON into a discarded value, so the test
  // fails on its own checks and not on a throw.
  a.body = Json::parse(split == std::string::npos ? "" : out.substr(split + 4), nullptr, false);
  return a;
}

TEST(LogE2ETest, TheBinaryListsWrittenEntries) {
  // Two-argument form: the harness's reading of the environment.
  auto Env = [](const char* name, const std::string& fallback = "") { return core::testing::Env(name, fallback); };
  // A missing PostgreSQL host fails the test; it is not skipped.
  if (Env("CORE_TEST_PG_HOST").empty()) GTEST_FAIL() << "CORE_TEST_PG_HOST is not set";
  core::testing::TempDir dir;
  int http = core::testing::FreePort(), grpc = core::testing::FreePort();
  auto cfg = core::testing::CoreConfig("core-log-" + std::to_string(http), http, grpc)
                 .Set("App.Log.Level", 2)
                 .Set("App.JWTAuth.SigningKey", "log-e2e-key")
                 .Set("App.MQ.MQTT.ClientIdPrefix", "corelog")
                 .Postgres(core::testing::PgConn::Shared())
                 .Set("App.Gorm.LogLevel", 2)
                 .Write(dir);
  core::testing::CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();

  auth::Options o;
  // Must equal App.JWTAuth.SigningKey in the configuration above, because the token is signed here
  // and verified by the binary.
  o.signing_key = "log-e2e-key";
  o.expired = 3600;
  auth::JWTAuth auther(o, std::make_shared<NoRevocation>(), core::SystemClock());
  const std::string project = core::testing::RandomName("t_");
  auto token = auther.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, "root");
  ASSERT_TRUE(token.has_value());
  const std::string base = fmt::format("http://127.0.0.1:{}/core/log", http);

  // The second entry has no data, so the $regex search on data further down can match just one of
  // the two.
  for (const char* body : {R"({"type":"表增加","data":{"name":"alpha"}})", R"({"type":"登录"})"}) {
    auto r = Curl("POST", base, project, token->access_token, body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  auto list = Curl("GET", base + "?query=" + system::testing::Escape(R"({"project":{"user.name":1},"withCount":true})"),
                   project, token->access_token);
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_TRUE(list.body.is_array()) << list.headers;
  EXPECT_EQ(list.body.size(), 2u);
  for (const auto& e : list.body) {
    // The projection names user.name alone; id comes along unasked, and any other key would mean
    // an unrequested column was answered.
    for (const auto& [k, v] : e.items()) EXPECT_TRUE(k == "id" || k == "user") << e.dump();
  }
  EXPECT_NE(list.headers.find("Count: 2"), std::string::npos) << list.headers;
  auto searched = Curl("GET", base + "?query=" + system::testing::Escape(R"({"filter":{"data":{"$regex":"alp"}}})"),
                       project, token->access_token);
  ASSERT_EQ(searched.status, 200) << searched.body.dump();
  EXPECT_EQ(searched.body.size(), 1u) << searched.body.dump();
  // The reads need a token.
  EXPECT_EQ(Curl("GET", base, project, "").status, 401);
  // A path below the list is refused with 401 too, although no entry "x" was written.
  EXPECT_EQ(Curl("GET", base + "/x", project, "").status, 401);

  p.Signal(SIGTERM);
  p.Wait(std::chrono::seconds(15));
  // Dropped after the wait for the process, so that the binary no longer works on the project. The
  // result is ignored: a failed cleanup does not fail the test.
  if (auto* db = core::testing::SharedStore("postgres")) (void)db->DropDB(Ctx{}, project);
}

}  // namespace
}  // namespace core::oplog
