// What the log of a running core says under ordinary use and while it idles: nothing at error level for what is
// no fault (a cache entry that is not there, an outside service the project has not set up, an empty folder, an
// optional key left out, a project that never backed up).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/quiet_core.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
using namespace quiet;

// Each store the sessions run on: the shipped SQLite default and PostgreSQL.
class QuietLogTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(core_.Start(GetParam(), PgConn::Shared(), outside_.port(), &why)) << why;
  }
  // A project id no other run uses (PostgreSQL is shared).
  std::string Project(const std::string& stem) {
    return fmt::format("{}_{}_{}", stem, GetParam() == "postgres" ? "pg" : "lite", ::getpid());
  }

  CountingListener outside_;
  QuietCore core_;
};

TEST_P(QuietLogTest, ALegitimateSessionWritesNoErrorLine) {
  const std::string p = Project("quiet");
  std::string why;
  const std::string root = core_.Register(p, &why);
  ASSERT_FALSE(root.empty()) << why;
  const size_t from = core_.LogSize();

  // Two share links, one by each share route.
  auto link =
      core_.Http("POST", "/core/auth/share/quiet", p, root, Json{{"shareUserType", "new"}, {"expireUse", 3600}});
  EXPECT_EQ(link.status, 200) << link.text;
  auto board = core_.Http("POST", "/core/dashboard", p, root, Json{{"name", "quiet board"}});
  ASSERT_EQ(board.status, 200) << board.text;
  const std::string board_id = board.body.value("InsertedID", board.body.value("id", ""));
  auto shared = core_.Http("POST", "/core/auth/shareDashboard/" + board_id, p, root,
                           Json{{"shareUserType", "new"}, {"expireUse", 3600}});
  EXPECT_EQ(shared.status, 200) << shared.text;

  // Ten users logging in for the first time, and one frozen by wrong passwords.
  for (int i = 0; i < 11; ++i) {
    const std::string name = "quiet-user-" + std::to_string(i);
    auto made = core_.Http("POST", "/core/user", p, root, Json{{"name", name}, {"password", kPassword}});
    ASSERT_EQ(made.status, 200) << made.text;
  }
  for (int i = 0; i < 10; ++i) {
    auto in = core_.Http("POST", "/core/auth/login", p, "",
                         Json{{"username", "quiet-user-" + std::to_string(i)}, {"password", kPassword}});
    EXPECT_EQ(in.status, 200) << in.text;
  }
  QuietReply wrong;
  for (int i = 0; i < 8; ++i) {
    wrong =
        core_.Http("POST", "/core/auth/login", p, "", Json{{"username", "quiet-user-10"}, {"password", "Wrong@1x"}});
    EXPECT_GE(wrong.status, 400) << wrong.text;
    EXPECT_LT(wrong.status, 500) << wrong.text;
  }

  // An empty media category, the outside services' templates without credentials, the public key without SM2.
  auto icons = core_.Http("GET", "/core/media/img", p, root);
  EXPECT_EQ(icons.status, 200) << icons.text;
  EXPECT_EQ(icons.body, Json::array()) << icons.text;
  for (const char* path : {"/core/wechat/template", "/core/sms/template"}) {
    auto t = core_.Http("GET", path, p);
    EXPECT_EQ(t.status, 400) << path << ": " << t.text;
    EXPECT_NE(t.body.value("message", "").find("未配置"), std::string::npos) << path << ": " << t.text;
  }
  auto key = core_.Http("GET", "/core/crypto/getPublicKey", p);
  EXPECT_EQ(key.status, 503) << key.text;
  EXPECT_NE(key.text.find("SM2"), std::string::npos) << key.text;

  // The flow triggers run on the task pool and may log late.
  std::this_thread::sleep_for(1s);
  const std::string log = core_.LogSince(from);
  EXPECT_EQ(LinesAt(log, "ERROR"), std::vector<std::string>{}) << log;
  // Refusals are folded warnings, a line for the first of each kind (the wrong passwords, the captcha the freeze
  // asks for, each template route, the key), not one per try.
  EXPECT_LE(LinesAt(log, "WARN").size(), 6u) << Joined(LinesAt(log, "WARN"));

  // Anonymous callers of the template routes neither fill the log nor make the server call out.
  const size_t before = core_.LogSize();
  for (int i = 0; i < 50; ++i) {
    for (const char* path : {"/core/wechat/template", "/core/sms/template"}) {
      auto t = core_.Http("GET", path, p);
      ASSERT_EQ(t.status, 400) << path << ": " << t.text;
    }
  }
  const std::string after = core_.LogSince(before);
  EXPECT_LE(LineCount(after), 2u) << after;
  EXPECT_EQ(outside_.Accepted(), 0) << "a call to an outside service";
}

// Five projects, idle: the background sweeps find no backup table in projects that never backed up, and say
// nothing about it. The stale-run sweep ticks every 15 s (a fixed interval): the wait sees two of its ticks.
TEST_P(QuietLogTest, FiveIdleProjectsWriteNothingAboutMissingTables) {
  std::string why;
  for (int i = 0; i < 5; ++i) {
    const std::string p = Project("idle" + std::to_string(i));
    ASSERT_FALSE(core_.Register(p, &why).empty()) << why;
  }
  const size_t from = core_.LogSize();
  std::this_thread::sleep_for(35s);
  const std::string log = core_.LogSince(from);
  EXPECT_EQ(LinesAt(log, "ERROR"), std::vector<std::string>{}) << log;
  EXPECT_EQ(LinesAt(log, "WARN"), std::vector<std::string>{}) << log;
  for (const char* about : {"backup", "does not exist", "no such table"}) {
    EXPECT_EQ(log.find(about), std::string::npos) << about << " in\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, QuietLogTest, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace core::testing
