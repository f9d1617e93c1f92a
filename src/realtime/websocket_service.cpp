/*
 * Turns broker messages into pushes for the websocket sessions, delayed record writes and stored
 * rows. New builds the service, subscribes its nine topic kinds and registers a callback that
 * subscribes them again after a connect. Receive ties a kind to a member handler, which checks the
 * topic's part count, parses the payload and takes the project from the topic. Most handlers end
 * by publishing to one registry under that project, where sessions listen. Data and node messages
 * can also feed the shared update queue, while permission messages only go to the database. A
 * message that fails a check is logged and dropped.
 */
#include "realtime/websocket_service.h"

#include <chrono>
#include <cmath>

#include "entity/access.h"
#include "entity/base.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/number_util.h"
#include "util/time_util.h"

namespace core::realtime {
namespace {

// Receive builds a fresh context per call, so the kinds do not share one allowance of thirty
// seconds.
constexpr auto kSubscribeTimeout = std::chrono::seconds(30);
// Bounds both the online-state write and the queueing of tag values in RecDataHandle.
constexpr auto kRecordUpdateTimeout = std::chrono::seconds(10);

Ctx MessageCtx(const std::string& project) {
  Ctx ctx;
  ctx.module = "realtime";
  ctx.project_id = project;
  return ctx;
}

// Whether the topic has the subscription's part count; logs and drops it otherwise.
bool PartsFit(int n, const Websocket::Parts& parts) {
  // Handlers must pass this test before FromEnd, which subtracts without a bound: asking for place
  // 3 of a two-part topic would wrap the index around.
  if (static_cast<int>(parts.size()) == n) return true;
  log::Warn("解析topic失败，topic长度为{}不等于{}", parts.size(), n);
  return false;
}

// The part `back` places from the end (1 = last).
const std::string& FromEnd(const Websocket::Parts& parts, size_t back) { return parts[parts.size() - back]; }

}  // namespace

// Only the clock goes through a requirement check here. `db` and `tags` may be null, and the
// handlers test them before use. The registries are created here and live in a shared pointer.
Websocket::Websocket(std::shared_ptr<sql::Client> db, std::shared_ptr<Clock> clock, WebsocketOptions options,
                     std::shared_ptr<TagRefresh> tags)
    : db_(std::move(db)),
      clock_(RequireClock(std::move(clock), "realtime::Websocket")),
      options_(std::move(options)),
      tags_(std::move(tags)),
      registries_(std::make_shared<Registries>()) {}

Result<std::shared_ptr<Websocket>> Websocket::New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                                  std::shared_ptr<Clock> clock, WebsocketOptions options,
                                                  std::shared_ptr<TagRefresh> tags) {
  if (!mq) return Fail(Errorf("实时推送需要消息队列客户端"));
  // A shared pointer must own the object before Subscribe runs, because Receive calls
  // weak_from_this. Subscribing from the constructor would capture an empty pointer, and the
  // handlers would then ignore their messages.
  std::shared_ptr<Websocket> ws(new Websocket(std::move(db), std::move(clock), std::move(options), std::move(tags)));
  if (auto st = ws->Subscribe(*mq); !st) return Fail(st.error());
  // The observer holds the service weakly: the broker client may outlive the module at shutdown.
  std::weak_ptr<Websocket> weak = ws;
  mq->Callback(mq::MakeCallback(
      [weak](mq::MQ& m) -> Status {
        auto self = weak.lock();
        // The service is already gone, so there is nothing to subscribe and the connection is not
        // failed for it.
        if (!self) return Ok();
        log::Debug("连接后订阅实时数据");
        return self->Subscribe(m);
      },
      [](mq::MQ&) -> Status { return Ok(); }));
  return ws;
}

// With sharing on, server name "core" and kind "data" give $share/core/data/#, an MQTT shared
// subscription: the broker hands a message to one member of the group "core". With it off the
// filter is data/#, and every subscribed instance gets the message.
mq::Parts Websocket::TopicOf(const std::string& kind) const {
  if (options_.enable_sub_share) return {"$share", options_.server_name, kind, "#"};
  return {kind, "#"};
}

