// The record store over one dialect, in a project of its own: a definition store with a fixed dependency list,
// a warning source that records what it is asked, and helpers that create definitions and write records the way
// the record services do.
#pragma once

#include <mutex>

#include "schema/fixture.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata::testing {

using schema::testing::Definition;
using schema::testing::FixedDependencies;

// Answers every warning query with the warnings it holds whose id is asked for, and records the calls.
class RecordingWarnings final : public WarningSource {
 public:
  struct Call {
    std::string project;
    std::string token;
    std::string archive;
    Json query;
  };
  explicit RecordingWarnings(std::vector<Json> warnings) : warnings_(std::move(warnings)) {}

  Result<WarningPage> QueryWarn(const Ctx&, const std::string& project, const std::string& token,
                                const std::string& archive, const Json& query) override {
    std::lock_guard lock(mu_);
    calls.push_back({project, token, archive, query});
    WarningPage page;
    const Json ids = query.contains("filter") ? query["filter"].value("id", Json::array()) : Json::array();
    for (const auto& w : warnings_) {
      for (const auto& id : ids) {
        if (id == w["id"]) page.warnings.push_back(w);
      }
    }
    page.count = static_cast<int64_t>(page.warnings.size());
    return page;
  }
  Result<Json> GetWarn(const Ctx&, const std::string& project, const std::string& archive,
                       const std::string& id) override {
    std::lock_guard lock(mu_);
    calls.push_back({project, "", archive, Json{{"id", id}}});
    for (const auto& w : warnings_) {
      if (w["id"] == id) return w;
    }
    return Json::object();
  }
  std::vector<Call> calls;

 private:
  std::mutex mu_;
  std::vector<Json> warnings_;
};

inline Json WarningDeployed() { return Json{{"server", {{{"name", "warning"}}}}}; }

class TableDataTest : public sql::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (db_ == nullptr) return;
    Build(Json::object());
  }

  // Rebuilds the stores over a dependency list.
  void Build(Json dependencies) {
    warnings_ = std::make_shared<RecordingWarnings>(
        std::vector<Json>{Json{{"id", "w1"}, {"desc", "温度过高"}, {"notInTheForm", 1}}});
    auto deps = std::make_shared<FixedDependencies>(std::move(dependencies));
    tables_ = std::make_shared<schema::TableSchemaStore>(Shared(), nullptr, deps,
                                                         std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
    store_ = std::make_unique<TableDataStore>(Shared(), tables_, deps, warnings_);
  }

  std::shared_ptr<sql::Client> Shared() {
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  // The definition row written as the definition service writes it, and its data table migrated.
  void CreateDefinition(const entity::TableSchema& def) {
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
    auto st = tables_->ChangeTableStructStruct(ctx_, project_, def);
    ASSERT_TRUE(st) << st.error().Text();
    Json map = def.ToJson();
    auto row = tables_->GetTableStruct(project_, map, def);
    ASSERT_TRUE(row) << row.error().Text();
    auto item = row->Item();
    st = tables_->CreateWrap(ctx_, project_, &item, def, schema::DashboardIdsOf(map),
                             schema::TableSchemaStore::GetTableRelations(def));
    ASSERT_TRUE(st) << st.error().Text();
    st = tables_->ChangeTableStruct(ctx_, project_, def.id, def);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // A definition with the properties (and functions, and record permissions) created as above.
  entity::TableSchema Define(const std::string& id, Json properties, std::vector<std::string> functions = {},
                             Json permission = Json()) {
    entity::TableSchema def = Definition(id, std::move(properties), std::move(functions));
    def.permission = std::move(permission);
    CreateDefinition(def);
    return def;
  }

  // Writes plain rows (every key a column) into a table.
  void PutRows(const std::string& table, const std::vector<Json>& rows) {
    auto n = db_->Save(ctx_, project_, table, sql::Item(rows));
    ASSERT_TRUE(n) << n.error().Text();
  }

  template <class R>
  void Put(const std::vector<R>& rows) {
    static const sql::TableModel model = R::Model();
    std::vector<sql::Row> out;
    for (const auto& r : rows) out.push_back(r.ToRow());
    auto n = db_->Save(ctx_, project_, R::TableName(), sql::Item(out, &model));
    ASSERT_TRUE(n) << n.error().Text();
  }

  // Every row of a table as plain documents.
  std::vector<Json> Rows(const std::string& table, Json filter = Json()) {
    sql::QueryOption q;
    q.filter = std::move(filter);
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, table, q, sql::Dest(rows));
    EXPECT_TRUE(n) << n.error().Text();
    return rows;
  }

  // The records of a query, by id.
  std::map<std::string, Json> QueryById(const std::string& table, sql::QueryOption q, const RelateMapping& relate,
                                        const entity::TableSchema& def) {
    std::vector<Json> docs;
    auto n = store_->Query(ctx_, project_, table, std::move(q), relate, def, docs);
    EXPECT_TRUE(n) << n.error().Text();
    std::map<std::string, Json> out;
    for (auto& d : docs) {
      EXPECT_TRUE(d.is_object() && d.contains("id") && d["id"].is_string()) << d.dump();
      if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) continue;
      std::string id = d["id"].get<std::string>();
      out[id] = std::move(d);
    }
    return out;
  }

  std::shared_ptr<RecordingWarnings> warnings_;
  std::shared_ptr<schema::TableSchemaStore> tables_;
  std::unique_ptr<TableDataStore> store_;
};

using sql::testing::DialectName;
#define TABLEDATA_DIALECTS(suite) CORE_SQL_DIALECTS(suite)

}  // namespace core::tabledata::testing
