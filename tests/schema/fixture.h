// A definition store over one dialect, in a project of its own, with a fixed dependency list and a rule source
// that records its calls.
#pragma once

#include <atomic>

#include "schema/row_forms.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "sql/sql_fixture.h"

namespace core::schema::testing {

class FixedDependencies final : public settings::DependencySource {
 public:
  explicit FixedDependencies(Json list) : list_(std::make_shared<const Json>(std::move(list))) {}
  std::shared_ptr<const Json> DependencyList() const override { return list_; }

 private:
  std::shared_ptr<const Json> list_;
};

// Gives the same answer to every query and ignores its arguments. The public counter lets a test
// tell "never asked" from "asked and got nothing".
class CountingRules final : public RuleSource {
 public:
  explicit CountingRules(Json answer) : answer_(std::move(answer)) {}
  Result<Json> QueryRule(const Ctx&, const std::string&, const Json&) override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  Json answer_;
};

// The id doubles as the title. Null properties leave the schema unset, which differs from a schema
// whose properties are empty.
inline entity::TableSchema Definition(const std::string& id, Json properties,
                                      std::optional<std::vector<std::string>> functions = std::nullopt) {
  entity::TableSchema def;
  def.id = id;
  def.title = id;
  if (!properties.is_null()) def.schema = Json{{"properties", std::move(properties)}};
  def.function = std::move(functions);
  return def;
}

class SchemaStoreTest : public sql::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    rules_ = std::make_shared<CountingRules>(Json::array());
    store_ =
        std::make_unique<TableSchemaStore>(db_shared(), rules_, std::make_shared<FixedDependencies>(Json::object()),
                                           std::make_shared<RowTypeCaches>(core::SystemClock()));
  }
  // The shared client without ownership: the program keeps it.
  std::shared_ptr<sql::Client> db_shared() { return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}); }

  // The project set-up and a create as the definition service runs it: "table" migrated, the definition row
  // written through the write form with its relations, the data table and "table_record" migrated.
  Status CreateDefinition(const entity::TableSchema& def) {
    // The order matters: the project's database must exist before "table" is migrated, and "table"
    // before the definition row is written. The first failure ends the sequence and is returned.
    if (auto st = db_->CreateDB(ctx_, project_); !st) return st;
    if (auto st = store_->ChangeTableStructStruct(ctx_, project_, def); !st) return st;
    Json map = def.ToJson();
    auto row = store_->GetTableStruct(project_, map, def);
    if (!row) return Fail(row.error());
    // CreateWrap takes the item by pointer, so it needs a named object that outlives the call.
    auto item = row->Item();
    if (auto st = store_->CreateWrap(ctx_, project_, &item, def, DashboardIdsOf(map),
                                     TableSchemaStore::GetTableRelations(def));
        !st) {
      return st;
    }
    if (auto st = store_->ChangeTableStruct(ctx_, project_, def.id, def); !st) return st;
    return store_->ChangeTableRecordStruct(ctx_, project_, "table_record", def);
  }

  // Column name -> {type, comment} as the server reports them (types lower-cased).
  std::map<std::string, std::pair<std::string, std::string>> Columns(const std::string& table) {
    // Each dialect is queried for the same three columns, name, type and comment, so one loop
    // below serves them all.
    std::map<std::string, std::pair<std::string, std::string>> out;
    const std::string d = GetParam();
    sql::Rows rows;
    if (d == "postgres") {
      rows = Sql(project_,
                 "SELECT column_name::text, data_type::text, coalesce(col_description((quote_ident(table_schema) || '.' "
                 "|| quote_ident(table_name))::regclass, ordinal_position), '') FROM information_schema.columns "
                 "WHERE table_schema = $1 AND table_name = $2",
                 {sql::Value::Text(project_), sql::Value::Text(table)});
    } else if (d == "mysql") {
      rows = Sql(project_,
                 "SELECT column_name, column_type, column_comment FROM information_schema.columns WHERE "
                 "table_schema = ? AND table_name = ?",
                 {sql::Value::Text(project_), sql::Value::Text(table)});
    } else {
      rows = Sql(project_, "SELECT name, type, '' FROM pragma_table_info(?,?)",
                 {sql::Value::Text(table), sql::Value::Text(Schema(project_))});
    }
    for (const auto& r : rows.values) {
      // A value that is not text, such as a NULL comment, reads as an empty string.
      auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
      std::string type = text(r[1]);
      // The cast is needed because tolower is undefined for negative char values.
      for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out[text(r[0])] = {type, text(r[2])};
    }
    return out;
  }

  std::shared_ptr<CountingRules> rules_;
  std::unique_ptr<TableSchemaStore> store_;
};

}  // namespace core::schema::testing
