// Users with their member copies and lock marks, the member lists, departments, roles and login information,
// against the real test Redis (and the test cluster for the transactions).
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_env.h"
#include "entity/dept.h"
#include "entity/role.h"
#include "cache/department.h"
#include "cache/role.h"
#include "cache/user.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;
using testing::Commands;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Monitor;
using ::testing::Not;
using ::testing::StartsWith;

// The owner's answer: with a password that must never reach Redis.
const char* const kUserBytes =
    R"({"id":"u1","name":"Ann","password":"s3cret","department":[{"id":"d1","name":"D1"},{"id":"d2"}],)"
    R"("roles":[{"id":"r1"}]})";

// A user is stored several times: in the user hash and in one hash per department and role it
// belongs to. Beside each stands a :lock hash whose field, the mark, keeps a fill from writing the
// entry again. An update overwrites marked entries, and a removal clears entries and marks
// together.
class UserCacheTest : public testing::CacheFixture {
 protected:
  // The text the cache writes for the user: the API form, encoded.
  std::string UserText(const std::string& bytes = kUserBytes) {
    // Decoding into UserSchema and encoding again drops the password and settles the key order, so
    // the expected text comes from the entity code and not from a literal.
    entity::UserSchema u;
    EXPECT_TRUE(DecodeText(bytes, u));
    return *EncodeText(u);
  }
  std::vector<std::string> EntryKeys() { return {K("user"), K("d1:dept"), K("d2:dept"), K("r1:role")}; }
};

