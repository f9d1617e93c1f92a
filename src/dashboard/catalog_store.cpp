#include "dashboard/catalog_store.h"

#include <fmt/format.h>

#include "sql/client.h"
#include <cctype>

namespace core::dashboard {
namespace {

bool Blank(std::string_view s) {
  for (unsigned char ch : s) {
    if (!std::isspace(ch)) return false;
  }
  return true;
}

}  // namespace

Error NameTaken(const std::string& name) {
  return NewResponseWithField(400, "name", kCodeNameTaken, Json(), fmt::format("名称[{}]已被占用", name));
}

Error WithField(const Error& err, const std::string& field) {
  if (!err.IsResponse()) return err;
  Error out = err;
  out.field = field;
  return out;
}

CatalogStore::CatalogStore(std::shared_ptr<sql::Client> db, sql::TableModel model)
    : db_(std::move(db)), model_(std::move(model)) {}

Status CatalogStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                               const std::string& name) const {
  if (Blank(name)) return Fail(NewResponseWithField(400, "name", kCodeNameEmpty, Json(), ""));
  auto n = Count(ctx, project, Json{{"id", Json{{"$ne", id}}}, {"name", name}});
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(NameTaken(name));
  return Ok();
}

Result<int64_t> CatalogStore::Count(const Ctx& ctx, std::string_view project, const Json& filter) const {
  sql::QueryOption q;
  q.filter = filter;
  return db_->Count(ctx, project, model_.name, q, &model_);
}

Result<int64_t> CatalogStore::Query(const Ctx& ctx, std::string_view project, sql::QueryOption q,
                                    const std::vector<std::string>& always, std::vector<sql::Row>& rows) const {
  if (!q.project.is_object()) q.project = Json::object();
  for (const auto& key : always) q.project[key] = 1;
  return db_->FindFilter(ctx, project, model_.name, q, sql::Dest(rows, &model_));
}

Result<sql::Row> CatalogStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  sql::Row row = sql::Row::object();
  if (auto st = db_->FindByID(ctx, project, model_.name, id, sql::Dest(row, &model_)); !st) return Fail(st.error());
  return row;
}

Status CatalogStore::Save(const Ctx& ctx, std::string_view project, const sql::Row& row) const {
  if (auto n = db_->Save(ctx, project, model_.name, sql::Item(row, &model_)); !n) return Fail(n.error());
  return Ok();
}

Result<int64_t> CatalogStore::UpdateModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const {
  auto n = db_->UpdateModel(ctx, project, model_.name, sql::Item(row, &model_));
  if (!n) return n;
  const Json* id = row.is_object() && row.contains("id") ? &row["id"] : nullptr;
  if (id == nullptr || !id->is_string()) return n;
  if (auto st = WriteFalses(ctx, project, id->get<std::string>(), row); !st) return Fail(st.error());
  return n;
}

Status CatalogStore::WriteFalses(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const sql::Row& row) const {
  // The model's update leaves false out as a zero value: a change that sets a flag to false writes it as a plain
  // column value.
  Json falses = Json::object();
  if (row.is_object()) {
    for (const auto& [key, value] : row.items()) {
      if (value.is_boolean() && !value.get<bool>() && model_.Find(key) != nullptr) falses[key] = false;
    }
  }
  if (falses.empty()) return Ok();
  if (auto n = db_->UpdateByID(ctx, project, model_.name, id, sql::Item(falses)); !n) return Fail(n.error());
  return Ok();
}

Result<int64_t> CatalogStore::ReplaceModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const {
  return db_->ReplaceModel(ctx, project, model_.name, sql::Item(row, &model_));
}

Result<int64_t> CatalogStore::UpdateByID(const Ctx& ctx, std::string_view project, const std::string& id,
                                         const sql::Row& row) const {
  auto n = db_->UpdateByID(ctx, project, model_.name, id, sql::Item(row, &model_));
  if (!n) return n;
  if (auto st = WriteFalses(ctx, project, id, row); !st) return Fail(st.error());
  return n;
}

Result<int64_t> CatalogStore::ReplaceByID(const Ctx& ctx, std::string_view project, const std::string& id,
                                          const sql::Row& row) const {
  return db_->ReplaceByID(ctx, project, model_.name, id, sql::Item(row, &model_));
}

Status CatalogStore::DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return db_->DeleteByID(ctx, project, model_.name, id);
}

Status CatalogStore::DeleteIfPresent(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto st = DeleteByID(ctx, project, id);
  if (st) return st;
  Error cls = db_->CheckErr(project, st.error());
  if (sql::IsErr(cls, sql::ErrTableNotExist()) || sql::IsErr(cls, sql::ErrDBNotExist())) return Ok();
  return st;
}

}  // namespace core::dashboard
