// User writes over HTTP on real databases: creation with its links, hashed password, approval notice and member lists,
// partial updates (null and dotted members, the password step, history), the approval decisions, replacement, the
// caller's own password, the credential check that retires legacy passwords, the SMS template list against a fake
// service, and hostile bodies and ids on every write route.
#include <gtest/gtest.h>

#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <cstdio>
#include <thread>
#include <tuple>

#include "auth/auth_service.h"
#include "cache/caches.h"
#include "entity/setting.h"
#include "fakes/fake_peer.h"
#include "frame/auth/http/caller.h"
#include "frame/crypto/hash.h"
#include "frame/http/route_table.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_fixture.h"
#include "user/module.h"
#include "user/user_fixture.h"
#include "user/password_hash.h"

namespace core::user {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;
using sql::testing::DialectName;
using tabledata::testing::kRoot;

int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }

// ---- the stored password form, without any server ----

// The stored form as libsodium writes it, with the memory and passes given.
std::string SodiumHash(const std::string& clear, size_t memory,
                       unsigned long long passes = crypto_pwhash_OPSLIMIT_INTERACTIVE) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(sodium_init() >= 0, true);
  EXPECT_EQ(crypto_pwhash_str_alg(out, clear.data(), clear.size(), passes, memory, crypto_pwhash_ALG_ARGON2ID13), 0);
  return out;
}

TEST(PasswordHash, StoredFormsMatchAndLegacyValuesAskForTheHash) {
  auto hashed = HashPassword("pw");
  ASSERT_TRUE(hashed) << hashed.error().Text();
  EXPECT_TRUE(hashed->starts_with(kPasswordHashPrefix)) << *hashed;
  auto again = HashPassword("pw");
  ASSERT_TRUE(again);
  EXPECT_NE(*hashed, *again);  // salted
  struct Case {
    const char* name;
    std::string stored;
    std::string clear;
    bool matched;
    bool rehash;
  };
  const Case cases[] = {
      {"hash, right", *hashed, "pw", true, false},
      {"hash, wrong", *hashed, "pW", false, false},
      {"hash text typed in", *hashed, *hashed, false, false},
      {"legacy clear text", "pw", "pw", true, true},
      {"legacy sha-1 hex", crypto::SHA1("pw"), "pw", true, true},
      {"sha-1 hex typed in", crypto::SHA1("pw"), crypto::SHA1("pw"), true, true},  // it is the stored text
      {"legacy, wrong", crypto::SHA1("pw"), "px", false, false},
      {"empty stored value", "", "", false, false},
      {"prefix only", std::string(kPasswordHashPrefix), "pw", false, false},
      // Rows hashed by the other library that writes this form (and rows to come from it) read the same.
      {"hash of the other writer, right", SodiumHash("pw", crypto_pwhash_MEMLIMIT_INTERACTIVE), "pw", true, false},
      {"hash of the other writer, wrong", SodiumHash("pw", crypto_pwhash_MEMLIMIT_INTERACTIVE), "px", false, false},
      {"weaker limits ask for the hash", SodiumHash("pw", crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_OPSLIMIT_MIN), "pw",
       true, true},
  };
  for (const auto& c : cases) {
    auto m = MatchPassword(c.stored, c.clear);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(m->matched, c.matched) << c.name;
    EXPECT_EQ(m->needs_rehash, c.rehash) << c.name;
  }
  // And the other way: what is stored now verifies where that library reads it.
  EXPECT_EQ(crypto_pwhash_str_verify(hashed->c_str(), "pw", 2), 0) << *hashed;
  EXPECT_NE(crypto_pwhash_str_verify(hashed->c_str(), "pW", 2), 0);
  EXPECT_TRUE(SecretEquals("abc", "abc"));
  EXPECT_FALSE(SecretEquals("abc", "abd"));
  EXPECT_FALSE(SecretEquals("abc", "abcd"));
}

// Checks past the pool's queue are refused at once with 503 (none waits unbounded, none is taken for a mismatch);
// those let in all answer right.
TEST(PasswordHash, ChecksPastThePoolsQueueAreRefusedAsBusy) {
  auto hashed = HashPassword("pw");
  ASSERT_TRUE(hashed);
  ConfigurePasswordPool({1, 1});
  constexpr int kCallers = 12;
  std::vector<Result<PasswordMatch>> got(kCallers, Fail(Errorf("not run")));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = MatchPassword(*hashed, "pw"); });
  }
  ConfigurePasswordPool({});
  int matched = 0, busy = 0;
  for (const auto& r : got) {
    if (r) {
      EXPECT_TRUE(r->matched);
      ++matched;
    } else {
      EXPECT_EQ(r.error().status, 503) << r.error().Text();
      EXPECT_TRUE(Is(r.error(), ErrorKind::kUnavailable));
      ++busy;
    }
  }
  EXPECT_GE(matched, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(matched + busy, kCallers);
}

// A road that checks passwords (the login) takes its place before it reads anything: as many places as the pool
// admits checks, the one past them refused as busy, and a place given back taken again.
TEST(PasswordHash, RoadsPastThePoolsAdmissionAreRefusedBeforeTheyStart) {
  ConfigurePasswordPool({1, 2});
  {
    std::vector<PasswordRoadSlot> held;
    for (int i = 0; i < 3; ++i) {
      auto slot = EnterPasswordRoad();
      ASSERT_TRUE(slot) << i;
      held.push_back(std::move(*slot));
    }
    auto past = EnterPasswordRoad();
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().status, 503);
    EXPECT_TRUE(Is(past.error(), ErrorKind::kUnavailable));
    held.pop_back();
    EXPECT_TRUE(EnterPasswordRoad());
  }
  EXPECT_TRUE(EnterPasswordRoad());
  ConfigurePasswordPool({});
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address space narrowed to what the process uses now: a check and a hash of the interactive limits still work
// (the worker keeps their memory from its start), while a stored hash that asks for more memory than that fails as
// the server's failure (500), not as a wrong password, and matches again once the room is back.
TEST(PasswordHash, ChecksKeepTheirMemoryUnderTheAddressSpaceLimit) {
  const std::string big = SodiumHash("pw", size_t{128} << 20, crypto_pwhash_OPSLIMIT_MIN);
  ConfigurePasswordPool({1, 1});
  auto hashed = HashPassword("pw");  // the worker and its memory exist from here on
  ASSERT_TRUE(hashed);
  long pages = 0;
  {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
    std::fclose(f);
  }
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  rlimit narrow = before;
  narrow.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &narrow), 0);
  auto m = MatchPassword(*hashed, "pw");
  auto wrong = MatchPassword(*hashed, "px");
  auto h = HashPassword("pw2");
  auto large = MatchPassword(big, "pw");
  ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
  auto large_back = MatchPassword(big, "pw");
  ConfigurePasswordPool({});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->matched);
  ASSERT_TRUE(wrong) << wrong.error().Text();
  EXPECT_FALSE(wrong->matched);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(MatchPassword(*h, "pw2")->matched);
  ASSERT_FALSE(large) << "matched: " << large->matched;
  EXPECT_EQ(large.error().status, 500);
  ASSERT_TRUE(large_back) << large_back.error().Text();
  EXPECT_TRUE(large_back->matched);
}
#endif

