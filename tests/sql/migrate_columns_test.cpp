// Migrating an existing table to a row type whose columns differ in type or comment, on PostgreSQL, MariaDB and
// SQLite: what changes, what is refused and left alone, and that an unchanged table costs no DDL.
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "frame/log/log.h"
#include "sql_fixture.h"

namespace core::sql::testing {
namespace {

Column Col(std::string name, ColType type, int size = 0, std::string comment = "") {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.size = size;
  c.comment = std::move(comment);
  return c;
}

TableModel Model(std::vector<Column> extra, std::vector<Index> indexes = {}) {
  TableModel m;
  m.name = "reading";
  Column id = Col("id", ColType::kString, 64);
  id.primary = true;
  id.not_null = true;
  m.columns.push_back(id);
  for (auto& c : extra) m.columns.push_back(std::move(c));
  m.indexes = std::move(indexes);
  return m;
}

// Everything written to the log while `f` runs (the store's statements too, when its log level asks for them).
template <class F>
std::string LogOf(F&& f) {
  std::string file = std::filesystem::temp_directory_path() / ("migrate-" + RandomSuffix() + ".log");
  log::Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = file;
  EXPECT_TRUE(log::InitLogger(o).has_value());
  f();
  log::Options back;
  back.output = "stderr";
  EXPECT_TRUE(log::InitLogger(back).has_value());
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(file);
  return ss.str();
}

// Whether a warning says that `column` was kept as it was (the log may escape the quotes of the name).
bool WarnedAbout(const std::string& log, const std::string& column) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" column ");
    size_t kept = line.find(" kept as ");
    if (at == std::string::npos || kept == std::string::npos || kept < at) continue;
    std::string name;
    for (char c : line.substr(at + 8, kept - at - 8))
      if (c != '"' && c != '\\' && c != '`') name += c;
    if (name == column) return true;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

class MigrateFixture : public DialectTest {
 protected:
  bool Changes() const { return GetParam() != "sqlite3"; }  // SQLite keeps its existing columns as they are

  void Make(const TableModel& m, const std::vector<Row>& rows = {}) {
    ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
    ASSERT_TRUE(db_->CreateTable(ctx_, project_, "reading", &m).has_value());
    for (const auto& r : rows) {
      auto n = db_->Create(ctx_, project_, "reading", Item(r, &m));
      ASSERT_TRUE(n.has_value()) << n.error().Text();
    }
  }

  Status Migrate(const TableModel& m) { return db_->UpdateTable(ctx_, project_, "reading", &m); }

  // column -> "type|comment" as the server's catalog holds it.
  std::map<std::string, std::string> Catalog() {
    std::map<std::string, std::string> out;
    if (GetParam() == "postgres") {
      auto rows = Sql(project_,
                      "SELECT column_name, data_type || coalesce('(' || character_maximum_length || ')', ''), "
                      "coalesce(col_description(format('%I.%I', table_schema, table_name)::regclass, "
                      "ordinal_position::int), '') FROM information_schema.columns WHERE table_schema = $1 AND "
                      "table_name = 'reading'",
                      {Value::Text(project_)});
      for (auto& r : rows.values) {
        out[r[0].get<std::string>()] = r[1].get<std::string>() + "|" + r[2].get<std::string>();
      }
    } else if (GetParam() == "mysql") {
      auto rows = Sql(project_,
                      "SELECT column_name, column_type, column_comment FROM information_schema.columns WHERE "
                      "table_schema = ? AND table_name = 'reading'",
                      {Value::Text(project_)});
      for (auto& r : rows.values) {
        out[r[0].get<std::string>()] = r[1].get<std::string>() + "|" + r[2].get<std::string>();
      }
    } else {
      auto rows = Sql(project_, "SELECT name, type FROM pragma_table_info('reading', ?)",
                      {Value::Text(Schema(project_))});
      for (auto& r : rows.values) out[r[0].get<std::string>()] = r[1].get<std::string>();
      auto text = Sql(project_, "SELECT sql FROM \"" + Schema(project_) + "\".sqlite_master WHERE name = 'reading'");
      out["<table text>"] = text.values.at(0).at(0).get<std::string>();
    }
    return out;
  }