Status Websocket::Receive(mq::MQ& mq, const std::string& kind, int n, Method handler) {
  std::weak_ptr<Websocket> weak = weak_from_this();
  Ctx ctx = Ctx().WithModule("realtime").WithTimeout(kSubscribeTimeout);
  // The consumer holds the service weakly, as the connect callback does; a message that arrives
  // after its destruction is ignored. While a handler runs, `self` keeps the service alive.
  return mq.Consume(ctx, TopicOf(kind), n,
                    [weak, n, handler](const std::string&, const std::vector<std::string>& parts,
                                       const std::string& payload) {
                      if (auto self = weak.lock()) ((*self).*handler)(n, parts, payload);
                    });
}

// The number is the exact part count the handler accepts. Logs need 5 because the level stands
// between project and table; kinds with 3 have a single part after the project.
Status Websocket::ReceiveData(mq::MQ& mq) { return Receive(mq, "data", 4, &Websocket::RecDataHandle); }
Status Websocket::ReceiveWarnData(mq::MQ& mq) { return Receive(mq, "warning", 4, &Websocket::RecWarnHandle); }
Status Websocket::ReceiveLogData(mq::MQ& mq) { return Receive(mq, "logs", 5, &Websocket::RecLogHandle); }
Status Websocket::ReceiveNodeData(mq::MQ& mq) { return Receive(mq, "tabledata", 4, &Websocket::RecNodeHandle); }
Status Websocket::ReceiveSystemVariableData(mq::MQ& mq) {
  return Receive(mq, "systemvariable", 3, &Websocket::RecSystemVariableHandle);
}
Status Websocket::ReceiveMessage(mq::MQ& mq) { return Receive(mq, "message", 3, &Websocket::RecMessageHandle); }
Status Websocket::ReceiveApiPermission(mq::MQ& mq) {
  return Receive(mq, "apipermission", 3, &Websocket::HandlerPermission);
}
Status Websocket::ReceiveHistoryComputed(mq::MQ& mq) {
  return Receive(mq, "historycomputed", 3, &Websocket::RecHistoryComputedHandle);
}
Status Websocket::ReceiveReportData(mq::MQ& mq) { return Receive(mq, "report", 3, &Websocket::RecReportHandle); }

Status Websocket::Subscribe(mq::MQ& mq) {
  // Stops at the first kind that fails and returns its error; the kinds before it stay subscribed.
  // New then fails as a whole.
  for (auto receive : {&Websocket::ReceiveData, &Websocket::ReceiveWarnData, &Websocket::ReceiveLogData,
                       &Websocket::ReceiveNodeData, &Websocket::ReceiveSystemVariableData, &Websocket::ReceiveMessage,
                       &Websocket::ReceiveApiPermission, &Websocket::ReceiveHistoryComputed,
                       &Websocket::ReceiveReportData}) {
    if (auto st = (this->*receive)(mq); !st) return st;
  }
  return Ok();
}

// The payload comes from outside the process, so its nesting is bounded by the configured depth.
Result<Json> Websocket::Parse(const std::string& payload) const {
  return util::ParseOutsideJson(payload, options_.max_json_depth);
}

void Websocket::QueueRecordUpdate(const std::string& project, const std::string& table, const std::string& record,
                                  Json item) {
  BatchUpdateCache e;
  e.ProjectID = project;
  e.TableID = table;
  e.DataID = record;
  // Due one second ahead: an entry queued at 100 gets Time 101, so TakeDue(100) leaves it and
  // TakeDue(101) takes it. TagID stays empty and Value null, which marks a record update.
  e.Time = clock_->Seconds() + 1;
  e.Item = std::move(item);
  update_queue_.Append(std::move(e));
}

// ---- handlers ---------------------------------------------------------------------------------------------------

