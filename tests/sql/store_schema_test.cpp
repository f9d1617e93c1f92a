// Opening the store, per-project qualification, DDL, migration, self-healing, transactions and the pool, on
// PostgreSQL, MariaDB and SQLite.
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "sql/pool.h"
#include "sql_fixture.h"
#include "test_models.h"

namespace core::sql::testing {
namespace {

using SchemaTest = DialectTest;

// Leaves out createTime and updateTime on purpose, so that a test can see the store fill them. The
// default status of 1 is what the tests filtering on {"status", 1} match.
Row Device(const std::string& id, const std::string& name, int status = 1) {
  return Row{{"id", id}, {"name", name}, {"status", status}, {"tableId", "t1"}};
}

// Both servers answer from information_schema.schemata and differ here just in the placeholder, $1
// against ?. On SQLite the result is false whether or not the project exists, so a caller has to
// branch on the dialect first; an EXPECT_FALSE on this function there would prove nothing.
bool SchemaExists(DialectTest& t, const std::string& project) {
  const std::string& d = t.GetParam();
  if (d == "sqlite3") {
    return false;  // answered by the file check of the caller
  }
  auto rows = t.Sql(project,
                    d == "postgres" ? "SELECT count(*) FROM information_schema.schemata WHERE schema_name = $1"
                                    : "SELECT count(*) FROM information_schema.schemata WHERE schema_name = ?",
                    {Value::Text(project)});
  // A bare count(*) gives one row even when nothing matches, so the first cell exists for an
  // unknown schema too and holds 0.
  return rows.values.at(0).at(0).get<int64_t>() > 0;
}

TEST(OpenTest, UnknownDialectFailsTheStart) {
  // The dialect name is matched exactly, case included: the names that work in these tests are
  // "postgres", "mysql" and "sqlite3", so "Postgres" and "sqlite" have to be refused rather than
  // read as near misses.
  for (const char* t : {"Postgres", "", "MySQL", "sqlite", "POSTGRES"}) {
    config::GormConf c;
    c.DBType = t;
    auto r = NewDB(c, core::SystemClock());
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().Text(), "unknown db");
    // A failed start is a plain error, not the kind with an HTTP status and a code that the
    // client's methods give to a request.
    EXPECT_FALSE(r.error().IsResponse());
  }
}

TEST(OpenTest, WrongPasswordFailsWithTheDriversError) {
  for (const char* d : {"postgres", "mysql"}) {
    // A missing server setting fails the test instead of skipping it, so a run without its
    // databases can't pass for a good one.
    if (auto miss = MissingEnv(d); !miss.empty()) GTEST_FAIL() << miss << " is not set";
    auto c = ConfigFor(d);
    // Set on both server sections because the loop's dialect decides which one is read. The value
    // is distinctive enough that finding it in the error text further down can't be a coincidence.
    const std::string secret = "no-such-password-4711";
    c.Postgres.Password = secret;
    c.MySQL.Password = secret;
    auto r = NewDB(c, core::SystemClock());
    ASSERT_FALSE(r.has_value()) << d;
    std::string text = r.error().Text();
    if (std::string(d) == "postgres") {
      EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("Error 1045: Access denied"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(secret), std::string::npos) << "the error must not show the password";
  }
}

TEST(OpenTest, PasswordWithSeparatorsIsPassedAsItIs) {
  // A password holding the characters of a connection text reaches the server as one value: it fails to log in
  // as a wrong password, never as a broken or altered connection setting.
  if (auto miss = MissingEnv("postgres"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
  auto c = ConfigFor("postgres");
  // Were this pasted between quotes into a key='value' connection text, the quote after x would
  // end the password and the rest would read as two more settings, host and dbname; the last quote
  // would then pair up neatly with the closing one.
  c.Postgres.Password = "x' host=203.0.113.1 dbname='y";
  auto r = NewDB(c, core::SystemClock());
  ASSERT_FALSE(r.has_value());
  // This message can come just from a server that was reached and checked the password. A changed
  // host would give a connection error and a broken text a parse error, so the wording is what
  // tells the cases apart.
  EXPECT_NE(r.error().Text().find("password authentication failed"), std::string::npos) << r.error().Text();
}

// One connection that has passed through more projects than SQLite attaches at once: a transaction on the project
// it let go of longest ago, and one writing two such projects together, each commit in full; a transaction that
// fails leaves neither project written.
TEST(OpenTest, SqliteTransactionsReachProjectsTheConnectionLetGo) {
  if (auto miss = MissingEnv("sqlite3"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
  // A directory of its own with a random suffix lets the test delete everything at the end without
  // touching files of another test.
  std::string dir = EnvOr("CORE_TEST_SQLITE_DIR") + "/full-" + RandomSuffix();
  config::GormConf c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = dir + "/core.db";
  // With a single connection every project passes through the same SQLite handle. A second one
  // could still have an early project attached and hide the case this test is after.
  c.MaxOpenConns = 1;
  c.MaxIdleConns = 1;
  auto r = NewDB(c, core::SystemClock());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  Ctx ctx;
  TableModel m = DeviceModel();
  std::vector<std::string> projects;
  // SQLite attaches ten databases by default, so with that limit fourteen saves on one connection
  // force it to let go of at least four. The transactions below start with the projects used
  // longest ago.
  for (int i = 0; i < 14; ++i) {
    projects.push_back("full" + std::to_string(i));
    ASSERT_TRUE(r->client->Save(ctx, projects.back(), "device", Item(Device("d0", "n"), &m)).has_value());
  }
  // Reads back through the same client and compares as a set, so row order doesn't matter. EXPECT
  // is used because ASSERT returns without a value and won't compile in a lambda that returns one.
  auto ids = [&](const std::string& project) {
    std::vector<Row> rows;
    EXPECT_TRUE(r->client->FindFilter(ctx, project, "device", QueryOption{}, Dest(rows, &m)).has_value());
    std::set<std::string> out;
    for (const auto& row : rows) out.insert(row.value("id", ""));
    return out;
  };
  // The function's result decides the outcome: Ok commits, Fail rolls back. Every failed Create is
  // therefore handed on; swallowing it would commit what had been written so far.
  auto tx = r->client->Transaction(ctx, [&](SimpleClient& t) -> Status {
    if (auto n = t.Create(ctx, projects[0], "device", Item(Device("d1", "n"), &m)); !n) return Fail(n.error());
    return Ok();
  });
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  tx = r->client->Transaction(ctx, [&](SimpleClient& t) -> Status {
    // Both projects have to be attached at the same time here, since one transaction spans the two
    // files.
    for (const auto& p : {projects[1], projects[2]}) {
      if (auto n = t.Create(ctx, p, "device", Item(Device("d2", "n"), &m)); !n) return Fail(n.error());
    }
    return Ok();
  });
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  // The failure comes after both inserts have gone in, so there is real work to undo in each of
  // the two files, not just in the last one written.
  tx = r->client->Transaction(ctx, [&](SimpleClient& t) -> Status {
    if (auto n = t.Create(ctx, projects[3], "device", Item(Device("d3", "n"), &m)); !n) return Fail(n.error());
    if (auto n = t.Create(ctx, projects[4], "device", Item(Device("d3", "n"), &m)); !n) return Fail(n.error());
    return Fail(Errorf("given up"));
  });
  ASSERT_FALSE(tx.has_value());
  // Each project got d0 from the seeding loop. Project 0 adds d1, projects 1 and 2 add d2, and
  // projects 3 and 4 stay at d0 because their d3 was rolled back.
  EXPECT_EQ(ids(projects[0]), (std::set<std::string>{"d0", "d1"}));
  EXPECT_EQ(ids(projects[1]), (std::set<std::string>{"d0", "d2"}));
  EXPECT_EQ(ids(projects[2]), (std::set<std::string>{"d0", "d2"}));
  EXPECT_EQ(ids(projects[3]), (std::set<std::string>{"d0"}));
  EXPECT_EQ(ids(projects[4]), (std::set<std::string>{"d0"}));
  // The connections are closed before the directory goes, so that no open handle still points at a
  // deleted file.
  r->cleanup();
  std::filesystem::remove_all(dir);
}

TEST(OpenTest, SqliteMakesTheDirectoryAndWorks) {
  if (auto miss = MissingEnv("sqlite3"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
  std::string dir = EnvOr("CORE_TEST_SQLITE_DIR") + "/open-" + RandomSuffix();
  config::GormConf c;
  c.DBType = "sqlite3";
  // Neither a nor b exists yet, so opening has to make the whole chain of directories; SQLite
  // itself creates a database file but no parent directory.
  c.Sqlite3.Path = dir + "/a/b/core.db";
  auto r = NewDB(c, core::SystemClock());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Checked before the first save, which shows that NewDB made the directory and not a later
  // write.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/a/b"));
  Ctx ctx;
  TableModel m = DeviceModel();
  Row row = Device("d1", "n1");
  ASSERT_TRUE(r->client->Save(ctx, "p1", "device", Item(row, &m)).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/a/b/projects/p1.db"));
  // A project named like the main file keeps a file of its own: dropping it leaves the main file alone.
  ASSERT_TRUE(r->client->Save(ctx, "core", "device", Item(row, &m)).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/a/b/projects/core.db"));
  ASSERT_TRUE(r->client->DropDB(ctx, "core").has_value());
  // The main file is core.db and the project's file is projects/core.db. A path built from the
  // project id alone, beside the main file, would make both names the same and the drop would
  // delete the store.
  EXPECT_TRUE(std::filesystem::exists(dir + "/a/b/core.db")) << "the main file was removed with project core";
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/b/projects/core.db"));
  // The other project still has to answer after the drop, so its file and its attachment were left
  // alone.
  std::vector<Row> rows;
  ASSERT_TRUE(r->client->FindFilter(ctx, "p1", "device", QueryOption{}, Dest(rows, &m)).has_value());
  EXPECT_EQ(rows.size(), 1u);
  r->cleanup();
  std::filesystem::remove_all(dir);
}

TEST_P(SchemaTest, FirstWriteCreatesDatabaseTableAndRow) {
  // The space and the point make the very first write depend on the name being quoted in the DDL
  // as well as in the insert. A project other than project_ is handed to the fixture through
  // extra_projects_.
  std::string project = "p 1." + RandomSuffix();
  extra_projects_.push_back(project);
  TableModel m = DeviceModel();
  Row row = Device("d1", "first");
  auto n = db_->Save(ctx_, project, "device", Item(row, &m));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 1);

  if (GetParam() == "sqlite3") {
    // The catalog is asked for the path instead of composing it here. It is reached through Store,
    // since the client interface that db_ points to doesn't offer core().
    auto* s = dynamic_cast<Store*>(db_);
    EXPECT_TRUE(std::filesystem::exists(s->core().sqlite->FileOf(project)));
  } else {
    EXPECT_TRUE(SchemaExists(*this, project));
  }
  if (GetParam() == "mysql") {
    // utf8mb4 is the MySQL character set that holds all of Unicode; its older utf8 stops at three
    // bytes a character and would reject or cut text such as emoji.
    auto cs = Sql(project, "SELECT default_character_set_name FROM information_schema.schemata WHERE schema_name = ?",
                  {Value::Text(project)});
    EXPECT_EQ(cs.values.at(0).at(0), "utf8mb4");
  }
  EXPECT_TRUE(TableExists(project, "device"));
  // Reads the row back to see what was stored. The creation time is held to at least 19
  // characters, the length of a date (10), a separator (1) and a time to the second (8), so a
  // fraction or a zone after it passes too.
  Row got;
  ASSERT_TRUE(db_->FindByID(ctx_, project, "device", "d1", Dest(got, &m)).has_value());
  EXPECT_EQ(got["name"], "first");
  EXPECT_EQ(got["status"], 1);
  // The store filled the time columns.
  EXPECT_TRUE(got["createTime"].is_string() && got["createTime"].get<std::string>().size() >= 19) << got.dump();
  EXPECT_TRUE(got["updateTime"].is_string()) << got.dump();
}

TEST_P(SchemaTest, NewFieldAddsTheColumnOnTheNextWrite) {
  TableModel v1 = DeviceModel();
  Row a = Device("d1", "a");
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(a, &v1)).has_value());
  auto before = ColumnsOf(project_, "device");
  EXPECT_EQ(std::count(before.begin(), before.end(), "extra"), 0);

  // The same table is now written with a newer model. The insert names a column the table lacks,
  // and the one Save call has to add it and still store the row, without the caller trying again.
  TableModel v2 = DeviceModelV2();
  Row b = Device("d2", "b");
  b["extra"] = "more";
  auto n = db_->Save(ctx_, project_, "device", Item(b, &v2));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto cols = ColumnsOf(project_, "device");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "extra"), cols.end());
  Row got;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "device", "d2", Dest(got, &v2)).has_value());
  EXPECT_EQ(got["extra"], "more");

  // A read that projects the new field on a table that lacks it migrates and reads again.
  TableModel v3 = v2;
  // Nothing has written this column and no table has it, so the read below is the first statement
  // to meet it.
  v3.columns.push_back({"later", ColType::kInt, 0, false, false, "", ""});
  QueryOption q;
  // Asking for the column by name is what makes the statement fail on the old table. After the
  // repair both d1 and d2 come back, although neither row was given a value for it.
  q.project = Json{{"later", 1}, {"id", 1}};
  std::vector<Row> rows;
  auto r = db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &v3));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(rows.size(), 2u);
  cols = ColumnsOf(project_, "device");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "later"), cols.end());
}