  std::string TypeOf(const std::string& column) {
    auto all = Catalog();
    std::string v = all[column];
    return v.substr(0, v.find('|'));
  }
  std::string CommentOf(const std::string& column) {
    std::string v = Catalog()[column];
    size_t bar = v.find('|');
    return bar == std::string::npos ? "" : v.substr(bar + 1);
  }

  Row Read(const std::string& id, const TableModel& m) {
    Row got;
    auto st = db_->Find(ctx_, project_, "reading", id, Dest(got, &m));
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return got;
  }
};

TEST_P(MigrateFixture, ConvertibleTypeChangesAndCommentChangesLand) {
  TableModel v1 = Model({Col("val", ColType::kFloat, 0, "读数"), Col("num", ColType::kText, 0, "数字"),
                         Col("flag", ColType::kBool), Col("small", ColType::kInt), Col("label", ColType::kString, 24),
                         Col("doc", ColType::kJson)});
  Make(v1, {Row{{"id", "a"}, {"val", 1.5}, {"num", "12.5"}, {"flag", true}, {"small", 7}, {"label", "x"}},
            Row{{"id", "b"}, {"val", 2}, {"num", "-3"}, {"flag", false}, {"small", 8}, {"label", "y"}}});
  auto before = Catalog();

  TableModel v2 = Model({Col("val", ColType::kText, 0, "读数"), Col("num", ColType::kFloat, 0, "数值"),
                         Col("flag", ColType::kBigInt), Col("small", ColType::kBigInt),
                         Col("label", ColType::kString, 191, "标签"), Col("doc", ColType::kJson, 0, "文档")});
  auto st = Migrate(v2);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  Row a = Read("a", v2);
  Row b = Read("b", v2);
  if (!Changes()) {
    // The columns stay as declared; their values are still there and readable through the new row type.
    EXPECT_EQ(Catalog(), before);
    EXPECT_FALSE(a["val"].is_null());
    EXPECT_FALSE(b["num"].is_null());
    return;
  }
  EXPECT_EQ(a["val"], "1.5") << "the double became text, its values with it";
  EXPECT_EQ(b["val"], "2");
  EXPECT_EQ(a["num"], 12.5) << "a text whose values are numbers becomes double";
  EXPECT_EQ(b["num"], -3.0);
  EXPECT_EQ(a["flag"], 1) << "a boolean becomes an integer";
  EXPECT_EQ(b["flag"], 0);
  EXPECT_EQ(a["small"], 7);
  EXPECT_EQ(a["label"], "x");
  EXPECT_EQ(CommentOf("num"), "数值");
  EXPECT_EQ(CommentOf("label"), "标签");
  EXPECT_EQ(CommentOf("doc"), "文档");
  EXPECT_EQ(CommentOf("val"), "读数") << "a type change keeps the comment";
  if (GetParam() == "postgres") {
    EXPECT_EQ(TypeOf("val"), "text");
    EXPECT_EQ(TypeOf("num"), "double precision");
    EXPECT_EQ(TypeOf("small"), "bigint");
    EXPECT_EQ(TypeOf("label"), "character varying(191)");
  } else {
    EXPECT_EQ(TypeOf("val"), "text");
    EXPECT_EQ(TypeOf("num"), "double");
    EXPECT_EQ(TypeOf("small").substr(0, 6), "bigint");
    EXPECT_EQ(TypeOf("label"), "varchar(191)");
    auto nn = Sql(project_,
                  "SELECT is_nullable FROM information_schema.columns WHERE table_schema = ? AND table_name = "
                  "'reading' AND column_name = 'id'",
                  {Value::Text(project_)});
    EXPECT_EQ(nn.values.at(0).at(0), "NO") << "MODIFY COLUMN keeps the key column NOT NULL";
    // MariaDB keeps a JSON column as longtext with a check; a comment change must not restate it without it.
    auto bad = store().Exec(ctx_, project_,
                            SqlText("INSERT INTO " + db_->GetTableName(project_, "reading") +
                                    " (`id`, `doc`) VALUES ('c', 'not json')"));
    EXPECT_FALSE(bad.has_value()) << "the JSON check of doc is gone";
  }
}

// Changes that would narrow a column, or that the rows it holds cannot take, leave it as it is: the migration
// succeeds, the rest of the table is migrated and a warning names table, column, old and new type.
TEST_P(MigrateFixture, RefusedChangesLeaveTheColumnAndWarn) {
  std::string long_name(100, 'n');
  TableModel v1 = Model({Col("name", ColType::kString, 191), Col("body", ColType::kText), Col("big", ColType::kBigInt),
                         Col("ratio", ColType::kFloat), Col("note", ColType::kText), Col("fine", ColType::kText)});
  Make(v1, {Row{{"id", "a"}, {"name", long_name}, {"body", "b"}, {"big", int64_t{1} << 40}, {"ratio", 0.25},
                {"note", "abc"}, {"fine", "4"}}});
  auto before = Catalog();

  struct Case {
    const char* column;
    Column to;
    bool refused_everywhere;  // false: refused only for the rows it holds (PostgreSQL, MariaDB)
  };
  const Case cases[] = {
      {"name", Col("name", ColType::kString, 50), true},   // shorter varchar
      {"body", Col("body", ColType::kString, 100), true},  // text to varchar(n)
      {"big", Col("big", ColType::kInt), true},            // smaller integer
      {"ratio", Col("ratio", ColType::kBigInt), true},     // fractions into an integer
      {"note", Col("note", ColType::kFloat), false},       // "abc" is no number
  };
  std::vector<Column> cols;
  for (const auto& c : cases) cols.push_back(c.to);
  cols.push_back(Col("fine", ColType::kFloat));  // beside them, a change that fits goes through
  TableModel v2 = Model(cols);

  Status st = Ok();
  std::string log = LogOf([&] { st = Migrate(v2); });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto after = Catalog();
  for (const auto& c : cases) {
    EXPECT_EQ(after[c.column], before[c.column]) << c.column << " was changed";
    if (!Changes()) continue;
    EXPECT_TRUE(WarnedAbout(log, c.column)) << c.column << "\n" << log;
  }
  if (Changes()) {
    EXPECT_NE(log.find(project_), std::string::npos) << "the warning names the table:\n" << log;
    EXPECT_NE(after["fine"], before["fine"]);
  }
  Row got = Read("a", v1);
  EXPECT_EQ(got["name"], long_name);
  EXPECT_EQ(got["big"], int64_t{1} << 40);
  EXPECT_EQ(got["ratio"], 0.25);
  EXPECT_EQ(got["note"], "abc");
}

TEST_P(MigrateFixture, IndexedColumnKeepsItsWholeValueKey) {
  // MariaDB would turn a unique key over a column that becomes text into a key over its first characters.
  TableModel v1 = Model({Col("code", ColType::kString, 64)}, {{"ux_reading_code", {{"code", false}}, true}});
  Make(v1, {Row{{"id", "a"}, {"code", "c1"}}});
  TableModel v2 = Model({Col("code", ColType::kLongText)}, v1.indexes);
  std::string before = TypeOf("code");
  Status st = Ok();
  std::string log = LogOf([&] { st = Migrate(v2); });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  if (GetParam() == "mysql") {
    EXPECT_EQ(TypeOf("code"), before);
    EXPECT_NE(log.find("an index holds the column"), std::string::npos) << log;
  } else if (GetParam() == "postgres") {
    EXPECT_EQ(TypeOf("code"), "text") << "PostgreSQL rebuilds the index over the whole text";
  }
  auto dup = db_->Create(ctx_, project_, "reading", Item(Row{{"id", "b"}, {"code", "c1"}}, &v2));
  EXPECT_FALSE(dup.has_value()) << "the unique key still holds";
}

// A table that already matches its row type is migrated without a single DDL statement, for every generic type.
TEST_P(MigrateFixture, RepeatedMigrationIssuesNoDdl) {
  TableModel all = Model({Col("s", ColType::kString, 40, "文本"), Col("d", ColType::kString), Col("t", ColType::kText),
                          Col("lt", ColType::kLongText), Col("i", ColType::kInt), Col("bi", ColType::kBigInt),
                          Col("f", ColType::kFloat, 0, "it's \"quoted\" \\ here"), Col("b", ColType::kBool),
                          Col("tm", ColType::kTime), Col("j", ColType::kJson), Col("by", ColType::kBytes)},
                         {{"idx_reading_s", {{"s", false}}, false}});
  all.columns[0].type = ColType::kSerial;
  all.columns[0].size = 0;
  Make(all);

  auto cfg = ConfigFor(GetParam());
  cfg.Debug = true;  // every statement is logged
  if (GetParam() == "sqlite3") cfg.Sqlite3.Path = store().core().sqlite->main_path();
  auto opened = NewDB(cfg, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& logged = *opened->client;
  auto migrate = [&](const TableModel& m) {
    return LogOf([&] {
      auto st = logged.UpdateTable(ctx_, project_, "reading", &m);
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    });
  };
  auto ddl = [](const std::string& log) {
    return Count(log, "ALTER TABLE") + Count(log, "COMMENT ON") + Count(log, "CREATE ");
  };

  std::string same = migrate(all);
  EXPECT_NE(same.find(Changes() ? "information_schema" : "pragma_table_info"), std::string::npos)
      << "the statements are logged:\n" << same;
  EXPECT_EQ(ddl(same), 0u) << same;

  TableModel changed = all;
  for (auto& c : changed.columns) {
    if (c.name == "s") {
      c.size = 80;  // wider, and another comment
      c.comment = "新文本";
    }
    if (c.name == "i") c.type = ColType::kBigInt;
  }
  std::string first = migrate(changed);
  if (Changes()) {
    EXPECT_GT(ddl(first), 0u) << first;
  }
  std::string again = migrate(changed);
  EXPECT_EQ(ddl(again), 0u) << again;
  opened->cleanup();
}

TEST_P(MigrateFixture, ConcurrentMigrationsOfOneTableSucceed) {
  TableModel v1 = Model({Col("val", ColType::kFloat), Col("label", ColType::kString, 24, "旧")});
  Make(v1, {Row{{"id", "a"}, {"val", 1.5}, {"label", "x"}}});
  TableModel v2 = Model({Col("val", ColType::kText), Col("label", ColType::kString, 191, "新"),
                         Col("added", ColType::kString, 30, "新增")});
  constexpr int kTasks = 4;
  std::latch start(kTasks);
  std::vector<Status> results(kTasks, Ok());
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = Migrate(v2);
    });
  }
  for (auto& t : tasks) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().Text();
  Row got = Read("a", v2);
  EXPECT_EQ(got["label"], "x");
  if (Changes()) {
    EXPECT_EQ(got["val"], "1.5");
    EXPECT_EQ(CommentOf("label"), "新");
    EXPECT_EQ(CommentOf("added"), "新增");
  }
}

