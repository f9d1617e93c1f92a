// Data-point values put in by hand: published on the broker as a driver service would (ManualSendData), or written
// over a stored history value with an operation-log entry naming the change (ManualModifyData).
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "oplog/log_service.h"
#include "tsdb/influxql.h"
#include "tsdb/latest.h"
#include "tsdb/tsdb_service.h"
#include "util/html_text.h"
#include "util/json_text.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tsdb {
namespace {

// How long a publish may wait for the broker: a broker that went away while the client still counts it connected
// would otherwise hold the request for good.
constexpr std::chrono::seconds kPublishWait{5};

Error Unmarshal(const Json& v, const std::string& field, const char* type) {
  return Errorf(
      fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", v.type_name(), field, type));
}

// The common keys of both messages; unknown keys are dropped.
struct Common {
  std::string tableId;
  Json tableDataId;
  Json fields;
  std::string id;
  int64_t time = 0;
  Json inputMap;
};

Status Text(const Json& doc, const char* key, const std::string& type, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Unmarshal(*it, type + "." + key, "string"));
  out = it->get<std::string>();
  return Ok();
}

Status Map(const Json& doc, const char* key, const std::string& type, Json& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(Unmarshal(*it, type + "." + key, "map[string]interface {}"));
  out = *it;
  return Ok();
}

Status Millis(const Json& doc, const std::string& type, int64_t& out) {
  auto it = doc.find("time");
  if (it == doc.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Ok();
  }
  // Bodies carry numbers as floats: a whole one within the integer range is the integer.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
    return Fail(Errorf(fmt::format("json: cannot unmarshal number {} into Go struct field {}.time of type int64",
                                   util::InterfaceTypeToString(*it), type)));
  }
  return Fail(Unmarshal(*it, type + ".time", "int64"));
}

Status DecodeCommon(const Json& doc, const std::string& type, Common& c) {
  if (!doc.is_object())
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into Go value of type {}", doc.type_name(), type)));
  if (auto st = Text(doc, "tableId", type, c.tableId); !st) return st;
  if (auto st = Text(doc, "id", type, c.id); !st) return st;
  if (auto st = Map(doc, "fields", type, c.fields); !st) return st;
  if (auto st = Map(doc, "inputMap", type, c.inputMap); !st) return st;
  if (auto st = Millis(doc, type, c.time); !st) return st;
  if (auto it = doc.find("tableDataId"); it != doc.end()) c.tableDataId = *it;
  return Ok();
}

// The record a message names: `id` when set, else the text of `tableDataId`. A message naming none (or only the
// empty text, which would write a point without its record) is refused.
Result<std::string> RecordText(const std::string& id, const Json& table_data_id) {
  std::string text = !id.empty()               ? id
                     : table_data_id.is_null() ? std::string()
                                               : util::InterfaceTypeToString(table_data_id);
  if (text.empty()) return Fail(New400Response(kCodeNoRecord, "未传入记录ID"));
  return text;
}

// The value the visibility rule matches: the id as it was sent.
Json RecordValue(const std::string& id, const Json& table_data_id) { return !id.empty() ? Json(id) : table_data_id; }

// A topic part must stay one part: the separators and wildcards of the broker would put the message on another
// record's (or no valid) topic.
Status CheckTopicPart(const std::string& part, const char* what) {
  if (part.find_first_of(std::string("/+#\0", 4)) != std::string::npos) {
    return Fail(New400Response(kCodeNoRecord, fmt::format("{}不能包含 / + # 或空字符", what)));
  }
  return Ok();
}

// The first entry of a map, null when there is none.
std::pair<std::string, Json> FirstEntry(const Json& m) {
  if (!m.is_object() || m.empty()) return {std::string(), Json()};
  return {m.begin().key(), m.begin().value()};
}

}  // namespace

Result<DataMessage> DecodeDataMessage(const Json& doc) {
  Common c;
  if (auto st = DecodeCommon(doc, "DataMessage", c); !st) return Fail(st.error());
  DataMessage m;
  m.tableId = std::move(c.tableId);
  m.tableDataId = std::move(c.tableDataId);
  m.fields = std::move(c.fields);
  m.id = std::move(c.id);
  m.time = c.time;
  m.inputMap = std::move(c.inputMap);
  return m;
}