// The hash threads run below the request threads: batch scheduling at a higher nice value, so that on a small
// machine a storm of logins leaves the processors to the quick routes.
TEST(PasswordHash, TheHashThreadsYieldTheProcessors) {
  ASSERT_TRUE(HashPassword("pw"));
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  int lowered = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (sched_getscheduler(tid) != SCHED_BATCH) continue;
    EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), std::min(own + 10, 19)) << tid;
    ++lowered;
  }
  EXPECT_GE(lowered, 1);
}

class UserWriteTest : public testing::UserModuleTest {
 protected:
  void SetUp() override {
    UserModuleTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    OutsideDeps outside;
    outside.sms_options.timeout = 3s;
    // The credential check counts its failures with the password login's service.
    auth::AuthServiceDeps login;
    login.clock = core::SystemClock();
    login.db = Shared();
    login.redis = std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
    login.users = users_;
    login.root_user = tabledata::testing::kRoot;
    login_ = std::make_shared<auth::AuthService>(std::move(login));
    ServeModule(std::make_unique<Module>(auther_, ServiceDeps(), std::move(outside), login_),
                {"/core/user", "/core/app", "/core/sms"});
    Roles({{"sa", Json("超级管理员")}, {"r1", Json("operators")}});
  }
  void TearDown() override {
    engine_.reset();
    module_.reset();
    if (redis_.client) (void)redis_.client->Del(ctx_, {project_ + "/login"});
    PermissionTest::TearDown();
  }

  Reply Call(const std::string& method, const std::string& target, const Json& body, const std::string& user = kRoot,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
    return CallText(method, target, body.is_null() ? std::string() : body.dump(), user, std::move(extra));
  }
  Reply CallText(const std::string& method, const std::string& target, std::string body,
                 const std::string& user = kRoot, system::testing::HeaderList extra = {}) {
    return Serve(*engine_, method, target, system::testing::JsonHeaders(*auther_, project_, user, std::move(extra)),
                 std::move(body));
  }
  std::shared_ptr<const auth::AuthService> login_;

