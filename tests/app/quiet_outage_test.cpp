// The log of a running core while a store it needs is away: an error line, folded, whatever status the reply
// carries, and no reply that names the server.
#include <gtest/gtest.h>

#include "app/quiet_core.h"
#include "sql/private_server.h"

namespace core::testing {
namespace {

using namespace quiet;

// With the Redis that holds the tokens stopped, a token route refuses with the store's code, names no address,
// and the operator sees an error line (one, however many callers are refused).
TEST(QuietLogOutage, TheTokenRedisAwayIsAnErrorLineAndNoReplyNamesIt) {
  CountingListener outside;
  QuietCore core;
  std::string why;
  ASSERT_TRUE(core.Start("sqlite3", PgConn::Shared(), outside.port(), &why)) << why;
  const std::string root = core.Register("default", &why);
  ASSERT_FALSE(root.empty()) << why;
  const int port = core.Redis().port();
  core.Redis().Kill();
  const size_t from = core.LogSize();
  for (int i = 0; i < 20; ++i) {
    auto r = core.Http("GET", "/core/user", "default", root);
    ASSERT_EQ(r.status, 401) << r.text;
    EXPECT_EQ(r.body.value("code", 0), 100010003) << r.text;
    EXPECT_EQ(r.text.find("127.0.0.1"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(std::to_string(port)), std::string::npos) << r.text;
  }
  const std::string log = core.LogSince(from);
  const auto errors = LinesAt(log, "ERROR");
  size_t about_tokens = 0;
  for (const auto& e : errors) about_tokens += e.find("GET /core/user") != std::string::npos ? 1 : 0;
  EXPECT_EQ(about_tokens, 1u) << log;
}

// With the database stopped, a record write is the server's fault: an error line, folded over repeated writes.
TEST(QuietLogOutage, TheDatabaseAwayIsAnErrorLineForARecordWrite) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  PgConn store = PgConn::Shared();
  store.host = "127.0.0.1";
  store.port = std::to_string(pg.port());
  store.user = "core";
  store.password = "";
  store.db = "postgres";
  CountingListener outside;
  QuietCore core;
  std::string why;
  ASSERT_TRUE(core.Start("postgres", store, outside.port(), &why)) << why;
  const std::string p = "quiet_down";
  const std::string root = core.Register(p, &why);
  ASSERT_FALSE(root.empty()) << why;
  auto table =
      core.Http("POST", "/core/t/schema", p, root,
                Json{{"id", "pump"}, {"title", "泵"}, {"schema", {{"properties", {{"flow", {{"type", "number"}}}}}}}});
  ASSERT_EQ(table.status, 200) << table.text;
  auto first = core.Http("POST", "/core/t/pump/d", p, root, Json{{"flow", 1}});
  ASSERT_EQ(first.status, 200) << first.text;

  ASSERT_EQ(pg.Stop(), 0);
  const size_t from = core.LogSize();
  auto write = core.Http("POST", "/core/t/pump/d", p, root, Json{{"flow", 2}});
  EXPECT_GE(write.status, 400) << write.text;
  EXPECT_EQ(write.text.find(std::to_string(pg.port())), std::string::npos) << write.text;
  // Later writes while it is away add no reply line within the minute.
  for (int i = 0; i < 5; ++i) (void)core.Http("POST", "/core/t/pump/d", p, root, Json{{"flow", 3 + i}});
  const std::string log = core.LogSince(from);
  size_t about_write = 0;
  for (const auto& e : LinesAt(log, "ERROR"))
    about_write += e.find("POST /core/t/:table/d") != std::string::npos ? 1 : 0;
  EXPECT_EQ(about_write, 1u) << log;
  EXPECT_EQ(pg.Resume(), 0);
}

}  // namespace
}  // namespace core::testing
