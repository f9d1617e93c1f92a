// The periodic backup plans over HTTP on real databases, their jobs on a scheduler driven by a fake clock and the
// exports those jobs start, the start-up that schedules the stored plans of every project again, and hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backup/backup_cycle_fixture.h"
#include "entity/helpers/store_fixture.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::CycleServed;
using testing::FakeProjects;
using testing::LocalAt;
using testing::LogFile;
using testing::WaitUntil;
namespace fs = std::filesystem;

// 10:00 local time on the day the tests run in.
TimePoint Ten() { return LocalAt(2026, 5, 14, 10, 0, 0); }

// An empty file or a null cycle leaves its key out of the body altogether, so a test can tell a
// missing field from a bad value: Plan("a", Cycle(1, "h"), "") has no "fileName", while Cycle(0,
// "h") is sent as it stands.
Json Plan(const std::string& name, Json cycle, const std::string& file = "f") {
  Json p = {{"name", name}, {"item", {{"mongodb", true}}}};
  if (!file.empty()) p["fileName"] = file;
  if (!cycle.is_null()) p["cycle"] = std::move(cycle);
  return p;
}
Json Cycle(int64_t count, const std::string& unit) { return Json{{"count", count}, {"unit", unit}}; }

// The fixture of both suites below. Call, Entry, Scheduled and WaitRuns go through served_, which
// is null until Serve has run; the helpers that read the database directly also work before that,
// so a test can store rows first and serve them afterwards.
class CycleTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base's SetUp returns from that function alone, so the failure has
    // to be looked at here before db_ is used.
    if (HasFatalFailure()) return;
    // The deleter does nothing: this pointer gives the module the shared type it asks for without
    // taking over the client, so no copy of it may be used once the client is gone.
    db_ptr_ = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }
  void TearDown() override {
    // The served module goes first. Its destructor stops the scheduler and shuts the pool down, so
    // no job is left working on the databases that are dropped next.
    served_.reset();
    for (const auto& p : extra_projects_) (void)db_->DropDB(ctx_, p);
    StoreTest::TearDown();
  }
  // A second call puts a new module, scheduler and clock in place of the earlier ones. The stored
  // rows stay, since they belong to the database and not to the served object.
  CycleServed& Serve(std::shared_ptr<const auth::ProjectList> projects = nullptr, TimePoint start = Ten()) {
    served_ = std::make_unique<CycleServed>(db_ptr_, project_, start, std::move(projects));
    return *served_;
  }
  system::testing::Reply Call(const std::string& method, const std::string& target, const Json& body = nullptr,
                              std::vector<std::pair<std::string, std::string>> extra = {}) {
    // A null Json would dump as the text "null", so it is turned into an empty body. The user is
    // fixed to "u1", the name the backups are later expected to carry.
    return served_->Call(method, target, body.is_null() ? "" : body.dump(), "u1", std::move(extra));
  }
  int64_t CountPlans(const std::string& project = "") {
    // A failed count is reported and then answered as -1, which no expected number of plans
    // equals, instead of reading a value that is not there.
    auto n = db_->Count(ctx_, project.empty() ? project_ : project, "backup_cycle", sql::QueryOption{}, nullptr);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n ? *n : -1;
  }
  Json StoredPlan(const std::string& id) {
    // The row is read past the HTTP layer, so it shows what was written: cycle and item come back
    // as JSON text, for example {"count":5,"unit":"h"} as a string, and "disable" is present even
    // when it is false.
    static const sql::TableModel model = entity::BackupCycle::Model();
    sql::Row found = Json::object();
    auto st = db_->FindByID(ctx_, project_, "backup_cycle", id, sql::Dest(found, &model));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return found;
  }
  // The backups of the project by creation, as "name" → the user of their task record.
  std::vector<std::pair<std::string, std::string>> Backups(const std::string& project = "") {
    const std::string p = project.empty() ? project_ : project;
    static const sql::TableModel model = entity::Backup::Model();
    sql::QueryOption q;
    // The oldest comes first, so index 0 is the first run and the tests can address the backups by
    // the order in which their periods came.
    q.sort = Json{{"createTime", 1}};
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, p, "backup", q, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    std::vector<std::pair<std::string, std::string>> out;
    TaskManagerStore tasks(db_ptr_, nullptr);
    for (const auto& r : rows) {
      // The task record is looked up under the backup's own id. If it cannot be read the user
      // becomes "?", so the comparison with the expected user fails visibly.
      auto task = tasks.Get(ctx_, p, r.value("id", ""));
      out.emplace_back(r.value("name", ""), task ? task->creator_id : "?");
    }
    return out;
  }
  // Waits until the project has `n` backups and none of them runs any more, so the clock may move on.
  bool WaitRuns(size_t n, const std::string& project = "") {
    const std::string p = project.empty() ? project_ : project;
    static const sql::TableModel model = entity::Backup::Model();
    return WaitUntil(
        [&] {
          std::vector<sql::Row> rows;
          if (!db_->FindFilter(ctx_, p, "backup", sql::QueryOption{}, sql::Dest(rows, &model))) return false;
          // The number must match exactly: with a backup too many this waits out its 30 seconds of
          // real time and answers false, just as with one too few. A read that fails counts as not
          // there yet.
          if (rows.size() != n) return false;
          for (const auto& r : rows)
            if (r.value("status", "") == "running") return false;
          // The rows alone are not enough. A run that still holds the gate would make the next
          // period's export be refused, so the gate has to be free as well before the clock is
          // moved.
          return !served_->module->run_control()->Busy();
        },
        30s);
  }
  // Jobs are kept by project and plan id together. The entry id tells more than presence: an equal
  // id before and after a call means the same job was kept, a different one that it was replaced.
  std::optional<cron::EntryId> Entry(const std::string& id, const std::string& project = "") {
    return served_->module->backup_cycle_service()->jobs()->EntryOf({project.empty() ? project_ : project, id});
  }
  // This counts whatever the scheduler holds, including the start-up timers that belong to no
  // plan's entry yet, so it can be higher than the number of plans for which Entry finds a job.
  size_t Scheduled() { return served_->scheduler->Size(); }

  std::shared_ptr<sql::Client> db_ptr_;
  std::unique_ptr<CycleServed> served_;
  std::vector<std::string> extra_projects_;
};

