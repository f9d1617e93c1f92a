/*
 * Raw writes run through one path: the caller is checked against the table, then names and
 * documents, then the store is written, and after success Dropped clears what the caches hold of
 * the touched rows. The table name alone decides both the permission check and, through MirrorOf,
 * what is dropped. Link rows are read before a change or deletion, because afterwards the store no
 * longer tells which user they belonged to. A failed write returns before Dropped, so the caches
 * stay as they were. The writer keeps no state of its own between calls beyond the shared clients
 * given at construction.
 */
#include "tabledata/raw_writes.h"
#include "frame/base/codes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "cache/caches.h"
#include "cache/department.h"
#include "cache/role.h"
#include "entity/base.h"
#include "entity/table.h"
#include "frame/auth/auther.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/model.h"
#include "tabledata/batch_steps.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/table_data_store.h"
#include "user/user_end.h"
#include "util/log_head.h"
#include "util/number_util.h"

namespace core::tabledata {
namespace {

Error NoDocument() { return New400Response(kCodeProxyEmpty, "记录数据为空"); }

// The id text of a raw creation, written back into the document.
Result<std::string> RawId(Json& doc) {
  // Needs an object, so CheckDoc must have passed first: on an array the keyed assignment below
  // would throw.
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
  // The fraction is cut toward zero: 12.9 becomes "12" and -3.7 becomes "-3".
  const double t = std::trunc(*n);
  // The bound lies just under the largest int64_t, about 9.223e18. Without it, or with an infinity
  // or NaN, the cast below would be undefined behaviour.
  if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) return Fail(New400ErrResponse(kCodeIdEmpty, Json(), ""));
  std::string id = std::to_string(static_cast<int64_t>(t));
  *it = id;
  return id;
}

// The columns a document would need: the store creates the table, or adds what it lacks, from them when the
// insert meets a missing database, table or column.
sql::TableModel ModelOfDocument(const std::string& table_id, const Json& doc) {
  // Types come from the values of this one document. For example
  // {"id":"a","n":3,"r":1.5,"tags":[1],"x":null} gives a string primary key, then kBigInt, kFloat,
  // kJson and kText.
  sql::TableModel m;
  m.name = table_id;
  for (const auto& [k, v] : doc.items()) {
    sql::Column c;
    c.name = k;
    // The key is tested before the value, so the id column is a non-null string key whatever its
    // value looks like.
    if (k == "id") {
      c.type = sql::ColType::kString;
      c.primary = true;
      c.not_null = true;
    } else if (v.is_boolean()) {
      // Integers must be tested before numbers in general: is_number() is true for them too, and 3
      // would otherwise get a float column.
      c.type = sql::ColType::kBool;
    } else if (v.is_number_integer()) {
      c.type = sql::ColType::kBigInt;
    } else if (v.is_number()) {
      c.type = sql::ColType::kFloat;
    } else if (v.is_object() || v.is_array()) {
      c.type = sql::ColType::kJson;
    } else {
      // Strings end up here, and so does null, which tells nothing about the type.
      c.type = sql::ColType::kText;
    }
    m.columns.push_back(std::move(c));
  }
  return m;
}

// The object test comes first because the later steps look up and set keys on the document. Names
// are then checked by the batch helper, before anything reaches the store.
Status CheckDoc(const std::string& table_id, const Json& doc) {
  if (!doc.is_object()) return Fail(NoDocument());
  return batch::CheckWriteNames(table_id, doc);
}

// The size test comes first since std::equal reads as many characters from b as a has. The casts
// matter too: std::tolower is undefined for a negative char, which a byte of a UTF-8 name can be.
bool RawSameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the caches keep of a table's rows.
enum class Mirror { kNone, kUser, kUserLink, kRole, kDept };

// Names are compared whole and without case: "USER_Role" gives kUserLink, while "users" gives
// kNone. Each name listed here is also in IdentityTable, so writes that drop cached entries have
// passed the root user test.
Mirror MirrorOf(std::string_view table_id) {
  if (RawSameName(table_id, "user")) return Mirror::kUser;
  if (RawSameName(table_id, "user_role") || RawSameName(table_id, "user_dept")) return Mirror::kUserLink;
  if (RawSameName(table_id, "role")) return Mirror::kRole;
  if (RawSameName(table_id, "dept")) return Mirror::kDept;
  return Mirror::kNone;
}

// Gives an empty text for a non-object, a missing key or a value that is no string; callers take
// empty as "no id" and skip it.
std::string RawText(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A wider list than MirrorOf: "app" or "data_record" is restricted here, yet a write to it drops
// nothing from the caches.
bool IdentityTable(std::string_view table_id) {
  static constexpr std::string_view kTables[] = {
      "user",        "user_role",        "user_dept",        "role", "dept", "app", "oauth_app", "api_permission",
      "data_record", "data_record_dept", "data_record_user",
  };
  for (std::string_view t : kTables) {
    if (RawSameName(table_id, t)) return true;
  }
  return false;
}

// auther, caches and redis may be null, and Dropped allows for that. db, tables and records are
// dereferenced without a test, the last two by DeleteManyByDB.
TableDataRawWriter::TableDataRawWriter(RawWriterDeps deps)
    : db_(std::move(deps.db)),
      tables_(std::move(deps.tables)),
      records_(std::move(deps.records)),
      root_user_(std::move(deps.root_user)),
      auther_(std::move(deps.auther)),
      caches_(std::move(deps.caches)),
      redis_(std::move(deps.redis)) {}

// The configured name must be non-empty before it is compared: otherwise, with no root user set, a
// caller with an empty name would match it.
Status TableDataRawWriter::AllowWrite(const std::string& caller, const std::string& table_id) const {
  if (!IdentityTable(table_id)) return Ok();
  // An application writing a user row or a role link past every user rule would make anybody an administrator.
  if (!root_user_.empty() && caller == root_user_) return Ok();
  return Fail(errs::NoPerm());
}

// Must run before the write. If an update moves a link from user u1 to u2, the document names only
// u2; the row read here supplies u1, so both users' cached entries are dropped.
std::vector<Json> TableDataRawWriter::LinksBefore(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                                  const std::vector<std::string>* ids,
                                                  const sql::QueryOption* query) const {
  if (MirrorOf(table_id) != Mirror::kUserLink) return {};
  sql::QueryOption q;
  if (query) q = *query;
  // Set after the copy of the query, so ids narrow a given filter instead of being overwritten by
  // it. Callers here pass one or the other.
  if (ids) q.id_in = std::make_shared<const sql::TextList>(*ids);
  // Replaces whatever projection the caller's query carried, since Dropped needs userId from these
  // rows.
  q.project = Json{{"id", 1}, {"userId", 1}};
  std::vector<sql::Row> rows;
  if (auto n = db_->FindFilter(ctx, project, table_id, q, sql::Dest(rows)); !n) {
    // The write goes on: the answers it leaves kept expire by themselves, and the administrator answers are dropped
    // whatever was read.
    log::WithContext(ctx).Warn("读取项目 {} 表 {} 的用户关联失败:{}", project, table_id,
                               util::LogHead(n.error().Text()));
    return {};
  }
  return rows;
}

// Call it only after the write has succeeded. The rows may name one user several times, before and
// after the change; the set makes each id be handled once.
void TableDataRawWriter::Dropped(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                 const std::vector<Json>& rows, bool deleted) const {
  const Mirror mirror = MirrorOf(table_id);
  if (mirror == Mirror::kNone) return;
  std::set<std::string> ids;
  for (const auto& row : rows) {
    // A link row's own id says nothing about the user, so links are keyed by userId. The other
    // mirrored tables are keyed by the row's id.
    std::string id = RawText(row, mirror == Mirror::kUserLink ? "userId" : "id");
    if (!id.empty()) ids.insert(std::move(id));
  }
  const std::string p(project);
  switch (mirror) {
    case Mirror::kNone:
      return;
    case Mirror::kUser:
    case Mirror::kUserLink:
      // Done even when no id was collected, so a failed LinksBefore still leaves no stale
      // administrator answers.
      if (caches_) caches_->admin_checks.Forget(project);
      for (const auto& id : ids) {
        // Only the deletion of a user row ends the user. Deleting a role or department link leaves
        // him in place and just forgets his cached data.
        if (mirror == Mirror::kUser && deleted) {
          user::EndDeletedUser(ctx, project, id, auther_.get(), caches_.get(), redis_.get());
        } else {
          user::ForgetCachedUser(ctx, project, id, caches_.get(), redis_.get());
        }
      }
      return;
    case Mirror::kRole:
      // An administrator is a holder of the role of that name: a renamed role changes the answers.
      if (caches_) caches_->admin_checks.Forget(project);
      // The role and department triggers take references, so both clients must exist. Their
      // results are discarded: the row is already written, and the caller is not told of a failure
      // here.
      if (!caches_ || !redis_) return;
      for (const auto& id : ids) (void)cache::role::TriggerDelete(ctx, *caches_, *redis_, p, id);
      return;
    case Mirror::kDept:
      if (!caches_ || !redis_) return;
      for (const auto& id : ids) (void)cache::department::TriggerDelete(ctx, *caches_, *redis_, p, id);
      return;
  }
}

// Changes the caller's document: RawId puts a generated or converted id into it, and that document
// is what is stored and handed to Dropped.
Result<Json> TableDataRawWriter::CreateByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                            const std::string& table_id, Json& doc) const {
  if (auto st = AllowWrite(caller, table_id); !st) return Fail(st.error());
  if (auto st = CheckDoc(table_id, doc); !st) return Fail(st.error());
  auto id = RawId(doc);
  if (!id) return Fail(id.error());
  // Built after RawId, so the id column is present even if the caller sent none. It must outlive
  // the Save call, which gets its address.
  const sql::TableModel model = ModelOfDocument(table_id, doc);
  if (auto n = db_->Save(ctx, project, table_id, sql::Item(doc, &model)); !n) {
    log::WithContext(ctx).Warn("数据库存储项目 {} 表 {} 记录({})失败:{}", project, table_id, *id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  Dropped(ctx, project, table_id, {doc}, false);
  return Json{{"InsertedID", *id}};
}

Result<Json> TableDataRawWriter::SaveManyByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                              const std::string& table_id, std::vector<Json>& docs) const {
  if (auto st = AllowWrite(caller, table_id); !st) return Fail(st.error());
  // Checked in full before the transaction opens, so one bad document stops the batch before the
  // first insert.
  for (const auto& doc : docs) {
    if (auto st = CheckDoc(table_id, doc); !st) return Fail(st.error());
  }
  auto lg = log::WithContext(ctx);
  Json ids = Json::array();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    // Cleared inside the body so that, if the body is run again, the list does not hold ids twice.
    // A generated id is already in its document by then, so a second run keeps it.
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
  // Reached only once the transaction has succeeded; the documents now carry their ids.
  Dropped(ctx, project, table_id, docs, false);
  return Json{{"InsertedIDs", ids}};
}

Status TableDataRawWriter::UpdateByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                      const std::string& table_id, const std::string& id, const Json& doc) const {
  if (auto st = AllowWrite(caller, table_id); !st) return st;
  if (auto st = CheckDoc(table_id, doc); !st) return st;
  const std::vector<std::string> one{id};
  std::vector<Json> touched = LinksBefore(ctx, project, table_id, &one, nullptr);
  if (auto n = db_->UpdateByID(ctx, project, table_id, Json(id), sql::Item(doc)); !n) {
    log::WithContext(ctx).Warn("数据库修改项目 {} 表 {} 记录({})失败:{}", project, table_id, id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  // The document may lack an id or a userId. The copy takes the id of the addressed row, while the
  // caller's document stays unchanged.
  Json after = doc;
  after["id"] = id;
  touched.push_back(std::move(after));
  Dropped(ctx, project, table_id, touched, false);
  return Ok();
}

// Follows the same steps as UpdateByDB, with ReplaceByID as the store call; the old links are read
// first here too.
Status TableDataRawWriter::ReplaceByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                       const std::string& table_id, const std::string& id, const Json& doc) const {
  if (auto st = AllowWrite(caller, table_id); !st) return st;
  if (auto st = CheckDoc(table_id, doc); !st) return st;
  const std::vector<std::string> one{id};
  std::vector<Json> touched = LinksBefore(ctx, project, table_id, &one, nullptr);
  if (auto n = db_->ReplaceByID(ctx, project, table_id, Json(id), sql::Item(doc)); !n) {
    log::WithContext(ctx).Warn("数据库替换项目 {} 表 {} 记录({})失败:{}", project, table_id, id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  Json after = doc;
  after["id"] = id;
  touched.push_back(std::move(after));
  Dropped(ctx, project, table_id, touched, false);
  return Ok();
}

Status TableDataRawWriter::DeleteByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                      const std::string& table_id, const std::string& id) const {
  if (auto st = AllowWrite(caller, table_id); !st) return st;
  // There is no document to check, only the table name.
  if (auto st = batch::CheckWriteName(table_id); !st) return st;
  const std::vector<std::string> one{id};
  std::vector<Json> touched = LinksBefore(ctx, project, table_id, &one, nullptr);
  if (auto st = db_->DeleteByID(ctx, project, table_id, Json(id)); !st) {
    log::WithContext(ctx).Warn("数据库删除项目 {} 表 {} 记录({})失败:{}", project, table_id, id,
                               util::LogHead(st.error().Text()));
    return st;
  }
  // For a user, role or department this id is all Dropped needs. For a link it has no userId and
  // is skipped, and the rows read before name the users.
  touched.push_back(Json{{"id", id}});
  Dropped(ctx, project, table_id, touched, true);
  return Ok();
}

Result<int64_t> TableDataRawWriter::UpdateManyByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                                   const std::string& table_id, const std::vector<Json>& docs) const {
  if (auto st = AllowWrite(caller, table_id); !st) return Fail(st.error());
  for (const auto& doc : docs) {
    if (auto st = CheckDoc(table_id, doc); !st) return Fail(st.error());
  }
  std::vector<Json> touched;
  // LinksBefore makes the same test itself; making it here spares other tables the collecting of
  // ids.
  if (MirrorOf(table_id) == Mirror::kUserLink) {
    std::vector<std::string> ids;
    for (const auto& doc : docs) {
      if (auto id = RawText(doc, "id"); !id.empty()) ids.push_back(std::move(id));
    }
    touched = LinksBefore(ctx, project, table_id, &ids, nullptr);
  }
  auto lg = log::WithContext(ctx);
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    for (const auto& doc : docs) {
      auto id = doc.find("id");
      // A document without a text id names no row and is passed over without failing the batch.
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
  // Uses the same condition as the loop above, so only documents that were sent to the store are
  // dropped from the caches.
  for (const auto& doc : docs) {
    if (auto id = doc.find("id"); id != doc.end() && id->is_string()) touched.push_back(doc);
  }
  Dropped(ctx, project, table_id, touched, false);
  // Counts the documents given, not the rows changed: three documents, one of them with the
  // numeric id 5, answer 3 after two updates.
  return static_cast<int64_t>(docs.size());
}

Result<int64_t> TableDataRawWriter::DeleteManyByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                                   const std::string& table_id, const sql::QueryOption& query) const {
  if (auto st = AllowWrite(caller, table_id); !st) return Fail(st.error());
  if (auto st = batch::CheckWriteName(table_id); !st) return Fail(st.error());
  // The definition is needed only for reading the selected rows through the record store.
  auto row = tables_->Get(ctx, project, table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  // Read before the deletion, as the ids are gone from the store afterwards. Unlike a failed
  // LinksBefore, a failure here stops the call with nothing deleted.
  std::vector<Json> selected;
  if (auto n = records_->Query(ctx, project, table_id, query, RelateMapping(), def, selected); !n) {
    return Fail(n.error());
  }
  std::vector<Json> touched = LinksBefore(ctx, project, table_id, nullptr, &query);
  if (auto n = db_->DeleteFilter(ctx, project, table_id, query); !n) {
    log::WithContext(ctx).Warn("数据库批量删除项目 {} 表 {} 记录失败:{}", project, table_id,
                               util::LogHead(n.error().Text()));
    return Fail(n.error());
  }
  // Both reads are joined: the links give the users, the selected rows give the ids for users,
  // roles and departments. Rows appearing in both do no harm, as Dropped removes duplicates.
  touched.insert(touched.end(), selected.begin(), selected.end());
  Dropped(ctx, project, table_id, touched, true);
  return static_cast<int64_t>(selected.size());
}

}  // namespace core::tabledata
