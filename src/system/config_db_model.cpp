/*
 * Keeps the fixed list of configuration collections paired with their row types, and reads, checks
 * and replaces their rows by that pairing. Each operation first looks its collection up with
 * ModelOf and refuses a name it does not find. Reads go page by page to a visitor, whose error
 * stops them. A replacement prepares the schema, then opens one transaction in which the old rows
 * are deleted and the caller's fill function feeds new ones to a BatchWriter. CheckRow is a
 * separate step that ReplaceAll does not call, so the caller must run it on the rows beforehand.
 */
#include "system/config_db_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "entity/base.h"
#include "entity/models.h"
#include "sql/client.h"
#include "util/json_text.h"

namespace core::system {
namespace {

// Rows per read page and per insert statement: well inside every dialect's limit on bound values.
constexpr int64_t kReadPage = 1000;
constexpr size_t kInsertBatch = 200;

}  // namespace

// The order here becomes the order of models_, and so that of CollectionNames and of an export. A
// name takes effect only if entity::AllTableModels has a model of exactly the same name; the
// constructor passes over the others without an error.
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
    // The model is copied into models_ because the list it comes from is local to the constructor.
    if (it != all.end()) models_.emplace_back(name, *it);
  }
}

std::vector<std::string> ConfigDbModel::CollectionNames(const Ctx& ctx, std::string_view db_name) const {
  std::vector<std::string> out;
  for (const auto& [name, _] : models_) out.push_back(name);
  return out;
}

// The pointer leads into models_, which does not change after construction, so it stays valid as
// long as this object lives.
const sql::TableModel* ConfigDbModel::ModelOf(std::string_view collection) const {
  for (const auto& [name, model] : models_) {
    if (name == collection) return &model;
  }
  return nullptr;
}

// Gathers the whole collection in memory, unlike ForEachRow, and copies each row because the page
// it came from is dropped after the visit.
Result<std::vector<sql::Row>> ConfigDbModel::QueryAll(const Ctx& ctx, std::string_view db_name,
                                                      std::string_view collection) const {
  std::vector<sql::Row> out;
  if (auto st = ForEachRow(ctx, db_name, collection, [&](const sql::Row& row) {
        out.push_back(row);
        return Ok();
      });
      !st) {
    return Fail(st.error());
  }
  return out;
}

Status ConfigDbModel::ForEachRow(const Ctx& ctx, std::string_view db_name, std::string_view collection,
                                 const std::function<Status(const sql::Row&)>& visit) const {
  const sql::TableModel* model = ModelOf(collection);
  if (model == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", collection)));
  // Paged by id, so that no read limit of the store can cut the export short.
  for (int64_t skip = 0;; skip += kReadPage) {
    sql::QueryOption q;
    // Skipping rows works only over a fixed order; without the sort, two pages could repeat a row
    // or miss one.
    q.sort = {{"id", 1}};
    q.limit = kReadPage;
    q.skip = skip;
    std::vector<sql::Row> page;
    auto r = db_->FindFilter(ctx, db_name, collection, q, sql::Dest(page, model));
    if (!r) return Fail(r.error());
    for (const auto& row : page) {
      // The visitor's error is returned as it is and no further page is read. This is how the size
      // limit of an export ends the reading early.
      if (auto st = visit(row); !st) return st;
    }
    // A short page is the last one. 2500 rows take three reads, at skip 0, 1000 and 2000, the last
    // giving 500; exactly 2000 rows also take three, the last one empty.
    if (static_cast<int64_t>(page.size()) < kReadPage) break;
  }
  return Ok();
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives one per
// character. The bytes C3 A9 31 hold two characters and give 2.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool Integral(const Json& v, double lo, double hi) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>()) <= hi;
    auto i = v.get<int64_t>();
    return static_cast<double>(i) >= lo && static_cast<double>(i) <= hi;
  }
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // A whole number written as a float is accepted: 3.0 equals its truncation and passes, 3.5 does
  // not.
  return std::isfinite(d) && std::trunc(d) == d && d >= lo && d <= hi;
}