Result<DataModifyMessage> DecodeDataModifyMessage(const Json& doc) {
  Common c;
  if (auto st = DecodeCommon(doc, "DataModifyMessage", c); !st) return Fail(st.error());
  DataModifyMessage m;
  m.tableId = std::move(c.tableId);
  m.tableDataId = std::move(c.tableDataId);
  m.fields = std::move(c.fields);
  m.id = std::move(c.id);
  m.time = c.time;
  m.inputMap = std::move(c.inputMap);
  if (auto st = Map(doc, "oldFields", "DataModifyMessage", m.oldFields); !st) return Fail(st.error());
  if (auto st = Text(doc, "tagName", "DataModifyMessage", m.tagName); !st) return Fail(st.error());
  return m;
}

std::string EncodeDataMessage(const DataMessage& m) {
  std::string out = "{\"tableId\":";
  util::AppendJsonString(out, m.tableId);
  out += ",\"tableDataId\":";
  util::AppendJson(out, m.tableDataId);
  out += ",\"fields\":";
  util::AppendJson(out, m.fields);
  out += ",\"id\":";
  util::AppendJsonString(out, m.id);
  out += fmt::format(",\"time\":{},\"inputMap\":", m.time);
  util::AppendJson(out, m.inputMap);
  out.push_back('}');
  return out;
}

Status Tsdb::CheckRecord(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& table,
                         const Json& record) const {
  auto narrowing = Narrowing(ctx, project, user_id);
  if (!narrowing) return Fail(narrowing.error());
  if (!*narrowing || RecordVisible(**narrowing, table, record)) return Ok();
  return Fail(NewResponse(401, kCodeNotEditable, Json(), "当前用户无权写入该记录的数据点"));
}

Status Tsdb::ManualSendData(const Ctx& ctx, std::string_view project, const std::string& user_id,
                            const DataMessage& msg) const {
  auto record = RecordText(msg.id, msg.tableDataId);
  if (!record) return Fail(record.error());
  if (auto st = CheckTopicPart(msg.tableId, "表ID"); !st) return st;
  if (auto st = CheckTopicPart(*record, "记录ID"); !st) return st;
  if (auto st = CheckRecord(ctx, project, user_id, msg.tableId, RecordValue(msg.id, msg.tableDataId)); !st) return st;
  if (!deps_.mq) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "消息服务未配置"), kCodeDriver));
  const std::string body = EncodeDataMessage(msg);
  if (auto st =
          deps_.mq->Publish(ctx.WithTimeout(kPublishWait), {"data", std::string(project), msg.tableId, *record}, body);
      !st) {
    log::WithContext(ctx).Error("手动存储数据点发布失败: {}", st.error().Text());
    return Fail(Wrap400Err(st.error(), kCodeDriver));
  }
  return Ok();
}

Result<Tsdb::ModifyOutcome> Tsdb::ManualModifyData(const Ctx& ctx, std::string_view project,
                                                   const std::string& remote_addr, const std::string& user_id,
                                                   const DataModifyMessage& msg) const {
  auto record = RecordText(msg.id, msg.tableDataId);
  if (!record) return Fail(record.error());
  if (auto st = CheckRecord(ctx, project, user_id, msg.tableId, RecordValue(msg.id, msg.tableDataId)); !st) {
    return Fail(st.error());
  }
  Row row;
  row.TableName = msg.tableId;
  row.SubTableName = *record;
  // Floor division: a time before the epoch keeps its millisecond within the second below.
  int64_t seconds = msg.time / 1000;
  int64_t millis = msg.time % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  row.Ts = util::Time::Unix(seconds, millis * 1000000);
  row.Tags = {{"department", ""}, {"id", *record}};
  if (msg.fields.is_object()) {
    for (const auto& [k, v] : msg.fields.items()) row.Fields[k] = v;
  }
  // A write that timed out was sent: the server may still apply it (InfluxDB queues it), so the change is logged as
  // one whose outcome is unknown instead of being answered as failed and left out of the log.
  bool unknown = false;
  if (auto st = saveInflux(ctx, project, {row}); !st) {
    if (!Is(st.error(), ErrorKind::kDeadline)) return Fail(st.error());
    unknown = true;
  }
  // The caller sends the one changed data point; with several, the log text names the first and its old value.
  auto [point, new_value] = FirstEntry(msg.fields);
  Json old_value;
  if (msg.oldFields.is_object()) {
    auto same = msg.oldFields.find(point);
    old_value = same != msg.oldFields.end() ? *same : FirstEntry(msg.oldFields).second;
  }
  // The request's own time may be spent by the write that timed out; the entry gets a time of its own.
  const Ctx log_ctx =
      unknown ? Ctx().WithProject(std::string(project)).WithModule("tsdb").WithTimeout(kPublishWait) : ctx;
  writeManualModifyLog(log_ctx, project, remote_addr, user_id, "数据分析", "数据分析", msg.tagName, msg.time, old_value,
                       new_value, unknown);
  return unknown ? ModifyOutcome::kUnknown : ModifyOutcome::kWritten;
}