  Json User(const std::string& id) {
    auto rows = Rows("user", Json{{"id", id}});
    return rows.size() == 1 ? rows[0] : Json();
  }
  // The id of a user created over HTTP (fails the test when the creation does not answer 200).
  std::string Create(Json body) {
    auto r = Call("POST", "/core/user", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  void Settings(const Json& user_expand, const Json& sms = Json()) {
    sql::QueryOption earlier;
    earlier.filter = Json{{"id", "s1"}};
    (void)db_->DeleteFilter(ctx_, project_, "setting", earlier);
    entity::Setting s;
    s.id = "s1";
    s.user_expand = user_expand.dump();
    if (!sms.is_null()) s.sms = sms.dump();
    Put<entity::Setting>({s});
  }
  // The project's record of signed-in users, whose field of a user goes when the user's password changes.
  void SignIn(const std::string& id) {
    auto n = redis_.client->HSet(ctx_, project_ + "/login", {{id, "{}"}});
    ASSERT_TRUE(n) << n.error().Text();
  }
  bool LoggedIn(const std::string& id) {
    auto v = redis_.client->Do(ctx_, {"HEXISTS", project_ + "/login", id});
    EXPECT_TRUE(v) << v.error().Text();
    return v && v->Integer().value_or(0) == 1;
  }
  // A department-type table "DT" whose records keep their member list in "users".
  void MemberTable() {
    CreateDefinition(tabledata::testing::Definition("DT", Json{{"name", {{"type", "string"}}}, {"users", {{"type", "string"}}}},
                                                    std::vector<std::string>{"dataAuth"}));
  }
  static bool Null(const Json& v) { return v.is_null(); }

};

// ---- creation ----

TEST_P(UserWriteTest, CreationStoresTheHashWithItsRoleAndLogsWithoutThePassword) {
  auto r = Call("POST", "/core/user", {{"name", "alice"}, {"password", "abcd"}, {"roles", {{{"id", "r1"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("InsertedID", "");
  EXPECT_EQ(id.size(), 24u) << r.body;
  Json row = User(id);
  ASSERT_TRUE(row.is_object()) << id;
  const std::string stored = row.value("password", "");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  EXPECT_TRUE(MatchPassword(stored, "abcd")->matched);
  EXPECT_EQ(row.value("status", ""), "active");
  EXPECT_EQ(Rows("user_role", Json{{"userId", id}, {"roleId", "r1"}}).size(), 1u);
  auto logs = Rows("log", Json{{"type", "用户增加"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].dump().find("abcd"), std::string::npos) << logs[0].dump();

  struct Refusal {
    Json body;
    int64_t code;
    std::string message;
  };
  const Refusal refusals[] = {
      {{{"name", "bob"}, {"password", "abc"}}, 400, "密码长度小于4"},
      {{{"name", "bob"}}, 120190005, ""},
      {{{"name", "alice"}, {"password", "abcd"}}, 120010003, ""},
      {{{"name", "  "}, {"password", "abcd"}}, 120010002, ""},
      {{{"name", "bob"}, {"password", "abcd"}, {"roles", {{{"id", "r1"}}, {{"name", "x"}}}}}, 120190009, ""},
      {{{"name", "bob"}, {"password", "abcd"}, {"roles", {{{"id", "r1"}}, {{"id", "r1"}}}}}, 120020016, ""},
      {{{"name", "bob"}, {"password", "abcd"}, {"binddingtalk", true}, {"phone", "138"}}, 120190008, ""},
  };
  for (const auto& c : refusals) {
    auto bad = Call("POST", "/core/user", c.body);
    EXPECT_EQ(bad.status, 400) << c.body.dump() << " " << bad.body;
    EXPECT_EQ(Code(bad), c.code) << c.body.dump() << " " << bad.body;
    if (!c.message.empty()) EXPECT_NE(bad.body.find(c.message), std::string::npos) << bad.body;
  }
  EXPECT_TRUE(Rows("user", Json{{"name", "bob"}}).empty());  // nothing of a refused creation is written

  // An application user sent empty gets two different UUIDs as key and secret, stored as they are, and no entry.
  auto app = Call("POST", "/core/app", {{"type", "user"}});
  ASSERT_EQ(app.status, 200) << app.body;
  Json app_row = User(app.Doc().value("InsertedID", ""));
  EXPECT_EQ(app_row.value("type", ""), "app");
  EXPECT_EQ(app_row.value("name", "").size(), 36u);
  EXPECT_EQ(app_row.value("password", "").size(), 36u);
  EXPECT_NE(app_row.value("name", ""), app_row.value("password", ""));
  EXPECT_EQ(Rows("log", Json{{"type", "用户增加"}}).size(), 1u);
}

TEST_P(UserWriteTest, ApprovalOnStoresAPendingUserAndAnswersTheNoticeRecord) {
  Settings({{"needExamine", true}});
  auto r = Call("POST", "/core/user", {{"name", "pending"}, {"password", "abcd"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"Code":120190021,"Message":"提交审核成功，请耐心等待审核结果","StatusCode":400,"ERR":{},"Field":"","Data":{}})");
  auto rows = Rows("user", Json{{"name", "pending"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value("examineStatus", ""), "examine");
  EXPECT_EQ(rows[0].value("examineType", ""), "add");
  EXPECT_EQ(rows[0].value("examineFinal", ""), "needExecute");
  EXPECT_TRUE(rows[0]["status"].is_null() || rows[0]["status"] == "") << rows[0].dump();
  EXPECT_TRUE(Rows("log", Json{{"type", "用户增加"}}).empty());
  // The application group answers the notice as an error; the user is stored all the same.
  auto app = Call("POST", "/core/app", {{"name", "pending-app"}});
  EXPECT_EQ(app.status, 400) << app.body;
  EXPECT_EQ(Code(app), 120190021) << app.body;
  EXPECT_EQ(Rows("user", Json{{"name", "pending-app"}}).size(), 1u);
  // A service request is never held.
  auto svc = Call("POST", "/core/user", {{"name", "svc"}, {"password", "abcd"}}, kRoot, {{"Request-Type", "service"}});
  ASSERT_EQ(svc.status, 200) << svc.body;
  EXPECT_EQ(User(svc.Doc().value("InsertedID", "")).value("status", ""), "active");

  // Approving the addition activates the user and writes the one "用户增加" entry.
  const std::string id = rows[0].value("id", "");
  auto pass = Call("PATCH", "/core/user/" + id, {{"examineStatus", "pass"}});
  ASSERT_EQ(pass.status, 200) << pass.body;
  Json row = User(id);
  EXPECT_EQ(row.value("status", ""), "active");
  EXPECT_EQ(row.value("examineStatus", ""), "pass");
  EXPECT_EQ(row.value("examineFinal", ""), "updated");
  EXPECT_EQ(Rows("log", Json{{"type", "用户增加"}}).size(), 1u);
}

TEST_P(UserWriteTest, DepartmentMembersFollowTheUsersLinks) {
  MemberTable();
  PutRows("DT", {Json{{"id", "A"}, {"name", "a"}, {"users", nullptr}},
                 Json{{"id", "B"}, {"name", "b"}, {"users", R"(["other"])"}},
                 Json{{"id", "C"}, {"name", "c"}}});
  auto members = [&](const std::string& rec) {
    auto rows = Rows("DT", Json{{"id", rec}});
    if (rows.size() != 1 || !rows[0]["users"].is_string() || rows[0]["users"].get<std::string>().empty()) {
      return Json::array();
    }
    return Json::parse(rows[0]["users"].get<std::string>());
  };
  const std::string id = Create({{"name", "m"}, {"password", "abcd"}, {"DT", {{{"id", "A"}}, {{"id", "B"}}}}});
  EXPECT_EQ(members("A"), Json::array({id}));
  EXPECT_EQ(members("B"), Json::array({"other", id}));
  EXPECT_EQ(Rows("user_dept", Json{{"userId", id}}).size(), 2u);
  // Moving the user from A and B to C.
  auto moved = Call("PATCH", "/core/user/" + id, {{"DT", {"C"}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(members("A"), Json::array());
  EXPECT_EQ(members("B"), Json::array({"other"}));
  EXPECT_EQ(members("C"), Json::array({id}));
  auto links = Rows("user_dept", Json{{"userId", id}});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].value("departmentId", ""), "C");

  // Users added to one department at the same time are all listed: each list is rewritten under a row lock.
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  std::vector<std::string> ids(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Json body{{"name", "w" + std::to_string(i)}, {"password", "abcd"}, {"DT", "A"}};
      auto r = Call("POST", "/core/user", body);
      EXPECT_EQ(r.status, 200) << r.body;
      ids[i] = r.Doc().value("InsertedID", "");
    });
  }
  for (auto& t : writers) t.join();
  Json listed = members("A");
  for (const auto& w : ids) EXPECT_NE(std::find(listed.begin(), listed.end(), Json(w)), listed.end()) << w << listed;
}

// ---- partial update ----

TEST_P(UserWriteTest, PartialUpdateClearsNullMembersAndChangesOneEntryOfASettingsObject) {
  const std::string id = Create({{"name", "u"},
                                 {"password", "abcd"},
                                 {"remark", "before"},
                                 {"tableSizeSetting", {{"list", {{"width", 80}, {"height", 30}}}, {"other", 1}}}});
  auto r = Call("PATCH", "/core/user/" + id, {{"tableSizeSetting.list.width", 120}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json size = Json::parse(User(id).value("tableSizeSetting", "{}"));
  EXPECT_EQ(size, (Json{{"list", {{"width", 120}, {"height", 30}}}, {"other", 1}})) << size;
  auto cleared = Call("PATCH", "/core/user/" + id, {{"remark", nullptr}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(User(id)["remark"].is_null()) << User(id).dump();
  EXPECT_EQ(Rows("log", Json{{"type", "用户修改"}}).size(), 2u);
  // A null member that names no column fails the whole update; an unknown user is not found.
  auto bad = Call("PATCH", "/core/user/" + id, {{"remark", "after"}, {"nocolumn", nullptr}});
  EXPECT_EQ(Code(bad), 120020016) << bad.body;
  EXPECT_TRUE(User(id)["remark"].is_null());
  EXPECT_EQ(Code(Call("PATCH", "/core/user/nobody", {{"remark", "x"}, {"roles", {{{"id", "r1"}}}}})), 100030002);
  EXPECT_TRUE(Rows("user_role", Json{{"userId", "nobody"}}).empty());
  EXPECT_EQ(Code(Call("PATCH", "/core/user/defaultApp", {{"remark", "x"}})), 120190013);
}

TEST_P(UserWriteTest, PasswordStepHashesLogsEndsTheSessionAndKeepsTheHistory) {
  const std::string id = Create({{"name", "p"}, {"password", "first"}});
  SignIn(id);
  const std::string before = User(id).value("password", "");
  auto r = Call("PATCH", "/core/user/" + id, {{"password", "newp"}, {"password2", "newp"}, {"remark", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json row = User(id);
  EXPECT_NE(row.value("password", ""), before);
  EXPECT_TRUE(MatchPassword(row.value("password", ""), "newp")->matched);
  EXPECT_TRUE(row["isFirstLogin"] == Json(false) || row["isFirstLogin"] == Json(0)) << row.dump();
  EXPECT_TRUE(row["remark"].is_null() || row["remark"] == "") << row.dump();
  EXPECT_FALSE(LoggedIn(id));
  EXPECT_EQ(Rows("log", Json{{"type", "密码修改"}}).size(), 1u);

  struct Refusal {
    Json body;
    int64_t code;
  };
  for (const auto& c : std::vector<Refusal>{{{{"password", "abcd"}, {"password2", "abce"}}, 120190014},
                                            {{{"password", "newp"}, {"password2", "newp"}}, 120190015},
                                            {{{"password", ""}, {"password2", "x"}}, 120190005},
                                            {{{"password", "abc"}, {"password2", "abc"}}, 400}}) {
    auto bad = Call("PATCH", "/core/user/" + id, c.body);
    EXPECT_EQ(Code(bad), c.code) << c.body.dump() << " " << bad.body;
    EXPECT_EQ(bad.body.find("abce"), std::string::npos) << bad.body;
  }
  // With the history on, every earlier password is refused.
  Settings({{"noRepeatPwd", true}});
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"password", "second"}, {"password2", "second"}}).status, 200);
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"password", "third"}, {"password2", "third"}}).status, 200);
  auto history = Json::parse(User(id).value("oldPwdList", "[]"));
  EXPECT_EQ(history.size(), 2u) << history;
  for (const auto& h : history) EXPECT_TRUE(h.get<std::string>().starts_with("$argon2id$")) << h;
  auto reused = Call("PATCH", "/core/user/" + id, {{"password", "newp"}, {"password2", "newp"}});
  EXPECT_EQ(Code(reused), 120190015) << reused.body;
  // A service request changes the password too, and is logged all the same.
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"password", "fourth"}, {"password2", "fourth"}}, kRoot,
                 {{"Request-Type", "service"}})
                .status,
            200);
  EXPECT_EQ(Rows("log", Json{{"type", "密码修改"}}).size(), 4u);
}

// ---- approval decisions ----

TEST_P(UserWriteTest, HeldChangeWaitsForApprovalAndItsCopyHoldsNoClearPassword) {
  const std::string id = Create({{"name", "held"}, {"password", "abcd"}, {"remark", "before"}});
  Settings({{"needExamine", true}});
  auto r = Call("PATCH", "/core/user/" + id, {{"remark", "after"}, {"password", "secret1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc().value("Code", 0), 120190023) << r.body;
  Json row = User(id);
  EXPECT_EQ(row.value("remark", ""), "before");
  EXPECT_EQ(row.value("examineType", ""), "edit");
  EXPECT_EQ(row.value("examineFinal", ""), "needExecute");
  const std::string copy = row.value("examineObj", "");
  EXPECT_EQ(copy.find("secret1"), std::string::npos) << copy;
  EXPECT_TRUE(Json::parse(copy).value("password", "").starts_with("$argon2id$")) << copy;
  const size_t edits = Rows("log", Json{{"type", "用户修改"}}).size();

  auto pass = Call("PATCH", "/core/user/" + id, {{"examineStatus", "pass"}});
  ASSERT_EQ(pass.status, 200) << pass.body;
  row = User(id);
  EXPECT_EQ(row.value("remark", ""), "after");
  EXPECT_EQ(row.value("examineFinal", ""), "updated");
  // The approved copy's hash is stored as it is: the password the requester typed signs in.
  EXPECT_TRUE(MatchPassword(row.value("password", ""), "secret1")->matched) << row.value("password", "");
  EXPECT_EQ(Rows("log", Json{{"type", "用户修改"}}).size(), edits + 1);

  // A refused change closes; a closing change is applied at once.
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"remark", "again"}}).Doc().value("Code", 0), 120190023);
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"examineStatus", "nopass"}}).status, 200);
  EXPECT_EQ(User(id).value("examineFinal", ""), "updated");
  EXPECT_EQ(User(id).value("remark", ""), "after");
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"status", "close"}}).status, 200);
  EXPECT_EQ(User(id).value("status", ""), "close");
}