TEST_F(UserCacheTest, AFillWritesTheUserItsMarkAndOneMarkedCopyPerDepartmentAndRole) {
  data_.Answer("user", "u1", kUserBytes);
  Monitor mon(addr_);
  auto u = user::Get(ctx_, Local(), Cli(), data_, project_, "u1");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ((*u)->name, "Ann");
  const std::string text = UserText();
  // The expected text is checked itself, since the commands and hashes below are compared with it:
  // a password written to Redis would make those comparisons fail.
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  // The mark comes before its entry because HSETNX decides whether the entry may be written: the
  // HMSET follows when the mark was newly set. The user hash goes first, then departments, then
  // roles, each with its own pair.
  EXPECT_EQ(mon.Take(Cli()), (Commands{
                                 {"HGET", K("user"), "u1"},
                                 {"HSETNX", K("user:lock"), "u1", "0"},
                                 {"HMSET", K("user"), "u1", text},
                                 {"HSETNX", K("d1:dept:lock"), "u1", "0"},
                                 {"HMSET", K("d1:dept"), "u1", text},
                                 {"HSETNX", K("d2:dept:lock"), "u1", "0"},
                                 {"HMSET", K("d2:dept"), "u1", text},
                                 {"HSETNX", K("r1:role:lock"), "u1", "0"},
                                 {"HMSET", K("r1:role"), "u1", text},
                             }));
  for (const auto& key : EntryKeys()) {
    EXPECT_EQ(HGet(key, "u1"), text) << key;
    EXPECT_EQ(HGet(key + ":lock", "u1"), "0") << key;
  }

  auto again = user::Get(ctx_, Local(), Cli(), data_, project_, "u1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), u->get()) << "the in-process object is shared";
  EXPECT_THAT(mon.Take(Cli()), IsEmpty());
  Advance(61s);
  ASSERT_TRUE(user::Get(ctx_, Local(), Cli(), data_, project_, "u1"));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", K("user"), "u1"}}));
  EXPECT_EQ(data_.Count(), 1u);
}

TEST_F(UserCacheTest, AWriteBackNeverReplacesAMarkedEntryButFillsTheUnmarkedCopies) {
  // The user hash gets a mark without an entry, d1 a mark with one. Both must be left alone, so
  // the mark decides and not whether an entry exists. The refusals do not stop the unmarked copies
  // for d2 and r1.
  ASSERT_TRUE(Raw().HSet(ctx_, K("user:lock"), {{"u1", "0"}}));
  ASSERT_TRUE(Raw().HSet(ctx_, K("d1:dept:lock"), {{"u1", "0"}}));
  ASSERT_TRUE(Raw().HSet(ctx_, K("d1:dept"), {{"u1", "old"}}));
  entity::UserSchema u;
  ASSERT_TRUE(DecodeText(kUserBytes, u));
  ASSERT_TRUE(user::Set(ctx_, Cli(), project_, "user", "u1", u));
  EXPECT_EQ(HGet(K("user"), "u1"), "<absent>") << "the mark existed: the entry is not written";
  EXPECT_EQ(HGet(K("d1:dept"), "u1"), "old");
  EXPECT_EQ(HGet(K("d2:dept"), "u1"), UserText());
  EXPECT_EQ(HGet(K("r1:role"), "u1"), UserText());
}

TEST_F(UserCacheTest, AnUpdateRewritesEveryEntryInOneTransaction) {
  data_.Answer("user", "u1", kUserBytes);
  auto before = user::Get(ctx_, Local(), Cli(), data_, project_, "u1");
  ASSERT_TRUE(before);

  // The change drops department d2 and adds role r2, so the update meets existing marks, a missing
  // one and a copy that no longer belongs.
  const std::string changed_bytes =
      R"({"id":"u1","name":"Bea","department":[{"id":"d1"}],"roles":[{"id":"r1"},{"id":"r2"}]})";
  entity::UserSchema changed;
  ASSERT_TRUE(DecodeText(changed_bytes, changed));
  const std::string text = UserText(changed_bytes);
  Monitor mon(addr_);
  ASSERT_TRUE(user::TriggerUpdate(ctx_, Cli(), project_, "u1", changed));
  // Inside MULTI the reply of HSETNX is not known until EXEC, so the HMSET cannot depend on it and
  // existing entries are overwritten. The hashes come from the new user alone: d2 is not
  // mentioned, which is why its old copy stays.
  EXPECT_EQ(mon.Take(Cli()), (Commands{
                                 {"MULTI"},
                                 {"HSETNX", K("user:lock"), "u1", "0"},
                                 {"HMSET", K("user"), "u1", text},
                                 {"HSETNX", K("d1:dept:lock"), "u1", "0"},
                                 {"HMSET", K("d1:dept"), "u1", text},
                                 {"HSETNX", K("r1:role:lock"), "u1", "0"},
                                 {"HMSET", K("r1:role"), "u1", text},
                                 {"HSETNX", K("r2:role:lock"), "u1", "0"},
                                 {"HMSET", K("r2:role"), "u1", text},
                                 {"EXEC"},
                             }));
  EXPECT_EQ(HGet(K("user"), "u1"), text) << "marked entries are rewritten";
  EXPECT_EQ(HGet(K("r2:role:lock"), "u1"), "0");
  EXPECT_EQ(HGet(K("d2:dept"), "u1"), UserText()) << "copies of departments the user left stay";

  // TriggerUpdate is given no in-process cache, so it cannot drop the item: this process serves
  // Ann until the item lapses or is removed, although Redis holds Bea.
  auto cached = user::Get(ctx_, Local(), Cli(), data_, project_, "u1");
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->name, "Ann") << "the update keeps this process's item";
  EXPECT_THAT(mon.Take(Cli()), IsEmpty());
}