// Why the value cannot be stored in the column; empty when it can.
std::string ValueProblem(const sql::Column& col, const Json& v) {
  using sql::ColType;
  // Null is settled before the switch, so it follows the same rule for every column type. A
  // primary column refuses it even when it is not marked not_null.
  if (v.is_null()) return col.not_null || col.primary ? "不能为空" : "";
  switch (col.type) {
    case ColType::kString:
    case ColType::kText:
    case ColType::kLongText: {
      if (!v.is_string()) return "应为文本";
      const auto& s = v.get_ref<const std::string&>();
      if (s.find('\0') != std::string::npos) return "含有 NUL 字符";
      if (col.type == ColType::kString) {
        // The size counts characters and not bytes, and a column without one gets 255. So 255
        // characters of three bytes each, 765 bytes in all, still fit.
        size_t max = col.size > 0 ? static_cast<size_t>(col.size) : 255;
        if (Utf8Length(s) > max) return fmt::format("长度超过 {} 个字符", max);
      }
      return "";
    }
    case ColType::kInt:
      return Integral(v, -2147483648.0, 2147483647.0) ? "" : "应为 32 位整数";
    case ColType::kBigInt:
      return Integral(v, -9223372036854775808.0, 9223372036854775807.0) ? "" : "应为整数";
    case ColType::kSerial:
      return Integral(v, 0, 18446744073709551615.0) ? "" : "应为非负整数";
    case ColType::kFloat:
      if (!v.is_number()) return "应为数字";
      return std::isfinite(v.get<double>()) ? "" : "应为有限的数字";
    case ColType::kBool:
      return v.is_boolean() ? "" : "应为布尔值";
    case ColType::kTime: {
      if (!v.is_string()) return "应为时间文本";
      const auto& s = v.get_ref<const std::string&>();
      // An empty text is let through without being parsed, so an unset time is no error.
      if (s.empty()) return "";
      return entity::ParseLocal(s) ? "" : "不是有效的时间";
    }
    case ColType::kJson:
      // Only a text is parsed, since the export writes JSON columns as their JSON text. An object,
      // array or number given directly passes as it stands, and so does the empty text.
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!s.empty() && !util::ParseJson(s)) return "不是有效的 JSON 文本";
      }
      return "";
    case ColType::kBytes:
      return v.is_string() || v.is_binary() ? "" : "应为文本";
  }
  return "";
}

}  // namespace