TEST_P(UserWriteTest, WithdrawingAnAdditionRemovesTheUserWithItsLinksAndMemberships) {
  MemberTable();
  PutRows("DT", {Json{{"id", "A"}, {"name", "a"}, {"users", R"(["other"])"}}});
  Settings({{"needExamine", true}});
  auto r = Call("POST", "/core/user", {{"name", "w"}, {"password", "abcd"}, {"roles", {{{"id", "r1"}}}}, {"DT", "A"}});
  ASSERT_EQ(r.Doc().value("Code", 0), 120190021) << r.body;
  const std::string id = Rows("user", Json{{"name", "w"}})[0].value("id", "");
  ASSERT_NE(Rows("DT", Json{{"id", "A"}})[0].value("users", "").find(id), std::string::npos);
  auto cancel = Call("PATCH", "/core/user/" + id, {{"examineStatus", "cancel"}});
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(User(id).is_null());
  EXPECT_TRUE(Rows("user_role", Json{{"userId", id}}).empty());
  EXPECT_TRUE(Rows("user_dept", Json{{"userId", id}}).empty());
  EXPECT_EQ(Json::parse(Rows("DT", Json{{"id", "A"}})[0].value("users", "[]")), Json::array({"other"}));
}

TEST_P(UserWriteTest, PartialUpdateByRootTakesTheSuperFlagAway) {
  const std::string id = Create({{"name", "boss"}, {"password", "abcd"}, {"isSuper", true}});
  ASSERT_TRUE(User(id)["isSuper"] == Json(true) || User(id)["isSuper"] == Json(1)) << User(id).dump();
  // Someone who is no administrator may not take it away: refused, the flag stays.
  auto refused = Call("PATCH", "/core/user/" + id, {{"isSuper", false}}, "someone");
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_TRUE(User(id)["isSuper"] == Json(true) || User(id)["isSuper"] == Json(1)) << User(id).dump();
  auto r = Call("PATCH", "/core/user/" + id, {{"isSuper", false}, {"remark", "demoted"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json row = User(id);
  EXPECT_TRUE(row["isSuper"] == Json(false) || row["isSuper"] == Json(0)) << row.dump();
  EXPECT_EQ(row.value("remark", ""), "demoted");
}

// ---- replacement ----

TEST_P(UserWriteTest, ReplacementTakesTheSuperFlagFromTheCallerUnlessAPeerSendsIt) {
  const std::string id = Create({{"name", "r"}, {"password", "abcd"}, {"remark", "x"}});
  const std::string created = User(id).value("createTime", "");
  const std::string hash = User(id).value("password", "");
  auto svc = module_->Service();
  struct Case {
    std::string caller;
    std::string type;
    Json doc;
    bool want;
    bool refused = false;
  };
  const Case cases[] = {
      {kRoot, "user", {{"name", "r"}, {"isSuper", false}}, true},
      // The flag is for administrators to give or take: a caller who is none is refused; nothing changes.
      {"someone", "user", {{"name", "r"}, {"isSuper", true}}, true, true},
      {kRoot, "service", {{"name", "r"}, {"isSuper", false}}, false},
      {"someone", "service", {{"name", "r"}, {"isSuper", true}}, false, true},
      {kRoot, "service", {{"name", "r"}, {"isSuper", true}}, true},
      {kRoot, "service", {{"name", "r"}}, true},  // absent: the stored flag stays
  };
  for (const auto& c : cases) {
    auto w = svc->Replace(ctx_, project_, "", c.type, id, c.caller, c.doc);
    if (c.refused) {
      ASSERT_FALSE(w.status.has_value()) << c.doc.dump();
      EXPECT_EQ(w.status.error().status, 401);
      EXPECT_EQ(w.status.error().code, errs::NoPerm().code);
      Json row = User(id);
      EXPECT_TRUE(row["isSuper"] == Json(c.want) || row["isSuper"] == Json(c.want ? 1 : 0)) << c.doc.dump() << row;
      continue;
    }
    ASSERT_TRUE(w.status.has_value()) << w.status.error().Text();
    Json row = User(id);
    EXPECT_TRUE(row["isSuper"] == Json(c.want) || row["isSuper"] == Json(c.want ? 1 : 0)) << c.doc.dump() << row;
    EXPECT_TRUE(row["remark"].is_null() || row["remark"] == "") << row.dump();  // absent members are emptied
    EXPECT_EQ(row.value("createTime", ""), created);
    EXPECT_EQ(row.value("password", ""), hash);  // a replacement without a password keeps the sign-in password
  }
  auto http = Call("PUT", "/core/user/" + id, {{"name", "r2"}, {"password", "abcd"}, {"password2", "efgh"}});
  EXPECT_EQ(Code(http), 120190014) << http.body;
  EXPECT_EQ(Code(Call("PUT", "/core/user/nobody", {{"name", "zz"}})), 100030002);
}

// ---- the caller's own password and the credential check ----

TEST_P(UserWriteTest, OwnPasswordIsCheckedAndChangedAndLegacyValuesAreRetired) {
  const std::string id = Create({{"name", "own"}, {"password", "right"}});
  auto ok = Call("POST", "/core/user/changepwd", {{"password", "right"}, {"old_password", "x"}, {"new_password", "y"}},
                 id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "\"传入参数中旧密码正确\"");
  EXPECT_TRUE(MatchPassword(User(id).value("password", ""), "right")->matched);  // a check changes nothing
  auto wrong = Call("POST", "/core/user/changepwd", {{"password", "wrong"}}, id);
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(Code(wrong), 400);
  EXPECT_NE(wrong.body.find("传入参数中旧密码不正确"), std::string::npos) << wrong.body;
  EXPECT_EQ(Call("POST", "/core/user/changepwd", {{"old_password", "right"}}, id).status, 400);
  SignIn(id);
  auto changed = Call("POST", "/core/user/changepwd",
                      {{"old_password", "right"}, {"new_password", "n"}, {"isSuper", true}}, id);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(MatchPassword(User(id).value("password", ""), "n")->matched);
  EXPECT_FALSE(User(id)["isSuper"] == Json(true));
  EXPECT_FALSE(LoggedIn(id));
  EXPECT_EQ(Rows("log", Json{{"type", "密码修改"}}).size(), 1u);

  // A row written before the hash existed holds the SHA-1 hex: the check matches it and stores the hash instead.
  entity::User legacy;
  legacy.id = "legacy";
  legacy.name = "legacy-name";
  legacy.password = crypto::SHA1("pw");
  legacy.status = "active";
  Users({legacy});
  auto wrong_check = Call("POST", "/core/user/check", {{"username", "legacy-name"}, {"password", "px"}}, "");
  EXPECT_EQ(wrong_check.status, 400) << wrong_check.body;
  EXPECT_EQ(User("legacy").value("password", ""), crypto::SHA1("pw"));
  // The wrong guess asks this client for a captcha next time, as a login would; another client checks on.
  auto unchecked = Call("POST", "/core/user/check", {{"username", "legacy-name"}, {"password", "pw"}}, "");
  EXPECT_EQ(Code(unchecked), 120020012) << unchecked.body;
  const std::vector<std::pair<std::string, std::string>> other_client = {{"User-Agent", "another-client"}};
  auto check = Call("POST", "/core/user/check", {{"username", "legacy-name"}, {"password", "pw"}}, "", other_client);
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.Doc().value("id", ""), "legacy");
  EXPECT_FALSE(check.Doc().contains("password")) << check.body;
  EXPECT_FALSE(check.Doc().contains("oldPwdList")) << check.body;
  const std::string now_stored = User("legacy").value("password", "");
  EXPECT_TRUE(now_stored.starts_with("$argon2id$")) << now_stored;
  EXPECT_TRUE(MatchPassword(now_stored, "pw")->matched);
  EXPECT_EQ(Call("POST", "/core/user/check", {{"username", "legacy-name"}, {"password", "pw"}}, "", other_client).status,
            200);
  EXPECT_EQ(Code(Call("POST", "/core/user/check", {{"username", "legacy-name"}, {"password", 5}}, "", other_client)),
            120020003);
}

// ---- SMS templates ----

TEST_P(UserWriteTest, SmsTemplatesAreReadFromTheServiceWithASignedRequest) {
  fakes::FakePeer sms("sms");
  std::string answer = R"({"RequestId":"q1","Code":"OK","Message":"OK","SmsTemplateList":[{"TemplateCode":"T1"}]})";
  int status = 200;
  sms.OnHttp("/", [&](const fakes::HttpCall&) { return fakes::HttpAnswer{status, answer, "application/json"}; });
  ASSERT_TRUE(sms.Start().has_value());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(sms.HttpPort());
  auto get = [&] { return Call("GET", "/core/sms/template", Json()); };
  EXPECT_EQ(Code(get()), 120120001);  // no sms block
  // A block without its key pair can only be refused: at once, naming the settings, with nothing sent.
  Settings(Json::object(), {{"appKey", "key-id"}, {"endpoint", endpoint}});
  auto unset = get();
  EXPECT_EQ(unset.status, 400) << unset.body;
  EXPECT_EQ(Code(unset), 120120001) << unset.body;
  EXPECT_NE(unset.Doc().value("message", "").find("sms.appSecret"), std::string::npos) << unset.body;
  EXPECT_TRUE(sms.HttpCalls("/").empty());
  Settings(Json::object(), {{"appKey", "key-id"}, {"appSecret", "the-secret"}, {"endpoint", endpoint}});
  auto r = get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc()["SmsTemplateList"][0].value("TemplateCode", ""), "T1") << r.body;
  auto calls = sms.HttpCalls("/");
  ASSERT_EQ(calls.size(), 1u);
  for (const char* part : {"Action=QuerySmsTemplateList", "PageSize=50", "PageIndex=1", "AccessKeyId=key-id",
                           "Signature=", "RegionId=cn-hangzhou"}) {
    EXPECT_NE(calls[0].query.find(part), std::string::npos) << part << " " << calls[0].query;
  }
  EXPECT_EQ(calls[0].target.find("the-secret"), std::string::npos);
  // The service's refusal is 120120001 with its text as detail, never with the secret.
  status = 400;
  answer = R"({"Code":"InvalidAccessKeyId.NotFound","Message":"Specified access key is not found."})";
  auto refused = get();
  EXPECT_EQ(Code(refused), 120120001) << refused.body;
  EXPECT_EQ(refused.body.find("the-secret"), std::string::npos);
  sms.Stop();
  EXPECT_EQ(Code(get()), 120120001);  // the service is gone
}

// ---- hostile input ----

TEST_P(UserWriteTest, HostileBodiesAndIdsAreAnsweredWithAClearError) {
  const std::string id = Create({{"name", "h"}, {"password", "abcd"}});
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::vector<std::string> bodies = {
      R"({"name":)" + deep + "}", "[1,2]", "not json", R"({"name":5,"password":"abcd"})",
      R"({"roles":"r1","name":"x","password":"abcd"})", R"({"remark":"a\u0000b","nickName":"x\r\ny"})",
      std::string(3 << 20, ' ') + "{}"};
  struct Route {
    std::string method, target;
  };
  const std::vector<Route> routes = {{"POST", "/core/user"},          {"PATCH", "/core/user/" + id},
                                     {"PUT", "/core/user/" + id},     {"POST", "/core/user/changepwd"},
                                     {"POST", "/core/user/check"},    {"POST", "/core/app"},
                                     {"PATCH", "/core/app/" + id},    {"PUT", "/core/app/" + id}};
  for (const auto& route : routes) {
    for (const auto& b : bodies) {
      auto r = CallText(route.method, route.target, b);
      EXPECT_LT(r.status, 500) << route.method << " " << route.target << " " << b.substr(0, 40) << " " << r.body;
      if (r.status != 200) EXPECT_TRUE(r.Doc().contains("code")) << route.target << " " << r.body.substr(0, 200);
    }
  }
  // Ids with control characters and quotes are bound values: nothing is found, nothing is harmed.
  for (const std::string& bad : {"a%0D%0Ab", "a%00b", "x'%3B%20DROP%20TABLE%20user%3B--"}) {
    auto r = Call("PATCH", "/core/user/" + bad, {{"remark", "x"}});
    EXPECT_EQ(Code(r), 100030002) << bad << " " << r.body;
  }
  EXPECT_TRUE(User(id).is_object());
  for (const auto& route : routes) {
    if (route.target == "/core/user/check") continue;
    EXPECT_EQ(Call(route.method, route.target, {{"name", "x"}}, "").status, 401) << route.target;
  }
}

// ---- who may write what ----

// The callers of these tests: an ordinary user, a share-link user with its expiry, an administrator (by the
// administrators' role) and the root user's own row.
class UserWriteRightsTest : public UserWriteTest {
 protected:
  void SetUp() override {
    UserWriteTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    plain_ = Create({{"name", "plain"}, {"password", "plain-Old-1"}, {"email", "p@x"}, {"remark", "mine"}});
    share_ = Create({{"name", "share"}, {"password", "share-Pw-1"}, {"type", "share"}, {"isShare", true},
                     {"timeoutTimeUse", "2027-01-01 00:00:00"}, {"shareUserType", "new"}});
    admin_ = Create({{"name", "adm"}, {"password", "adm-Pw-1"}, {"roles", {{{"id", "sa"}}}}});
    Users({UserRow(kRoot)});
    auto h = HashPassword("root-Pw-1");
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "user", Json(kRoot), sql::Item(Json{{"password", *h}})).has_value());
  }
  // The row as stored, for comparing a refused write with what was there before.
  Json Row(const std::string& id) { return User(id); }

  std::string plain_, share_, admin_;
};

