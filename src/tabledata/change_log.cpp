// The change-log entry of a record addition, edit or deletion, its "logHandle" announcement and, for additions and
// edits, the record announcement on "tabledata". The write has already succeeded when this runs: nothing here
// fails the caller.
#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "oplog/log_service.h"
#include "tabledata/table_data_writer.h"
#include "util/log_head.h"
#include "util/record_merge.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

// The result becomes "logHandleAction" in the notice. The match is on the exact text, so a type
// string changed at the callers must change here too; any other type gives "", and StoreLogEntry
// then leaves the key out instead of sending it blank.
std::string HandleAction(const std::string& type) {
  if (type == "表记录增加") return "add";
  if (type == "表记录修改") return "edit";
  if (type == "表记录删除") return "delete";
  return "";
}

// Never throws on odd content: a non-object, a missing key or a non-string name such as 12 gives
// "", which StoreLogEntry takes as no name.
std::string NameOf(const Json& doc) {
  if (!doc.is_object()) return "";
  auto it = doc.find("name");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// Encodes the value and parses it again, so the entry and the comparison of old and new data work
// on the encoded form. Null becomes {}, while an array or a scalar, such as [1], is an error.
Result<Json> AsMap(const Json& v) {
  if (v.is_null()) return Json::object();
  auto text = entity::EncodeJson(v);
  if (!text) return Fail(text.error());
  // Json::parse throws on bad text; the exception is turned into an error here so that it cannot
  // reach a caller whose write is already done.
  try {
    Json out = Json::parse(*text);
    if (!out.is_object()) return Fail(Errorf("内容不是对象"));
    return out;
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
}

}  // namespace

void TableDataWriter::WriteExtLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                  const std::string& user_id, const std::string& message, const std::string& log_type,
                                  const Json& record_id, const Json& data, const Json& old_data,
                                  const std::string& table_id) const {
  // The address is passed even when the old data is a null Json: a non-null pointer is what marks
  // an addition or edit. An addition without old data is therefore still announced on "tabledata".
  WriteLogEntry(ctx, project, remote_addr, user_id, message, log_type, record_id, data, &old_data, table_id);
}

void TableDataWriter::WriteExtDeleteLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                        const std::string& user_id, const std::string& message,
                                        const std::string& log_type, const Json& record_id, const Json& data,
                                        const std::string& table_id) const {
  WriteLogEntry(ctx, project, remote_addr, user_id, message, log_type, record_id, data, nullptr, table_id);
}

// Stores the entry but publishes nothing, so the caller can pass the result to AnnounceLog later,
// with the same project and table id.
std::optional<TableDataWriter::LogNotices> TableDataWriter::StoreExtLog(
    const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
    const std::string& message, const std::string& log_type, const Json& record_id, const Json& data,
    const Json& old_data, const std::string& table_id) const {
  return StoreLogEntry(ctx, project, remote_addr, user_id, message, log_type, record_id, data, &old_data, table_id);
}

// Publish results are dropped, so a failed log notice does not hold back the record notice after
// it.
void TableDataWriter::AnnounceLog(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                  const LogNotices& notices) const {
  if (!d_.mq) return;
  (void)d_.mq->Publish(ctx, {"logHandle", std::string(project), notices.entry_id}, notices.entry);
  // Empty for a deletion, and also when the record content could not be encoded.
  if (!notices.record) return;
  (void)d_.mq->Publish(ctx, {"tabledata", std::string(project), table_id, notices.record_id}, *notices.record);
}

// `old_data` null: a deletion, whose entry and announcement carry no old data and whose record is not announced.
void TableDataWriter::WriteLogEntry(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                    const std::string& user_id, const std::string& message, const std::string& log_type,
                                    const Json& record_id, const Json& data, const Json* old_data,
                                    const std::string& table_id) const {
  auto notices =
      StoreLogEntry(ctx, project, remote_addr, user_id, message, log_type, record_id, data, old_data, table_id);
  if (notices) AnnounceLog(ctx, project, table_id, *notices);
}

