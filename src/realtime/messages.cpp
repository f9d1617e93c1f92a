/*
 * Turns parsed JSON payloads into typed records and writes those records back as JSON text.
 * Decoding checks for an object first, then reads the fields through a TypedReader and returns the
 * first failure, which can leave a record partly filled, so a record is usable only after success.
 * Writing appends to a string the caller owns, so a record can be nested in a frame without an
 * intermediate document. Success and error frames both leave through SendFrame, which adds the
 * failure text to a send error.
 */
#include "realtime/messages.h"

#include <fmt/format.h>

#include "frame/http/websocket.h"
#include "realtime/typed_reader.h"
#include "util/json_text.h"

namespace core::realtime {
namespace {

using Reader = TypedReader;

// Writes "key":value pairs of a record in order.
class Writer {
 public:
  // The constructor opens the object and the destructor closes it, so the text is complete only
  // once the Writer is gone. Used as a temporary, it closes at the end of the full statement. The
  // string must outlive it.
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  ~Writer() { out_ += '}'; }
  Writer& Text(std::string_view key, std::string_view v) {
    Key(key);
    util::AppendJsonString(out_, v);
    return *this;
  }
  Writer& Value(std::string_view key, const Json& v) {
    Key(key);
    out_ += util::JsonEncode(v);
    return *this;
  }
  // `write` gets the same output string and must append exactly one JSON value, since the key and
  // colon are already there.
  template <class F>
  Writer& Raw(std::string_view key, F&& write) {
    Key(key);
    write(out_);
    return *this;
  }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    util::AppendJsonString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

Status DataMessageWebsocket::Decode(const Json& j) {
  Reader r(j, "DataMessageWebsocket");
  if (auto st = r.Object(); !st) return st;
  Json record_id;
  // The braced list runs every read, left to right, before the loop looks at a result. Fields
  // after a failing one may therefore be set, and the error returned is that of the first failing
  // field in list order.
  for (auto st : {r.Text("tableId", tableId), r.Any("tableDataId", record_id), r.Map("fields", fields),
                  r.Text("id", id), r.Int("time", time), r.Text("onlineType", onlineType)}) {
    if (!st) return st;
  }
  // A record id of another kind, such as the number 7, does not fail the payload; it leaves
  // tableDataId as it was.
  if (record_id.is_string()) tableDataId = record_id.get<std::string>();
  return Ok();
}

void DataMessageWebsocket::AppendJson(std::string& out) const {
  Writer(out)
      .Text("tableId", tableId)
      .Text("tableDataId", tableDataId)
      .Value("fields", fields)
      .Text("id", id)
      .Value("time", time)
      .Text("onlineType", onlineType);
}

Status DriverLog::Decode(const Json& j) {
  Reader r(j, "DriverLog");
  if (auto st = r.Object(); !st) return st;
  for (auto st : {r.Any("message", message), r.Text("id", id), r.Text("tableId", tableId), r.Text("time", time),
                  r.Text("level", level)}) {
    if (!st) return st;
  }
  return Ok();
}

void DriverLog::AppendJson(std::string& out) const {
  Writer(out)
      .Value("message", message)
      .Text("id", id)
      .Text("tableId", tableId)
      .Text("time", time)
      .Text("level", level);
}

Status HistoryComputedMessageWebsocket::Decode(const Json& j) {
  Reader r(j, "HistoryComputedMessageWebsocket");
  if (auto st = r.Object(); !st) return st;
  for (auto st : {r.Text("projectid", projectid), r.Text("requestid", requestid), r.Number("progress", progress)}) {
    if (!st) return st;
  }
  return Ok();
}

void HistoryComputedMessageWebsocket::AppendJson(std::string& out) const {
  Writer(out).Text("projectid", projectid).Text("requestid", requestid).Value("progress", progress);
}

Status ReportWebsocket::Decode(const Json& j) {
  Reader r(j, "ReportWebsocket");
  if (auto st = r.Object(); !st) return st;
  return r.Text("id", id);
}

void ReportWebsocket::AppendJson(std::string& out) const { Writer(out).Text("id", id); }

Status MessageWebsocket::Decode(const Json& j) {
  Reader r(j, "MessageWebsocket");
  if (auto st = r.Object(); !st) return st;
  for (auto st : {r.Text("createTime", createTime), r.Text("id", id), r.Text("messageType", messageType),
                  r.Text("optType", optType), r.Map("data", data)}) {
    if (!st) return st;
  }
  if (const Json* users = r.Find("user")) {
    if (!users->is_array()) return Fail(r.Mismatch("user", *users, "[]MessageUser"));
    for (const auto& u : *users) {
      MessageUser one;
      // A null element still adds a recipient, with empty id and name, so the list keeps the
      // payload's length and order.
      if (!u.is_null()) {
        Reader ur(u, "MessageUser");
        if (auto st = ur.Object(); !st) return st;
        if (auto st = ur.Text("id", one.id); !st) return st;
        if (auto st = ur.Text("name", one.name); !st) return st;
      }
      // Recipients are appended without clearing the list, so decoding twice into one record would
      // accumulate them.
      user.push_back(std::move(one));
    }
  }
  return Ok();
}

void MessageWebsocket::AppendJson(std::string& out) const {
  Writer(out)
      .Text("createTime", createTime)
      .Text("id", id)
      .Text("messageType", messageType)
      .Text("optType", optType)
      .Value("data", data)
      .Raw("user", [this](std::string& o) {
        o += '[';
        for (size_t i = 0; i < user.size(); ++i) {
          if (i > 0) o += ',';
          // This inner Writer closes its brace at the semicolon, before the next comma or the
          // closing bracket; two users give [{...},{...}] and none gives [].
          Writer(o).Text("id", user[i].id).Text("name", user[i].name);
        }
        o += ']';
      });
}

void AppendValueJson(std::string& out, const Json& v) { out += util::JsonEncode(v); }

std::string ErrorFrame(int64_t code, const std::string& item, const std::string& message) {
  std::string out;
  // The temporary must end here, before the return, for the closing brace to be in the result:
  // code 400, item "a" and message "b" give {"code":400,"error":"a","message":"b"}.
  Writer(out).Value("code", code).Text("error", item).Text("message", message);
  return out;
}

Status SendFrame(http::WebSocket& conn, std::string frame, const char* failure) {
  auto st = conn.Send(std::move(frame));
  // `failure` is a format string known only at run time, hence fmt::runtime; its {} takes the
  // cause, and a malformed one would throw here instead of failing to compile.
  if (!st) return Fail(Errorf(fmt::format(fmt::runtime(failure), st.error().Text())));
  return Ok();
}

Status WebsocketErrorResponse(http::WebSocket& conn, int64_t code, const std::string& item,
                              const std::string& message) {
  return SendFrame(conn, ErrorFrame(code, item, message), "发送Websocket报错消息失败:{}");
}

}  // namespace core::realtime