Status Tsdb::saveInflux(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) const {
  const size_t n = rows.size();
  if (n == 0) return Ok();
  if (!deps_.driver) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "未配置时序数据库"), kCodeDriver));
  auto logger = log::WithContext(ctx);
  logger.Info("开始存储数据: {}", n);
  std::vector<size_t> failed;
  std::optional<Error> first;
  if (n <= kWriteBatch) {
    if (auto st = deps_.driver->Write(ctx, project, rows); !st) {
      logger.Error("时序数据批量保存错误: {}", st.error().Text());
      failed.push_back(1);
      first = st.error();
    }
  } else {
    size_t batch = 0;
    for (size_t at = 0; at < n; at += kWriteBatch) {
      ++batch;
      const size_t end = std::min(n, at + kWriteBatch);
      std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(at),
                            rows.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto st = deps_.driver->Write(ctx, project, part); !st) {
        logger.Error("第{}批时序数据批量保存错误: {}", batch, st.error().Text());
        failed.push_back(batch);
        if (!first) first = st.error();
      }
    }
  }
  logger.Info("结束存储数据: {}", n);
  if (failed.empty()) return Ok();
  if (n <= kWriteBatch) return Fail(Wrap400Err(*first, kCodeDriver));
  std::string batches;
  for (size_t b : failed) batches += (batches.empty() ? "" : ",") + std::to_string(b);
  return Fail(Wrap400Err(WrapPlain(*first, fmt::format("第{}批时序数据批量保存错误", batches)), kCodeDriver));
}

void Tsdb::writeManualModifyLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                const std::string& user_id, const std::string& message, const std::string& log_type,
                                const std::string& tag_name, int64_t time, const Json& old_value, const Json& new_value,
                                bool unknown) const {
  if (!deps_.log || !deps_.user_name) return;
  auto name = deps_.user_name(ctx, project, user_id);
  if (!name) return;
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = message;
  entry.type = log_type;
  entry.data = Json{{"name", "修改历史数据"}};
  entry.old_data = Json{{"name", "修改历史数据"}};
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  const util::Time now = util::Time::FromSys(deps_.clock->Now());
  int64_t seconds = time / 1000;
  int64_t millis = time % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const util::Time at = util::Time::Unix(seconds, millis * 1000000);
  // Every value the caller or the stored data gives is escaped: the sentence is shown as markup. A missing value
  // keeps the sentence's own "<nil>".
  auto shown = [](const Json& v) {
    return v.is_null() ? util::FormatValue(v) : util::EscapeHtml(util::FormatValue(v));
  };
  entry.diff = fmt::format("{}于{} 将数据点【{}】在{}的值{}<span style=\"color: blue\">修改</span>为{}",
                           util::EscapeHtml(*name), now.Format("YYYY-MM-DD hh:mm:ss"), util::EscapeHtml(tag_name),
                           at.Format("YYYY-MM-DD hh:mm:ss"), shown(old_value), shown(new_value));
  if (unknown) entry.diff += kModifyUnknownNote;
  // The writer applies the project's quota, the level of the type and its save rule; its failure is not the
  // caller's: the value is written.
  if (auto st = deps_.log->Create(ctx, project, remote_addr, user_id, entry); !st) {
    log::WithContext(ctx).Debug("修改历史数据日志未记录: {}", st.error().Text());
  }
}

}  // namespace core::tsdb
