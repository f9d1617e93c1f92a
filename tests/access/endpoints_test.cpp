// OAuth client applications, safe zones and refused-call records over HTTP: the module's route rows on the engine
// behind the token rules, rows on real databases under a project of the test's own.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "access/checks.h"
#include "access/module.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::access {
namespace {

using system::testing::Reply;
using system::testing::Serve;

class AccessTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The store client is shared by the whole program; the module only borrows it.
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    // The caller is the root user: he reads the OAuth client secrets.
    module_ = std::make_unique<Module>(auther_, db, nullptr, "u1");
    http::RouteTable table({"/core/oauthApp", "/core/safezone", "/core/apipermission"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    token_ = system::testing::TokenFor(*auther_, project_, "u1");
  }
  void TearDown() override {
    engine_.reset();
    module_.reset();
    StoreTest::TearDown();
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = "") {
    return Serve(*engine_, method, target, {{"x-request-project", project_}, {"Authorization", "Bearer " + token_}},
                 std::move(body));
  }
  Reply List(const std::string& path, const Json& query) {
    return Call("GET", path + "?query=" + system::testing::Escape(query.dump()));
  }
  std::string Create(const std::string& path, const Json& form) {
    auto r = Call("POST", path, form.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  Json Read(const std::string& path, const std::string& id) {
    auto r = Call("GET", path + "/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc();
  }
  static int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::string token_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.insert(k);
  return keys;
}

const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// ---- OAuth client applications ----

TEST_P(AccessTest, OauthAppIssuesCredentialsOnCreateAndNewOnesOnEveryReplace) {
  const std::string path = "/core/oauthApp";
  std::string id = Create(path, {{"name", "a"}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;

  auto listed = List(path, {{"withCount", true}, {"project", {{"clientid", 1}}}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.headers.Get("Count"), "1");
  ASSERT_EQ(listed.Doc().size(), 1u);
  const Json first = listed.Doc()[0];
  EXPECT_EQ(Keys(first), (std::set<std::string>{"id", "name", "clientid"})) << first.dump();
  const std::string client_id = first.value("clientid", "");
  EXPECT_EQ(client_id.size(), 36u);
  EXPECT_TRUE(std::regex_match(client_id, kUUID)) << client_id;
  const Json stored = Read(path, id);
  const std::string secret = stored.value("clientsecret", "");
  EXPECT_TRUE(std::regex_match(secret, kUUID)) << stored.dump();
  EXPECT_NE(secret, client_id);

  // A list without an option answers id and name only, and no count.
  auto plain = Call("GET", path);
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  EXPECT_EQ(Keys(plain.Doc()[0]), (std::set<std::string>{"id", "name"})) << plain.body;

  // Credentials sent on create are kept.
  std::string given = Create(path, {{"name", "b"}, {"clientid", "cid"}, {"clientsecret", "sec"}});
  EXPECT_EQ(Read(path, given).value("clientid", ""), "cid");
  EXPECT_EQ(Read(path, given).value("clientsecret", ""), "sec");

  // A replace issues both anew even when the body repeats them, and clears what the body leaves out.
  ASSERT_EQ(Call("PATCH", path + "/" + id, R"({"domain":"https://d"})").status, 200);
  auto put = Call("PUT", path + "/" + id,
                  Json{{"id", "ignored"}, {"name", "a"}, {"clientid", client_id}, {"clientsecret", secret}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  const Json replaced = Read(path, id);
  EXPECT_TRUE(std::regex_match(replaced.value("clientid", ""), kUUID));
  EXPECT_NE(replaced.value("clientid", ""), client_id);
  EXPECT_NE(replaced.value("clientsecret", ""), secret);
  EXPECT_FALSE(replaced.contains("domain")) << replaced.dump();
  EXPECT_EQ(Read(path, "ignored"), Json::object());

  // A replace of an unknown id stores it; a patch of one changes nothing.
  ASSERT_EQ(Call("PUT", path + "/fresh", R"({"name":"c"})").status, 200);
  EXPECT_TRUE(std::regex_match(Read(path, "fresh").value("clientsecret", ""), kUUID));
  EXPECT_EQ(Call("PATCH", path + "/nobody", R"({"name":"z"})").status, 200);
  EXPECT_EQ(Read(path, "nobody"), Json::object());
}

TEST_P(AccessTest, OauthAppNameRule) {
  const std::string path = "/core/oauthApp";
  std::string a = Create(path, {{"name", "a"}});
  std::string b = Create(path, {{"name", " b "}});  // stored as sent

  auto dup = Call("POST", path, R"({"name":"a"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(Code(dup), kCodeNameTaken) << dup.body;
  EXPECT_EQ(dup.Doc()["name"], "名称[a]已被占用") << dup.body;
  for (const char* blank : {R"({"name":"   "})", R"({})"}) {
    auto r = Call("POST", path, blank);
    EXPECT_EQ(r.status, 400) << blank;
    EXPECT_EQ(Code(r), kCodeNameEmpty) << blank << " " << r.body;
  }
  // Compared untrimmed: "b" is free although " b " is taken.
  EXPECT_EQ(Call("POST", path, R"({"name":"b"})").status, 200);

  // Keeping its own name passes; taking another's names the field.
  EXPECT_EQ(Call("PATCH", path + "/" + a, R"({"name":"a"})").status, 200);
  for (const char* method : {"PATCH", "PUT"}) {
    auto r = Call(method, path + "/" + a, R"({"name":" b "})");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(Code(r), kCodeNameTaken) << method << " " << r.body;
    EXPECT_EQ(r.Doc()["name"], "名称[ b ]已被占用") << method << " " << r.body;
  }
  EXPECT_EQ(Read(path, a).value("name", ""), "a");
  (void)b;

  auto gone = Call("DELETE", path + "/nobody");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(Code(gone), 100030002) << gone.body;
  EXPECT_EQ(Call("DELETE", path + "/" + a).status, 200);
  EXPECT_EQ(Read(path, a), Json::object());
}

// ---- every route: no token, hostile input ----

TEST_P(AccessTest, EveryRouteRefusesAMissingTokenAndHostileInput) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", ""}, {"GET", "/x"}, {"POST", ""}, {"PATCH", "/x"}, {"PUT", "/x"}, {"DELETE", "/x"}};
  for (const std::string base : {"/core/oauthApp", "/core/safezone", "/core/apipermission"}) {
    for (const auto& [method, suffix] : routes) {
      auto r = Serve(*engine_, method, base + suffix, {{"x-request-project", project_}}, "{}");
      EXPECT_EQ(r.status, 401) << method << " " << base;
      EXPECT_EQ(Code(r), 100010002) << method << " " << base << " " << r.body;
      auto bad = Serve(*engine_, method, base + suffix,
                       {{"x-request-project", project_}, {"Authorization", "Bearer not-a-token"}}, "{}");
      EXPECT_EQ(bad.status, 401) << method << " " << base << " " << bad.body;
    }
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string deep_obj = [] {
      std::string s;
      for (int i = 0; i < 5000; ++i) s += "{\"a\":";
      s += "1";
      s += std::string(5000, '}');
      return s;
    }();
    const std::vector<std::string> bodies = {"{", "[1]", R"({"name":5,"url":5})", R"({"id":[1]})", deep,
                                             std::string("{\"name\":\"a\0b\"}", 15), std::string(1 << 16, ' ') + "x"};
    for (const char* method : {"POST", "PUT", "PATCH"}) {
      const std::string target = std::string(method) == "POST" ? base : base + "/h1";
      for (const auto& body : bodies) {
        auto r = Call(method, target, body);
        EXPECT_EQ(r.status, 400) << method << " " << base << " " << body.substr(0, 40) << " " << r.body;
      }
      auto r = Call(method, target, "{\"i18nProp\":" + deep_obj + "}");
      EXPECT_EQ(r.status, 400) << method << " " << base << " " << r.body.substr(0, 200);
    }
    for (const std::string& q : std::vector<std::string>{"{", "[1]", R"({"limit":"x"})", "{\"filter\":" + deep_obj + "}"}) {
      auto raw = Call("GET", base + "?query=" + system::testing::Escape(q));
      EXPECT_EQ(raw.status, 400) << base << " " << q.substr(0, 40) << " " << raw.body.substr(0, 200);
    }
    // Ids with CR/LF or NUL are only ids: nothing is found, nothing breaks.
    ASSERT_EQ(Call("POST", base, R"({"name":"table-maker"})").status, 200) << base;
    for (const std::string id : {"a%0D%0Ab", "a%00b", "%27%3B--"}) {
      auto r = Call("GET", base + "/" + id);
      EXPECT_EQ(r.status, 200) << base << " " << id << " " << r.body;
      auto d = Call("DELETE", base + "/" + id);
      EXPECT_EQ(d.status, 400) << base << " " << id << " " << d.body;
    }
  }
}

// ---- safe zones ----

TEST_P(AccessTest, SafeZoneListSeedsTheDefaultSetOnAnEmptyTable) {
  const std::string path = "/core/safezone";
  // A filter that matches nothing still seeds.
  auto none = List(path, {{"filter", {{"name", "no such zone"}}}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");

  auto all = List(path, {{"withCount", true}, {"project", {{"num", 1}}}, {"limit", 1000}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.headers.Get("Count"), "256");
  std::map<std::string, double> by_name;
  std::set<std::string> ids;
  for (const auto& z : all.Doc()) {
    EXPECT_EQ(Keys(z), (std::set<std::string>{"id", "name", "num"})) << z.dump();
    by_name[z.value("name", "")] = z.value("num", -1.0);
    ids.insert(z.value("id", ""));
  }
  ASSERT_EQ(by_name.size(), 256u);
  EXPECT_EQ(by_name["A"], 1);
  EXPECT_EQ(by_name["Z"], 26);
  EXPECT_EQ(by_name["27"], 27);
  EXPECT_EQ(by_name["256"], 256);
  EXPECT_EQ(by_name.count("26"), 0u);

  // Without a projection: id and name only.
  auto plain = Call("GET", path);
  EXPECT_EQ(Keys(plain.Doc()[0]), (std::set<std::string>{"id", "name"}));

  // Deleting every zone makes the next list seed again under new ids.
  for (const auto& id : ids) ASSERT_EQ(Call("DELETE", path + "/" + id).status, 200);
  auto again = List(path, {{"withCount", true}, {"limit", 1000}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.headers.Get("Count"), "256");
  for (const auto& z : again.Doc()) EXPECT_EQ(ids.count(z.value("id", "")), 0u) << z.dump();
}

TEST_P(AccessTest, SafeZoneConcurrentSeedersLetOneIn) {
  // Both seeders insert the whole set; the unique names let one transaction in and refuse the other whole.
  std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
  SafeZoneStore store(db);
  static const sql::TableModel model = entity::SafeZone::Model();
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, entity::SafeZone::TableName(), &model).has_value());
  auto rows = [] {
    std::vector<entity::SafeZone> out;
    for (const auto& f : DefaultSafeZones()) out.push_back(*f.ToEntity());
    return out;
  };
  auto one = rows(), two = rows();
  Status r1, r2;
  std::thread t1([&] { r1 = store.Seed(ctx_, project_, one); });
  std::thread t2([&] { r2 = store.Seed(ctx_, project_, two); });
  t1.join();
  t2.join();
  ASSERT_NE(r1.has_value(), r2.has_value()) << (r1 ? "" : r1.error().Text()) << (r2 ? "" : r2.error().Text());
  const Error& err = r1 ? r2.error() : r1.error();
  EXPECT_EQ(err.code, kCodeTxFailed) << err.Text();
  EXPECT_EQ(err.status, 400);
  auto n = store.Count(ctx_, project_, sql::QueryOption{});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 256);
}

TEST_P(AccessTest, SafeZoneIdAndNameRulesAndNum) {
  const std::string path = "/core/safezone";
  std::string id = Create(path, {{"name", "zone"}, {"num", 0}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(Read(path, id)["num"], 0);

  const struct {
    Json body;
    int64_t code;
    const char* field;
  } refused[] = {
      {{{"id", "   "}, {"name", "x"}}, kCodeIdEmpty, "id"},
      {{{"id", id}, {"name", "x"}}, kCodeIdTaken, "id"},
      {{{"name", "zone"}}, kCodeNameTaken, "name"},
      {{{"name", " "}}, kCodeNameEmpty, "name"},
  };
  for (const auto& tc : refused) {
    auto r = Call("POST", path, tc.body.dump());
    EXPECT_EQ(r.status, 400) << tc.body.dump();
    EXPECT_EQ(Code(r), tc.code) << tc.body.dump() << " " << r.body;
    EXPECT_TRUE(r.Doc().contains(tc.field)) << tc.body.dump() << " " << r.body;
  }
  auto taken = Call("POST", path, Json{{"id", id}, {"name", "x"}}.dump());
  EXPECT_EQ(taken.Doc()["id"], "编号[" + id + "]已被占用") << taken.body;

  ASSERT_EQ(Call("PATCH", path + "/" + id, R"({"num":7})").status, 200);
  ASSERT_EQ(Call("PATCH", path + "/" + id, R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(Read(path, id)["num"], 7);
  ASSERT_EQ(Call("PUT", path + "/" + id, R"({"name":"renamed"})").status, 200);
  EXPECT_FALSE(Read(path, id).contains("num"));
}

// ---- refused-call records ----

std::string LocalSuffix(int y, int mo, int d, int h) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  long off = local.tm_gmtoff / 60;
  if (off == 0) return "Z";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return buf;
}

TEST_P(AccessTest, APIPermissionTimeIsLocalAndAnsweredAsRFC3339) {
  const std::string path = "/core/apipermission";
  std::string id = Create(path, {{"time", "2024-05-01 10:00:00"}, {"user", {{"id", "u1"}, {"name", "dropped"}}}});
  const Json got = Read(path, id);
  EXPECT_EQ(got.value("time", ""), "2024-05-01T10:00:00" + LocalSuffix(2024, 5, 1, 10)) << got.dump();

  // No time: the time of insertion.
  std::string now = Create(path, {{"url", "/core/x"}});
  EXPECT_FALSE(Read(path, now).value("time", "").empty());

  auto bad = Call("POST", path, R"({"time":"soon"})");
  EXPECT_EQ(bad.status, 400) << bad.body;

  auto gone = Call("DELETE", path + "/nobody");
  EXPECT_EQ(Code(gone), 100030002) << gone.body;
  EXPECT_EQ(Read(path, "nobody"), Json::object());

  auto plain = Call("GET", path);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  for (const auto& r : plain.Doc()) EXPECT_EQ(Keys(r), std::set<std::string>{"id"}) << r.dump();

  auto bounds = List(path, {{"filter", {{"time", {{"$gte", "2024-05-01"}, {"$lt", "2024-05-02"}}}}}});
  ASSERT_EQ(bounds.status, 200) << bounds.body;
  ASSERT_EQ(bounds.Doc().size(), 1u) << bounds.body;
  EXPECT_EQ(bounds.Doc()[0].value("id", ""), id);
  auto not_a_date = List(path, {{"filter", {{"time", {{"$gte", "yesterday-ish"}}}}}});
  EXPECT_EQ(not_a_date.status, 400);
  EXPECT_EQ(Code(not_a_date), kCodeTimeParse) << not_a_date.body;
}

TEST_P(AccessTest, APIPermissionListByUserAttachesTheUsersOfThePage) {
  const std::string path = "/core/apipermission";
  entity::User alice;
  alice.id = "u1";
  alice.name = "alice";
  entity::User bob;
  bob.id = "u2";
  bob.name = "bob";
  Put(std::vector<entity::User>{alice, bob});
  for (const char* user : {"u1", "u1", "u2", "gone"}) Create(path, {{"user", {{"id", user}}}, {"url", "/core/a"}});

  auto mine = List(path, {{"filter", {{"userId", "u1"}}}, {"withCount", true}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.headers.Get("Count"), "2");
  ASSERT_EQ(mine.Doc().size(), 2u) << mine.body;
  for (const auto& r : mine.Doc()) {
    EXPECT_EQ(Keys(r), (std::set<std::string>{"id", "user"})) << r.dump();
    EXPECT_EQ(r["user"].value("id", ""), "u1") << r.dump();
    EXPECT_EQ(r["user"].value("name", ""), "alice") << r.dump();
  }

  auto both = List(path, {{"filter", {{"userId", {{"$in", {"u1", "u2"}}}}}}, {"withCount", true}});
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.headers.Get("Count"), "3");

  // A user that no longer exists lists with its id only.
  auto orphan = List(path, {{"filter", {{"userId", "gone"}}}});
  ASSERT_EQ(orphan.Doc().size(), 1u) << orphan.body;
  EXPECT_EQ(orphan.Doc()[0]["user"].value("id", ""), "gone") << orphan.body;
  EXPECT_FALSE(orphan.Doc()[0]["user"].contains("name")) << orphan.body;

  // Projected user fields come from the user table.
  auto named = List(path, {{"project", {{"user.name", 1}, {"url", 1}}}, {"sort", {{"id", 1}}}});
  ASSERT_EQ(named.status, 200) << named.body;
  ASSERT_EQ(named.Doc().size(), 4u);
  for (const auto& r : named.Doc()) EXPECT_TRUE(r["user"].contains("id")) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(Dialects, AccessTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::access
