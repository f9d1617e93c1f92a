// The tables of the shared model in PostgreSQL, MariaDB and SQLite: created from the row types with their indexes,
// sort orders, unique keys, widths and column comments, and rows written and read back through the store.
#include <algorithm>
#include <map>

#include "entity/entity.h"
#include "sql/sql_fixture.h"
#include "util/time_util.h"

namespace core::entity {
namespace {

using sql::Item;
using sql::Rows;
using sql::Value;
using sql::testing::DialectTest;

// The common form to which the catalogs of the three databases are reduced, so that one expected
// string serves them all.
struct IndexInfo {
  bool unique = false;
  std::string columns;  // "time desc,user"
};

// "\"time\" DESC, \"user\"" -> "time desc,user"
std::string NormaliseColumns(std::string inner) {
  std::string out;
  size_t start = 0;
  // After the last part, start is one past the end, which stops the loop. For "a,b" of length 3,
  // start runs 0, 2, 4. An empty text makes one pass and gives an empty result.
  while (start <= inner.size()) {
    // Splitting at every comma relies on the index columns being plain names and not expressions
    // with commas of their own.
    size_t end = inner.find(',', start);
    if (end == std::string::npos) end = inner.size();
    std::string part = inner.substr(start, end - start);
    // Quotes go first, wherever they stand, so that the sort word is at the very end of the part
    // once the spaces are trimmed as well.
    part.erase(std::remove_if(part.begin(), part.end(), [](char c) { return c == '"' || c == '`'; }), part.end());
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    bool desc = false;
    for (const char* word : {" DESC", " desc"}) {
      // The word and its space take 5 characters, so "time DESC" is cut from 9 to 4. The size
      // check keeps a part made of nothing but the word from becoming empty.
      if (part.size() > 5 && part.ends_with(word)) {
        desc = true;
        part.resize(part.size() - 5);
      }
    }
    // Ascending is the default order, so it is dropped when spelled out, and both spellings
    // compare equal.
    for (const char* word : {" ASC", " asc"}) {
      if (part.size() > 4 && part.ends_with(word)) part.resize(part.size() - 4);
    }
    if (!out.empty()) out += ",";
    out += part + (desc ? " desc" : "");
    start = end + 1;
  }
  return out;
}

// Takes the text between the last opening and the last closing parenthesis, so the column list
// must be the final parenthesised part of the statement. From an ending such as USING btree
// ("time" DESC, "user") it keeps what is inside. A missing or reversed pair gives an empty text.
std::string Inner(const std::string& def) {
  auto open = def.rfind('(');
  auto close = def.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return def.substr(open + 1, close - open - 1);
}

// Gives each test a project database holding all the tables of the shared model, once per database
// kind. The helpers ask the database's own catalog, so the tests see what was really created and
// not what the model claims.
class EntityTables : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A fatal failure in the base only returns from the base's SetUp. Without this check the lines
    // below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
    for (const auto& m : AllTableModels()) {
      // The first table that cannot be created ends the set-up, and the test body is then not run.
      auto st = db_->CreateTable(ctx_, project_, m.name, &m);
      ASSERT_TRUE(st) << m.name << ": " << st.error().Text();
    }
  }