TEST_P(SchemaTest, MissingTableAnswersWithoutCreatingIt) {
  TableModel m = DeviceModel();
  Row item = Device("d1", "x");
  auto u = db_->UpdateByID(ctx_, project_, "device", "d1", Item(item, &m));
  ASSERT_FALSE(u.has_value());
  // A missing table is reported in two ways: a keyed update gives 404 with 100030001, a keyed read
  // gives 400 with 100030002. The message is the same, so a caller can tell them apart just by
  // status and code.
  EXPECT_EQ(u.error().status, 404);
  EXPECT_EQ(u.error().code, 100030001);
  EXPECT_EQ(u.error().message, "资源不存在");

  Row got;
  auto f = db_->FindByID(ctx_, project_, "device", "d1", Dest(got, &m));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().status, 400);
  EXPECT_EQ(f.error().code, 100030002);
  EXPECT_EQ(f.error().message, "资源不存在");

  QueryOption q;
  // Filtered calls treat a missing table as an empty one: Count, FindFilter and UpdateFilter
  // succeed with 0, unlike the keyed calls above.
  q.filter = Json{{"status", 1}};
  auto c = db_->Count(ctx_, project_, "device", q, &m);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(*c, 0);
  // The row placed here beforehand is a marker. With an empty vector the test couldn't tell a
  // destination left alone from one that was cleared.
  std::vector<Row> rows{Row{{"keep", 1}}};
  q.with_count = true;
  auto ff = db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &m));
  ASSERT_TRUE(ff.has_value()) << ff.error().Text();
  EXPECT_EQ(*ff, 0);
  EXPECT_EQ(rows.size(), 1u) << "the destination stays as it was";

  auto uf = db_->UpdateFilter(ctx_, project_, "device", q, Item(item, &m));
  ASSERT_TRUE(uf.has_value()) << uf.error().Text();
  EXPECT_EQ(*uf, 0);

  EXPECT_FALSE(TableExists(project_, "device"));
  // Looks for side effects of the calls above. SQLite readily creates a file when it opens one, so
  // a mere read could leave an empty project behind.
  if (GetParam() == "sqlite3") {
    EXPECT_FALSE(std::filesystem::exists(store().core().sqlite->FileOf(project_)));
  } else {
    EXPECT_FALSE(SchemaExists(*this, project_));
  }

  // The same on a project that exists, with the table missing.
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  // With the project in place the database reports a missing table instead of a missing schema or
  // database. That is another error from the server, and it has to lead to the same answers.
  auto u2 = db_->UpdateByID(ctx_, project_, "device", "d1", Item(item, &m));
  ASSERT_FALSE(u2.has_value());
  EXPECT_EQ(u2.error().status, 404);
  auto f2 = db_->FindByID(ctx_, project_, "device", "d1", Dest(got, &m));
  ASSERT_FALSE(f2.has_value());
  EXPECT_EQ(f2.error().code, 100030002);
  EXPECT_FALSE(TableExists(project_, "device"));
}

