// The change-log entries of dashboard additions, edits and deletions, and the "logHandle" announcement of stored
// additions and deletions. The change has already been stored when a writer runs: nothing here fails the caller.
#include <chrono>

#include "dashboard/dashboard_service.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "oplog/writer/log_writer.h"
#include "util/log_head.h"

namespace core::dashboard {
namespace {

// A stopped or stalled broker must not hold the write that is being announced.
constexpr std::chrono::seconds kPublishWait{5};

// Gives the action word put into the announcement. A type that matches none of the three constants
// yields an empty string, not an error, so a new log type needs its own branch here.
std::string HandleAction(const std::string& type) {
  if (type == kLogAdd) return "add";
  if (type == kLogDelete) return "delete";
  if (type == kLogEdit) return "edit";
  return "";
}

// The content as a JSON map (an absent content: an empty one); anything else that is no object is refused.
Result<Json> AsMap(const Json& v) {
  if (v.is_null()) return Json::object();
  auto text = entity::EncodeJson(v);
  if (!text) return Fail(text.error());
  // The value is encoded and decoded again, so the result is an independent copy and content that
  // cannot be encoded is reported here, before any entry is built.
  auto out = entity::DecodeJson(*text);
  if (!out) return Fail(out.error());
  if (!out->is_object()) return Fail(Errorf("内容不是对象"));
  return out;
}

// Returns a pointer into the document, not a copy, so the document must outlive it. A missing name
// or one that is no string gives null; an empty string is still a name and gives a valid pointer.
const std::string* TextName(const Json& doc) {
  auto it = doc.find("name");
  return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Decides whether an entry is logged as a record dashboard: null and {} do not count, while {"id":
// "r1"} does.
bool HasRecord(const entity::DashboardSchema& doc) { return doc.table_data.is_object() && !doc.table_data.empty(); }
bool HasTable(const entity::DashboardSchema& doc) { return doc.table && !doc.table->id.empty(); }

}  // namespace

void DashboardService::WriteNormalDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project,
                                                         const Caller& caller, const std::string& type,
                                                         const std::string& id, const Json& content,
                                                         const entity::Dashboard* deleted) const {
  WriteLog(ctx, project, caller, type, id, content, nullptr, deleted, LogKind::kNormal);
}

// Differs from the normal entry only in the kind: WriteLog then adds the table reference and asks
// for "table.view" instead of "dashboard.view".
void DashboardService::WriteTableDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project,
                                                        const Caller& caller, const std::string& type,
                                                        const std::string& id, const Json& content,
                                                        const entity::Dashboard* deleted) const {
  WriteLog(ctx, project, caller, type, id, content, nullptr, deleted, LogKind::kTable);
}

void DashboardService::WriteNodeDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                                       const std::string& type, const std::string& id,
                                                       const Json& content, const entity::Dashboard* deleted) const {
  WriteLog(ctx, project, caller, type, id, content, nullptr, deleted, LogKind::kNode);
}

// The one wrapper that passes the old content on, so the stored entry carries the page both before
// and after the edit.
void DashboardService::WriteNodeDashboardlLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                              const std::string& type, const std::string& id, const Json& content,
                                              const Json& old_content) const {
  WriteLog(ctx, project, caller, type, id, content, &old_content, nullptr, LogKind::kNode);
}

// Picks the entry kind from the document, testing the record first: a dashboard with both a record
// and a table is logged as a record dashboard. The table is looked at only without a record, and a
// dashboard with neither gets the normal entry.
void DashboardService::WriteChangeLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                      const std::string& type, const std::string& id,
                                      const entity::DashboardSchema& doc, const Json* old_content,
                                      const entity::Dashboard* deleted) const {
  const Json content = doc.ToJson();
  if (HasRecord(doc)) {
    // Old content is used for edits of record dashboards only. For a table or normal dashboard it
    // is dropped, and the entry is written without old data.
    if (type == kLogEdit && old_content != nullptr) {
      return WriteNodeDashboardlLog(ctx, project, caller, type, id, content, *old_content);
    }
    return WriteNodeDashboardSaveDeleteLog(ctx, project, caller, type, id, content, deleted);
  }
  if (HasTable(doc)) return WriteTableDashboardSaveDeleteLog(ctx, project, caller, type, id, content, deleted);
  WriteNormalDashboardSaveDeleteLog(ctx, project, caller, type, id, content, deleted);
}