// Only root and administrators make application users, administrators or role holders, or set a request state: as
// a share user or an ordinary user over HTTP and through the service face the gRPC methods use, 401 and no row.
TEST_P(UserWriteRightsTest, OnlyAdministratorsCreateApplicationsAndGrants) {
  struct Case {
    const char* name;
    Json body;
  };
  const Case cases[] = {
      {"an application", {{"name", "evilapp"}, {"password", "EvilApp-2x"}, {"type", "app"}}},
      {"a share type", {{"name", "evilshare"}, {"password", "EvilApp-2x"}, {"type", "share"}}},
      {"an administrator", {{"name", "evilsuper"}, {"password", "EvilApp-2x"}, {"isSuper", true}}},
      {"a role holder", {{"name", "evilrole"}, {"password", "EvilApp-2x"}, {"roles", {{{"id", "r1"}}}}}},
      {"an approved user", {{"name", "evilpass"}, {"password", "EvilApp-2x"}, {"examineStatus", "pass"}}},
  };
  auto svc = module_->Service();
  for (const std::string& caller : {share_, plain_}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(caller + " " + c.name);
      auto r = Call("POST", "/core/user", c.body, caller);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(Code(r), 401) << r.body;
      Json doc = c.body;
      auto w = svc->Create(ctx_, project_, "", "service", caller, doc);
      ASSERT_FALSE(w.status.has_value());
      EXPECT_EQ(w.status.error().status, 401);
      EXPECT_TRUE(Rows("user", Json{{"name", c.body["name"]}}).empty());
    }
  }
  // An ordinary user without grants is still made by anyone.
  EXPECT_FALSE(Create({{"name", "helper"}, {"password", "abcd"}}).empty());
  // Root and administrators make applications; the application group forces the type.
  for (const std::string& caller : {std::string(kRoot), admin_}) {
    const std::string name = "app-by-" + caller;
    auto r = Call("POST", "/core/user", {{"name", name}, {"password", "App-Secret-1"}, {"type", "app"}}, caller);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(User(r.Doc().value("InsertedID", "")).value("type", ""), "app");
    EXPECT_EQ(Call("POST", "/core/app", {{"name", name + "-2"}}, caller).status, 200);
  }
}