TEST_P(SchemaTest, KeyedWriteOfAMissingRowIsNoError) {
  TableModel m = DeviceModel();
  Row a = Device("d1", "a");
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(a, &m)).has_value());
  Row change = Row{{"name", "b"}};
  // The table exists here and just the row is missing, so the result is success with a count of 0,
  // where a missing table gives 404. A caller that needs the row to exist has to look at the
  // count.
  auto n = db_->UpdateByID(ctx_, project_, "device", "nope", Item(change, &m));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0);
}

TEST_P(SchemaTest, TransactionRollsBackOnErrorAndCommitsOtherwise) {
  TableModel m = DeviceModel();
  Row a = Device("d1", "a");
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(a, &m)).has_value());

  // A plain error with a text of its own, so the test can see that the transaction hands back
  // exactly this one and doesn't wrap it into a response.
  Error mine = Errorf("stop here");
  auto st = db_->Transaction(ctx_, [&](SimpleClient& tx) -> Status {
    Row b = Device("d2", "b");
    auto n = tx.Create(ctx_, project_, "device", Item(b, &m));
    if (!n) return Fail(n.error());
    Row seen;
    // The read goes through tx, because the new row is not committed yet and a read through db_
    // would run outside the transaction.
    if (auto f = tx.Find(ctx_, project_, "device", "d2", Dest(seen, &m)); !f) return f;
    EXPECT_EQ(seen["name"], "b") << "the transaction sees its own row";
    return Fail(mine);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_FALSE(st.error().IsResponse()) << "the function's error comes back unchanged";
  QueryOption all;
  // Counted through db_, after the transaction is over: d1 alone is left, so d2 was undone
  // although its insert had succeeded and had been read back.
  EXPECT_EQ(*db_->FindCount(ctx_, project_, "device", all), 1);

  // An exception has to do both things: undo the insert of d3 and travel on to the caller with its
  // type intact. The count after it would be 2 if the stack had unwound without a rollback.
  EXPECT_THROW(db_->Transaction(ctx_,
                                [&](SimpleClient& tx) -> Status {
                                  Row c = Device("d3", "c");
                                  (void)tx.Create(ctx_, project_, "device", Item(c, &m));
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  EXPECT_EQ(*db_->FindCount(ctx_, project_, "device", all), 1);

  auto ok = db_->Transaction(ctx_, [&](SimpleClient& tx) -> Status {
    // Uses the id of the row rolled back earlier, so success also shows that the first attempt
    // left no key behind.
    Row b = Device("d2", "b");
    if (auto n = tx.Create(ctx_, project_, "device", Item(b, &m)); !n) return Fail(n.error());
    // The change carries the name alone. Together with the insert of d2 it makes two different
    // kinds of write that have to be committed as one.
    Row change{{"name", "a2"}};
    if (auto n = tx.Update(ctx_, project_, "device", "d1", Item(change, &m)); !n) return Fail(n.error());
    return Ok();
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*db_->FindCount(ctx_, project_, "device", all), 2);
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "d1", Dest(got, &m)).has_value());
  EXPECT_EQ(got["name"], "a2");
}

TEST_P(SchemaTest, PoolNeverOpensMoreThanMaxOpenConns) {
  auto cfg = ConfigFor(GetParam());
  cfg.MaxOpenConns = 2;
  cfg.MaxIdleConns = 2;
  // Tags the connections of the limited pool so that the server can count them apart from those of
  // db_ and of the watcher: by application name on PostgreSQL, by default database on MariaDB.
  std::string marker = "core_pool_" + RandomSuffix();
  OpenOptions opts;
  opts.application_name = marker;
  if (GetParam() == "mysql") {
    // The server tells connections apart by their default database.
    ASSERT_TRUE(db_->CreateDB(ctx_, marker).has_value());
    extra_projects_.push_back(marker);
    cfg.MySQL.DBName = marker;
  }
  // Opening the same main file lets the limited client see the project that db_ fills below.
  if (GetParam() == "sqlite3") cfg.Sqlite3.Path = store().core().sqlite->main_path();
  auto opened = NewDB(cfg, core::SystemClock(), opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& limited = *opened->client;
  TableModel m = DeviceModel();
  std::vector<Row> seed;
  for (int i = 0; i < 50; ++i) seed.push_back(Device("d" + std::to_string(i), "n"));
  // Seeding goes through db_, so the readers find a ready table and none of them has to create or
  // migrate anything.
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(seed, &m)).has_value());

  std::atomic<bool> done{false};
  std::atomic<int64_t> server_max{0};
  // Polls through the fixture's Sql and not through the limited client, as that would take up one
  // of the two connections being measured. This thread alone writes server_max, so comparing first
  // and storing after loses no update; it is atomic because the main thread reads it.
  std::thread watcher([&] {
    // There is no server to ask, so server_max stays 0 and the pool's own figures carry the test
    // on SQLite.
    if (GetParam() == "sqlite3") return;
    while (!done) {
      Rows rows = GetParam() == "postgres"
                      ? Sql(project_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                            {Value::Text(marker)})
                      : Sql(project_, "SELECT count(*) FROM information_schema.processlist WHERE db = ?",
                            {Value::Text(marker)});
      int64_t n = rows.values.at(0).at(0).get<int64_t>();
      if (n > server_max) server_max = n;
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  // Ten threads with twenty reads each make 200 reads for two connections, so at times readers
  // have to wait for a free one. A wait must end in a result: an error because the pool is full
  // would be counted as a failure.
  for (int t = 0; t < 10; ++t) {
    readers.emplace_back([&] {
      Ctx ctx;
      for (int i = 0; i < 20; ++i) {
        std::vector<Row> rows;
        QueryOption q;
        if (!limited.FindFilter(ctx, project_, "device", q, Dest(rows, &m))) ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  // The order matters: the readers finish first so that the watcher sees the full load, and done
  // is set before the join, because the watcher's loop ends on nothing else.
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  // The pool's own high mark has no gaps, while the watcher may miss a short peak between two
  // polls. The lower bound of 1 shows that the figure was really recorded.
  auto stats = GetPoolStats(limited);
  EXPECT_LE(stats.max_open_seen, 2);
  EXPECT_GE(stats.max_open_seen, 1);
  EXPECT_LE(server_max.load(), 2);
  opened->cleanup();
  // The client object outlives its cleanup, so its figures can still be read: closing has to bring
  // the count of open connections down to zero.
  EXPECT_EQ(GetPoolStats(limited).open, 0);
}

TEST_P(SchemaTest, ProjectIdsThatCannotNameADatabaseAreRefused) {
  TableModel m = DeviceModel();
  Row row = Device("d1", "a");
  // The list holds blank ids, the quote characters of all dialects, control characters, an id of
  // 65 characters (MySQL allows 64) and the servers' own schemas. Every dialect refuses the whole
  // list, so "mysql" is refused on PostgreSQL too, and "PG_catalog" and "Performance_Schema" show
  // that letter case doesn't help.
  for (std::string bad : {std::string("  "), std::string(""), std::string("a'b"), std::string("a\"b"),
                          std::string("a`b"), std::string("a\nb"), std::string("a\x01"), std::string(65, 'x'),
                          std::string("public"), std::string("information_schema"), std::string("PG_catalog"),
                          std::string("mysql"), std::string("Performance_Schema")}) {
    // Writing, reading and creating are tried in turn, so the check has to sit on each way in. The
    // read matters as well: a filtered read of a project that is merely missing would succeed with
    // 0 rows.
    auto r = db_->Save(ctx_, bad, "device", Item(row, &m));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, 100030001);
    std::vector<Row> rows;
    auto f = db_->FindFilter(ctx_, bad, "device", QueryOption{}, Dest(rows, &m));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code, 100030001);
    EXPECT_FALSE(db_->CreateDB(ctx_, bad).has_value());
  }
}

TEST_P(SchemaTest, ProjectAndTableNamesStayOneIdentifier) {
  // A point, a space and a dash in the project id, a quote character in the table name.
  std::string project = "a.b c-" + RandomSuffix();
  extra_projects_.push_back(project);
  // The table name contains the very character its dialect quotes identifiers with, which is the
  // one that could end the name early.
  std::string table = GetParam() == "mysql" ? "we`ird.t" : "we\"ird.t";
  TableModel m = DeviceModel();
  Row row = Device("d1", "a");
  ASSERT_TRUE(db_->Save(ctx_, project, table, Item(row, &m)).has_value());
  EXPECT_TRUE(TableExists(project, table));
  // A name cut off at the quote character would have produced a table called we.
  EXPECT_FALSE(TableExists(project, "we"));
  std::vector<Row> rows;
  auto n = db_->FindFilter(ctx_, project, table, QueryOption{}, Dest(rows, &m));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(rows.size(), 1u);
  // A quote character inside a name is doubled, so on MySQL we`ird.t becomes `we``ird.t`. The
  // points in both names stay inside the quotes, and the one between the quoted parts is the real
  // separator. On SQLite the first part is the name the file is attached under, not the project
  // id.
  std::string q = GetParam() == "mysql" ? "`" : "\"";
  std::string expected_schema = GetParam() == "sqlite3" ? SqliteCatalog::SchemaName(project) : project;
  EXPECT_EQ(db_->GetTableName(project, table), q + expected_schema + q + "." + q + (GetParam() == "mysql" ? "we``ird.t" : "we\"\"ird.t") + q);
}

TEST_P(SchemaTest, CreateTableLeavesAnExistingTableUpdateTableMigratesIt) {
  TableModel v1 = DeviceModel();
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, "device", &v1).has_value());
  TableModel v2 = DeviceModelV2();
  // Succeeds although the table exists and lacks a column of this model: an existing table is left
  // as it is, and the caller is not told of the difference.
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, "device", &v2).has_value());
  auto cols = ColumnsOf(project_, "device");
  EXPECT_EQ(std::find(cols.begin(), cols.end(), "extra"), cols.end()) << "CreateTable never migrates";
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "device", &v2).has_value());
  cols = ColumnsOf(project_, "device");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "extra"), cols.end());
  // Twice is the same as once.
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "device", &v2).has_value());
  // No model: nothing to do and no error.
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "other", nullptr).has_value());
  EXPECT_FALSE(TableExists(project_, "other"));

  // The indexes and the comments of the row type are in place.
  std::set<std::string> indexes;
  if (GetParam() == "postgres") {
    for (auto& r : Sql(project_, "SELECT indexname FROM pg_indexes WHERE schemaname = $1 AND tablename = 'device'",
                       {Value::Text(project_)})
                       .values)
      indexes.insert(r[0].get<std::string>());
    auto c = Sql(project_,
                 "SELECT col_description(format('%I.%I', $1::text, 'device')::regclass, ordinal_position::int) "
                 "FROM information_schema.columns WHERE table_schema = $1 AND table_name = 'device' AND "
                 "column_name = 'extra'",
                 {Value::Text(project_)});
    EXPECT_EQ(c.values.at(0).at(0), "附加");
    auto desc = Sql(project_, "SELECT indexdef FROM pg_indexes WHERE schemaname = $1 AND indexname = 'idx_device_time'",
                    {Value::Text(project_)});
    // The sort direction is part of the index and has to survive into the database. The column
    // name appears in quotes because PostgreSQL would otherwise fold createTime to lower case.
    EXPECT_NE(desc.values.at(0).at(0).get<std::string>().find("\"createTime\" DESC"), std::string::npos);
  } else if (GetParam() == "mysql") {
    // The statistics view has one row for each column of an index, so DISTINCT brings an index
    // over several columns down to one name.
    for (auto& r : Sql(project_,
                       "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND "
                       "table_name = 'device'",
                       {Value::Text(project_)})
                       .values)
      indexes.insert(r[0].get<std::string>());
    auto c = Sql(project_,
                 "SELECT column_comment FROM information_schema.columns WHERE table_schema = ? AND table_name = "
                 "'device' AND column_name = 'extra'",
                 {Value::Text(project_)});
    EXPECT_EQ(c.values.at(0).at(0), "附加");
  } else {
    // A schema name can't be bound as a parameter, so it is put into the text in double quotes.
    // Each attached SQLite file has its own sqlite_master, hence the prefix.
    std::string schema = SqliteCatalog::SchemaName(project_);
    for (auto& r : Sql(project_, "SELECT name FROM \"" + schema + "\".sqlite_master WHERE type = 'index'").values)
      indexes.insert(r[0].get<std::string>());
    // SQLite has no column comments to query, but sqlite_master keeps the text of the CREATE
    // statement. The comment of the row type is therefore looked for inside that text.
    auto c = Sql(project_, "SELECT sql FROM \"" + schema + "\".sqlite_master WHERE name = 'device'");
    EXPECT_NE(c.values.at(0).at(0).get<std::string>().find("名称"), std::string::npos);
  }
  EXPECT_TRUE(indexes.count("idx_device_name")) << ::testing::PrintToString(indexes);
  EXPECT_TRUE(indexes.count("idx_device_time"));
  EXPECT_TRUE(indexes.count("idx_device_extra"));

  // The unique index holds.
  Row a = Device("d1", "a");
  // The two rows have different ids and share just this value, so nothing but the unique index on
  // extra can turn the second one away.
  a["extra"] = "same";
  Row b = Device("d2", "b");
  b["extra"] = "same";
  ASSERT_TRUE(db_->Create(ctx_, project_, "device", Item(a, &v2)).has_value());
  auto dup = db_->Create(ctx_, project_, "device", Item(b, &v2));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().code, 100030001);
  // A duplicate is no error class: CheckErr gives it back.
  Error cls = db_->CheckErr(project_, dup.error());
  EXPECT_EQ(cls.Text(), dup.error().Text());

  // The same row type on a second table of the project gets its own indexes.
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "device_archive", &v2).has_value());
  // Index names are unique within a schema on PostgreSQL and SQLite, so a second table can't
  // simply use the same names again: creation would fail or be passed over. The rejected second
  // insert below shows that this table has a unique index of its own.
  Row c = Device("d3", "c");
  c["extra"] = "x";
  Row d = Device("d4", "d");
  d["extra"] = "x";
  ASSERT_TRUE(db_->Create(ctx_, project_, "device_archive", Item(c, &v2)).has_value());
  EXPECT_FALSE(db_->Create(ctx_, project_, "device_archive", Item(d, &v2)).has_value());
}