  // The indexes of a table by name, as the server reports them.
  std::map<std::string, IndexInfo> Indexes(const std::string& table) {
    std::map<std::string, IndexInfo> out;
    // Two names are tested for; any other parameter ends up in the SQLite branch.
    const std::string& d = GetParam();
    if (d == "postgres") {
      // One row per index, with its whole CREATE INDEX statement, from which the column list is
      // cut. Indexes behind primary keys are listed too.
      auto rows = Sql(project_,
                      "SELECT i.relname, ix.indisunique, pg_get_indexdef(ix.indexrelid) FROM pg_index ix "
                      "JOIN pg_class t ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid "
                      "JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = $1 AND t.relname = $2",
                      {Value::Text(project_), Value::Text(table)});
      // The flag is accepted as a JSON boolean or as the number 1.
      for (const auto& r : rows.values)
        out[r[0].get<std::string>()] = {r[1] == true || r[1] == 1, NormaliseColumns(Inner(r[2].get<std::string>()))};
    } else if (d == "mysql") {
      // Here the catalog has one row per indexed column, so the order by seq_in_index is what
      // makes the joined text follow the index's column order.
      auto rows = Sql(project_,
                      "SELECT index_name, non_unique, column_name, collation FROM information_schema.statistics "
                      "WHERE table_schema = ? AND table_name = ? ORDER BY index_name, seq_in_index",
                      {Value::Text(project_), Value::Text(table)});
      for (const auto& r : rows.values) {
        // The first column of an index creates its entry and later columns find it again. For
        // idx_user_time the text grows from "time desc" to "time desc,user".
        auto& info = out[r[0].get<std::string>()];
        // The catalog states the opposite, non_unique, so 0 means unique. The value may come as a
        // number or as text.
        info.unique = r[1] == 0 || r[1] == "0";
        if (!info.columns.empty()) info.columns += ",";
        // The collation column holds D for a descending key column.
        info.columns += r[2].get<std::string>() + (r[3] == "D" ? " desc" : "");
      }
    } else {
      // SQLite stores no statement for the indexes it makes itself for primary keys and unique
      // constraints, so the NULL filter leaves those out.
      auto rows = Sql(project_,
                      "SELECT name, sql FROM \"" + Schema(project_) +
                          "\".sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                      {Value::Text(table)});
      for (const auto& r : rows.values) {
        std::string def = r[1].get<std::string>();
        out[r[0].get<std::string>()] = {def.starts_with("CREATE UNIQUE"), NormaliseColumns(Inner(def))};
      }
    }
    return out;
  }

  // An index of the table under its name, or under the name the store gives it when another table of the
  // project holds that name (PostgreSQL and SQLite name indexes per schema).
  std::optional<IndexInfo> IndexOf(const std::string& table, const std::string& name) {
    auto all = Indexes(table);
    // The plain name comes first, then the prefixed one. Both log and log_archive declare
    // idx_user_time, so one of them may be found as log_archive_idx_user_time.
    for (const auto& n : {name, table + "_" + name}) {
      auto it = all.find(n);
      if (it != all.end()) return it->second;
    }
    return std::nullopt;
  }

  // Returns an empty text for an unknown table or column as well as for a column without a
  // comment, so a caller sees a mismatch with the expected comment in each case.
  std::string CommentOf(const std::string& table, const std::string& column) {
    const std::string& d = GetParam();
    if (d == "postgres") {
      auto rows = Sql(project_,
                      "SELECT col_description(c.oid, a.attnum) FROM pg_class c JOIN pg_namespace n ON "
                      "n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid WHERE n.nspname = $1 AND "
                      "c.relname = $2 AND a.attname = $3",
                      {Value::Text(project_), Value::Text(table), Value::Text(column)});
      // col_description yields NULL for a column without a comment, which arrives as something
      // other than a string.
      if (rows.values.empty() || !rows.values[0][0].is_string()) return "";
      return rows.values[0][0].get<std::string>();
    }
    if (d == "mysql") {
      auto rows = Sql(project_,
                      "SELECT column_comment FROM information_schema.columns WHERE table_schema = ? AND "
                      "table_name = ? AND column_name = ?",
                      {Value::Text(project_), Value::Text(table), Value::Text(column)});
      if (rows.values.empty()) return "";
      return rows.values[0][0].get<std::string>();
    }
    // SQLite keeps the comment in the stored table text, behind the column's definition.
    auto rows = Sql(project_, "SELECT sql FROM \"" + Schema(project_) + "\".sqlite_master WHERE type = 'table' AND name = ?",
                    {Value::Text(table)});
    if (rows.values.empty()) return "";
    std::string def = rows.values[0][0].get<std::string>();
    // Searching with the quotes included keeps a column called name from matching inside a longer
    // column name.
    auto at = def.find("\"" + column + "\"");
    if (at == std::string::npos) return "";
    auto open = def.find("/* ", at);
    // A comma followed by a quote starts the next column. A comment found beyond it belongs to a
    // later column, so this one has none.
    auto next = def.find(",\"", at);
    if (open == std::string::npos || (next != std::string::npos && open > next)) return "";
    auto close = def.find(" */", open);
    // Skips the three characters of the opening mark and no more, so a comment that itself begins
    // with a space, as the one for the OAuth id does, keeps it.
    return def.substr(open + 3, close - open - 3);
  }

  // Hands the result back without asserting, since several tests expect the insert to be refused.
  Result<int64_t> Insert(const sql::TableModel& m, const sql::Row& row) {
    return db_->Create(ctx_, project_, m.name, Item(row, &m));
  }
};

TEST_P(EntityTables, IndexesWithTheirColumnsAndOrders) {
  struct Case {
    const char* table;
    const char* index;
    const char* columns;
    bool unique;
  };
  const Case cases[] = {
      {"table_dashboard", "ix_table_dashboard", "tableId,dashboardId", true},
      {"user_role", "ix_user_role", "userId,roleId", true},
      {"user_dept", "ix_user_dept", "userId,departmentId,tableId", true},
      {"log", "idx_user_time", "time desc,user", false},
      {"log", "idx_type_time", "time desc,type", false},
      {"log", "idx_time", "time desc", false},
      {"log_archive", "idx_user_time", "time desc,user", false},
      {"warning", "idx_status", "status", false},
      {"warning", "idx_status_time", "status,time desc", false},
      {"warning", "idx_processed", "processed", false},
      {"warning", "idx_processed_time", "processed,time desc", false},
      {"warning", "idx_status_processed_time", "status,processed,time desc", false},
      {"api_permission", "idx_time", "time desc", false},
      {"message_user", "ix_message_user", "messageId,userId", true},
  };
  for (const auto& c : cases) {
    auto info = IndexOf(c.table, c.index);
    // Must be fatal, as the optional is dereferenced right after.
    ASSERT_TRUE(info) << c.table << " has no index " << c.index;
    EXPECT_EQ(info->columns, c.columns) << c.table << " " << c.index;
    EXPECT_EQ(info->unique, c.unique) << c.table << " " << c.index;
  }
}

TEST_P(EntityTables, ColumnComments) {
  struct Case {
    const char* table;
    const char* column;
    const char* comment;
  };
  const Case cases[] = {
      {"user", "name", "用户名称"},
      {"user", "oldPwdList", "历史密码"},
      {"user_role", "roleId", "角色唯一标识"},
      {"log", "time", "日志创建时间"},
      {"warning", "processed", "报警处理状态"},
      {"setting", "rectption_login_page", "登录页配置"},
      {"oauth_app", "id", " Oauth应用唯一标识"},
      {"media_library_file_chunk", "chunk_num", "切片编号"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommentOf(c.table, c.column), c.comment) << c.table << "." << c.column;
}

TEST_P(EntityTables, LinkRowsAreUnique) {
  UserRole link;
  link.user_id = "u1";
  link.role_id = "r1";
  auto m = UserRole::Model();
  ASSERT_TRUE(Insert(m, link.ToRow()));
  auto again = Insert(m, link.ToRow());
  ASSERT_FALSE(again) << "a second user_role row for the same user and role";
  std::string text = again.error().Text();
  // SQLite names the columns in its message and the other two name the index. Checking the text
  // shows that the pair's unique key refused the row, and not some other constraint.
  if (GetParam() == "sqlite3") EXPECT_NE(text.find("UNIQUE constraint failed: user_role.userId, user_role.roleId"), std::string::npos) << text;
  else EXPECT_NE(text.find("ix_user_role"), std::string::npos) << text;
  // Changing one half of the pair is enough to make it a new link.
  link.role_id = "r2";
  EXPECT_TRUE(Insert(m, link.ToRow())) << "another role for the same user";

  Site site;
  site.id = "s1";
  site.name = "web";
  ASSERT_TRUE(Insert(Site::Model(), site.ToRow()));
  // The id is new and the name is unchanged, so the primary key cannot be the reason for the
  // refusal.
  site.id = "s2";
  EXPECT_FALSE(Insert(Site::Model(), site.ToRow())) << "site names are unique";
}

TEST_P(EntityTables, ChunkColumnWidths) {
  auto m = MediaLibraryFileChunk::Model();
  MediaLibraryFileChunk c;
  c.id = "c1";
  // Exactly the declared width, so this row must pass; the same hash one character longer is tried
  // further down.
  c.file_hash = std::string(64, 'a');
  c.chunk_num = 127;
  c.start = 0;
  c.end = 1;
  c.total = 1;
  // The largest signed 32-bit value, 2^31 - 1; reading it back shows that the column neither clips
  // nor wraps it.
  c.index = 2147483647;
  ASSERT_TRUE(Insert(m, c.ToRow()));

  MediaLibraryFileChunk read;
  sql::Row row;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, m.name, "c1", sql::Dest(row, &m)));
  ASSERT_TRUE(read.FromRow(row)) << row.dump();
  EXPECT_EQ(read.chunk_num, 127);
  EXPECT_EQ(read.index, 2147483647);