// On his own row a user who is no administrator changes only his profile: each other member is refused with 401 and
// the row stays as it was; a member sent as stored is no change.
TEST_P(UserWriteRightsTest, OwnRowChangesOnlyTheProfile) {
  struct Case {
    const char* field;
    Json body;
    bool allowed;
    long refused = 401;    // the refusal's status
    const char* why = "";  // and its own message, when it has one
  };
  const Case cases[] = {
      {"email", {{"email", "new@x"}}, true},
      {"phone", {{"phone", "13800000000"}}, true},
      {"name", {{"name", "plain2"}}, true},
      {"table view entry", {{"tableSizeSetting.list.width", 120}}, true},
      {"table view", {{"tableFieldsSetting", {{"list", {"a"}}}}}, true},
      {"stored remark resent", {{"remark", "mine"}, {"email", "again@x"}}, true},
      {"remark", {{"remark", "changed"}}, false},
      {"remark cleared", {{"remark", nullptr}}, false},
      {"timeoutTimeUse", {{"timeoutTimeUse", "2099-01-01 00:00:00"}}, false},
      {"expireUse", {{"expireUse", 999999}, {"startTime", {{"type", "now"}}}}, false},
      {"noOpTimeouttime", {{"noOpTimeouttime", "2099-01-01T00:00:00+08:00"}}, false},
      {"pwdTimeouttime", {{"pwdTimeouttime", "2099-01-01T00:00:00+08:00"}}, false},
      {"errorLoginTimeouttime", {{"errorLoginTimeouttime", "2020-01-01 00:00:00"}}, false},
      {"department", {{"department", {{{"id", "d1"}}}}}, false},
      {"department-type table", {{"DT", "A"}}, false},
      {"roles", {{"roles", {{{"id", "r1"}}}}}, false},
      {"isSuper", {{"isSuper", true}}, false},
      {"type", {{"type", "app"}}, false},
      {"isShare", {{"isShare", true}}, false},
      {"status", {{"status", "sleep"}}, false},
      {"disabled", {{"disabled", true}}, false},
      {"permission", {{"permission", {"record.delete"}}}, false},
      {"tableSetting", {{"tableSetting", {{{"id", "t1"}}}}}, false},
      {"highSetting", {{"highSetting", {{"on", false}}}}, false},
      {"mainmenu", {{"mainmenu", {{{"id", "m"}}}}}, false},
      {"pwdExpireConfig", {{"pwdExpireConfig", {{"hasPwdExpire", true}, {"pwdExpire", 60}}}}, false},
      {"examineStatus pass", {{"examineStatus", "pass"}}, false},
      {"examineFinal", {{"examineFinal", "finish"}}, false},
      // The password refusals say what is wrong, as the own-password route does.
      {"password without the old one",
       {{"password", "new-Pw-1"}, {"password2", "new-Pw-1"}},
       false,
       400,
       "传入参数中旧密码字段不存在或类型错误"},
      {"password with a wrong old one",
       {{"password", "new-Pw-1"}, {"password2", "new-Pw-1"}, {"old_password", "wrong"}},
       false,
       400,
       "传入参数中旧密码不正确"},
      {"password column without the old one",
       {{"password", "new-Pw-1"}},
       false,
       400,
       "传入参数中旧密码字段不存在或类型错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const Json before = Row(plain_);
    auto r = Call("PATCH", "/core/user/" + plain_, c.body, plain_);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, c.refused) << r.body;
    EXPECT_EQ(Code(r), c.refused == 401 ? 401 : 400) << r.body;
    if (*c.why != 0) EXPECT_NE(r.body.find(c.why), std::string::npos) << r.body;
    EXPECT_EQ(Row(plain_), before);
    // The replacement of his own row is held to the same rule.
    auto put = Call("PUT", "/core/user/" + plain_, c.body, plain_);
    EXPECT_EQ(put.status, c.refused) << put.body;
    EXPECT_EQ(Row(plain_), before);
  }
  EXPECT_EQ(Row(plain_).value("email", ""), "again@x");
  // His own password with the old one.
  auto pw = Call("PATCH", "/core/user/" + plain_,
                 {{"password", "new-Pw-1"}, {"password2", "new-Pw-1"}, {"old_password", "plain-Old-1"}}, plain_);
  ASSERT_EQ(pw.status, 200) << pw.body;
  EXPECT_TRUE(MatchPassword(Row(plain_).value("password", ""), "new-Pw-1")->matched);
  // A replacement that sends only his profile keeps every other member as stored.
  const Json before = Row(plain_);
  ASSERT_EQ(Call("PUT", "/core/user/" + plain_, {{"name", "plain3"}, {"email", "put@x"}}, plain_).status, 200);
  Json after = Row(plain_);
  EXPECT_EQ(after.value("email", ""), "put@x");
  EXPECT_EQ(after.value("remark", ""), "mine");
  EXPECT_EQ(after["password"], before["password"]);
  // Another user's row is not his; the share user's link keeps its end; administrators change any of it.
  EXPECT_EQ(Call("PATCH", "/core/user/" + share_, {{"email", "x@x"}}, plain_).status, 401);
  const Json share_before = Row(share_);
  auto longer = Call("PATCH", "/core/user/" + share_, {{"timeoutTimeUse", "2099-01-01 00:00:00"}}, share_);
  EXPECT_EQ(longer.status, 401) << longer.body;
  EXPECT_EQ(Row(share_), share_before);
  auto unset = Call("PUT", "/core/user/" + share_, {{"name", "share"}}, share_);
  EXPECT_EQ(unset.status, 200) << unset.body;
  EXPECT_EQ(Row(share_)["timeoutTimeUse"], share_before["timeoutTimeUse"]);
  EXPECT_EQ(Call("PATCH", "/core/user/" + plain_, {{"remark", "by admin"}, {"status", "sleep"}}, admin_).status, 200);
  EXPECT_EQ(Row(plain_).value("status", ""), "sleep");
}

