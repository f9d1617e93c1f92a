/*
 * Brings batch selections into the form the store reads, vets the names that reach SQL and
 * prepares what a batch write needs around its transaction. PrepareBatchQuery works in place: it
 * first adds the joined user keys found in the filter to the projection, then renames id keys and
 * turns time texts into times, descending into "$and" and "$or" through RewriteNested.
 * IsMissingSchema and RepairLinkTables serve a failed write: the first decides whether a repair
 * can help, the second makes the tables before the caller tries again. Nothing is kept between
 * calls; all state lives in the arguments.
 */
#include "tabledata/batch_steps.h"
#include "frame/base/codes.h"

#include <cmath>
#include <memory>

#include "entity/user.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/value.h"
#include "tabledata/store_util.h"
#include "util/time_util.h"

namespace core::tabledata::batch {
namespace {

// Counted in bytes, not characters: 21 Chinese characters of three UTF-8 bytes each just fit, 22
// are refused.
constexpr size_t kMaxNameBytes = 63;

bool IsText(const Json& v) { return v.is_string(); }

bool HasOperatorKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items()) {
    if (k.find('$') != std::string::npos) return true;
  }
  return false;
}

// The layout is derived from the text itself, and the text is read in the server's local zone.
Result<Json> ParseTime(const std::string& text) {
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
  if (!t) return Fail(t.error());
  return sql::TimeValue(t->SysTime());
}

bool IsTimeColumn(const ColumnMap& cols, const std::string& key) {
  auto it = cols.find(key);
  return it != cols.end() && !it->second.format.empty();
}

// Text operands of a time column become times; a text that does not parse stays as it is.
void TimeColumnRule(Json& obj, const std::string& key, const ColumnMap& cols) {
  if (!IsTimeColumn(cols, key)) return;
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_string()) {
    if (auto t = ParseTime(it->get<std::string>())) *it = std::move(*t);
  } else if (it->is_object()) {
    // Only texts directly under an operator are converted, as in {"$gte": "2024-01-01"}; a list
    // under an operator is left alone.
    for (auto& [op, v] : it->items()) {
      if (!v.is_string()) continue;
      if (auto t = ParseTime(v.get<std::string>())) v = std::move(*t);
    }
  }
}

// Needs a dot after the head: "creator.name" counts, a bare "creator" does not.
bool IsJoinedUserKey(const std::string& key) {
  const auto dot = key.find('.');
  if (dot == std::string::npos) return false;
  const std::string head = key.substr(0, dot);
  return head == "creator" || head == "modifyUser";
}

void AddJoinedUsers(const Json& obj, Json& project) {
  if (!obj.is_object()) return;
  for (const auto& [k, v] : obj.items()) {
    if (IsJoinedUserKey(k)) project[k] = 1;
  }
}

// The creator/modifier and "...Id" rows on one key of an object; answers the key the value ends up under.
std::string RewriteIdKey(Json& obj, const std::string& key, Json& project) {
  Json& v = obj[key];
  std::string target;
  if (key == "creatorId" || key == "modifyUserId") {
    const std::string base = key == "creatorId" ? "creator" : "modifyUser";
    // The id and name are projected even when the value below stays under its old key.
    project[base + ".id"] = 1;
    project[base + ".name"] = 1;
    target = base;
    // Only a text or an operator object moves: {"creatorId": "u1"} becomes {"creator": "u1"},
    // while a bare list, number or null stays where it is.
    if (!IsText(v) && !HasOperatorKey(v)) return key;
  } else if (key.size() > 2 && EndsWith(key, "Id")) {
    target = key;
    target.erase(target.find("Id"), 2);
    if (!IsText(v) && !HasOperatorKey(v)) return key;
  } else {
    return key;
  }
  // v refers into obj, so the value is moved out before the erase destroys it.
  Json moved = std::move(v);
  obj.erase(key);
  obj[target] = std::move(moved);
  return target;
}

// with_or is true only for members of "$and", whose "$or" lists are entered one level deep; the
// inner call passes false, so the descent ends there.
void RewriteNested(Json& obj, Json& project, const ColumnMap& cols, bool with_or) {
  if (!obj.is_object()) return;
  // The keys are copied first because RewriteIdKey erases and inserts members, which would upset a
  // running iteration.
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  for (const auto& k : keys) {
    if (with_or && k.find("$or") != std::string::npos && obj[k].is_array()) {
      for (auto& inner : obj[k]) RewriteNested(inner, project, cols, false);
      continue;
    }
    const std::string to = RewriteIdKey(obj, k, project);
    TimeColumnRule(obj, to, cols);
  }
}

}  // namespace

Status CheckWriteName(std::string_view name) {
  auto refuse = [] { return Fail(New400Response(kCodeStore, "表ID或字段名不能含有引号或控制字符,且不能超过63字节")); };
  if (name.empty() || name.size() > kMaxNameBytes) return refuse();
  // unsigned char matters: as signed values, UTF-8 bytes from 0x80 up would be negative, fall
  // below 0x20 and get every Chinese name refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`') return refuse();
  }
  return Ok();
}