TEST_F(UserCacheTest, ARemovalDeletesEntriesAndMarksOfTheStoredUserInOneTransaction) {
  data_.Answer("user", "u1", kUserBytes);
  ASSERT_TRUE(user::Get(ctx_, Local(), Cli(), data_, project_, "u1"));
  // The member list of d1 is cached beforehand so that its removal can be seen. With the user's
  // fetch this makes two calls, from which the 3 and 4 below follow.
  data_.AnswerQuery("user", {{"departmentId", "d1"}}, Json::parse(R"([{"id":"u1"}])"));
  ASSERT_TRUE(user::GetByDeptOne(Local(), data_, project_, "d1"));
  ASSERT_TRUE(Raw().HSet(ctx_, K("user"), {{"u2", "{}"}}));

  Monitor mon(addr_);
  ASSERT_TRUE(user::TriggerDelete(ctx_, Local(), Cli(), project_, "u1"));
  // The HGET stands before MULTI because the stored user names the departments and roles whose
  // hashes must be cleaned. The marks go along with the entries: one left behind would keep a
  // later fill from writing its entry.
  EXPECT_EQ(mon.Take(Cli()), (Commands{
                                 {"HGET", K("user"), "u1"},
                                 {"MULTI"},
                                 {"HDEL", K("user:lock"), "u1"},
                                 {"HDEL", K("user"), "u1"},
                                 {"HDEL", K("d1:dept:lock"), "u1"},
                                 {"HDEL", K("d1:dept"), "u1"},
                                 {"HDEL", K("d2:dept:lock"), "u1"},
                                 {"HDEL", K("d2:dept"), "u1"},
                                 {"HDEL", K("r1:role:lock"), "u1"},
                                 {"HDEL", K("r1:role"), "u1"},
                                 {"EXEC"},
                             }));
  for (const auto& key : EntryKeys()) {
    EXPECT_EQ(HGet(key, "u1"), "<absent>") << key;
    EXPECT_EQ(HGet(key + ":lock", "u1"), "<absent>") << key;
  }
  EXPECT_EQ(HGet(K("user"), "u2"), "{}");

  // The item and the member list of the user's department are gone from this process.
  ASSERT_TRUE(user::GetByDeptOne(Local(), data_, project_, "d1"));
  EXPECT_EQ(data_.Count(), 3u) << "the department's users were queried again";
  ASSERT_TRUE(user::Get(ctx_, Local(), Cli(), data_, project_, "u1"));
  EXPECT_EQ(data_.Count(), 4u) << "the user was fetched again";
}

TEST_F(UserCacheTest, RemovingAUserWithoutARedisEntryDropsTheItemAndSucceeds) {
  data_.Answer("user", "u1", kUserBytes);
  ASSERT_TRUE(user::Get(ctx_, Local(), Cli(), data_, project_, "u1"));
  // Just the main entry goes; marks and copies stay. Without the stored user the removal cannot
  // know which departments and roles to clean, so it drops the in-process item and leaves Redis
  // alone.
  ASSERT_TRUE(Raw().HDel(ctx_, K("user"), {"u1"}));

  // Dropping what is not there is no failure: callers log a failed removal, and every share link and first login
  // removes a user nobody cached.
  Monitor drop(addr_);
  ASSERT_TRUE(user::TriggerDelete(ctx_, Local(), Cli(), project_, "u1"));
  EXPECT_EQ(drop.Take(Cli()), (Commands{{"HGET", K("user"), "u1"}})) << "nothing is written";
  EXPECT_EQ(HGet(K("user:lock"), "u1"), "0") << "nothing else is touched";
  EXPECT_EQ(HGet(K("d1:dept"), "u1"), UserText());

  Monitor mon(addr_);
  ASSERT_TRUE(user::Get(ctx_, Local(), Cli(), data_, project_, "u1"));
  // Just the first command is compared: reaching Redis at all proves that the item was gone, and
  // the refill after the miss sends more.
  EXPECT_EQ(mon.Take(Cli()).front(), (testing::Command{"HGET", K("user"), "u1"})) << "the item was dropped";

  // An entry that exists but does not decode differs from a missing one: the removal cannot read
  // the departments from it and reports the error.
  ASSERT_TRUE(Raw().HSet(ctx_, K("user"), {{"u3", "[1]"}}));
  auto bad = user::TriggerDelete(ctx_, Local(), Cli(), project_, "u3");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("解序列化错误, "));
}

TEST_F(UserCacheTest, FailuresOfTheReadPathCarryTheirTexts) {
  // A stored user that does not decode fails the read. The data client is not asked instead, or
  // its no-answer text would appear here.
  ASSERT_TRUE(Raw().HSet(ctx_, K("user"), {{"bad", "{\"name\":1}"}}));
  auto bad = user::Get(ctx_, Local(), Cli(), data_, project_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("解析内存数据库数据错误,json: cannot unmarshal number"));
  auto missing = user::Get(ctx_, Local(), Cli(), data_, project_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "查询接口错误,no answer for user nobody");
  // A failed fetch must not leave a mark, since a mark without an entry would block the write-back
  // of the next successful fetch.
  EXPECT_FALSE(Exists(K("user:lock")));
}