TEST_P(SchemaTest, UpdateTableOfAMissingProjectFails) {
  TableModel m = DeviceModel();
  // Unlike Save, a migration doesn't create the project. It fails with a response error, and
  // CheckErr can still recognise the missing database in it.
  auto st = db_->UpdateTable(ctx_, project_, "device", &m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status, 400);
  EXPECT_EQ(st.error().code, 100030001);
  EXPECT_TRUE(IsErr(db_->CheckErr(project_, st.error()), ErrDBNotExist())) << st.error().Text();
}

TEST_P(SchemaTest, DropDBTakesEveryTableAlong) {
  TableModel m = DeviceModel();
  Row a = Device("d1", "a");
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(a, &m)).has_value());
  ASSERT_TRUE(db_->Save(ctx_, project_, "device2", Item(a, &m)).has_value());
  // Drops one of the two tables by itself first, so the later DropDB still has a table to take
  // along.
  ASSERT_TRUE(db_->DropTable(ctx_, project_, "device2").has_value());
  EXPECT_FALSE(TableExists(project_, "device2"));
  ASSERT_TRUE(db_->DropTable(ctx_, project_, "device2").has_value()) << "dropping what is missing succeeds";
  ASSERT_TRUE(db_->DropDB(ctx_, project_).has_value());
  EXPECT_FALSE(TableExists(project_, "device"));
  // Dropping a missing project succeeds just as dropping a missing table does, so clean-up code
  // may run twice.
  ASSERT_TRUE(db_->DropDB(ctx_, project_).has_value());
  // The project can be made again from scratch.
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(a, &m)).has_value());
  // This client had created the project once already, and has to notice that it is gone and build
  // database and table again rather than rely on what it made before.
  EXPECT_EQ(*db_->FindCount(ctx_, project_, "device", QueryOption{}), 1);
}