void Websocket::RecDataHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  // In a four-part topic, place 3 from the end is index 1. For data/p1/t1/r1 this gives project
  // p1, table t1 and record r1.
  const std::string& project = FromEnd(parts, 3);
  const std::string& table = FromEnd(parts, 2);
  const std::string& record = FromEnd(parts, 1);
  auto msg = std::make_shared<DataMessageWebsocket>();
  auto doc = Parse(payload);
  Status st = doc ? msg->Decode(*doc) : Status(Fail(doc.error()));
  if (!st) {
    log::Warn("接收的数据解序列化失败:{}", st.error().Text());
    return;
  }
  // Read before the push, so time spent in Range does not shift the moment handed to the tag
  // refresh.
  int64_t decoded_at = clock_->Seconds();
  // Set after Decode so that the topic's ids win over any the payload carried.
  msg->tableId = table;
  msg->tableDataId = record;
  msg->id = record;
  Ctx ctx = MessageCtx(project);

  // A message with an online type is a state change of the record: its fields are written straight
  // to the table, and it is neither pushed nor queued for tags.
  if (!msg->onlineType.empty()) {
    sql::Row item = Json::object();
    for (const auto& [k, v] : msg->fields.items()) item[k] = v;
    if (!db_) {
      log::Warn("修改设备({})的在线状态失败:{}", record, "没有SQL存储");
      return;
    }
    auto r = db_->UpdateByID(ctx.WithTimeout(kRecordUpdateTimeout), project, table, Json(record), sql::Item(item));
    if (!r) {
      log::WithContext(ctx).Warn("修改设备({})的在线状态失败:{}", record, r.error().Text());
    } else {
      log::WithContext(ctx).Debug("更新设备({})在线状态成功", record);
    }
    return;
  }

  // The message is shared with the registry, not moved, since its fields are still read below.
  registries_->data.Range(project, msg);
  if (tags_) {
    tags_->QueueTagValues(ctx.WithTimeout(kRecordUpdateTimeout), update_queue_, project, table, record, msg->fields,
                          decoded_at);
  }
}

void Websocket::RecWarnHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  const std::string& project = FromEnd(parts, 3);
  auto doc = Parse(payload);
  // Valid JSON such as [1] or null is refused here, because the keys set below need an object.
  if (doc && !doc->is_object()) doc = Fail(KindError(ErrorKind::kInvalidInput, "json: 不是对象"));
  if (!doc) {
    log::Warn("接收的数据解序列化失败:{}", doc.error().Text());
    return;
  }
  (*doc)["tableDataId"] = FromEnd(parts, 1);
  (*doc)["tableId"] = FromEnd(parts, 2);
  (*doc)["uid"] = FromEnd(parts, 1);
  registries_->warn.Range(project, std::make_shared<const Json>(std::move(*doc)));
}

void Websocket::RecLogHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  auto msg = std::make_shared<DriverLog>();
  auto doc = Parse(payload);
  Status st = doc ? msg->Decode(*doc) : Status(Fail(doc.error()));
  if (!st) {
    log::Warn("接收的数据解序列化失败:{}", st.error().Text());
    return;
  }
  // Level, table and record come from the topic and replace what Decode read.
  msg->id = FromEnd(parts, 1);
  msg->tableId = FromEnd(parts, 2);
  msg->level = FromEnd(parts, 3);
  registries_->log.Range(FromEnd(parts, 4), msg);
}

void Websocket::RecNodeHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  const std::string& project = FromEnd(parts, 3);
  const std::string& table = FromEnd(parts, 2);
  const std::string& record = FromEnd(parts, 1);
  auto doc = Parse(payload);
  if (doc && !doc->is_object()) doc = Fail(KindError(ErrorKind::kInvalidInput, "json: 不是对象"));
  if (!doc) {
    log::Warn("接收的数据解序列化失败:{}", doc.error().Text());
    return;
  }
  Json& obj = *doc;
  auto present = [&obj](const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
  };
  if (obj.contains("_computeRecord")) {
    // Values of computed fields for the record.
    obj.erase("_computeRecord");
    // Passes a copy, since the object is still pushed below. The copy is taken before the topic's
    // ids are added, so these are not written into the record.
    QueueRecordUpdate(project, table, record, obj);
  } else if (obj.size() == 4 && present("connectTime") && present("timeoutTime")) {
    // A communication-time notice: the time goes into the record, the push carries it without the rest.
    int64_t ms = 0;
    if (auto f = util::GetFloat(obj["connectTime"]); !f) {
      log::WithContext(MessageCtx(project))
          .Error("项目 {} 表 {} 设备 {} 通信时间转数字失败 {}", project, table, record, f.error().Text());
    } else if (std::isfinite(*f) && std::fabs(*f) < 9.2e18) {
      // Values of 9.2e18 and beyond are kept out because int64 ends near 9.22e18, and casting a
      // double outside its range is undefined.
      ms = static_cast<int64_t>(*f);  // the fraction is dropped
    }
    auto sec = ms / 1000;
    auto rem = ms % 1000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1500 ms gives -1 s and
    // -500 ms, corrected to -2 s and 500 ms.
    if (rem < 0) {
      rem += 1000;
      --sec;
    }
    auto at = util::Time::Unix(sec, rem * 1000000).Local();
    QueueRecordUpdate(project, table, record, Json{{"connectTime", at.Text()}});
    // The push keeps connectTime as the payload gave it, while the record gets the formatted local
    // time. The table id is set again below from the topic.
    obj.erase("tableId");
    obj.erase("id");
    obj.erase("timeoutTime");
  }
  obj["tableDataId"] = record;
  obj["tableId"] = table;
  obj["uid"] = record;
  registries_->node.Range(project, std::make_shared<const Json>(std::move(obj)));
}