  // A fresh id, so that a refusal below comes from the width and not from a duplicate key.
  c.id = "c2";
  c.file_hash = std::string(65, 'a');
  if (GetParam() == "sqlite3") {
    // SQLite keeps declared widths without enforcing them; the declaration is what the table carries.
    auto info = Sql(project_, "SELECT type FROM pragma_table_info(?,?) WHERE name = 'file_hash'",
                    {Value::Text(m.name), Value::Text(Schema(project_))});
    ASSERT_FALSE(info.values.empty());
    EXPECT_EQ(info.values[0][0], "varchar(64)");
  } else {
    EXPECT_FALSE(Insert(m, c.ToRow())) << "a 65-character file hash does not fit";
    // Puts the hash back within its limit, so the name, one over its 256 characters, is the only
    // thing wrong with the second row.
    c.file_hash = std::string(64, 'b');
    c.chunk_name = std::string(257, 'n');
    EXPECT_FALSE(Insert(m, c.ToRow())) << "a 257-character chunk name does not fit";
  }
}

TEST_P(EntityTables, RowsThroughTheStore) {
  // Fixes the zone so that the offset expected below does not depend on the machine that runs the
  // test.
  util::SetLocalZone("Asia/Shanghai");
  UserSchemaNoStruct form;
  form.id = "u1";
  form.name = "alice";
  form.password = "digest";
  // The Z is not applied: the text is read as 08:30 local time, so it comes back as 08:30+08:00
  // and not as 16:30+08:00.
  form.timeout_time_use = "2024-05-01T08:30:00Z";
  form.page_setting = Json{{"home", "<d1>"}};
  form.is_super = false;
  form.old_pwd_list = std::vector<std::string>{"old"};
  auto row = form.ToEntity();
  ASSERT_TRUE(row);
  auto m = User::Model();
  ASSERT_TRUE(db_->Save(ctx_, project_, m.name, Item(row->ToRow(), &m)));

  sql::Row stored;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, m.name, "u1", sql::Dest(stored, &m)));
  User back;
  ASSERT_TRUE(back.FromRow(stored)) << stored.dump();
  ASSERT_TRUE(back.create_time) << "the store fills the creation time";
  UserSchema typed;
  ASSERT_TRUE(typed.FromEntity(back));
  EXPECT_EQ(typed.timeout_time_use, "2024-05-01T08:30:00+08:00");
  EXPECT_EQ(typed.page_setting, form.page_setting);
  EXPECT_EQ(typed.is_super, false);
  // The typed form keeps both password fields out of its JSON. The untyped form read from the same
  // entity further down still has them, which shows they were stored and only withheld.
  Json j = typed.ToJson();
  EXPECT_FALSE(j.contains("password"));
  EXPECT_FALSE(j.contains("oldPwdList"));
  UserSchemaNoStruct untyped;
  ASSERT_TRUE(untyped.FromEntity(back));
  EXPECT_EQ(untyped.password, "digest");
  EXPECT_EQ(untyped.old_pwd_list, form.old_pwd_list);

  // Only the id and name are set, so the checks at the end show what a setting's document holds
  // for fields nobody filled in.
  Setting setting;
  setting.id = "s1";
  setting.name = "default";
  auto sm = Setting::Model();
  ASSERT_TRUE(db_->Save(ctx_, project_, sm.name, Item(setting.ToRow(), &sm)));
  sql::Row srow;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, sm.name, "s1", sql::Dest(srow, &sm)));
  Setting sback;
  ASSERT_TRUE(sback.FromRow(srow));
  SettingSchema doc;
  ASSERT_TRUE(doc.FromEntity(sback));
  Json dj = doc.ToJson();
  EXPECT_TRUE(dj["warning"].is_null());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(dj["loginLimit"], (Json{{"count", 0}, {"type", ""}}));
  util::SetLocalZone(nullptr);
}

// These strings also choose the branches in Indexes, CommentOf and the tests, so a renamed entry
// would silently take the SQLite path.
INSTANTIATE_TEST_SUITE_P(Db, EntityTables, ::testing::Values("postgres", "mysql", "sqlite3"), sql::testing::DialectName);

}  // namespace
}  // namespace core::entity