// Decisions are the approvers'; the one who asked withdraws his request.
TEST_P(UserWriteRightsTest, ApproversDecideAndTheRequesterWithdraws) {
  Settings({{"needExamine", true}});
  // An ordinary user asks for two users.
  for (const char* name : {"asked1", "asked2"}) {
    auto r = Call("POST", "/core/user", {{"name", name}, {"password", "abcd"}}, plain_);
    ASSERT_EQ(r.Doc().value("Code", 0), 120190021) << r.body;
  }
  const std::string one = Rows("user", Json{{"name", "asked1"}})[0].value("id", "");
  const std::string two = Rows("user", Json{{"name", "asked2"}})[0].value("id", "");
  EXPECT_EQ(Row(one).value("examineUser", ""), plain_);
  // His own decision, and anybody else's but an approver's, is refused: the row stays pending.
  for (const auto& [caller, body] : std::vector<std::pair<std::string, Json>>{
           {plain_, {{"examineStatus", "pass"}}},
           {plain_, {{"examineStatus", "nopass"}}},
           {share_, {{"examineStatus", "cancel"}}},
           {share_, {{"examineStatus", "pass"}}}}) {
    SCOPED_TRACE(caller + " " + body.dump());
    const Json before = Row(one);
    auto r = Call("PATCH", "/core/user/" + one, body, caller);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Row(one), before);
  }
  // The requester withdraws: the request is gone with the row.
  auto cancel = Call("PATCH", "/core/user/" + one, {{"examineStatus", "cancel"}}, plain_);
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(Row(one).is_null());
  // The administrator's "pass" applies the other one.
  auto pass = Call("PATCH", "/core/user/" + two, {{"examineStatus", "pass"}}, admin_);
  ASSERT_EQ(pass.status, 200) << pass.body;
  EXPECT_EQ(Row(two).value("status", ""), "active");
  EXPECT_EQ(Row(two).value("examineStatus", ""), "pass");
  // Once decided, it is no longer his to withdraw.
  EXPECT_EQ(Call("PATCH", "/core/user/" + two, {{"examineStatus", "cancel"}}, plain_).status, 401);
  EXPECT_FALSE(Row(two).is_null());

  // A change of his own profile waits; his own "pass" of it is refused, the administrator's applies it.
  auto held = Call("PATCH", "/core/user/" + plain_, {{"email", "held@x"}}, plain_);
  ASSERT_EQ(held.Doc().value("Code", 0), 120190023) << held.body;
  const Json before = Row(plain_);
  auto self = Call("PATCH", "/core/user/" + plain_, {{"examineStatus", "pass"}}, plain_);
  EXPECT_EQ(self.status, 401) << self.body;
  EXPECT_EQ(Row(plain_), before);
  EXPECT_EQ(Row(plain_).value("email", ""), "p@x");
  ASSERT_EQ(Call("PATCH", "/core/user/" + plain_, {{"examineStatus", "pass"}}, admin_).status, 200);
  EXPECT_EQ(Row(plain_).value("email", ""), "held@x");
}

// A claim to be a service ("Request-Type: service": no approval, no change log) counts only for root and
// applications: anybody else's request is held for approval like any other, on creation and on a change.
TEST_P(UserWriteRightsTest, AServiceClaimCountsOnlyForRootAndApplications) {
  const std::string app = Create({{"name", "app-one"}, {"password", "App-Secret-1"}, {"type", "app"}});
  ASSERT_FALSE(app.empty());
  Settings({{"needExamine", true}});
  const system::testing::HeaderList service{{"Request-Type", "service"}};
  struct Case {
    const char* name;
    std::string caller;
    bool held;
  };
  const Case cases[] = {
      {"ordinary user", plain_, true},
      {"administrator", admin_, true},
      {"application", app, false},
      {"root", kRoot, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("svc-") + c.name[0] + c.name[1];
    auto made = Call("POST", "/core/user", {{"name", name}, {"password", "abcd"}}, c.caller, service);
    ASSERT_EQ(made.status, 200) << made.body;
    auto rows = Rows("user", Json{{"name", name}});
    ASSERT_EQ(rows.size(), 1u);
    if (c.held) {
      EXPECT_EQ(made.Doc().value("Code", 0), 120190021) << made.body;
      EXPECT_EQ(rows[0]["examineFinal"], "needExecute");
      EXPECT_EQ(rows[0]["examineType"], "add");
    } else {
      EXPECT_EQ(rows[0]["status"], "active") << rows[0].dump();
      EXPECT_NE(rows[0]["examineFinal"], "needExecute");
    }
  }
  // The ordinary user's own change with the claim waits for approval and changes nothing yet.
  auto own = Call("PATCH", "/core/user/" + plain_, {{"email", "svc@x"}}, plain_, service);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Doc().value("Code", 0), 120190023) << own.body;
  EXPECT_EQ(Row(plain_)["email"], "p@x");
  EXPECT_EQ(Row(plain_)["examineType"], "edit");
  // Root's change with it is applied at once.
  ASSERT_EQ(Call("PATCH", "/core/user/" + admin_, {{"remark", "svc"}}, kRoot, service).status, 200);
  EXPECT_EQ(Row(admin_).value("remark", ""), "svc");
}

