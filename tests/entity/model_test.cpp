// The table models that the row types derive: names, column types and sizes, keys, indexes and comments.
#include <set>

#include <gtest/gtest.h>

#include "entity/entity.h"

namespace core::entity {
namespace {

// Returns the address of an element inside the given model, so the pointer lives only as long as
// that model. The first index of that name wins, and nullptr means there is none.
const sql::Index* FindIndex(const sql::TableModel& m, const std::string& name) {
  // Bound by reference on purpose: with a copy, the address returned below would point at a loop
  // variable that is gone.
  for (const auto& i : m.indexes)
    if (i.name == name) return &i;
  return nullptr;
}

// "time desc,user" for the index columns.
std::string Columns(const sql::Index& i) {
  std::string out;
  for (const auto& c : i.columns) {
    // The text is empty only before the first column, so the comma lands between names: time
    // descending and then user give "time desc,user".
    if (!out.empty()) out += ",";
    out += c.name + (c.desc ? " desc" : "");
  }
  return out;
}

// Each index is compared as one string, so a missing column, a swapped pair or a lost sort
// direction all fail the same check.
TEST(TableModels, NamedIndexesInColumnOrderWithTheirSortOrder) {
  struct Case {
    sql::TableModel model;
    const char* index;
    const char* columns;
    bool unique;
  };
  // An index name need not be unique across tables: idx_user_time belongs to both the log and its
  // archive, so each row is looked up in its own model.
  const Case cases[] = {
      {TableDashboard::Model(), "ix_table_dashboard", "tableId,dashboardId", true},
      {UserRole::Model(), "ix_user_role", "userId,roleId", true},
      {UserDept::Model(), "ix_user_dept", "userId,departmentId,tableId", true},
      {TableDataParent::Model(), "ix_table_data", "tableId,tableDataId,tableParentId,tableDataParentId", true},
      {Log::Model(), "idx_user_time", "time desc,user", false},
      {Log::Model(), "idx_type_time", "time desc,type", false},
      {Log::Model(), "idx_time", "time desc", false},
      {Log::Model(), "idx_user", "user", false},
      {Log::ArchiveModel(), "idx_user_time", "time desc,user", false},
      {Warning::Model(), "idx_status", "status", false},
      {Warning::Model(), "idx_status_time", "status,time desc", false},
      {Warning::Model(), "idx_processed", "processed", false},
      {Warning::Model(), "idx_processed_time", "processed,time desc", false},
      {Warning::Model(), "idx_status_processed_time", "status,processed,time desc", false},
      {FlowJob::Model(), "idx_flowJob_job", "flowJob,job", false},
      {FlowJob::Model(), "idx_elementType_status_timestamp", "status,elementType,timestamp", false},
      {FlowTaskUser::Model(), "ix_flow_task_user", "flowTaskId,userId", true},
      {MessageStatus::Model(), "ix_message_user", "messageId,userId", true},
      {ReportStatusFocus::Model(), "ix_report_user_focus", "reportId,userId", true},
      {APIPermission::Model(), "idx_time", "time desc", false},
      {Project::Model(), "idx_name_user", "name,user", false},
  };
  for (const auto& c : cases) {
    const sql::Index* i = FindIndex(c.model, c.index);
    // Fatal, because the next lines dereference the pointer. The column and uniqueness checks are
    // not fatal, so one wrong index does not hide the others.
    ASSERT_NE(i, nullptr) << c.model.name << " " << c.index;
    EXPECT_EQ(Columns(*i), c.columns) << c.model.name << " " << c.index;
    EXPECT_EQ(i->unique, c.unique) << c.model.name << " " << c.index;
  }
  // Warning: exactly the five named indexes beside the single-column ones of its references.
  int named = 0;
  // Adds 1 for a named index and 0 for an unnamed one. The table above would still pass if a sixth
  // named index were added; this count would not.
  for (const auto& i : Warning::Model().indexes) named += !i.name.empty();
  EXPECT_EQ(named, 5);
}

TEST(TableModels, ColumnTypesSizesAndConstraints) {
  // Built once and copied into the seven chunk rows below.
  auto chunk = MediaLibraryFileChunk::Model();
  struct Case {
    sql::TableModel model;
    const char* column;
    sql::ColType type;
    int size;
    bool not_null;
  };
  // The size is the declared width for strings and 32 for kInt; the other types in this list carry
  // 0.
  const Case cases[] = {
      {chunk, "file_hash", sql::ColType::kString, 64, true},
      {chunk, "chunk_name", sql::ColType::kString, 256, false},
      {chunk, "status", sql::ColType::kString, 16, false},
      {chunk, "catalog", sql::ColType::kString, 128, false},
      {chunk, "chunk_num", sql::ColType::kInt, 32, true},
      {chunk, "index", sql::ColType::kInt, 32, true},
      {chunk, "total", sql::ColType::kBigInt, 0, true},
      {User::Model(), "id", sql::ColType::kString, kKeyedTextSize, true},     // keyed: indexable on MySQL
      {User::Model(), "extra", sql::ColType::kLongText, 0, false},           // unbounded
      {User::Model(), "custom", sql::ColType::kJson, 0, false},
      {User::Model(), "createTime", sql::ColType::kTime, 0, true},
      {Table::Model(), "creator", sql::ColType::kString, 24, false},
      // Relations hold definition ids: any id that fits `table.id` fits them.
      {TableRelations::Model(), "tableId", sql::ColType::kString, Table::Model().Find("id")->size, true},
      {TableRelations::Model(), "parentTableId", sql::ColType::kString, Table::Model().Find("id")->size, true},
      {Table::Model(), "order", sql::ColType::kFloat, 0, false},
      {Log::Model(), "data", sql::ColType::kJson, 0, false},
      {UserRole::Model(), "id", sql::ColType::kSerial, 0, true},
      {TaskManager::Model(), "id", sql::ColType::kString, 30, true},
      {Warning::Model(), "table", sql::ColType::kString, 24, true},
      {Warning::Model(), "interval", sql::ColType::kBigInt, 0, false},
  };
  for (const auto& c : cases) {
    const sql::Column* col = c.model.Find(c.column);
    // Stops at a column the model lacks, before the pointer is used. A renamed column therefore
    // shows up as its table and column name and not as a crash.
    ASSERT_NE(col, nullptr) << c.model.name << "." << c.column;
    EXPECT_EQ(col->type, c.type) << c.model.name << "." << c.column;
    EXPECT_EQ(col->size, c.size) << c.model.name << "." << c.column;
    EXPECT_EQ(col->not_null, c.not_null) << c.model.name << "." << c.column;
  }
  // The expected default is two quote characters, SQL's literal for an empty text. That is a
  // different value from the empty C++ string expected for the id on the next line.
  EXPECT_EQ(User::Model().Find("name")->default_value, "''") << "a required text defaults to the empty text";
  EXPECT_EQ(User::Model().Find("id")->default_value, "");
  // The columns that hold creation and update times are named per model, and the names differ:
  // modifyTime for a department, updateTime for a backup, time for a log entry.
  EXPECT_EQ(Dept::Model().update_time_column, "modifyTime");
  EXPECT_EQ(Log::Model().create_time_column, "time");
  EXPECT_EQ(Backup::Model().update_time_column, "updateTime");
  EXPECT_EQ(FlowTask::Model().create_time_column, "") << "the writer sets a flow task's creation time";
}

TEST(TableModels, CommentsAsTheResourcesGiveThem) {
  struct Case {
    sql::TableModel model;
    const char* column;
    const char* comment;
  };
  // Comments must match exactly, including the leading space before Oauth. The "not null" of the
  // flow task user is likewise comment text, not a constraint.
  const Case cases[] = {
      {User::Model(), "oldPwdList", "历史密码"},
      {UserRole::Model(), "roleId", "角色唯一标识"},
      {Log::Model(), "eventHandler", "事件handle的ID"},
      {OauthApp::Model(), "id", " Oauth应用唯一标识"},
      {DeleteSetting::Model(), "range", "删除范围类型"},
      {ArchiveSetting::Model(), "range", "归档范围类型"},
      {FlowTaskUser::Model(), "userId", "not null"},
      {ReportCopy::Model(), "data", "副本数据"},
      {Setting::Model(), "rectption_login_next_page_hangtime", "下一个登录页"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.model.Find(c.column)->comment, c.comment) << c.model.name;
  // Checks a position, not only a name: index 6 is the seventh column, so a column inserted before
  // it breaks this line.
  EXPECT_EQ(DeleteSetting::Model().columns[6].name, "hasArchive") << "hasArchive follows disabled";
  EXPECT_EQ(ReportCopy::Model().Find("dataList"), nullptr);
}

TEST(TableModels, EveryTableOnceWithItsOwnName) {
  auto all = AllTableModels();
  // Shared by all models, since a table name may occur once overall, whereas the set of column
  // names inside the loop starts afresh for each table.
  std::set<std::string> names;
  for (const auto& m : all) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    std::set<std::string> cols;
    for (const auto& c : m.columns) EXPECT_TRUE(cols.insert(c.name).second) << m.name << "." << c.name;
    int primaries = 0;
    for (const auto& c : m.columns) primaries += c.primary;
    // Each primary column adds 1, so a table with no primary column fails here, and so does one
    // with a key of two columns.
    EXPECT_EQ(primaries, 1) << m.name;
    // An index refers to its columns by name only, so a renamed column could leave it pointing at
    // nothing; this finds such a name.
    for (const auto& i : m.indexes)
      for (const auto& ic : i.columns) EXPECT_NE(m.Find(ic.name), nullptr) << m.name << " index " << i.name;
  }
  // The loop cannot notice a table that is absent from the list, but this total can. It has to
  // change together with the list.
  EXPECT_EQ(all.size(), 58u);
  struct Name {
    // Only a view, so the text behind TableName() must stay valid until the loop below has read
    // it.
    std::string_view got;
    const char* want;
  };
  // Names that cannot be worked out from the type by one rule: SafeZone is written without an
  // underscore, TreeStruct with one, and MessageStatus is stored as message_user.
  const Name table_names[] = {
      {TableDataParent::TableName(), "table_record_schema"}, {TableDataStatusFocus::TableName(), "table_data_focus"},
      {MessageStatus::TableName(), "message_user"},          {Log::ArchiveTableName(), "log_archive"},
      {SafeZone::TableName(), "safezone"},                   {RuleTable::TableName(), "rule"},
      {I18N::TableName(), "i18n"},                           {TreeStruct::TableName(), "tree_struct"},
  };
  for (const auto& n : table_names) EXPECT_EQ(n.got, n.want);
  EXPECT_EQ(User::Model().columns.size(), 57u);
  EXPECT_EQ(Setting::Model().columns.size(), 59u);
}

}  // namespace
}  // namespace core::entity
