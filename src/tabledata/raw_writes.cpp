#include "tabledata/raw_writes.h"
#include "frame/base/codes.h"

#include <cmath>

#include "entity/base.h"
#include "entity/table.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/model.h"
#include "tabledata/batch_steps.h"
#include "tabledata/create_service.h"
#include "tabledata/table_data_store.h"
#include "util/log_head.h"
#include "util/number_util.h"

namespace core::tabledata {
namespace {

Error NoDocument() { return New400Response(kCodeProxyEmpty, "记录数据为空"); }

// The id text of a raw creation, written back into the document.
Result<std::string> RawId(Json& doc) {
  auto it = doc.find("id");
  if (it == doc.end() || it->is_null()) {
    std::string id = entity::NewObjectId();
    doc["id"] = id;
    return id;
  }
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_number()) return std::string();
  auto n = util::GetFloatNumber(*it);
  if (!n) return Fail(n.error());
  const double t = std::trunc(*n);
  if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) return Fail(New400ErrResponse(kCodeIdEmpty, Json(), ""));
  std::string id = std::to_string(static_cast<int64_t>(t));
  *it = id;
  return id;
}

// The columns a document would need: the store creates the table, or adds what it lacks, from them when the
// insert meets a missing database, table or column.
sql::TableModel ModelOfDocument(const std::string& table_id, const Json& doc) {
  sql::TableModel m;
  m.name = table_id;
  for (const auto& [k, v] : doc.items()) {
    sql::Column c;
    c.name = k;
    if (k == "id") {
      c.type = sql::ColType::kString;
      c.primary = true;
      c.not_null = true;
    } else if (v.is_boolean()) {
      c.type = sql::ColType::kBool;
    } else if (v.is_number_integer()) {
      c.type = sql::ColType::kBigInt;
    } else if (v.is_number()) {
      c.type = sql::ColType::kFloat;
    } else if (v.is_object() || v.is_array()) {
      c.type = sql::ColType::kJson;
    } else {
      c.type = sql::ColType::kText;
    }
    m.columns.push_back(std::move(c));
  }
  return m;
}

Status CheckDoc(const std::string& table_id, const Json& doc) {
  if (!doc.is_object()) return Fail(NoDocument());
  return batch::CheckWriteNames(table_id, doc);
}

}  // namespace

TableDataRawWriter::TableDataRawWriter(std::shared_ptr<sql::Client> db,
                                       std::shared_ptr<const schema::TableSchemaStore> tables,
                                       std::shared_ptr<const TableDataStore> records)
    : db_(std::move(db)), tables_(std::move(tables)), records_(std::move(records)) {}

Result<Json> TableDataRawWriter::CreateByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                            Json& doc) const {
  if (auto st = CheckDoc(table_id, doc); !st) return Fail(st.error());
  auto id = RawId(doc);
  if (!id) return Fail(id.error());
  const sql::TableModel model = ModelOfDocument(table_id, doc);
  if (auto n = db_->Save(ctx, project, table_id, sql::Item(doc, &model)); !n) {
    log::WithContext(ctx).Warn("数据库存储项目 {} 表 {} 记录({})失败:{}", project, table_id, *id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  return Json{{"InsertedID", *id}};
}

Result<Json> TableDataRawWriter::SaveManyByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                              std::vector<Json>& docs) const {
  for (const auto& doc : docs) {
    if (auto st = CheckDoc(table_id, doc); !st) return Fail(st.error());
  }
  auto lg = log::WithContext(ctx);
  Json ids = Json::array();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    ids = Json::array();
    for (auto& doc : docs) {
      auto id = RawId(doc);
      if (!id) return Fail(id.error());
      ids.push_back(*id);
      if (auto n = tx.Create(ctx, project, table_id, sql::Item(doc)); !n) {
        lg.Warn("数据库批量存储项目 {} 表 {} 记录({})失败:{}", project, table_id, *id, util::LogHead(n.error().Text()));
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) {
    lg.Warn("数据库批量存储记录失败:{}", util::LogHead(st.error().Text()));
    return Fail(st.error());
  }
  return Json{{"InsertedIDs", ids}};
}

Status TableDataRawWriter::UpdateByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                      const std::string& id, const Json& doc) const {
  if (auto st = CheckDoc(table_id, doc); !st) return st;
  if (auto n = db_->UpdateByID(ctx, project, table_id, Json(id), sql::Item(doc)); !n) {
    log::WithContext(ctx).Warn("数据库修改项目 {} 表 {} 记录({})失败:{}", project, table_id, id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  return Ok();
}

Status TableDataRawWriter::ReplaceByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                       const std::string& id, const Json& doc) const {
  if (auto st = CheckDoc(table_id, doc); !st) return st;
  if (auto n = db_->ReplaceByID(ctx, project, table_id, Json(id), sql::Item(doc)); !n) {
    log::WithContext(ctx).Warn("数据库替换项目 {} 表 {} 记录({})失败:{}", project, table_id, id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  return Ok();
}

Status TableDataRawWriter::DeleteByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                      const std::string& id) const {
  if (auto st = batch::CheckWriteName(table_id); !st) return st;
  if (auto st = db_->DeleteByID(ctx, project, table_id, Json(id)); !st) {
    log::WithContext(ctx).Warn("数据库删除项目 {} 表 {} 记录({})失败:{}", project, table_id, id,
                               util::LogHead(st.error().Text()));
    return st;
  }
  return Ok();
}

Result<int64_t> TableDataRawWriter::UpdateManyByDB(const Ctx& ctx, std::string_view project,
                                                   const std::string& table_id, const std::vector<Json>& docs) const {
  for (const auto& doc : docs) {
    if (auto st = CheckDoc(table_id, doc); !st) return Fail(st.error());
  }
  auto lg = log::WithContext(ctx);
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    for (const auto& doc : docs) {
      auto id = doc.find("id");
      if (id == doc.end() || !id->is_string()) continue;
      if (auto n = tx.Update(ctx, project, table_id, *id, sql::Item(doc)); !n) {
        lg.Warn("数据库批量修改项目 {} 表 {} 记录({})失败:{}", project, table_id, id->get<std::string>(),
                util::LogHead(n.error().Text()));
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) {
    lg.Warn("数据库批量修改记录失败:{}", util::LogHead(st.error().Text()));
    return Fail(st.error());
  }
  return static_cast<int64_t>(docs.size());
}

Result<int64_t> TableDataRawWriter::DeleteManyByDB(const Ctx& ctx, std::string_view project,
                                                   const std::string& table_id, const sql::QueryOption& query) const {
  if (auto st = batch::CheckWriteName(table_id); !st) return Fail(st.error());
  auto row = tables_->Get(ctx, project, table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  std::vector<Json> selected;
  if (auto n = records_->Query(ctx, project, table_id, query, RelateMapping(), def, selected); !n) {
    return Fail(n.error());
  }
  if (auto n = db_->DeleteFilter(ctx, project, table_id, query); !n) {
    log::WithContext(ctx).Warn("数据库批量删除项目 {} 表 {} 记录失败:{}", project, table_id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  return static_cast<int64_t>(selected.size());
}

}  // namespace core::tabledata
