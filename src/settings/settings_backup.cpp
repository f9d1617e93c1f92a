// The settings module's files of a backup: the project's setting document, the system variables and the in-app
// messages with every recipient's own state (the rows of "message_user"), each written back through its service.
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/message.h"
#include "entity/setting.h"
#include "entity/system_variable.h"
#include "settings/message_service.h"
#include "settings/module.h"
#include "settings/setting_service.h"
#include "settings/system_variable_service.h"

namespace core::settings {
namespace settings_backup {

using backup::Decoded;
using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;

constexpr const char* kService = backup::kServiceRequest;

// The project's one setting document.
std::shared_ptr<backup::ModuleSource> SettingSource(const std::shared_ptr<const SettingService>& s,
                                                    const std::shared_ptr<sql::Client>& db) {
  backup::WriteFns w;
  w.ids = [s](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = s->Query(ctx, m.project, m.user_id, backup::IdsOption());
    if (!got) return Fail(got.error());
    return backup::IdsOf(std::vector<Json>{got->document});
  };
  // The one document of the project, stored whether or not it has one.
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::SettingSchemaNoStruct>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, *form);
  };
  return std::make_shared<backup::FnSource>(
      [s](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
        auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::Setting>()));
        if (!got) return Fail(got.error());
        return ModulePage{got->count, {got->document}};
      },
      backup::GetFn{}, backup::KeepingStamps(std::move(w), backup::StampsOf<entity::Setting>(db)));
}

std::shared_ptr<backup::ModuleSource> VariableSource(const std::shared_ptr<const SystemVariableService>& s,
                                                     const std::shared_ptr<sql::Client>& db) {
  backup::WriteFns w;
  w.ids = backup::ProjectIds(s);
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::SystemVariableSchema>(item);
    if (!form) return Fail(form.error());
    return s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, *form);
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::SystemVariableSchema>(item);
    if (!form) return Fail(form.error());
    return s->Replace(ctx, m.project, m.remote_addr, kService, id, m.user_id, *form);
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return s->Delete(ctx, m.project, m.remote_addr, kService, id, m.user_id);
  };
  return std::make_shared<backup::FnSource>(
      [s](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
        auto got = s->Query(ctx, q.project, backup::Option(q, backup::Columns<entity::SystemVariable>()));
        if (!got) return Fail(got.error());
        return ModulePage{got->count, backup::Forms(got->items)};
      },
      backup::GetFn{}, backup::KeepingStamps(std::move(w), backup::StampsOf<entity::SystemVariable>(db)));
}

constexpr const char* kRecipients = "recipientStates";  // a message's {"userId", "isRead", "isDelete"} rows
const std::vector<backup::LinkColumn>& RecipientColumns() {
  static const std::vector<backup::LinkColumn> c = {{"userId"}, {"isRead", true}, {"isDelete", true}};
  return c;
}

// The recipients' states of the message `id` as the item carries them.
Status WriteRecipients(const Ctx& ctx, sql::Client& db, const std::string& project, const std::string& id,
                       const Json& item) {
  return backup::WriteLinkRows(ctx, db, project, entity::MessageStatus::TableName(),
                               backup::LinkModel<entity::MessageStatus>(), "messageId", id, item, kRecipients,
                               RecipientColumns());
}

// The restore's deletion of a message: the message with every recipient's state, not one reader's view of it.
Status DeleteMessageWhole(const Ctx& ctx, sql::Client& db, const std::string& project, const std::string& id) {
  return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto st = backup::ReplaceLinkRows(tx, ctx, project, entity::MessageStatus::TableName(),
                                          backup::LinkModel<entity::MessageStatus>(), "messageId", id, {});
        !st)
      return st;
    return tx.DeleteByID(ctx, project, entity::Message::TableName(), Json(id));
  });
}

// The messages the user sees, each with its recipients and each recipient's own flags: the restore's creation gives
// every recipient his state row again.
backup::ListFn MessageList(std::shared_ptr<const MessageService> s, std::shared_ptr<sql::Client> db) {
  return [s = std::move(s), db = std::move(db)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::Message>()));
    if (!got) return Fail(got.error());
    std::vector<std::string> ids;
    ids.reserve(got->items.size());
    for (const auto& m : got->items) ids.push_back(m.id);
    auto recipients = s->Store().RecipientsOf(ctx, q.project, ids);
    if (!recipients) return Fail(recipients.error());
    ModulePage page{got->count, {}};
    page.items.reserve(got->items.size());
    for (auto& m : got->items) {
      // The caller's own flags are his view of the message, not part of it.
      m.is_read.reset();
      m.is_delete.reset();
      if (auto it = recipients->find(m.id); it != recipients->end()) m.user_ids = it->second;
      page.items.push_back(m.ToJson());
    }
    if (db) {
      if (auto st = backup::AddLinkRows(ctx, *db, q.project, page.items, entity::MessageStatus::TableName(),
                                        backup::LinkModel<entity::MessageStatus>(), "messageId", kRecipients,
                                        RecipientColumns());
          !st)
        return Fail(st.error());
    }
    return page;
  };
}

// Every recipient gets his state row back as the backup holds it (an archive without the states: as the creation
// makes them).
backup::WriteFns MessageWrites(const std::shared_ptr<const MessageService>& s, const std::shared_ptr<sql::Client>& db) {
  backup::WriteFns w;
  w.ids = backup::UserIds(s);
  w.create = [s, db](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<entity::MessageSchema>(item);
    if (!form) return Fail(form.error());
    if (auto st = s->Create(ctx, m.project, *form); !st) return st;
    if (!db) return Ok();
    return WriteRecipients(ctx, *db, m.project, form->id, item);
  };
  w.replace = [s, db](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<entity::MessageSchema>(item);
    if (!form) return Fail(form.error());
    if (auto st = s->Replace(ctx, m.project, m.user_id, id, *form); !st) return st;
    if (!db) return Ok();
    return WriteRecipients(ctx, *db, m.project, id, item);
  };
  // The message itself with every recipient's state: a caller's own delete only hides it from him, and the
  // creation from the backup would then meet the message still there.
  w.remove = [s, db](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    if (!db) return s->Delete(ctx, m.project, m.user_id, id);
    return DeleteMessageWhole(ctx, *db, m.project, id);
  };
  return w;
}

}  // namespace settings_backup

void Module::BackupSources(backup::SourceList& sources) {
  using namespace settings_backup;
  const auto& db = sources.Db();
  if (setting_service_) sources.Add(backup::FileKey::kSetting, SettingSource(setting_service_, db));
  if (message_service_) {
    sources.Add(backup::FileKey::kMessage,
                std::make_shared<backup::FnSource>(
                    MessageList(message_service_, db), backup::GetFn{},
                    backup::KeepingStamps(MessageWrites(message_service_, db), backup::StampsOf<entity::Message>(db))));
  }
  if (variable_service_) sources.Add(backup::FileKey::kSystemVariable, VariableSource(variable_service_, db));
}

}  // namespace core::settings