Status CheckWriteNames(std::string_view table, const Json& doc) {
  if (auto st = CheckWriteName(table); !st) return st;
  if (!doc.is_object()) return Ok();
  for (const auto& [k, v] : doc.items()) {
    if (auto st = CheckWriteName(k); !st) return st;
  }
  return Ok();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<std::string> CompleteIdText(Json& doc) {
  auto it = doc.find("id");
  if (it == doc.end()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_number()) return std::string();
  const double t = std::trunc(it->get<double>());
  // A number beyond a 64-bit integer has no decimal id; it is refused rather than wrapped.
  if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) return Fail(New400ErrResponse(kCodeIdEmpty, Json(), ""));
  // 12.9 becomes "12" and -3.7 becomes "-3". The limit above lies just under 2^63 (about 9.22e18),
  // so this cast cannot overflow.
  std::string id = std::to_string(static_cast<int64_t>(t));
  *it = id;
  return id;
}

// A missing or empty filter becomes an empty object, which selects the whole table; whether that
// is allowed is for the caller to decide. On failure q may already be partly rewritten.
Status PrepareBatchQuery(sql::QueryOption& q, const ColumnMap& cols) {
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  Json& f = q.filter;
  Json& project = q.project;

  // Joined users: creator.* and modifyUser.* keys wherever the store reads them.
  AddJoinedUsers(f, project);
  if (auto a = f.find("$and"); a != f.end() && a->is_array()) {
    for (const auto& obj : *a) {
      AddJoinedUsers(obj, project);
      if (!obj.is_object()) continue;
      for (const auto& [k, v] : obj.items()) {
        if (k.find("$or") == std::string::npos || !v.is_array()) continue;
        for (const auto& inner : v) AddJoinedUsers(inner, project);
      }
    }
  }
  if (auto o = f.find("$or"); o != f.end() && o->is_array()) {
    for (const auto& obj : *o) AddJoinedUsers(obj, project);
  }

  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  for (const auto& k : keys) {
    std::string to = k;
    if (k == "_id") {
      Json v = std::move(f[k]);
      f.erase(k);
      f["id"] = std::move(v);
      to = "id";
    } else if (k == "creatorId" || k == "modifyUserId") {
      to = RewriteIdKey(f, k, project);
    } else if (k == "createTime" || k == "modifyTime" || k == "createTime_default") {
      if (f[k].is_object()) {
        for (auto& [op, v] : f[k].items()) {
          if (!v.is_string()) continue;
          auto t = ParseTime(v.get<std::string>());
          // An operand that does not parse ends the whole preparation here, whereas TimeColumnRule
          // would keep it as text.
          if (!t) return Fail(Wrap400ErrResponse(t.error(), kCodeTimeParse, Json(), ""));
          v = std::move(*t);
        }
      }
    } else if (k == "$and" || k == "$or") {
      if (f[k].is_array()) {
        for (auto& obj : f[k]) RewriteNested(obj, project, cols, k == "$and");
      }
    } else if (EndsWith(k, "Id")) {
      to = RewriteIdKey(f, k, project);
    }
    // Looks up the key the value ended up under, since the branches above may have renamed it.
    TimeColumnRule(f, to, cols);
  }
  return Ok();
}

bool IsMissingSchema(const Error& err) {
  return Is(err, ErrorKind::kMissingDatabase) || Is(err, ErrorKind::kMissingTable) ||
         Is(err, ErrorKind::kMissingColumn);
}

// The database comes first, as the tables are created in it. DeleteMany calls this after its
// failed transaction has ended, then runs the deletion once more.
Status RepairLinkTables(const Ctx& ctx, sql::Client& db, const schema::TableSchemaStore& tables,
                        std::string_view project, const entity::TableSchema& def, bool archive) {
  if (auto st = db.CreateDB(ctx, project); !st) return st;
  if (auto st = db.UpdateTable(ctx, project, kLinkTable, &detail::ModelOf<entity::TableDataParent>()); !st) return st;
  if (auto st = db.UpdateTable(ctx, project, kFocusTable, &detail::ModelOf<entity::TableDataStatusFocus>()); !st) {
    return st;
  }
  const std::string config = archive ? kConfigArchiveTable : kConfigTable;
  // With a known definition the configuration table is shaped from it; without an id only the
  // fixed row type is available.
  if (!def.id.empty()) return tables.ChangeTableRecordStruct(ctx, project, config, def);
  return db.UpdateTable(ctx, project, config, &detail::ModelOf<entity::TableRecord>());
}

// in.docs must be set, as it is dereferenced unchecked.
std::vector<InputParam> PerRecordInputs(const InputParam& in, bool take_ids) {
  std::vector<Json>& docs = *in.docs;
  const size_t n = docs.size();
  std::vector<InputParam> ins(n);
  for (size_t i = 0; i < n; ++i) {
    ins[i] = in;
    ins[i].docs = nullptr;
    if (take_ids) ins[i].id = docs[i].is_object() ? docs[i].value("id", Json()) : Json();
    // Shares ownership of the whole vector while pointing at one element: no document is copied,
    // and changes made through doc show in the batch. The vector must not grow or shrink while
    // these inputs live, or the pointers dangle.
    ins[i].doc = std::shared_ptr<Json>(in.docs, &docs[i]);
  }
  return ins;
}

}  // namespace core::tabledata::batch