// Builds the entry, has it stored and, for types other than an edit, publishes it. Each failure
// ends in a log line and a plain return, so the caller does not learn of it.
void DashboardService::WriteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                const std::string& type, const std::string& id, const Json& content,
                                const Json* old_content, const entity::Dashboard* deleted, LogKind kind) const {
  if (!d_.log) return;
  auto lg = log::WithContext(ctx);
  auto fail = [&](std::string_view what, const Error& e) {
    lg.Error("画面 {} 的变更日志{}失败,{}", id, what, util::LogHead(e.Text()));
  };
  auto data = AsMap(content);
  if (!data) return fail("编码", data.error());
  Json old = Json::object();
  if (old_content != nullptr) {
    auto m = AsMap(*old_content);
    if (!m) return fail("编码", m.error());
    old = std::move(*m);
  }
  entity::Dashboard row;
  // A deleted dashboard is taken from the copy the caller passes. Without such a copy the row is
  // read from the store, so the write being logged must come first. The row supplies the table id
  // and the record id below.
  if (deleted != nullptr) {
    row = *deleted;
  } else {
    auto got = d_.store->Get(ctx, project, id);
    if (!got) return fail("读取画面", got.error());
    row = std::move(*got);
  }

  std::string name;
  // The old name is only a fallback. With old name "A" and new content without a name, the entry
  // is called "A"; with a new name "B" it is called "B".
  if (old_content != nullptr) {
    if (const std::string* n = TextName(old)) name = *n;
  }
  if (const std::string* n = TextName(*data)) name = *n;

  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = caller.remote_addr;
  entry.type = type;
  entry.message = type;
  entry.data = *data;
  // Old data is set only when the caller gave some, so an addition does not carry an empty map as
  // if there had been an earlier state.
  if (old_content != nullptr) entry.old_data = old;
  entry.dashboard = std::make_shared<entity::DashboardSchema>();
  // The store gives an empty row for an id it does not know; the id passed in then still ties the
  // entry to its dashboard.
  entry.dashboard->id = row.id.empty() ? id : row.id;
  entry.need_permission = "dashboard.view";
  if (kind == LogKind::kTable) {
    entry.table = std::make_shared<entity::TableSchema>();
    entry.table->id = row.table_id;
    entry.need_permission = "table.view";
  }
  if (kind == LogKind::kNode) entry.table_data = Json{{"id", row.table_data_id}};
  entry.data_tmp_name = name;
  entry.obj_tmp_name = name;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = caller.user_id;
  // The log writer applies the project's maximum, the level of the type and the save rule, and hands the entry
  // back as stored; one it declined is not announced.
  auto stored = d_.log->CreateStored(ctx, project, caller.remote_addr, caller.user_id, entry);
  if (!stored) return fail("写入", stored.error());
  // The pointer is tested before its id is read, since a successful call can still hand back no
  // entry.
  if (!*stored || (*stored)->id.empty()) {
    lg.Debug("操作日志 {} 未存储,不发送通知", entry.id);
    return;
  }
  if (type == kLogEdit) return;  // edits are logged, never announced
  entity::LogSchema back;
  if (auto st = back.FromEntity(**stored); !st) return fail("转换", st.error());
  Json notice = back.ToJson();
  notice["logHandleType"] = "dashboard";
  notice["logHandleAction"] = HandleAction(type);
  // Both contents are replaced by the name alone, so the message does not carry the whole
  // dashboard. The old and new name are the same value here.
  notice["data"] = Json{{"name", name}};
  notice["oldData"] = Json{{"name", name}};
  // The broker is looked at only now, so the entry is stored even where none is configured.
  if (!d_.mq) return;
  auto payload = entity::EncodeJson(notice);
  if (!payload) return fail("通知编码", payload.error());
  if (auto st = d_.mq->Publish(ctx.WithTimeout(kPublishWait), {"logHandle", std::string(project), entry.id}, *payload);
      !st) {
    lg.Warn("画面 {} 的日志通知发送失败,{}", id, util::LogHead(st.error().Text()));
  }
}

}  // namespace core::dashboard