// A withdrawal writes the withdrawal and nothing else, on every road and whatever the request type: a cancel that
// carries grants is refused before anything is written, and the replacement road (which has no approval step) does
// not take a requester's command at all.
TEST_P(UserWriteRightsTest, AWithdrawalCarriesNothingElse) {
  Settings({{"needExamine", true}});
  ASSERT_EQ(Call("POST", "/core/user", {{"name", "asked"}, {"password", "abcd"}}, plain_).Doc().value("Code", 0),
            120190021);
  const std::string asked = Rows("user", Json{{"name", "asked"}})[0].value("id", "");
  ASSERT_EQ(Call("PATCH", "/core/user/" + plain_, {{"email", "held@x"}}, plain_).Doc().value("Code", 0), 120190023);
  const Json grants{{"examineStatus", "cancel"}, {"isSuper", true}, {"roles", {{{"id", "sa"}}}}};
  struct Case {
    const char* road;
    const char* method;
    std::string target;
    Json body;
    system::testing::HeaderList extra;
    long status;
  };
  const Case cases[] = {
      {"own row, claimed service", "PATCH", plain_, grants, {{"Request-Type", "service"}}, 400},
      {"own row", "PATCH", plain_, grants, {}, 400},
      {"own row, type", "PATCH", plain_, {{"examineStatus", "cancel"}, {"type", "app"}}, {}, 400},
      {"own row, replaced", "PUT", plain_, {{"examineStatus", "cancel"}}, {}, 401},
      {"asked user, claimed service", "PATCH", asked, grants, {{"Request-Type", "service"}}, 400},
      {"asked user, replaced", "PUT", asked, {{"examineStatus", "cancel"}, {"name", "asked"}}, {}, 400},
      {"asked user, replaced bare", "PUT", asked, {{"examineStatus", "cancel"}}, {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const Json before = Row(c.target);
    auto r = Call(c.method, "/core/user/" + c.target, c.body, plain_, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Row(c.target), before);
    EXPECT_TRUE(Rows("user_role", Json{{"userId", c.target}}).empty());
  }
  EXPECT_NE(Row(plain_)["isSuper"], Json(true));
  // The bare withdrawal is his: the held change ends, the asked user goes.
  ASSERT_EQ(Call("PATCH", "/core/user/" + plain_, {{"examineStatus", "cancel"}}, plain_).status, 200);
  EXPECT_EQ(Row(plain_).value("examineStatus", ""), "endCancel");
  EXPECT_EQ(Row(plain_).value("email", ""), "p@x");
  ASSERT_EQ(Call("PATCH", "/core/user/" + asked, {{"examineStatus", "cancel"}}, plain_).status, 200);
  EXPECT_TRUE(Row(asked).is_null());
}

// The requester of a refused creation resubmits it: the request is held again and nothing of it is applied; a
// resubmission with other members, or by anybody else, is refused.
TEST_P(UserWriteRightsTest, TheRequesterResubmitsHisRefusedCreation) {
  Settings({{"needExamine", true}});
  ASSERT_EQ(Call("POST", "/core/user", {{"name", "again"}, {"password", "abcd"}}, plain_).Doc().value("Code", 0),
            120190021);
  const std::string id = Rows("user", Json{{"name", "again"}})[0].value("id", "");
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"examineStatus", "nopass"}}, admin_).status, 200);
  ASSERT_EQ(Row(id).value("examineStatus", ""), "nopass");
  const Json refused = Row(id);
  for (const auto& [caller, body, status] : std::vector<std::tuple<std::string, Json, long>>{
           {plain_, {{"examineStatus", "examine"}, {"isSuper", true}}, 400},
           {plain_, {{"examineStatus", "examine"}, {"remark", "x"}}, 400},
           {share_, {{"examineStatus", "examine"}}, 401}}) {
    SCOPED_TRACE(caller + " " + body.dump());
    EXPECT_EQ(Call("PATCH", "/core/user/" + id, body, caller).status, status);
    EXPECT_EQ(Row(id), refused);
  }
  auto again = Call("PATCH", "/core/user/" + id, {{"examineStatus", "examine"}}, plain_);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Doc().value("Code", 0), 120190021) << again.body;
  const Json held = Row(id);
  EXPECT_EQ(held.value("examineStatus", ""), "examine");
  EXPECT_EQ(held.value("examineType", ""), "add");
  EXPECT_EQ(held.value("examineFinal", ""), "needExecute");
  EXPECT_EQ(held["isSuper"], refused["isSuper"]);
  EXPECT_EQ(held["status"], refused["status"]);
  EXPECT_TRUE(Rows("user_role", Json{{"userId", id}}).empty());
  // Without approval there is nothing to hold it for: refused, unchanged.
  ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "setting", Json("s1"), sql::Item(Json{{"userExpand", "{}"}})));
  ASSERT_EQ(Call("PATCH", "/core/user/" + id, {{"examineStatus", "nopass"}}, admin_).status, 200);
  const Json off = Row(id);
  EXPECT_EQ(Call("PATCH", "/core/user/" + id, {{"examineStatus", "examine"}}, plain_).status, 401);
  EXPECT_EQ(Row(id), off);
}

// A null link member changes no link; a null that names nothing to clear is refused in our own words, never with
// the database's.
TEST_P(UserWriteRightsTest, NullLinkMembersChangeNothingAndNoReplyCarriesTheDriversText) {
  ASSERT_EQ(Call("PATCH", "/core/user/" + admin_, {{"remark", "kept"}}, kRoot).status, 200);
  for (const auto& [caller, body] :
       std::vector<std::pair<std::string, Json>>{{plain_, {{"roles", nullptr}}},
                                                 {plain_, {{"department", nullptr}, {"rolesIds", nullptr}}},
                                                 {kRoot, {{"roles", nullptr}, {"remark", "by root"}}}}) {
    SCOPED_TRACE(caller + " " + body.dump());
    const std::string target = caller == kRoot ? admin_ : plain_;
    auto r = Call("PATCH", "/core/user/" + target, body, caller);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(Rows("user_role", Json{{"userId", admin_}}).size(), 1u);
  EXPECT_EQ(Row(admin_).value("remark", ""), "by root");
  for (const std::string& key : {"noSuchColumn", "DT"}) {
    auto r = Call("PATCH", "/core/user/" + admin_, {{key, nullptr}}, kRoot);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Code(r), 120020016) << r.body;
    for (const char* driver : {"column", "relation", "no such", "Unknown"}) {
      EXPECT_EQ(r.body.find(driver), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(Row(admin_).value("remark", ""), "by root");
}

// The configured root user's row and password are root's alone.
TEST_P(UserWriteRightsTest, TheRootRowIsRootsAlone) {
  const Json before = Row(kRoot);
  for (const Json& body : {Json{{"password", "admin-Set-1"}},
                           Json{{"password", "admin-Set-1"}, {"password2", "admin-Set-1"}},
                           Json{{"remark", "taken"}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(Call("PATCH", "/core/user/" + std::string(kRoot), body, admin_).status, 401);
    EXPECT_EQ(Call("PUT", "/core/user/" + std::string(kRoot), body, admin_).status, 401);
    EXPECT_EQ(Row(kRoot), before);
  }
  EXPECT_TRUE(MatchPassword(Row(kRoot).value("password", ""), "root-Pw-1")->matched);
  auto own = Call("PATCH", "/core/user/" + std::string(kRoot), {{"remark", "mine"}}, kRoot);
  EXPECT_EQ(own.status, 200) << own.body;
}

CORE_SQL_DIALECTS(UserWriteRightsTest);

CORE_SQL_DIALECTS(UserWriteTest);

}  // namespace
}  // namespace core::user