TEST_F(UserCacheTest, UsersOfDepartmentsAreMergedByIdAndCachedPerDepartment) {
  // u1 is in both answers under different names, so the merged list shows which one is kept: four
  // rows give three users, and the name a comes from d1, the department asked first.
  data_.AnswerQuery("user", {{"departmentId", "d1"}}, Json::parse(R"([{"id":"u1","name":"a"},{"id":"u2"}])"));
  data_.AnswerQuery("user", {{"departmentId", "d2"}}, Json::parse(R"([{"id":"u3"},{"id":"u1","name":"b"}])"));
  auto users = user::GetByDept(ctx_, Local(), Cli(), data_, project_, {"d1", "d2"});
  ASSERT_TRUE(users) << users.error().Text();
  std::vector<std::string> ids;
  for (const auto& u : *users) ids.push_back(u->id);
  EXPECT_THAT(ids, ElementsAre("u1", "u2", "u3"));
  EXPECT_EQ((*users)[0]->name, "a") << "the first occurrence wins";

  const auto call = data_.Calls()[0];
  EXPECT_EQ(call.resource, "user");
  EXPECT_EQ(call.filter, (Json{{"departmentId", "d1"}}));
  EXPECT_EQ(call.project.size(), entity::User::RowFields().ColumnNames().size());
  EXPECT_EQ(call.project["password"], 1);
  EXPECT_FALSE(call.project.contains("roles")) << "attached fields are no columns";
  EXPECT_EQ(call.ctx_trace_id, "") << "member lists are queried under a fresh context";

  // The reversed order adds no call, so lists are cached per department and not per combination.
  // After 61 seconds d1 is queried again, the third call.
  ASSERT_TRUE(user::GetByDept(ctx_, Local(), Cli(), data_, project_, {"d2", "d1"}));
  EXPECT_EQ(data_.Count(), 2u);
  Advance(61s);
  ASSERT_TRUE(user::GetByDeptOne(Local(), data_, project_, "d1"));
  EXPECT_EQ(data_.Count(), 3u);

  auto failed = user::GetByDept(ctx_, Local(), Cli(), data_, project_, {"d1", "d9"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "按部门查询用户错误,查询接口错误,no query answer for user");
}

TEST_F(UserCacheTest, UsersOfRolesAreAskedEveryTime) {
  data_.AnswerQuery("user", {{"rolesId", "r1"}}, Json::parse(R"([{"id":"u1"},{"id":"u2"}])"));
  data_.AnswerQuery("user", {{"rolesId", "r2"}}, Json::parse(R"([{"id":"u2"},{"id":"u4"}])"));
  // Two rounds over two roles give the 4 calls checked below, so nothing is kept between rounds,
  // in contrast to departments. u2 holds both roles and appears once.
  for (int i = 0; i < 2; ++i) {
    auto users = user::GetByRole(ctx_, Local(), Cli(), data_, project_, {"r1", "r2"});
    ASSERT_TRUE(users) << users.error().Text();
    std::vector<std::string> ids;
    for (const auto& u : *users) ids.push_back(u->id);
    EXPECT_THAT(ids, ElementsAre("u1", "u2", "u4"));
  }
  EXPECT_EQ(data_.Count(), 4u);
  auto failed = user::GetByRole(ctx_, Local(), Cli(), data_, project_, {"r9"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "查询接口错误,no query answer for user");
}

TEST_F(UserCacheTest, LoginInformationRoundTripsThroughRedisOnly) {
  auto never = user::GetLogin(ctx_, Cli(), project_, "u1");
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, Json::object());

  const Json info = {{"ip", "10.0.0.1"}, {"note", "<b>"}, {"count", 2}};
  ASSERT_TRUE(user::SetLogin(ctx_, Cli(), project_, "u1", info));
  EXPECT_EQ(HGet(K("loginInfo"), "u1"), R"({"count":2,"ip":"10.0.0.1","note":"\u003cb\u003e"})");
  auto got = user::GetLogin(ctx_, Cli(), project_, "u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, info);
  EXPECT_EQ(data_.Count(), 0u);

  ASSERT_TRUE(Raw().HSet(ctx_, K("loginInfo"), {{"u2", "[1]"}}));
  auto bad = user::GetLogin(ctx_, Cli(), project_, "u2");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("解析内存数据库数据错误,"));
}

// The transactions on a cluster: the keys of one user fall in several slots, so each slot's part runs on its own.
TEST(UserCacheClusterTest, UpdateAndRemovalReachEveryHashAcrossSlots) {
  const auto addrs = testing::Env("CORE_TEST_REDIS_CLUSTER_ADDRS");
  ASSERT_FALSE(addrs.empty()) << "CORE_TEST_REDIS_CLUSTER_ADDRS is not set: run scripts/services.sh start";
  config::RedisConf c;
  c.Type = "cluster";
  // Splits the comma-separated list. Without a further comma the piece runs to the end of the text
  // and start moves past it, which ends the loop: for a:1,b:2 with its 7 characters start goes 0,
  // 4, 8. Trailing backslashes are cut off and empty pieces skipped.
  for (size_t start = 0; start <= addrs.size();) {
    auto comma = addrs.find(',', start);
    if (comma == std::string::npos) comma = addrs.size();
    std::string a = addrs.substr(start, comma - start);
    while (!a.empty() && a.back() == '\\') a.pop_back();
    if (!a.empty()) c.Addrs.push_back(a);
    start = comma + 1;
  }
  auto opened = redis::NewRedisDB(c);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& cli = *opened->client;
  Caches caches(core::SystemClock());
  Ctx ctx;
  const std::string p = "p1-cluster-" + std::to_string(::getpid());
  std::vector<std::string> keys;
  // Entries land on even indexes and their marks right after them; the loop with step 2 below
  // depends on this order.
  for (const std::string k : {"user", "d1:dept", "d2:dept", "r1:role"}) {
    keys.push_back(p + ":" + k);
    keys.push_back(p + ":" + k + ":lock");
  }
  std::set<uint16_t> slots;
  for (const auto& k : keys) slots.insert(redis::KeySlot(k));
  // Were all keys in one slot, the test would pass without a transaction ever being split, so this
  // guards its premise.
  EXPECT_GT(slots.size(), 1u) << "the test needs keys in several slots";

  entity::UserSchema u;
  ASSERT_TRUE(DecodeText(kUserBytes, u));
  ASSERT_TRUE(user::TriggerUpdate(ctx, cli, p, "u1", u));
  const std::string text = *EncodeText(u);
  for (size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_EQ(*cli.HGet(ctx, keys[i], "u1"), text) << keys[i];
    EXPECT_EQ(*cli.HGet(ctx, keys[i + 1], "u1"), "0") << keys[i + 1];
  }
  ASSERT_TRUE(user::TriggerDelete(ctx, caches, cli, p, "u1"));
  for (const auto& k : keys) EXPECT_TRUE(redis::IsNil(cli.HGet(ctx, k, "u1"))) << k;
  (void)cli.Del(ctx, keys);
  opened->cleanup();
}

// Departments and roles follow the shared read path exactly.
struct OrgKind {
  const char* kind;  // kind word and data-client resource
  std::function<Result<std::string>(const Ctx&, Caches&, redis::Client&, data::DataAquisitionClient&,
                                    const std::string&, const std::string&)>
      get;  // the name of the entity read
  std::function<Result<std::vector<std::string>>(const Ctx&, Caches&, redis::Client&, data::DataAquisitionClient&,
                                                 const std::string&, const std::vector<std::string>&)>
      get_by_list;  // the ids answered
  std::function<Status(const Ctx&, Caches&, redis::Client&, const std::string&, const std::string&)> remove;
};

// GoogleTest finds this by argument-dependent lookup and prints the kind in its output; otherwise
// it would dump the object's raw bytes.
void PrintTo(const OrgKind& k, std::ostream* os) { *os << k.kind; }

// The functions come in as template arguments, so the lambdas need no capture. They reduce
// department and role to names and ids, so that one test body serves both, and pass errors on
// unchanged.
template <auto GetFn, auto ListFn, auto RemoveFn>
OrgKind MakeKind(const char* word) {
  return OrgKind{
      word,
      [](const Ctx& ctx, Caches& c, redis::Client& r, data::DataAquisitionClient& d, const std::string& p,
         const std::string& id) -> Result<std::string> {
        auto got = GetFn(ctx, c, r, d, p, id);
        if (!got) return Fail(got.error());
        return (*got)->name;
      },
      [](const Ctx& ctx, Caches& c, redis::Client& r, data::DataAquisitionClient& d, const std::string& p,
         const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
        auto got = ListFn(ctx, c, r, d, p, ids);
        if (!got) return Fail(got.error());
        std::vector<std::string> out;
        for (const auto& e : *got) out.push_back(e->id);
        return out;
      },
      [](const Ctx& ctx, Caches& c, redis::Client& r, const std::string& p, const std::string& id) {
        return RemoveFn(ctx, c, r, p, id);
      },
  };
}

class OrgCacheTest : public testing::CacheFixture, public ::testing::WithParamInterface<OrgKind> {};

TEST_P(OrgCacheTest, ReadPathWriteBackListsAndRemoval) {
  const OrgKind& k = GetParam();
  const std::string hash = K(k.kind);
  const std::string bytes = R"({"name":"Ops","id":"x1"})";
  data_.Answer(k.kind, "x1", bytes);
  // x2 and bad are put straight into Redis and have no registered answer, so reading them shows a
  // hit and a decoding error; x1 is known to the data client alone.
  ASSERT_TRUE(Raw().HSet(ctx_, hash, {{"x2", R"({"id":"x2","name":"Stored"})"}, {"bad", R"({"name":[]})"}}));

  Monitor mon(addr_);
  auto first = k.get(ctx_, Local(), Cli(), data_, project_, "x1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "Ops");
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", hash, "x1"}, {"HMSET", hash, "x1", bytes}}));
  ASSERT_EQ(data_.Count(), 1u);
  EXPECT_EQ(data_.Calls()[0].resource, k.kind);

  auto stored = k.get(ctx_, Local(), Cli(), data_, project_, "x2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "Stored");
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", hash, "x2"}})) << "a Redis hit is not written back";

  // Order and the duplicate are kept: the list has one result per id asked. Both entities were
  // read above, so no command is sent.
  auto list = k.get_by_list(ctx_, Local(), Cli(), data_, project_, {"x2", "x1", "x2"});
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre("x2", "x1", "x2"));
  EXPECT_THAT(mon.Take(Cli()), IsEmpty());
  auto empty = k.get_by_list(ctx_, Local(), Cli(), data_, project_, {});
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  auto bad = k.get_by_list(ctx_, Local(), Cli(), data_, project_, {"x1", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("解析内存数据库数据错误,"));

  // Discards the commands of the failed list, so that the next Take shows the removal alone.
  mon.Take(Cli());
  ASSERT_TRUE(k.remove(ctx_, Local(), Cli(), project_, "x1"));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HDEL", hash, "x1"}}));
  ASSERT_TRUE(k.get(ctx_, Local(), Cli(), data_, project_, "x1"));
  EXPECT_EQ(data_.Count(), 2u) << "the removal made the next read go to the data client";
  EXPECT_EQ(data_.Calls()[1].project_id, project_);
}

// The kind becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OrgCacheTest,
    ::testing::Values(MakeKind<&department::Get, &department::GetByList, &department::TriggerDelete>("dept"),
                      MakeKind<&role::Get, &role::GetByList, &role::TriggerDelete>("role")),
    [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace core::cache