TEST_P(SchemaTest, CheckErrClassifiesTheServersOwnErrors) {
  TableModel m = DeviceModel();
  Row row = Device("d1", "a");
  // Missing project: a migration meets the missing database or schema.
  auto db_missing = db_->UpdateTable(ctx_, project_, "device", &m);
  ASSERT_FALSE(db_missing.has_value());
  EXPECT_TRUE(IsErr(db_->CheckErr(project_, db_missing.error()), ErrDBNotExist())) << db_missing.error().Text();
  // Missing table.
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  Row got;
  // The project now exists, so the lookup gets past the database and fails on the table. Each step
  // of this test repairs one thing to reach the next kind of error.
  auto table_missing = db_->Find(ctx_, project_, "device", "d1", Dest(got, &m));
  ASSERT_FALSE(table_missing.has_value());
  EXPECT_TRUE(IsErr(db_->CheckErr(project_, table_missing.error()), ErrTableNotExist()))
      << table_missing.error().Text();
  // Missing column.
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(row, &m)).has_value());
  // The row goes in without a model, so the unknown column reaches the server as given. Create is
  // used because it hands the error back, whereas Save with a model would add a missing column.
  Row map{{"id", "d2"}, {"nocol", 1}};
  auto col_missing = db_->Create(ctx_, project_, "device", Item(map));
  ASSERT_FALSE(col_missing.has_value());
  EXPECT_TRUE(IsErr(db_->CheckErr(project_, col_missing.error()), ErrUnknownColumn())) << col_missing.error().Text();
  // Anything else comes back as it is.
  auto dup = db_->Create(ctx_, project_, "device", Item(row, &m));
  ASSERT_FALSE(dup.has_value());
  Error same = db_->CheckErr(project_, dup.error());
  EXPECT_EQ(same.code, 100030001);
  EXPECT_EQ(same.Text(), dup.error().Text());
}

// Runs `task(i)` for i below `n` on threads of their own, all let go at the same moment; returns when all are done.
void RunAtOnce(int n, const std::function<void(int)>& task) {
  // Two latches are needed. The first tells the caller that all n threads are running; the second
  // lets them go together. Without the first, early threads could finish their task before the
  // last one had even started, and nothing would collide.
  std::latch ready(n), go(1);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop goes on changing it. The latches and the
    // task are captured by reference, which holds since all threads are joined before the function
    // returns. The task runs on n threads at once and must protect what it shares.
    threads.emplace_back([&, i] {
      ready.count_down();
      go.wait();
      task(i);
    });
  }
  ready.wait();
  go.count_down();
  for (auto& t : threads) t.join();
}

// A client of the test's dialect with `conns` connections to its database (the store's own file on SQLite).
Result<Opened> WideClient(const std::string& dialect, Store& store, int conns) {
  // The idle limit is raised along with the open limit. With a lower one, connections opened ahead
  // of time would be closed again on their return to the pool.
  auto conf = ConfigFor(dialect);
  conf.MaxOpenConns = conns;
  conf.MaxIdleConns = conns;
  if (dialect == "sqlite3") conf.Sqlite3.Path = store.core().sqlite->main_path();
  return NewDB(conf, core::SystemClock());
}

TEST_P(SchemaTest, ConcurrentFirstSavesIntoANewProjectAllSucceed) {
  // Forty tasks meet the missing project at once, each on a connection of its own: every one repairs (schema,
  // table, indexes) and inserts.
  auto opened = WideClient(GetParam(), store(), 40);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client* wide = opened->client.get();
  TableModel m = DeviceModel();
  // Every connection is open before any save (opening them one by one would keep the tasks apart).
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 40; ++i) {
      // On PostgreSQL each connection is held for 0.3 seconds, so the forty requests overlap and
      // none can reuse a connection that another has just given back. That pushes the pool towards
      // its full forty.
      warm.emplace_back([&] {
        Rows rows;
        auto& s = dynamic_cast<Store&>(*wide);
        (void)s.Query(ctx_, "", SqlText(GetParam() == "postgres" ? "SELECT pg_sleep(0.3)" : "SELECT 1"), rows);
      });
    }
    for (auto& t : warm) t.join();
  }
  // A few rounds, each into a new project, all forty saves of a round let go at the same moment.
  for (int round = 0; round < 4; ++round) {
    std::string project = project_ + "_" + std::to_string(round);
    extra_projects_.push_back(project);
    // Shared by the forty tasks: the counter is atomic, the text is written under the mutex. Both
    // are read after RunAtOnce has joined its threads, so no lock is needed there.
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex mu;
    RunAtOnce(40, [&](int i) {
      // Each task has its own id, so no save has a rightful reason to fail and every failure
      // counts against the repair.
      Row row = Device("d" + std::to_string(i), "n");
      auto r = wide->Save(ctx_, project, "device", Item(row, &m));
      if (!r) {
        ++failures;
        std::lock_guard lk(mu);
        if (first_failure.empty()) first_failure = r.error().Text();
      }
    });
    EXPECT_EQ(failures.load(), 0) << "round " << round << ": " << first_failure;
    // An error in the count shows up as -1, which gives a readable mismatch instead of reading a
    // value that isn't there.
    EXPECT_EQ(db_->Count(ctx_, project, "device", QueryOption{}, &m).value_or(-1), 40);
  }
  opened->cleanup();
}

TEST_P(SchemaTest, ConcurrentFirstSavesOfOneUniqueValueLeaveOneRow) {
  // Twenty tasks save rows that share a unique value into a table none of them has made: the table must appear
  // with its unique index, or an insert that lands between the two goes in beside another and the index then
  // fails to build over the duplicates.
  auto opened = WideClient(GetParam(), store(), 20);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client* wide = opened->client.get();
  // This model brings the unique index on extra; the plain device model wouldn't make the shared
  // value a conflict.
  TableModel m = DeviceModelV2();
  // Making the project beforehand narrows the race to the table and its indexes.
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  for (int round = 0; round < 4; ++round) {
    const std::string table = "device_u" + std::to_string(round);
    std::atomic<int> saved{0};
    RunAtOnce(20, [&](int i) {
      Row row = Device("d" + std::to_string(i), "n");
      row["extra"] = "same";
      // Nineteen of the twenty saves are expected to fail, so failures are not reported; just the
      // successes are counted.
      if (wide->Save(ctx_, project_, table, Item(row, &m))) ++saved;
    });
    // Both figures are needed. A save that reports success without leaving a row would show here,
    // and a row left by a save that reported failure would show in the count below.
    EXPECT_EQ(saved.load(), 1) << table;
    EXPECT_EQ(db_->Count(ctx_, project_, table, QueryOption{}, &m).value_or(-1), 1) << table;
  }
  opened->cleanup();
}

