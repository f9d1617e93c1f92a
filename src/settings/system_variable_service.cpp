/*
 * Checks the form of a system variable, writes it as a row to the project's table and then brings
 * the change log, the broker and the cached copies in line. A write runs its checks first, then
 * the database call, then `WriteLog` unless the request type is "service". Writes to an existing
 * variable also read the stored row, which proves that the id exists, and drop the cached copy
 * once the database has changed. Errors from checks and from the database reach the caller,
 * whereas a failure inside `WriteLog` only ends or shortens the logging. The object itself holds
 * nothing but shared pointers.
 */
#include "settings/system_variable_service.h"

#include "cache/caches.h"
#include "cache/system_variable.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "oplog/writer/log_writer.h"
#include "sql/client.h"
#include "util/json_text.h"
#include "util/record_merge.h"

namespace core::settings {
namespace {

// The model is built on the first call and lives until the program ends. That matters because its
// address, not a copy, is handed to `sql::Item`.
const sql::TableModel& ServiceModel() {
  static const sql::TableModel m = entity::SystemVariable::Model();
  return m;
}

// The store's refusals name no field; the reply names the one that was checked.
Error WithField(Error err, const char* field) {
  // Only response errors, the refusals meant for the client, get the field. Others, such as a
  // failed database call, pass unchanged so that they are not blamed on the input.
  if (err.IsResponse()) err.field = field;
  return err;
}

// Turns a failed conversion into a 400 answer with its own code and keeps the reason in the text.
Error ValueTypeError(const Error& why) {
  return New400Response(kCodeVariableValueType, "存入值类型错误 " + why.Text());
}

// The form with its value checked against its type, as a row.
Result<entity::SystemVariable> ToRow(entity::SystemVariableSchema& form) {
  // `ToEntity` takes part in checking the value and may change the form it is called on, so a
  // caller who still needs the form as sent must pass a copy, as `Replace` does.
  auto row = form.ToEntity();
  if (!row) return Fail(ValueTypeError(row.error()));
  return row;
}

// Maps the log type to the action word in the broker notice; a type outside the three changes
// gives an empty word.
std::string_view Action(std::string_view type) {
  if (type == kLogVariableAdd) return "add";
  if (type == kLogVariableEdit) return "edit";
  if (type == kLogVariableDelete) return "delete";
  return "";
}

// The result points into `doc`, so it is valid only while that document lives unchanged. A
// non-object, a missing name and a name that is not text all give null.
const Json* TextName(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("name");
  return it != doc.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// `store` must not be null, since the methods use it without a test; the other three are tested
// before use.
SystemVariableService::SystemVariableService(std::shared_ptr<const SystemVariableStore> store,
                                             std::shared_ptr<const oplog::Log> log, std::shared_ptr<mq::MQ> mq,
                                             std::shared_ptr<cache::Caches> caches)
    : store_(std::move(store)), log_(std::move(log)), mq_(std::move(mq)), caches_(std::move(caches)) {}

void SystemVariableService::DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const {
  // `redis` is a result around a pointer, hence the double dereference below. Both layers are
  // needed for the call, so without Redis or without the caches nothing is dropped.
  auto redis = store_->Redis();
  if (!redis || !caches_) return;
  // A failed removal leaves a stale entry for at most the in-process lifetime elsewhere; the write stands.
  (void)cache::system_variable::TriggerDelete(ctx, *caches_, **redis, std::string(project), id);
}

Status SystemVariableService::Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                     std::string_view request_type, const std::string& user_id,
                                     entity::SystemVariableSchema& doc) const {
  // The id is settled before the checks because the name and uid checks take it as an argument.
  // Filling it in `doc` also hands it back to the caller.
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  if (auto st = store_->CheckID(ctx, project, doc.id); !st) return Fail(WithField(st.error(), "id"));
  if (auto st = store_->CheckName(ctx, project, doc.id, doc.name); !st) return Fail(WithField(st.error(), "name"));
  if (auto st = store_->CheckUIDWithID(ctx, project, doc.id, doc.uid); !st) {
    return Fail(WithField(st.error(), "uid"));
  }
  // The order of the checks decides the answer when several fields are bad: a form with a refused
  // name and no type is answered with the field "name".
  if (doc.type.empty()) return Fail(NewResponseWithField(400, "type", kCodeVariableNoType, Json(), "必填项[类型]为空"));
  // Only `null` counts as missing. Zero, `false` and empty text go on to the type check.
  if (doc.value.is_null()) {
    return Fail(NewResponseWithField(400, "value", kCodeVariableNoValue, Json(), "必填项[值]为空"));
  }
  auto row = ToRow(doc);
  if (!row) return Fail(row.error());
  auto db = store_->Db();
  if (!db) return Fail(db.error());
  if (auto n = (*db)->Save(ctx, project, kSystemVariableTable, sql::Item(row->ToRow(), &ServiceModel())); !n) {
    return Fail(n.error());
  }
  // The old data of a creation is an empty object rather than absent, because absent old data
  // marks a deletion in `WriteLog`.
  if (request_type != kRequestTypeService) {
    WriteLog(ctx, project, remote_addr, user_id, kLogVariableAdd, doc.id, doc.ToJson(), Json::object());
  }
  return Ok();
}

Result<Json> SystemVariableService::StoredForm(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  entity::SystemVariableSchema form;
  if (auto st = form.FromEntity(*stored); !st) return Fail(st.error());
  return form.ToJson();
}

Status SystemVariableService::Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                     std::string_view request_type, const std::string& id,
                                     const std::string& user_id, const entity::SystemVariableSchema& doc) const {
  // The work is done on a copy, and the `id` argument wins over an id in the payload, so the
  // checks, the write and the log all concern the same variable.
  entity::SystemVariableSchema form = doc;
  form.id = id;
  // With the creation time empty it is not among the set fields, so the stored one survives even
  // if the caller sent another.
  form.create_time.clear();
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  // The value can only be checked against a type, so a form that brings just a new value borrows
  // the stored one. This is why the row is read before the conversion.
  if (form.type.empty()) form.type = stored->type;

  // This early drop does not replace the one after the write: a reader may load the old row in
  // between and cache it again.
  DropCache(ctx, project, id);
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return Fail(WithField(st.error(), "name"));
  }
  if (!form.uid.empty()) {
    if (auto st = store_->CheckUIDWithID(ctx, project, id, form.uid); !st) return Fail(WithField(st.error(), "uid"));
  }
  auto row = ToRow(form);
  if (!row) return Fail(row.error());
  auto db = store_->Db();
  if (!db) return Fail(db.error());
  // Only the set fields are written: a value, name or number left out keeps what is stored.
  if (auto n = (*db)->UpdateModel(ctx, project, kSystemVariableTable, sql::Item(row->ToRow(), &ServiceModel())); !n) {
    return Fail(n.error());
  }
  if (request_type != kRequestTypeService) {
    auto now = StoredForm(ctx, project, id);
    if (!now) return Fail(now.error());
    WriteLog(ctx, project, remote_addr, user_id, kLogVariableEdit, id, form.ToJson(), *now);
  }
  DropCache(ctx, project, id);
  return Ok();
}