// Converts the data, stores the entry, then builds the payloads from what was stored. An empty
// result means there is nothing to announce, not that storing failed.
std::optional<TableDataWriter::LogNotices> TableDataWriter::StoreLogEntry(
    const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
    const std::string& message, const std::string& log_type, const Json& record_id, const Json& data,
    const Json* old_data, const std::string& table_id) const {
  using Out = std::optional<LogNotices>;
  auto lg = log::WithContext(ctx);
  // Without a log service the record announcement is dropped too, even if a queue is set.
  if (!d_.log) return Out();
  auto fail = [&](std::string_view what, const Error& e) {
    lg.Error("表 {} 记录 {} 的变更日志{}失败,{}", table_id, util::InterfaceTypeToString(record_id), what,
             util::LogHead(e.Text()));
  };
  // Both conversions come before the store, so content that is not an object leaves no entry
  // behind.
  auto data_map = AsMap(data);
  if (!data_map) {
    fail("编码", data_map.error());
    return Out();
  }
  // A deletion goes in as null and comes out as {}, so the name lookup below needs no separate
  // case.
  auto old_map = AsMap(old_data != nullptr ? *old_data : Json());
  if (!old_map) {
    fail("编码", old_map.error());
    return Out();
  }

  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = message;
  entry.type = log_type;
  entry.data = *data_map;
  if (old_data != nullptr) entry.old_data = *old_map;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  entry.table_data = Json{{"id", record_id}};
  entry.ext = Json{{"id", record_id}};
  entry.ext_name = table_id;
  entry.need_permission = table_id + ".view";
  // The new name wins and the old one fills in. Old {"name":"A"} with data {"age":3} gives "A";
  // with data {"name":"B"} it gives "B"; an empty new name keeps "A".
  std::string name = NameOf(*old_map);
  if (std::string n = NameOf(*data_map); !n.empty()) name = n;
  entry.data_tmp_name = name;
  entry.obj_tmp_name = name;
  if (!d_.mq) {
    // Nothing is announced: the entry is stored without being read back.
    if (auto st = d_.log->Create(ctx, project, remote_addr, user_id, entry); !st) fail("写入", st.error());
    return Out();
  }
  // The log writer applies the project's maximum, the level of the type and the save rule, and hands back the entry
  // as it reads when stored.
  auto stored = d_.log->CreateStored(ctx, project, remote_addr, user_id, entry);
  if (!stored) {
    fail("写入", stored.error());
    return Out();
  }
  if (!*stored || (*stored)->id.empty()) {
    // A declined entry (maximum reached, type switched off) is not found again: nothing to announce.
    lg.Debug("操作日志 {} 未存储,不发送通知", entry.id);
    return Out();
  }
  entity::LogSchema read_back;
  if (auto st = read_back.FromEntity(**stored); !st) {
    fail("转换", st.error());
    return Out();
  }
  Json notice = read_back.ToJson();
  // Only the notice gets this reduced old data; the entry was stored with the full old map. If the
  // comparison fails, the notice still goes out with {}.
  if (old_data != nullptr) {
    auto changed = util::GenerateTotalMatchOldData(*old_map, *data_map);
    notice["oldData"] = changed ? *changed : Json::object();
  } else {
    notice.erase("oldData");
  }
  notice["logHandleType"] = "tableData";
  notice["extTableName"] = table_id;
  if (std::string action = HandleAction(log_type); !action.empty()) notice["logHandleAction"] = action;
  auto payload = entity::EncodeJson(notice);
  if (!payload) {
    fail("通知编码", payload.error());
    return Out();
  }
  LogNotices out{entry.id, std::move(*payload), util::InterfaceTypeToString(record_id), std::nullopt};
  if (old_data != nullptr) {
    // Encodes `data` as the caller passed it, not the converted map. A failure here is only
    // logged: the entry is already stored, and its own notice is still returned.
    auto content = entity::EncodeJson(data);
    if (content) {
      out.record = std::move(*content);
    } else {
      fail("记录通知编码", content.error());
    }
  }
  return out;
}

}  // namespace core::tabledata