// A record and its companion row go in together: both, or neither when either insert fails (a taken key on either
// side, a missing companion table or column), with the error's kind as the single insert would give it.
TEST_P(SchemaTest, CreateWithWritesBothRowsOrNeither) {
  TableModel m = DeviceModel();
  Row seed = Device("d0", "seed");
  // Creates both tables with one row each. CreateWith gets no chance to repair here: one of the
  // cases below expects a missing companion table to be an error.
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(seed, &m)).has_value());
  ASSERT_TRUE(db_->Save(ctx_, project_, "device_twin", Item(seed, &m)).has_value());
  auto count = [&](const char* table) { return *db_->FindCount(ctx_, project_, table, QueryOption{}); };

  // The name contains both kinds of quote, so it comes back intact just if values are bound or
  // escaped properly in the combined insert.
  Row a = Device("d1", "it's \"a\"");
  Row a_twin = Device("t1", "twin of d1");
  auto n = db_->CreateWith(ctx_, project_, "device", Item(a, &m), "device_twin", Item(a_twin, &m));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The result counts the record alone, not the two rows written.
  EXPECT_EQ(*n, 1);
  Row got;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "device", "d1", Dest(got, &m)).has_value());
  EXPECT_EQ(got["name"], "it's \"a\"");
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "device_twin", "t1", Dest(got, &m)).has_value());
  EXPECT_EQ(got["name"], "twin of d1");
  EXPECT_TRUE(got["createTime"].is_string()) << "the companion's time columns are filled as by Create";

  struct Case {
    const char* name;
    Row first, second;
    const char* companion;
    ErrorKind kind;
  };
  // The cases fail at different points: on the companion when the record would already be in, on
  // the record itself, and on a table that doesn't exist. The first is the one that needs a real
  // undo.
  const Case cases[] = {
      {"taken key of the companion", Device("d2", "b"), Device("t1", "again"), "device_twin",
       ErrorKind::kAlreadyExists},
      {"taken key of the record", Device("d1", "again"), Device("t2", "b"), "device_twin", ErrorKind::kAlreadyExists},
      {"missing companion table", Device("d3", "c"), Device("t3", "c"), "no_such_table", ErrorKind::kMissingTable},
  };
  for (const auto& c : cases) {
    auto bad = db_->CreateWith(ctx_, project_, "device", Item(c.first, &m), c.companion, Item(c.second, &m));
    ASSERT_FALSE(bad.has_value()) << c.name;
    EXPECT_TRUE(Is(bad.error(), c.kind)) << c.name << ": " << bad.error().Text();
    // Two is the state after the good call: d0 and d1 in device, d0 and t1 in device_twin. The
    // tables are counted after every case, so a leftover is blamed on the case that caused it.
    EXPECT_EQ(count("device"), 2) << c.name << ": nothing of the pair stays";
    EXPECT_EQ(count("device_twin"), 2) << c.name << ": nothing of the pair stays";
  }
  // Both rows are given without a model here, so the unknown column is sent as it is and the
  // failure comes from the companion's side.
  auto no_column = db_->CreateWith(ctx_, project_, "device", Item(Row{{"id", "d4"}}), "device_twin",
                                   Item(Row{{"id", "t4"}, {"nocol", 1}}));
  ASSERT_FALSE(no_column.has_value());
  EXPECT_TRUE(Is(no_column.error(), ErrorKind::kMissingColumn)) << no_column.error().Text();
  EXPECT_EQ(count("device"), 2);
}

TEST_P(SchemaTest, ServerErrorsCarryTheirKinds) {
  TableModel m = DeviceModel();
  Row row = Device("d1", "a");
  // Goes through the kinds in the order the errors become possible: database missing, table
  // missing, column missing, key taken. Is looks at the kind carried by the error itself, with no
  // CheckErr in between.
  auto no_db = db_->UpdateTable(ctx_, project_, "device", &m);
  ASSERT_FALSE(no_db.has_value());
  EXPECT_TRUE(Is(no_db.error(), ErrorKind::kMissingDatabase)) << no_db.error().Text();
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  EXPECT_TRUE(db_->CreateDB(ctx_, project_).has_value()) << "creating what exists succeeds";
  Row got;
  auto no_table = db_->Find(ctx_, project_, "device", "d1", Dest(got, &m));
  ASSERT_FALSE(no_table.has_value());
  EXPECT_TRUE(Is(no_table.error(), ErrorKind::kMissingTable)) << no_table.error().Text();
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(row, &m)).has_value());
  auto no_column = db_->Create(ctx_, project_, "device", Item(Row{{"id", "d2"}, {"nocol", 1}}));
  ASSERT_FALSE(no_column.has_value());
  EXPECT_TRUE(Is(no_column.error(), ErrorKind::kMissingColumn)) << no_column.error().Text();
  auto dup = db_->Create(ctx_, project_, "device", Item(row, &m));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), ErrorKind::kAlreadyExists)) << dup.error().Text();
  // A timeout of zero and a short sleep make sure the deadline has passed before the call begins,
  // so the outcome doesn't hang on timing. The table and row exist by now, which leaves the
  // deadline as the one reason to fail.
  Ctx late = Ctx{}.WithTimeout(std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto deadline = db_->Find(late, project_, "device", "d1", Dest(got, &m));
  ASSERT_FALSE(deadline.has_value());
  EXPECT_TRUE(Is(deadline.error(), ErrorKind::kDeadline));
}

TEST_P(SchemaTest, SaveOfAMapRepairsNothingAndFails) {
  // A map gives no row type to create a table from: the retry fails like the first attempt.
  Row map{{"id", "d1"}};
  auto r = db_->Save(ctx_, project_, "device", Item(map));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 100030001);
  EXPECT_FALSE(TableExists(project_, "device"));
}