void Websocket::RecSystemVariableHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  auto doc = Parse(payload);
  if (doc && !doc->is_object()) doc = Fail(KindError(ErrorKind::kInvalidInput, "json: 不是对象"));
  if (!doc) {
    log::Warn("接收的数据解序列化失败:{}", doc.error().Text());
    return;
  }
  // The object is pushed as received; the topic's last part is not used.
  registries_->system_variable.Range(FromEnd(parts, 2), std::make_shared<const Json>(std::move(*doc)));
}

void Websocket::RecMessageHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  auto msg = std::make_shared<MessageWebsocket>();
  auto doc = Parse(payload);
  Status st = doc ? msg->Decode(*doc) : Status(Fail(doc.error()));
  if (!st) {
    log::Warn("接收的数据解序列化失败:{}", st.error().Text());
    return;
  }
  registries_->message.Range(FromEnd(parts, 2), msg);
}

void Websocket::RecHistoryComputedHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  auto msg = std::make_shared<HistoryComputedMessageWebsocket>();
  auto doc = Parse(payload);
  Status st = doc ? msg->Decode(*doc) : Status(Fail(doc.error()));
  if (!st) {
    log::Warn("接收的数据解序列化失败:{}", st.error().Text());
    return;
  }
  // The topic decides project and request id, and the same project selects the registry's
  // listeners.
  msg->projectid = FromEnd(parts, 2);
  msg->requestid = FromEnd(parts, 1);
  registries_->history_computed.Range(msg->projectid, msg);
}

void Websocket::RecReportHandle(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  ReportWebsocket full;
  auto doc = Parse(payload);
  Status st = doc ? full.Decode(*doc) : Status(Fail(doc.error()));
  if (!st) {
    log::Warn("接收的数据解序列化失败:{}", st.error().Text());
    return;
  }
  // Sessions get a new message holding only the id; the rest of the decoded report is not passed
  // on.
  auto msg = std::make_shared<ReportWebsocket>();
  msg->id = full.id;
  registries_->report.Range(FromEnd(parts, 2), msg);
}

void Websocket::HandlerPermission(int n, const Parts& parts, const std::string& payload) {
  if (!PartsFit(n, parts)) return;
  const std::string& project = FromEnd(parts, 2);
  auto lg = log::WithContext(MessageCtx(project));
  auto doc = Parse(payload);
  if (doc && !doc->is_object()) doc = Fail(KindError(ErrorKind::kInvalidInput, "json: 不是对象"));
  if (!doc) {
    lg.Error("接收的数据解序列化为对象失败:{}", doc.error().Text());
    return;
  }
  Json& obj = *doc;
  // A plain user id is wrapped into the object form before decoding: "u1" becomes {"id": "u1"}.
  // Other forms go to FromJson unchanged.
  if (auto it = obj.find("user"); it != obj.end() && it->is_string()) obj["user"] = Json{{"id", it->get<std::string>()}};
  entity::APIPermissionSchema form;
  if (auto st = form.FromJson(obj); !st) {
    lg.Error("接收的数据解序列化为越权结构体失败:{}", st.error().Text());
    return;
  }
  auto row = form.ToEntity();
  if (!row) {
    lg.Error("接收的数据转换为接口越权实体失败:{}", row.error().Text());
    return;
  }
  // The store sets the moment of storing. A message without an id gets one: an empty key would make every later
  // id-less message collide with the first and be lost.
  row->time.reset();
  if (row->id.empty()) row->id = entity::NewObjectId();
  if (!db_) {
    lg.Error("项目 {} api越权调用记录保存失败:{}", project, "没有SQL存储");
    return;
  }
  // Static because the item is given the model's address; it is built once, on the first message
  // that gets this far.
  static const sql::TableModel kModel = entity::APIPermission::Model();
  auto r = db_->Save(MessageCtx(project), project, entity::APIPermission::TableName(),
                     sql::Item(row->ToRow(), &kModel));
  // A failed save is only logged; the message is not tried again here.
  if (!r) lg.Error("项目 {} api越权调用记录保存失败:{}", project, r.error().Text());
}

}  // namespace core::realtime