Status SystemVariableService::Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                      std::string_view request_type, const std::string& id,
                                      const std::string& user_id, const entity::SystemVariableSchema& doc) const {
  entity::SystemVariableSchema form = doc;
  form.id = id;
  // A creation time sent by the caller is discarded; the stored one is put into the row further
  // down.
  form.create_time.clear();
  DropCache(ctx, project, id);
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return Fail(WithField(st.error(), "name"));
  }
  if (!form.uid.empty()) {
    if (auto st = store_->CheckUIDWithID(ctx, project, id, form.uid); !st) return Fail(WithField(st.error(), "uid"));
  }
  if (form.type.empty()) {
    return Fail(NewResponseWithField(400, "type", kCodeVariableNoType, Json(), "必填项[类型]为空"));
  }
  // An empty uid skipped the uniqueness check above and is refused here, since a replacement has
  // no stored uid to fall back on.
  if (form.uid.empty()) return Fail(NewResponseWithField(400, "uid", kCodeVariableNoUID, Json(), "必填项[编号]为空"));
  if (form.value.is_null()) {
    return Fail(NewResponseWithField(400, "value", kCodeVariableNoValue, Json(), "必填项[值]为空"));
  }
  // The row is read only after the form has passed, so an incomplete form for an unknown id is
  // answered with the missing field, not with "not found".
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  // The content of the log is the form as sent; the row gets the value as the type reads it.
  entity::SystemVariableSchema writable = form;
  auto row = ToRow(writable);
  if (!row) return Fail(row.error());
  // The whole row is replaced, so a creation time not carried over here would be lost.
  row->create_time = stored->create_time;
  auto db = store_->Db();
  if (!db) return Fail(db.error());
  if (auto n = (*db)->ReplaceModel(ctx, project, kSystemVariableTable, sql::Item(row->ToRow(), &ServiceModel())); !n) {
    return Fail(n.error());
  }
  // A service call ends here, with the cache dropped but without the extra read that only the log
  // needs.
  if (request_type == kRequestTypeService) {
    DropCache(ctx, project, id);
    return Ok();
  }
  auto now = StoredForm(ctx, project, id);
  if (!now) return Fail(now.error());
  WriteLog(ctx, project, remote_addr, user_id, kLogVariableEdit, id, form.ToJson(), *now);
  DropCache(ctx, project, id);
  return Ok();
}