Status ConfigDbModel::CheckRow(std::string_view collection, const sql::Row& row) const {
  const sql::TableModel* model = ModelOf(collection);
  if (model == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", collection)));
  if (!row.is_object()) return Fail(KindError(ErrorKind::kInvalidInput, "行不是对象"));
  // Every row names itself: a text id, or the number of a link-table row (whose id a fresh insert would renumber).
  const sql::Column* id_col = model->Find("id");
  auto id = row.find("id");
  // The type of the id column decides the rule: a serial id must be a whole number, any other id a
  // text that is not empty. A model without an id column falls under the text rule.
  bool has_id = id != row.end() &&
                (id_col != nullptr && id_col->type == sql::ColType::kSerial
                     ? Integral(*id, 1, 18446744073709551615.0)
                     : id->is_string() && !id->get_ref<const std::string&>().empty());
  if (!has_id) return Fail(KindError(ErrorKind::kInvalidInput, "没有 id"));
  for (const auto& col : model->columns) {
    auto it = row.find(col.name);
    // A column the row leaves out is passed over; the null rule in ValueProblem applies to keys
    // that are present.
    if (it == row.end()) continue;
    if (auto why = ValueProblem(col, *it); !why.empty()) {
      return Fail(KindError(ErrorKind::kInvalidInput, fmt::format("字段 {} {}", col.name, why)));
    }
  }
  return Ok();
}

namespace {

// Collects rows into inserts of one collection each. It keeps references to the context and the
// transaction client and a view of the database name, so it must not outlive the transaction
// callback. Nothing is flushed on destruction: whoever owns it has to call Flush after the last
// Put.
class BatchWriter final : public ConfigDbModel::RowWriter {
 public:
  BatchWriter(const Ctx& ctx, std::string_view db_name, sql::SimpleClient& tx,
              std::function<const sql::TableModel*(std::string_view)> model_of)
      : ctx_(ctx), db_name_(db_name), tx_(tx), model_of_(std::move(model_of)) {}

  Status Put(const std::string& collection, const sql::Row& row) override {
    if (collection != collection_) {
      // The waiting rows belong to the previous collection and must go out under its name and
      // model before both change. Three role rows followed by a rule row cause an insert of three
      // into role, and the rule row starts a new batch. On the first Put the batch is empty and
      // Flush does nothing.
      if (auto st = Flush(); !st) return st;
      collection_ = collection;
      model_ = model_of_(collection);
      if (model_ == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", collection)));
    }
    batch_.push_back(row);
    if (batch_.size() >= kInsertBatch) return Flush();
    return Ok();
  }

  Status Flush() {
    if (batch_.empty()) return Ok();
    auto r = tx_.Create(ctx_, db_name_, collection_, sql::Item(batch_, model_));
    // Cleared before the result is looked at, so rows of a failed insert are not sent again by a
    // later Flush.
    batch_.clear();
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  const Ctx& ctx_;
  std::string_view db_name_;
  sql::SimpleClient& tx_;
  std::function<const sql::TableModel*(std::string_view)> model_of_;
  std::string collection_;
  const sql::TableModel* model_ = nullptr;
  std::vector<sql::Row> batch_;
};

}  // namespace

Status ConfigDbModel::ReplaceAll(const Ctx& ctx, std::string_view db_name, const std::vector<std::string>& collections,
                                 const std::function<Status(RowWriter&)>& fill) const {
  std::vector<const sql::TableModel*> models;
  // Every name is resolved before the first change, so one unsupported name leaves the schema and
  // the rows untouched. models[i] then belongs to collections[i].
  for (const auto& name : collections) {
    const sql::TableModel* m = ModelOf(name);
    if (m == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
    models.push_back(m);
  }
  // With nothing listed the call succeeds without opening a transaction, and fill is never called.
  if (collections.empty()) return Ok();
  // Schema changes first: DDL does not take part in a transaction on every dialect.
  if (auto st = db_->CreateDB(ctx, db_name); !st) return st;
  // These steps are done before the transaction starts, so tables created or migrated here stay
  // that way when the import fails later.
  for (size_t i = 0; i < collections.size(); ++i) {
    if (auto st = db_->CreateTable(ctx, db_name, collections[i], models[i]); !st) return st;
    if (auto st = db_->UpdateTable(ctx, db_name, collections[i], models[i]); !st) return st;
  }
  return db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    // The deletes for the whole list come before fill, so a new row cannot collide with an old one
    // of the same id, in whatever order fill supplies the collections.
    for (const auto& name : collections) {
      // Every row goes, also one stored without an id (SQLite lets a text primary key be NULL).
      for (bool exists : {true, false}) {
        sql::QueryOption all;
        all.filter = Json{{"id", Json{{"$exists", exists}}}};
        if (auto r = tx.DeleteFilter(ctx, db_name, name, all); !r) return Fail(r.error());
      }
    }
    BatchWriter writer(ctx, db_name, tx, [this](std::string_view c) { return ModelOf(c); });
    if (auto st = fill(writer); !st) return st;
    // Sends the last partial batch. Of 450 rows in one collection, Put inserts 200 and 200 by
    // itself, and the remaining 50 would be lost without this call.
    return writer.Flush();
  });
}

}  // namespace core::system