using BackupCycleTest = CycleTest;
// The scheduling on the fake clock, on PostgreSQL.
using BackupCycleJobTest = CycleTest;

TEST_P(BackupCycleTest, CreatedPlanIsListedByIdAndReadWithWhatItWasGiven) {
  Serve();
  auto r = Call("POST", "/core/backupCycle", Plan("p1", Cycle(2, "d")));
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply is an empty JSON string and does not carry the new id, which is why the tests look
  // the id up through the list.
  EXPECT_EQ(r.body, R"("")");
  EXPECT_EQ(CountPlans(), 1);

  auto ids = Call("GET", "/core/backupCycle");
  ASSERT_EQ(ids.status, 200) << ids.body;
  ASSERT_EQ(ids.Doc().size(), 1u) << ids.body;
  const std::string id = ids.Doc()[0].value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << ids.body;
  EXPECT_EQ(ids.Doc()[0], Json({{"id", id}})) << "a list without a projection reads the ids only";
  // The header is there but stays at 0 although one plan is listed; the total is given when the
  // query asks for it with withCount, as below.
  EXPECT_EQ(ids.headers.Get("Count"), "0");

  auto listed = served_->List({{"project", {{"name", 1}, {"cycle", 1}}}, {"withCount", true}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Doc(), Json::parse(R"([{"id":")" + id + R"(","name":"p1","cycle":{"count":2,"unit":"d"}}])"));
  EXPECT_EQ(listed.headers.Get("Count"), "1");

  auto got = Call("GET", "/core/backupCycle/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // The items that were not sent come back as false, and "disable" is left out of the reply while
  // the plan is enabled.
  EXPECT_EQ(got.Doc(), Json::parse(R"({"id":")" + id + R"(","name":"p1","fileName":"f","cycle":{"count":2,"unit":"d"},
      "item":{"fileServer":false,"html":false,"influxdb":false,"mongodb":true}})"));
  // The switch is written as false, so the row reads as enabled.
  EXPECT_EQ(StoredPlan(id).value("disable", Json(nullptr)), Json(false));
  EXPECT_TRUE(Entry(id).has_value());
  EXPECT_EQ(Scheduled(), 1u);
}

TEST_P(BackupCycleTest, RefusedPlansWriteNoRowAndScheduleNothing) {
  Serve();
  struct Case {
    Json body;
    std::string text;  // a part of the reply's message
  };
  // The range is checked before the sign, so the huge negative count gets the range message too.
  // 2^62 days times 24 is 3 * 2^65 hours, which would wrap to 0 in 64 bits. 3000000 hours fits an
  // integer easily but is about 342 years, past the last moment a clock of 64-bit nanoseconds can
  // represent, in 2262.
  const std::vector<Case> cases = {
      {Plan("a", Cycle(1, "H")), "创建的BackupCycle的周期的时间单位[H]不是小时h或者天d!"},
      {Plan("a", Cycle(1, "day")), "时间单位[day]"},
      {Plan("a", Cycle(1, "")), "时间单位[]"},
      {Plan("a", Cycle(0, "h")), "创建的BackupCycle的周期的数值[0]不能小于等于0"},
      // The message gives the period in hours.
      {Plan("a", Cycle(-1, "d")), "创建的BackupCycle的周期的数值[-24]不能小于等于0"},
      {Plan("a", Cycle(1, "h"), ""), "创建的BackupCycle的文件名字段不存在!"},
      {Plan("a", nullptr), "创建的BackupCycle的周期字段不存在或者类型不对!"},
      // A count whose period in hours does not fit: refused, never wrapped into a small period.
      {Plan("a", Cycle(4611686018427387904, "d")), "超过可表示的最大小时数"},
      {Plan("a", Cycle(-4611686018427387904, "d")), "超过可表示的最大小时数"},
      {Plan("a", Cycle(3000000, "h")), "创建的BackupCycle的周期[3000000h]超过可表示的最大小时数"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/core/backupCycle", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump() << r.body;
    // All refusals of a creation share this code, so the message is what proves that the intended
    // rule refused the plan.
    EXPECT_EQ(r.Doc().value("code", 0), 120250001) << c.body.dump() << r.body;
    EXPECT_NE(r.Doc().value("message", "").find(c.text), std::string::npos) << c.body.dump() << r.body;
  }
  // A name of blanks counts as no name.
  for (const std::string& name : {std::string(), std::string("   ")}) {
    auto r = Call("POST", "/core/backupCycle", Plan(name, Cycle(1, "h")));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 120250001) << r.body;
  }
  // Checked once after all the refusals, so a row or a job left behind by any of them shows up
  // here.
  EXPECT_EQ(CountPlans(), 0);
  EXPECT_EQ(Scheduled(), 0u);

  ASSERT_EQ(Call("POST", "/core/backupCycle", Plan("p1", Cycle(1, "h"))).status, 200);
  // The second plan differs in its cycle. The single job counted below is therefore the first
  // plan's, and the refused one has added none of its own.
  auto again = Call("POST", "/core/backupCycle", Plan("p1", Cycle(3, "h")));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.Doc().value("code", 0), 120250001) << again.body;
  EXPECT_EQ(again.Doc().value("message", ""), "名称[p1]已被占用") << again.body;
  EXPECT_EQ(CountPlans(), 1);
  EXPECT_EQ(Scheduled(), 1u);

  // A disabled plan is stored without a cycle and gets no job.
  auto off = Call("POST", "/core/backupCycle", Json{{"name", "p2"}, {"disable", true}});
  ASSERT_EQ(off.status, 200) << off.body;
  const std::string p2 = served_->IdOf("p2");
  ASSERT_FALSE(p2.empty());
  EXPECT_EQ(Call("GET", "/core/backupCycle/" + p2).Doc(), Json({{"id", p2}, {"name", "p2"}, {"disable", true}}));
  EXPECT_FALSE(Entry(p2).has_value());
  EXPECT_EQ(Scheduled(), 1u);
}

// The steps build on one another: p1 goes through refused changes, a new cycle, off, on and
// deletion, while the disabled p2 stays as it is. The expected counts hold for this order only.
TEST_P(BackupCycleTest, ChangesReadsAndDeletionsOfPlans) {
  Serve();
  ASSERT_EQ(Call("POST", "/core/backupCycle", Plan("p1", Cycle(1, "h"))).status, 200);
  ASSERT_EQ(Call("POST", "/core/backupCycle", Json{{"name", "p2"}, {"disable", true}}).status, 200);
  const std::string p1 = served_->IdOf("p1");
  const std::string p2 = served_->IdOf("p2");
  ASSERT_FALSE(p1.empty());
  // Remembered so that the refused changes below can be shown to keep this very job, and the
  // accepted one to replace it.
  const auto job = Entry(p1);
  ASSERT_TRUE(job.has_value());

  // A change has to carry the name even when the name is to stay the same.
  auto nameless = Call("PATCH", "/core/backupCycle/" + p1, Json{{"fileName", "g"}, {"cycle", Cycle(1, "h")}});
  EXPECT_EQ(nameless.status, 400) << nameless.body;
  EXPECT_EQ(nameless.Doc().value("code", 0), 120250003) << nameless.body;
  auto taken = Call("PATCH", "/core/backupCycle/" + p1, Plan("p2", Cycle(1, "h")));
  EXPECT_EQ(taken.Doc().value("code", 0), 120250003) << taken.body;
  EXPECT_EQ(taken.Doc().value("message", ""), "名称[p2]已被占用") << taken.body;
  auto unit = Call("PATCH", "/core/backupCycle/" + p1, Plan("p1", Cycle(1, "w")));
  EXPECT_EQ(unit.Doc().value("message", ""), "修改的BackupCycle的周期的时间单位[w]不是小时h或者天d") << unit.body;
  auto zero = Call("PATCH", "/core/backupCycle/" + p1, Plan("p1", Cycle(0, "d")));
  EXPECT_EQ(zero.Doc().value("message", ""), "修改BackupCycle的周期的数值[0]不能小于等于0") << zero.body;
  auto file = Call("PATCH", "/core/backupCycle/" + p1, Plan("p1", Cycle(1, "h"), ""));
  EXPECT_EQ(file.Doc().value("message", ""), "修改的BackupCycle的文件名字段不存在或者类型不对!") << file.body;
  EXPECT_EQ(Entry(p1), job) << "a refused change keeps the job";

  // Its own name, a new cycle and no id in the body: the job is replaced.
  auto same =
      Call("PATCH", "/core/backupCycle/" + p1, Json{{"name", "p1"}, {"fileName", "g"}, {"cycle", Cycle(5, "h")}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.Doc(), Json({{"status", "OK"}}));
  Json row = StoredPlan(p1);
  // The stored cycle is compared as text, so the order of its keys matters here.
  EXPECT_EQ(row.value("cycle", ""), R"({"count":5,"unit":"h"})");
  EXPECT_EQ(row.value("fileName", ""), "g");
  EXPECT_EQ(row.value("item", ""), R"({"fileServer":false,"html":false,"influxdb":false,"mongodb":true})")
      << "a change without items keeps the stored ones";
  ASSERT_TRUE(Entry(p1).has_value());
  EXPECT_NE(Entry(p1), job);
  // A new entry id with the count still at 1 means the old job has left the scheduler as well and
  // will not fire next to the new one.
  EXPECT_EQ(Scheduled(), 1u);

  // Switched off: the job goes and the switch is written; left out again, the plan is on once more.
  ASSERT_EQ(Call("PATCH", "/core/backupCycle/" + p1, Json{{"name", "p1"}, {"disable", true}}).status, 200);
  EXPECT_EQ(StoredPlan(p1).value("disable", Json(nullptr)), Json(true));
  EXPECT_FALSE(Entry(p1).has_value());
  EXPECT_EQ(Scheduled(), 0u);
  ASSERT_EQ(Call("PATCH", "/core/backupCycle/" + p1, Plan("p1", Cycle(1, "h"))).status, 200);
  // The change before this said nothing about the switch, so a missing "disable" has to be written
  // as false; otherwise the row would keep its true while the plan has a job.
  EXPECT_EQ(StoredPlan(p1).value("disable", Json(nullptr)), Json(false));
  EXPECT_TRUE(Entry(p1).has_value());

  // A POST carrying the id of an existing plan is refused by its row and leaves that plan's job alone.
  const auto kept = Entry(p1);
  // The name p9 is free, so the id is the one thing that can be refused. The entry is compared
  // besides the count, because a job swapped for another would still count as 1.
  auto used =
      Call("POST", "/core/backupCycle", Json{{"id", p1}, {"name", "p9"}, {"fileName", "f"}, {"cycle", Cycle(2, "h")}});
  EXPECT_EQ(used.status, 400) << used.body;
  EXPECT_EQ(used.Doc().value("code", 0), 120250001) << used.body;
  EXPECT_EQ(Entry(p1), kept);
  EXPECT_EQ(Scheduled(), 1u);
  EXPECT_EQ(CountPlans(), 2);

  // A change of an id without a row writes nothing and still schedules its job (until the next start); a plan
  // created later under that id takes the job's place.
  ASSERT_EQ(Call("PATCH", "/core/backupCycle/ghost", Plan("ghost", Cycle(1, "h"))).status, 200);
  const auto ghost = Entry("ghost");
  ASSERT_TRUE(ghost.has_value());
  EXPECT_EQ(CountPlans(), 2);
  // Both numbers are 2, but they count different plans: the rows are p1 and the disabled p2, the
  // jobs are those of p1 and ghost.
  EXPECT_EQ(Scheduled(), 2u);
  auto created = Call("POST", "/core/backupCycle",
                      Json{{"id", "ghost"}, {"name", "ghost"}, {"fileName", "f"}, {"cycle", Cycle(3, "h")}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(Entry("ghost").has_value());
  EXPECT_NE(Entry("ghost"), ghost);
  // Had the ghost's earlier job stayed beside the new one, this would be 3.
  EXPECT_EQ(Scheduled(), 2u);
  ASSERT_EQ(Call("DELETE", "/core/backupCycle/ghost").status, 200);
  EXPECT_EQ(Scheduled(), 1u);

  // An unknown id is not an error: a read answers an empty object and a deletion answers OK, so a
  // caller cannot tell from the status whether a plan was there.
  EXPECT_EQ(Call("GET", "/core/backupCycle/no-such-plan").Doc(), Json::object());
  auto gone = Call("DELETE", "/core/backupCycle/no-such-plan");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Doc(), Json({{"status", "OK"}}));
  ASSERT_EQ(Call("DELETE", "/core/backupCycle/" + p1).status, 200);
  EXPECT_FALSE(Entry(p1).has_value());
  EXPECT_EQ(Scheduled(), 0u);
  EXPECT_EQ(CountPlans(), 1);
  EXPECT_EQ(Call("GET", "/core/backupCycle/" + p2).Doc().value("name", ""), "p2");

  // Every route needs a token.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/core/backupCycle"},
                                                        {"GET", "/core/backupCycle"},
                                                        {"GET", "/core/backupCycle/" + p2},
                                                        {"PATCH", "/core/backupCycle/" + p2},
                                                        {"DELETE", "/core/backupCycle/" + p2}}) {
    // This goes to the engine directly, because Call would add the headers of a signed-in user.
    // Only the project header is sent, and the body is a valid plan, so the 401 cannot come from
    // the plan's own rules.
    auto r = system::testing::Serve(*served_->engine, method, target, {{"x-request-project", project_}},
                                    Plan("x", Cycle(1, "h")).dump());
    EXPECT_EQ(r.status, 401) << method << " " << target << r.body;
  }
  // Neither the POST nor the DELETE without a token has changed the table.
  EXPECT_EQ(CountPlans(), 1);
}

TEST_P(BackupCycleTest, HostileInputIsRefusedOrStoredAsText) {
  Serve();
  ASSERT_EQ(Call("POST", "/core/backupCycle", Plan("keep", Cycle(1, "h"))).status, 200);

  const std::string sly = "it's \"x\"; drop table backup_cycle; --";
  // The path in the file name is kept as plain text. The clock never moves in this test, so no
  // export is started with it.
  auto r = Call("POST", "/core/backupCycle", Plan(sly, Cycle(1, "h"), "../../etc/f"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The apostrophe is kept in its escaped form (as every written text under /core) and answered as written.
  std::string id;
  // The names are compared as answered rather than through the filter of IdOf, so the lookup does
  // not depend on how a filter matches the escaped form in the table.
  for (const auto& p : served_->List({{"project", {{"name", 1}}}}).Doc())
    if (p.value("name", "") == sly) id = p.value("id", "");
  ASSERT_FALSE(id.empty());
  auto got = Call("GET", "/core/backupCycle/" + id);
  EXPECT_EQ(got.Doc().value("name", ""), sly) << got.body;
  EXPECT_EQ(got.Doc().value("fileName", ""), "../../etc/f") << got.body;
  EXPECT_EQ(CountPlans(), 2);

  // Bodies of the wrong shape are bad requests; nothing is written or scheduled.
  std::string deep;
  // Built as text, this gives 5000 objects inside one another around the number 1. It is sent both
  // as a field's value and as the whole body.
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";
  for (const std::string& body :
       {std::string(R"({"name":"x","cycle":"1h","fileName":"f"})"),
        std::string(R"({"name":"x","cycle":{"count":"2","unit":"h"},"fileName":"f"})"),
        std::string(R"({"name":"x","cycle":{"count":1.5,"unit":"h"},"fileName":"f"})"),
        std::string(R"({"name":"x","cycle":{"count":18446744073709551615,"unit":"h"},"fileName":"f"})"),
        std::string(R"({"name":"x","disable":"yes"})"), std::string(R"({"name":5})"), std::string("[]"),
        std::string("{\"name\":"), "{\"name\":\"x\",\"i18nProp\":" + deep + "}", deep}) {
    // The raw string is sent through the served object, since the fixture's Call takes Json and
    // could not send a broken text. The code differs from the 120250001 of a plan refused by its
    // rules.
    auto bad = served_->Call("POST", "/core/backupCycle", body);
    EXPECT_EQ(bad.status, 400) << body.substr(0, 80) << bad.body.substr(0, 200);
    EXPECT_EQ(bad.Doc().value("code", 0), 100020001) << body.substr(0, 80) << bad.body.substr(0, 200);
  }
  // A name the database refuses (a NUL byte on PostgreSQL, a name too long for its unique index): the plan's job
  // goes with its row.
  for (const std::string& name : {std::string("a\0b", 3), std::string(20000, 'n')}) {
    // The explicit length of 3 keeps the NUL byte inside the name; without it the literal would
    // end after "a".
    auto refused = Call("POST", "/core/backupCycle", Plan(name, Cycle(1, "h")));
    // Another dialect may store it and keep its job; the count below holds either way.
    if (GetParam() != "postgres" && refused.status == 200) continue;
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 200);
    EXPECT_EQ(refused.Doc().value("code", 0), 120250001) << refused.body.substr(0, 200);
  }
  // The two numbers are compared with each other, not with a fixed one: PostgreSQL is left with
  // two plans, while another dialect may also have stored the odd names, each with its job.
  EXPECT_EQ(static_cast<int64_t>(Scheduled()), CountPlans()) << "every stored enabled plan has one job, no other";

  // A query nested 200 levels deep.
  Json q = 1;
  // Each pass wraps the query so far into another {"$and": [...]}, starting from the bare number
  // 1.
  for (int i = 0; i < 200; ++i) q = Json{{"$and", Json::array({q})}};
  auto nested = served_->List({{"filter", q}});
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);
  EXPECT_EQ(nested.Doc().value("code", 0), 100020001) << nested.body.substr(0, 200);
  auto junk = Call("GET", "/core/backupCycle?query=%7Bnot-json");
  EXPECT_EQ(junk.Doc().value("code", 0), 100020001) << junk.body;

  // Line breaks and quotes in ids find nothing and change nothing.
  for (const char* bad_id : {"a%0D%0Ab", "%27%3B%20drop%20table%20backup_cycle", "..%2F..%2Fx"}) {
    // The escapes stand for a line break, a quote with a statement after it, and a path that
    // climbs up. Each is answered just like an id that does not exist.
    EXPECT_EQ(Call("GET", std::string("/core/backupCycle/") + bad_id).Doc(), Json::object()) << bad_id;
    EXPECT_EQ(Call("DELETE", std::string("/core/backupCycle/") + bad_id).status, 200) << bad_id;
  }
  EXPECT_GE(CountPlans(), 2);
  EXPECT_FALSE(served_->IdOf("keep").empty());
}

TEST_P(BackupCycleJobTest, AJobBacksUpEveryPeriodAsItsCreatorUntilSwitchedOffOrDeleted) {
  Serve();
  auto made = Call("POST", "/core/backupCycle", Plan("p1", Cycle(1, "h")), {{"Request-Token", "rt-1"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string p1 = served_->IdOf("p1");
  ASSERT_FALSE(p1.empty());

  served_->Advance(59min);
  EXPECT_TRUE(Backups().empty()) << "the first backup comes one period after the plan was made";
  served_->Advance(1min);
  ASSERT_TRUE(WaitRuns(1));
  // The backup's name is the plan's file name and the local time of the run, and its user is the
  // plan's creator, although no request is being served when the job fires.
  EXPECT_EQ(Backups()[0], std::make_pair(std::string("f_2026-05-14 11:00:00"), std::string("u1")));
  served_->Advance(1h);
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(Backups()[1].first, "f_2026-05-14 12:00:00");

  // While another run holds the gate the job's export is refused and logged; the next period runs again.
  const std::string refused =
      "执行周期备份任务[" + p1 + " @every 1h]失败:一次仅能有一个备份任务，已有正在备份的任务，请稍等！";
  {
    // The test holds the gate itself until the end of this block, so the run due at 13:00 meets a
    // gate that is taken.
    auto gate = served_->module->run_control()->TryTake();
    ASSERT_TRUE(gate.has_value());
    // The clock is moved directly because the served object's Advance also waits for the gate to
    // be free, and would wait out its 30 seconds while the test holds it.
    served_->clock->Advance(1h);
    EXPECT_TRUE(LogFile::Get().WaitCount(refused, 1)) << LogFile::Get().Text().substr(0, 2000);
  }
  EXPECT_EQ(Backups().size(), 2u);
  served_->Advance(1h);
  ASSERT_TRUE(WaitRuns(3));
  // The missed run of 13:00 is not made up for: the third backup is the one of 14:00.
  EXPECT_EQ(Backups()[2].first, "f_2026-05-14 14:00:00");
  EXPECT_GE(LogFile::Get().Count("执行周期备份任务[" + p1 + " @every 1h]完成！"), 3u);

  // Switched off, the plan starts nothing.
  ASSERT_EQ(Call("PATCH", "/core/backupCycle/" + p1, Json{{"name", "p1"}, {"disable", true}}).status, 200);
  served_->Advance(2h);
  EXPECT_EQ(Backups().size(), 3u);

  // A plan of two days fires after 48 hours; deleted, it starts nothing.
  ASSERT_EQ(Call("POST", "/core/backupCycle", Plan("p2", Cycle(2, "d"), "g")).status, 200);
  served_->Advance(47h);
  EXPECT_EQ(Backups().size(), 3u);
  served_->Advance(1h);
  ASSERT_TRUE(WaitRuns(4));
  // The plan was made at 16:00 on the 14th, after the two hours in which p1 was off, so 48 hours
  // lead to 16:00 on the 16th.
  EXPECT_EQ(Backups()[3].first, "g_2026-05-16 16:00:00");
  ASSERT_EQ(Call("DELETE", "/core/backupCycle/" + served_->IdOf("p2")).status, 200);
  // A full period of the deleted plan passes, so a job left behind would have fired.
  served_->Advance(48h);
  EXPECT_EQ(Backups().size(), 4u);
  EXPECT_EQ(Scheduled(), 0u);
}

TEST_P(BackupCycleJobTest, AJobWithoutItemsRunsAndEveryRunEndsInFailure) {
  Serve();
  // Kept as the plans have it: a change builds the new job from its body alone.
  ASSERT_EQ(Call("POST", "/core/backupCycle", Plan("p1", Cycle(1, "h"))).status, 200);
  const std::string p1 = served_->IdOf("p1");
  ASSERT_EQ(Call("PATCH", "/core/backupCycle/" + p1, Json{{"name", "p1"}, {"fileName", "f"}, {"cycle", Cycle(1, "h")}})
                .status,
            200);
  served_->Advance(1h);
  ASSERT_TRUE(WaitUntil([&] { return Backups().size() == 1; }));
  static const sql::TableModel model = entity::Backup::Model();
  std::vector<sql::Row> rows;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "backup", sql::QueryOption{}, sql::Dest(rows, &model)).has_value());
  ASSERT_TRUE(WaitUntil([&] {
    // Emptied before each read, so that a read that fails leaves no rows of the round before to be
    // judged.
    rows.clear();
    (void)db_->FindFilter(ctx_, project_, "backup", sql::QueryOption{}, sql::Dest(rows, &model));
    return rows.size() == 1 && rows[0].value("status", "") == "fail";
  }));
  EXPECT_EQ(rows[0].value("log", ""), "备份项目不能为空！");
}

TEST_P(BackupCycleJobTest, StartUpRegistersEachProjectsPlansSevenMinutesApart) {
  const std::string other = core::testing::RandomName("t_");
  extra_projects_.push_back(other);
  BackupCycleStore store(db_ptr_);
  // The rows are written through the store and not over HTTP, so they exist without any job, as
  // plans do when a process starts. The assertions inside leave only the lambda, not the test.
  auto put = [&](const std::string& project, const std::string& name, Json form) {
    form["name"] = name;
    entity::BackupCycleSchema plan;
    ASSERT_TRUE(plan.FromJson(form).has_value());
    auto row = plan.ToEntity();
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(store.Create(ctx_, project, *row).has_value());
  };
  put(project_, "A", {{"id", "a"}, {"fileName", "fA"}, {"cycle", Cycle(1, "h")}, {"item", {{"mongodb", true}}}});
  put(project_, "B", {{"id", "b"}, {"disable", true}});
  put(project_, "C", {{"id", "c"}, {"fileName", "fC"}, {"cycle", Cycle(2, "h")}, {"item", {{"html", true}}}});
  put(other, "D", {{"id", "d"}, {"fileName", "fD"}, {"cycle", Cycle(2, "h")}});

  auto projects = std::make_shared<FakeProjects>(std::vector<std::string>{project_, other});
  Serve(projects);
  auto cleanup = served_->module->backup_cycle_service()->InitBackupCycleJob(ctx_);
  ASSERT_TRUE(cleanup.has_value());
  // One read of the list serves both projects.
  EXPECT_EQ(projects->Calls(), 1);
  // One timer per plan, the disabled one among them.
  ASSERT_TRUE(WaitUntil([&] { return Scheduled() == 4; })) << Scheduled();
  EXPECT_FALSE(Entry("a").has_value());

  served_->Advance(7min);
  // Each project counts its turns from the start for itself: a and d, both first in their
  // projects, are registered at 10:07, while c is third in its project and has to wait until
  // 10:21.
  ASSERT_TRUE(WaitUntil([&] { return Entry("a").has_value() && Entry("d", other).has_value(); }));
  EXPECT_FALSE(Entry("c").has_value());
  served_->Advance(7min);
  EXPECT_FALSE(Entry("b").has_value());
  EXPECT_FALSE(Entry("c").has_value()) << "the disabled plan takes its turn";
  served_->Advance(7min);
  ASSERT_TRUE(WaitUntil([&] { return Entry("c").has_value(); }));
  EXPECT_FALSE(Entry("b").has_value());
  // The jobs of a, c and d remain. The four start-up timers are used up, and the disabled b has
  // left nothing behind.
  EXPECT_EQ(Scheduled(), 3u);

  // A's first backup follows one period after its registration at 10:07, as the root user.
  served_->Advance(45min);
  EXPECT_TRUE(Backups().empty());
  served_->Advance(1min);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(Backups()[0], std::make_pair(std::string("fA_2026-05-14 11:07:00"), std::string("root")));
  EXPECT_GE(LogFile::Get().Count("执行周期备份任务[A @every 1h]完成！"), 1u);

  (*cleanup)();
  // The cleanup takes away the jobs of the registered plans too, not just start-up timers that are
  // still waiting.
  EXPECT_EQ(Scheduled(), 0u);
}

TEST_P(BackupCycleJobTest, AProjectListThatCannotBeReadIsAskedAgainAMinuteLater) {
  BackupCycleStore store(db_ptr_);
  entity::BackupCycleSchema plan;
  ASSERT_TRUE(plan.FromJson({{"id", "a"}, {"name", "A"}, {"fileName", "fA"}, {"cycle", Cycle(1, "h")}}).has_value());
  ASSERT_TRUE(store.Create(ctx_, project_, *plan.ToEntity()).has_value());

  // The first two reads fail, so the calls fall at 10:00, 10:01 and 10:02, and the third one gets
  // the list.
  auto projects = std::make_shared<FakeProjects>(std::vector<std::string>{project_}, 2);
  Serve(projects);
  // The log file is shared by the whole test program, so the failures already in it are counted
  // first and the two expected here are added to that number.
  const size_t failed = LogFile::Get().Count("初始化周期备份定时任务失败:项目服务不可用");
  auto cleanup = served_->module->backup_cycle_service()->InitBackupCycleJob(ctx_);
  ASSERT_TRUE(cleanup.has_value()) << "the start goes on while the list cannot be read";
  EXPECT_EQ(projects->Calls(), 1);
  EXPECT_GE(LogFile::Get().Count("查询项目错误,项目服务不可用"), 1u);

  served_->Advance(59s);
  EXPECT_EQ(projects->Calls(), 1);
  served_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return projects->Calls() == 2; }));
  served_->Advance(60s);
  ASSERT_TRUE(WaitUntil([&] { return projects->Calls() == 3; }));
  EXPECT_TRUE(LogFile::Get().WaitCount("初始化周期备份定时任务失败:项目服务不可用", failed + 2));
  // Read at 10:02: the plan is registered seven minutes later.
  ASSERT_TRUE(WaitUntil([&] { return Scheduled() == 1; }));
  // This stops at 10:08:59, one second before the plan's turn at 10:09, which shows that the seven
  // minutes run from the successful read and not from the start.
  served_->Advance(6min + 59s);
  EXPECT_FALSE(Entry("a").has_value());
  served_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return Entry("a").has_value(); }));
  served_->Advance(1h);
  EXPECT_EQ(projects->Calls(), 3) << "a list once read is not asked again";
  (*cleanup)();
}

// Both suite names stand for the same fixture, but GoogleTest runs a suite's tests for the values
// given under its own name, so each needs a line here. The HTTP tests run on three dialects, the
// scheduling ones on PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Dialects, BackupCycleTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Postgres, BackupCycleJobTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