Result<entity::SystemVariableSchema> SystemVariableService::Get(const Ctx& ctx, std::string_view project,
                                                                const std::string& id) const {
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  entity::SystemVariableSchema form;
  // An id without a variable gives the empty form and success, so callers must test `id` to tell
  // the cases apart. The write methods answer "not found" instead.
  if (stored->id.empty()) return form;
  if (auto st = form.FromEntity(*stored); !st) return Fail(st.error());
  return form;
}

Result<SystemVariableService::List> SystemVariableService::Query(const Ctx& ctx, std::string_view project,
                                                                 const sql::QueryOption& option) const {
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List list;
  list.count = page->count;
  list.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::SystemVariableSchema form;
    // One row that cannot be converted fails the whole query; no shortened list is returned.
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    list.items.push_back(std::move(form));
  }
  return list;
}

Status SystemVariableService::Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                     std::string_view request_type, const std::string& id,
                                     const std::string& user_id) const {
  // The row is read before it is deleted because its content is needed afterwards for the log
  // entry, and because an unknown id must be refused.
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  auto db = store_->Db();
  if (!db) return Fail(db.error());
  if (auto st = (*db)->DeleteByID(ctx, project, kSystemVariableTable, Json(id)); !st) return Fail(st.error());
  if (request_type != kRequestTypeService) {
    entity::SystemVariableSchema form;
    if (auto st = form.FromEntity(*stored); !st) {
      // The row is gone: its cached copy must go too, or readers would go on seeing a deleted variable.
      DropCache(ctx, project, id);
      return Fail(Wrap400ErrResponse(st.error(), kCodeUnnumbered, Json(), ""));
    }
    WriteLog(ctx, project, remote_addr, user_id, kLogVariableDelete, id, form.ToJson(), std::nullopt);
  }
  DropCache(ctx, project, id);
  return Ok();
}

void SystemVariableService::WriteLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                     const std::string& user_id, std::string_view type, const std::string& id,
                                     const Json& content, const std::optional<Json>& old_data) const {
  if (!log_) return;
  // Anything but an object is logged as an empty object, so the code below can treat both
  // documents alike.
  const Json data = content.is_object() ? content : Json::object();
  const Json old = old_data && old_data->is_object() ? *old_data : Json::object();

  std::string name;
  // The old name is only the fallback: a text name in the new content, read next, overwrites it.
  // With old name "a" and new name "b" the entry carries "b"; without a name in the content it
  // keeps "a".
  if (old_data) {
    if (const Json* n = TextName(old)) name = n->get<std::string>();
  }
  if (const Json* n = TextName(data)) name = n->get<std::string>();

  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = std::string(type);
  entry.type = std::string(type);
  entry.data = data;
  // For a deletion the field stays unset, which differs from the empty object that a creation
  // stores.
  if (old_data) entry.old_data = old;
  entry.system_variable = std::make_shared<entity::SystemVariableSchema>();
  entry.system_variable->id = id;
  entry.data_tmp_name = name;
  entry.obj_tmp_name = name;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  // The writer fills the level of the type and skips the entry at the project's limit or by its log-save rule.
  if (auto st = log_->Create(ctx, project, remote_addr, user_id, entry); !st) {
    log::Warn("系统变量日志写入失败: {}", st.error().Text());
    return;
  }
  // Only an entry that was stored is announced: one that was skipped is not found here.
  auto stored = log_->Get(ctx, project, entry.id);
  // Ends without a warning, because a missing entry is the normal outcome when the writer skipped
  // it. Neither notice is sent then.
  if (!stored) return;
  entity::LogSchema read;
  if (auto st = read.FromEntity(*stored); !st) return;
  Json notice = read.ToJson();
  if (old_data) {
    // The notice carries the old data matched against the new content where that matching
    // succeeds, and the complete old data otherwise. The stored entry is not affected.
    auto matched = util::GenerateTotalMatchOldData(old, data);
    notice["oldData"] = matched ? *matched : old;
  }
  notice["logHandleType"] = "systemVariable";
  notice["logHandleAction"] = std::string(Action(type));

  // Without a broker the work ends here; the log entry is already stored.
  if (!mq_) return;
  const std::string proj(project);
  // A lost notice leaves the change stored; the broker's failure is only written down for whoever watches the log.
  if (auto st = mq_->Publish(ctx, {"logHandle", proj, entry.id}, util::JsonEncode(notice)); !st) {
    log::Warn("系统变量日志通知发送失败: {}", st.error().Text());
  }
  // Sent even if the first notice failed. Its payload is the bare content without the log fields;
  // for a deletion that is the variable as it was before.
  if (auto st = mq_->Publish(ctx, {"systemvariable", proj, id}, util::JsonEncode(data)); !st) {
    log::Warn("系统变量变更通知发送失败: {}", st.error().Text());
  }
}

}  // namespace core::settings