// A change that did not run because the migration's context ended (here: it waited on a table that an open
// transaction holds) is no refusal by the rows: the migration fails instead of reporting success.
TEST_P(MigrateFixture, AChangeCutShortByItsDeadlineFailsTheMigration) {
  if (!Changes()) return;  // SQLite changes no existing column, so there is nothing to wait for
  TableModel v1 = Model({Col("val", ColType::kFloat)});
  Make(v1, {Row{{"id", "a"}, {"val", 1.5}}});
  TableModel v2 = Model({Col("val", ColType::kText)});
  std::string before = TypeOf("val");
  std::latch reading(1);
  std::latch release(1);
  std::thread holder([&] {
    auto st = db_->Transaction(ctx_, [&](SimpleClient& tx) -> Status {
      Row got;
      auto r = tx.Find(ctx_, project_, "reading", "a", Dest(got, &v1));
      reading.count_down();
      if (!r) return r;
      release.wait();
      return Ok();
    });
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  });
  reading.wait();
  auto st = db_->UpdateTable(ctx_.WithTimeout(std::chrono::milliseconds(300)), project_, "reading", &v2);
  release.count_down();
  holder.join();
  ASSERT_FALSE(st.has_value()) << "the column was not changed, yet the migration reported success";
  EXPECT_EQ(st.error().code, 100030001);
  EXPECT_EQ(TypeOf("val"), before);
  // Once the table is free the same migration goes through.
  auto again = Migrate(v2);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(TypeOf("val"), "text");
}

CORE_SQL_DIALECTS(MigrateFixture);

}  // namespace
}  // namespace core::sql::testing