TEST_P(SchemaTest, ReadsAfterAMigrationSeeTheNewColumn) {
  // On PostgreSQL a statement prepared before the table changed has a stale plan; on one connection (so the same
  // cached statement is met) the read still answers, with the new column.
  auto cfg = ConfigFor(GetParam());
  cfg.MaxOpenConns = 1;
  cfg.MaxIdleConns = 1;
  if (GetParam() == "sqlite3") cfg.Sqlite3.Path = store().core().sqlite->main_path();
  auto opened = NewDB(cfg, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& one = *opened->client;
  TableModel v1 = DeviceModel();
  Row a = Device("d1", "a");
  ASSERT_TRUE(one.Save(ctx_, project_, "device", Item(a, &v1)).has_value());
  QueryOption q;
  // The filter stays the same in both loops, so the statement text doesn't change from one read to
  // the next and a cached statement can be met again.
  q.filter = {{"status", 1}};
  for (int i = 0; i < 3; ++i) {
    // No model is given to the destination, so the set of columns follows the table as it stands.
    // That is what makes the migration change the shape of the result.
    std::vector<Row> rows;
    ASSERT_TRUE(one.FindFilter(ctx_, project_, "device", q, Dest(rows)).has_value());
  }
  TableModel v2 = DeviceModelV2();
  // Runs on the one connection of this pool, which is the connection that holds the statements
  // used before.
  ASSERT_TRUE(one.UpdateTable(ctx_, project_, "device", &v2).has_value());
  for (int i = 0; i < 2; ++i) {
    std::vector<Row> rows;
    auto r = one.FindMany(ctx_, project_, "device", q, Dest(rows));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(rows.size(), 1u);
    // The key has to be present even though d1 was written without a value for it; a result in the
    // old shape would lack it altogether.
    EXPECT_TRUE(rows[0].contains("extra")) << rows[0].dump();
  }
  opened->cleanup();
}

// A connection that counts the looks at its socket and answers them as told.
class WatchedConn final : public Conn {
 public:
  Dialect dialect() const override { return Dialect::kPostgres; }
  Result<int64_t> Exec(const std::string&, const std::vector<Value>&) override { return 0; }
  Status Query(const std::string&, const std::vector<Value>&, Rows&) override { return Ok(); }
  Status Ping() override { return Ok(); }
  // Stands for the check that costs something: each call is counted, and it alone can discover
  // that the server closed the connection. Lost reports what is already known and leaves the
  // counter alone, so the tests can see which of the two the pool relied on.
  bool Broken() override {
    ++looks;
    return closed_by_server || lost;
  }
  bool Lost() override { return lost; }
  void Interrupt() override {}
  int looks = 0;
  bool closed_by_server = false;  // seen only by a look at the socket
  bool lost = false;              // known without one
};

// The pool looks at a connection's socket only where it can have changed unseen: after a failed statement and
// after a while idle. A connection the server closed is then not handed out again.
TEST(PoolLooks, SocketLookedAtAfterAFailureOrAnIdleWhileOnly) {
  // Counts the connections the pool asks for, which shows a replacement even if a new object
  // should land at the address of an old one.
  int made = 0;
  Pool pool([&](const Ctx&) -> Result<std::unique_ptr<Conn>> {
    ++made;
    return std::unique_ptr<Conn>(std::make_unique<WatchedConn>());
  }, PoolLimits{.max_open = 2, .max_idle = 2});
  auto watched = [](std::unique_ptr<Conn>& c) -> WatchedConn& { return dynamic_cast<WatchedConn&>(*c); };

  auto c = pool.Acquire(Ctx{});
  ASSERT_TRUE(c.has_value());
  // Kept as a bare pointer to compare identity. Ownership goes back to the pool with the release.
  Conn* first = c->get();
  pool.Release(std::move(*c));
  c = pool.Acquire(Ctx{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->get(), first) << "a connection back just now is handed out again";
  EXPECT_EQ(watched(*c).looks, 0) << "no look after statements that succeeded";

  // After a failed statement the release looks; a connection the server closed is dropped there.
  (*c)->failed = true;
  // Nothing but a look can reveal this. If the pool skipped the look after a failed statement, the
  // dead connection would go back to the idle ones and the two zeros below would not hold.
  watched(*c).closed_by_server = true;
  pool.Release(std::move(*c));
  EXPECT_EQ(pool.idle(), 0);
  // A dropped connection also has to leave the open count, or its place under max_open would be
  // lost for good.
  EXPECT_EQ(pool.open(), 0);

  // What the connection knows of being lost keeps it from the pool without a look.
  c = pool.Acquire(Ctx{});
  ASSERT_TRUE(c.has_value());
  // No failed statement is marked this time, so the pool has to go by Lost alone to keep the
  // connection out.
  watched(*c).lost = true;
  pool.Release(std::move(*c));
  EXPECT_EQ(pool.idle(), 0);

  // A connection idle a while is looked at before it is handed out: one closed meanwhile is not.
  c = pool.Acquire(Ctx{});
  ASSERT_TRUE(c.has_value());
  Conn* idle = c->get();
  pool.Release(std::move(*c));
  ASSERT_EQ(pool.idle(), 1);
  // Moves the time of the release back by two seconds in place of waiting. The pointer is still
  // good because the pool holds the connection among its idle ones.
  idle->released_at -= std::chrono::seconds(2);
  dynamic_cast<WatchedConn*>(idle)->closed_by_server = true;
  const int before = made;
  c = pool.Acquire(Ctx{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(made, before + 1) << "the closed connection was handed out";
  // One and not two: the closed connection was taken off the count when the new one was opened.
  EXPECT_EQ(pool.open(), 1);
  pool.Release(std::move(*c));
}

// A thread is handed the connection it gave back last while that one is idle, though others came back after it
// (its server process then stays warm for it); a thread none of whose connections is idle gets the one given back
// last.
TEST(PoolLooks, ThreadGetsItsOwnConnectionBackFirst) {
  Pool pool(
      [&](const Ctx&) -> Result<std::unique_ptr<Conn>> {
        return std::unique_ptr<Conn>(std::make_unique<WatchedConn>());
      },
      PoolLimits{.max_open = 4, .max_idle = 4});
  std::unique_ptr<Conn> held[3];
  // All three are taken before the first is given back; releasing in between would hand out the
  // same connection again and again.
  for (auto& h : held) {
    auto c = pool.Acquire(Ctx{});
    ASSERT_TRUE(c.has_value());
    h = std::move(*c);
  }
  Conn* a = held[0].get();
  Conn* b = held[1].get();
  Conn* c = held[2].get();
  // Another thread, alive all through: no thread started later can have its id.
  std::promise<std::thread::id> other_id;
  std::promise<void> end;
  std::thread other([&] {
    other_id.set_value(std::this_thread::get_id());
    end.get_future().wait();
  });
  // Waits until the other thread runs and has told its id.
  const std::thread::id them = other_id.get_future().get();
  // All three go back from this thread in the order a, b, c, which marks each of them as its own.
  // The two assignments below then change the mark on a and c while nobody else is using the pool.
  for (auto& h : held) pool.Release(std::move(h));
  // a and c came back from the other thread, c last of all; b from this one.
  a->released_by = them;
  c->released_by = them;

  auto mine = pool.Acquire(Ctx{});
  ASSERT_TRUE(mine.has_value());
  // b was neither the first nor the last to come back, so a pool that goes by order alone, from
  // either end, would pick another one.
  EXPECT_EQ(mine->get(), b) << "this thread's own connection before the one given back last";
  Conn* got = nullptr;
  // With b still held, a and c are idle and both carry the other thread's mark. This new thread
  // owns neither, so the order of return decides, and that is c.
  std::thread([&] {
    auto x = pool.Acquire(Ctx{});
    ASSERT_TRUE(x.has_value());
    got = x->get();
    pool.Release(std::move(*x));
  }).join();
  EXPECT_EQ(got, c) << "a thread with none of its own gets the one given back last";
  pool.Release(std::move(*mine));
  // The limit is 4, so the pool was free to open another connection; staying at 3 shows that it
  // reused the idle ones.
  EXPECT_EQ(pool.open(), 3) << "no connection opened or closed on the way";
  EXPECT_EQ(pool.idle(), 3);
  // The other thread waits for this, so it has to come before the join.
  end.set_value();
  other.join();
}

TEST_P(SchemaTest, PoolLimitsOfIdleConnectionsAndLifetime) {
  auto cfg = ConfigFor(GetParam());
  if (GetParam() == "sqlite3") cfg.Sqlite3.Path = store().core().sqlite->main_path();
  // Zero means that no idle connection is kept; it is not read as a request for some default.
  cfg.MaxIdleConns = 0;
  auto none = NewDB(cfg, core::SystemClock());
  ASSERT_TRUE(none.has_value());
  Rows rows;
  ASSERT_TRUE(dynamic_cast<Store&>(*none->client).Query(ctx_, "", SqlText("SELECT 1"), rows).has_value());
  // The query has already returned its connection. With no idle place for it the pool closes it,
  // which is why the open count is zero as well.
  EXPECT_EQ(GetPoolStats(*none->client).idle, 0) << "no idle connection is kept";
  EXPECT_EQ(GetPoolStats(*none->client).open, 0);
  none->cleanup();

  if (GetParam() == "sqlite3") return;  // no server to tell connections apart
  cfg.MaxIdleConns = 1;
  cfg.MaxOpenConns = 1;
  // Counted in seconds, as the pause of 1100 milliseconds further down just exceeds it.
  cfg.MaxLifetime = 1;
  auto aged = NewDB(cfg, core::SystemClock());
  ASSERT_TRUE(aged.has_value());
  auto& st = dynamic_cast<Store&>(*aged->client);
  // The server's own id for the session tells whether two queries ran on the same connection. With
  // one connection allowed, a new id means the old one was closed first.
  auto backend = [&] {
    Rows rows;
    SqlText q(GetParam() == "postgres" ? "SELECT pg_backend_pid()" : "SELECT connection_id()");
    EXPECT_TRUE(st.Query(ctx_, "", q, rows).has_value());
    return rows.values.at(0).at(0).dump();
  };
  std::string first = backend();
  EXPECT_EQ(backend(), first) << "a young idle connection is used again";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_NE(backend(), first) << "a connection past its lifetime is not used again";
  aged->cleanup();
}

TEST_P(SchemaTest, InterruptsAStatementWhoseContextEnds) {
  // Each statement would run far longer than the five seconds allowed below: a sleep on
  // PostgreSQL, plain computation on the other two. An early return is therefore owed to the
  // interrupt.
  std::string slow = GetParam() == "postgres" ? "SELECT pg_sleep(30)"
                     : GetParam() == "mysql"  ? "SELECT BENCHMARK(2000000000, MD5('x'))"
                                              : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                                "WHERE x < 4000000000) SELECT count(*) FROM c";
  // Right after other statements, and again after a quiet while (the watchdog then waits for a statement to wake
  // it rather than ticking).
  for (auto quiet : {std::chrono::milliseconds(0), std::chrono::milliseconds(1500)}) {
    SCOPED_TRACE(quiet.count());
    std::this_thread::sleep_for(quiet);
    // Created after the pause. Made before it, the 300 milliseconds would be used up during the
    // 1500 of the second round, and the statement would fail without ever having been interrupted.
    Ctx ctx = Ctx{}.WithTimeout(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    Rows rows;
    auto r = store().Query(ctx, "", SqlText(slow), rows);
    ASSERT_FALSE(r.has_value()) << "the statement ran to its end";
    // The caller gets the context's own wording, not the text with which the driver reports a
    // cancelled statement.
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The connection is fit for the next statement.
    Rows one;
    // Uses ctx_, because the other context has run out. An interrupt that arrived late or stayed
    // pending would hit this statement instead.
    ASSERT_TRUE(store().Query(ctx_, "", SqlText("SELECT 1"), one).has_value());
  }
}

TEST_P(SchemaTest, CancelledContextFailsBeforeTheStatement) {
  TableModel m = DeviceModel();
  Row row = Device("d1", "a");
  // The table and a row exist, so the same read with a live context would succeed and the
  // cancellation is the one thing that can fail it.
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(row, &m)).has_value());
  Ctx cancelled;
  cancelled.Cancel();
  std::vector<Row> rows;
  auto r = db_->FindFilter(cancelled, project_, "device", QueryOption{}, Dest(rows, &m));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 100030001);
  // Status and code are those of an ordinary failed request, while the text keeps the cause and
  // reads differently from a passed deadline.
  EXPECT_EQ(r.error().Text(), "context canceled");
}

CORE_SQL_DIALECTS(SchemaTest);

// Texts as the two servers and SQLite give them (composed the way the drivers report them).
TEST(CheckErrTest, ClassifiesRealErrorTexts) {
  struct Case {
    Dialect dialect;
    std::string text;
    const Error* want;  // nullptr: the error itself
  };
  // The project name takes part in the decision: on MySQL an unknown database 'p1' is the missing
  // project, while an unknown database 'other' is some other fault and stays unclassified.
  const std::string db = "p1";
  // For MySQL's unknown columns the clause decides. One in the field list, INSERT INTO, SELECT or
  // SET counts as a missing column, whereas one in WHERE or the where clause comes back as it is.
  // The servers' texts are listed with and without the SQLSTATE in brackets, and both forms have
  // to match.
  std::vector<Case> cases = {
      {Dialect::kPostgres, "ERROR: relation \"p1.device\" does not exist (SQLSTATE 42P01)", &ErrTableNotExist()},
      {Dialect::kPostgres, "ERROR: schema \"p1\" does not exist (SQLSTATE 3F000)", &ErrDBNotExist()},
      {Dialect::kPostgres, "ERROR: column \"nocol\" does not exist (SQLSTATE 42703)", &ErrUnknownColumn()},
      {Dialect::kPostgres, "ERROR: column \"nocol\" of relation \"cp\" does not exist (SQLSTATE 42703)",
       &ErrUnknownColumn()},
      {Dialect::kPostgres, "ERROR: cached plan must not change result type (SQLSTATE 0A000)", &ErrCachePlan()},
      {Dialect::kPostgres, "ERROR: invalid input syntax for type integer: \"x\" (SQLSTATE 22P02)", nullptr},
      {Dialect::kPostgres, "ERROR: duplicate key value violates unique constraint \"device_pkey\" (SQLSTATE 23505)",
       nullptr},
      {Dialect::kMySQL, "Error 1146: Table 'p1.device' doesn't exist", &ErrTableNotExist()},
      {Dialect::kMySQL, "Error 1146 (42S02): Table 'p1.device' doesn't exist", &ErrTableNotExist()},
      {Dialect::kMySQL, "Error 1049: Unknown database 'p1'", &ErrDBNotExist()},
      {Dialect::kMySQL, "Error 1049 (42000): Unknown database 'p1'", &ErrDBNotExist()},
      {Dialect::kMySQL, "Error 1049: Unknown database 'other'", nullptr},
      {Dialect::kMySQL, "Error 1054: Unknown column 'nocol' in 'field list'", &ErrUnknownColumn()},
      {Dialect::kMySQL, "Error 1054: Unknown column 'nocol' in 'INSERT INTO'", &ErrUnknownColumn()},
      {Dialect::kMySQL, "Error 1054: Unknown column 'nocol' in 'SELECT'", &ErrUnknownColumn()},
      {Dialect::kMySQL, "Error 1054: Unknown column 'nocol' in 'SET'", &ErrUnknownColumn()},
      {Dialect::kMySQL, "Error 1054: Unknown column 'nocol' in 'WHERE'", nullptr},
      {Dialect::kMySQL, "Error 1054: Unknown column 'nocol' in 'where clause'", nullptr},
      {Dialect::kMySQL, "Error 1062: Duplicate entry '1' for key 'PRIMARY'", nullptr},
      {Dialect::kSqlite, "no such table: p1.device", &ErrTableNotExist()},
      {Dialect::kSqlite, "no such column: nocol", &ErrUnknownColumn()},
      {Dialect::kSqlite, "table device has no column named nocol", &ErrUnknownColumn()},
      {Dialect::kSqlite, "unknown database \"p1\"", &ErrDBNotExist()},
      {Dialect::kSqlite, "UNIQUE constraint failed: device.id", nullptr},
  };
  for (const auto& c : cases) {
    auto core = std::make_shared<Core>();
    core->dialect = c.dialect;
    core->clock = core::SystemClock();
    // Built without a pool, since classifying needs nothing but the dialect, the project name and
    // the error.
    Store s(core, nullptr, 0);
    Error plain = Errorf(c.text);
    Error wrapped = WrapStoreError(plain);
    // Each text is tried bare and in the wrapped form that callers get from the client's methods;
    // both have to lead to the same class.
    for (const Error* e : {&plain, &wrapped}) {
      Error got = s.CheckErr(db, *e);
      if (c.want != nullptr) {
        EXPECT_TRUE(IsErr(got, *c.want)) << c.text << " gave " << got.Text();
      } else {
        // Wrapping doesn't change Text(), so one comparison serves both forms. The codes may
        // differ between them, which is why the next check compares with the error that was passed
        // in.
        EXPECT_EQ(got.Text(), c.text);
        EXPECT_EQ(got.code, e->code) << "an unclassified error comes back unchanged";
      }
    }
  }
}

}  // namespace
}  // namespace core::sql::testing
