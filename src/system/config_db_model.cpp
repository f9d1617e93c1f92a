#include "system/config_db_model.h"

#include <fmt/format.h>

#include <algorithm>

#include "entity/models.h"
#include "sql/client.h"

namespace core::system {
namespace {

// Rows per read page and per insert statement: well inside every dialect's limit on bound values.
constexpr int64_t kReadPage = 1000;
constexpr size_t kInsertBatch = 200;

}  // namespace

const std::vector<std::string>& ConfigCollections() {
  static const std::vector<std::string> names = {
      "catalog",        "table",           "table_dashboard", "table_relations",
      "dashboard",      "component",       "site",            "theme",
      "tree_struct",    "system_variable", "role",            "dept",
      "rule",           "safezone",        "script_setting",  "flow",
      "report",         "archive_table_data_setting",         "delete_table_data_setting",
  };
  return names;
}

ConfigDbModel::ConfigDbModel(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {
  auto all = entity::AllTableModels();
  for (const auto& name : ConfigCollections()) {
    auto it = std::find_if(all.begin(), all.end(), [&](const sql::TableModel& m) { return m.name == name; });
    if (it != all.end()) models_.emplace_back(name, *it);
  }
}

std::vector<std::string> ConfigDbModel::CollectionNames(const Ctx& ctx, std::string_view db_name) const {
  std::vector<std::string> out;
  for (const auto& [name, _] : models_) out.push_back(name);
  return out;
}

const sql::TableModel* ConfigDbModel::ModelOf(std::string_view collection) const {
  for (const auto& [name, model] : models_) {
    if (name == collection) return &model;
  }
  return nullptr;
}

Result<std::vector<sql::Row>> ConfigDbModel::QueryAll(const Ctx& ctx, std::string_view db_name,
                                                      std::string_view collection) const {
  const sql::TableModel* model = ModelOf(collection);
  if (model == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", collection)));
  std::vector<sql::Row> out;
  // Paged by id, so that no read limit of the store can cut the export short.
  for (int64_t skip = 0;; skip += kReadPage) {
    sql::QueryOption q;
    q.sort = {{"id", 1}};
    q.limit = kReadPage;
    q.skip = skip;
    std::vector<sql::Row> page;
    auto r = db_->FindFilter(ctx, db_name, collection, q, sql::Dest(page, model));
    if (!r) return Fail(r.error());
    size_t n = page.size();
    for (auto& row : page) out.push_back(std::move(row));
    if (static_cast<int64_t>(n) < kReadPage) break;
  }
  return out;
}

Status ConfigDbModel::ReplaceAll(const Ctx& ctx, std::string_view db_name,
                                 const std::vector<std::pair<std::string, std::vector<sql::Row>>>& collections) const {
  std::vector<const sql::TableModel*> models;
  for (const auto& [name, _] : collections) {
    const sql::TableModel* m = ModelOf(name);
    if (m == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
    models.push_back(m);
  }
  if (collections.empty()) return Ok();
  // Schema changes first: DDL does not take part in a transaction on every dialect.
  if (auto st = db_->CreateDB(ctx, db_name); !st) return st;
  for (size_t i = 0; i < collections.size(); ++i) {
    if (auto st = db_->CreateTable(ctx, db_name, collections[i].first, models[i]); !st) return st;
    if (auto st = db_->UpdateTable(ctx, db_name, collections[i].first, models[i]); !st) return st;
  }
  return db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    for (size_t i = 0; i < collections.size(); ++i) {
      const auto& [name, rows] = collections[i];
      // Every row of a table has an id (its primary key), so this matches them all.
      sql::QueryOption all;
      all.filter = Json{{"id", Json{{"$exists", true}}}};
      if (auto r = tx.DeleteFilter(ctx, db_name, name, all); !r) return Fail(r.error());
      for (size_t at = 0; at < rows.size(); at += kInsertBatch) {
        std::vector<sql::Row> batch(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                    rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kInsertBatch)));
        if (auto r = tx.Create(ctx, db_name, name, sql::Item(batch, models[i])); !r) return Fail(r.error());
      }
    }
    return Ok();
  });
}

}  // namespace core::system
