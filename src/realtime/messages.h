// The records decoded from broker payloads and handed to the subscribers, and the two websocket frames of the
// subsystem. A record is written in the order of its fields; plain objects with their keys sorted; texts HTML-safe
// (< > & as \u003c \u003e \u0026).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::http {
class WebSocket;
}

namespace core::realtime {

// Decoding follows the typed reading of the payload: a key that is absent or null leaves its field empty, a key of
// the wrong kind fails the whole payload, keys not listed are ignored. The payload must be a JSON object.

// A frame made once from a record that every subscriber shares, for the subscribers that send the same bytes: the
// first one to need it makes it, the others wait for it and take it. A copy of the record (or a record assigned
// to) starts without one, so that a changed copy never carries the frame of the original.
class SharedFrame {
 public:
  SharedFrame() = default;
  SharedFrame(const SharedFrame&) {}
  SharedFrame& operator=(const SharedFrame&) {
    frame_.reset();
    made_.store(false, std::memory_order_relaxed);
    return *this;
  }

  // The frame (or nothing), from `make` on the first call.
  template <class Make>
  const std::optional<std::string>& Get(Make&& make) const {
    if (made_.load(std::memory_order_acquire)) return frame_;
    std::lock_guard lk(mu_);
    if (!made_.load(std::memory_order_relaxed)) {
      frame_ = make();
      made_.store(true, std::memory_order_release);
    }
    return frame_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<bool> made_{false};
  mutable std::optional<std::string> frame_;
};

// A data-point message of one record ("data" topics).
struct DataMessageWebsocket {
  std::string tableId;
  std::string tableDataId;  // any value in the payload; pushed as the topic's record id
  Json fields = Json::object();  // data-point id -> value
  std::string id;
  int64_t time = 0;  // Unix milliseconds of the values
  std::string onlineType;  // set only when the message reports an online state
  // The data frame with every field, shared by the subscribers whose choice covers every field of the message.
  SharedFrame every_field_frame;

  Status Decode(const Json& j);
  void AppendJson(std::string& out) const;
};

// A driver log line ("logs" topics).
struct DriverLog {
  Json message;  // any
  std::string id;  // the node
  std::string tableId;
  std::string time;
  std::string level;

  Status Decode(const Json& j);
  void AppendJson(std::string& out) const;
};

// Progress of a history computation ("historycomputed" topics).
struct HistoryComputedMessageWebsocket {
  std::string projectid;
  std::string requestid;
  double progress = 0;

  Status Decode(const Json& j);
  void AppendJson(std::string& out) const;
};

// A finished report ("report" topics): only its id is pushed.
struct ReportWebsocket {
  std::string id;

  Status Decode(const Json& j);
  void AppendJson(std::string& out) const;
};

struct MessageUser {
  std::string id;
  std::string name;
};

// An in-app message ("message" topics).
struct MessageWebsocket {
  std::string createTime;
  std::string id;
  std::string messageType;
  std::string optType;
  Json data = Json::object();
  std::vector<MessageUser> user;  // the recipients

  Status Decode(const Json& j);
  void AppendJson(std::string& out) const;
};

// Plain objects (warnings, records, system variables) and any other document.
void AppendValueJson(std::string& out, const Json& v);
template <class T>
  requires requires(const T& t, std::string& s) { t.AppendJson(s); }
void AppendValueJson(std::string& out, const T& v) {
  v.AppendJson(out);
}

// The success frame {"code": code, "data": value}.
template <class T>
std::string SuccessFrame(int64_t code, const T& value) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"data\":";
  AppendValueJson(out, value);
  out += '}';
  return out;
}
// The failure frame {"code": code, "error": item, "message": message}.
std::string ErrorFrame(int64_t code, const std::string& item, const std::string& message);

// Writes the success frame as one text message. Errors: "发送Websocket正常响应消息失败:<cause>". Logs nothing.
template <class T>
Status WebsocketResponse(http::WebSocket& conn, int64_t code, const T& value);
Status SendFrame(http::WebSocket& conn, std::string frame, const char* failure);

template <class T>
Status WebsocketResponse(http::WebSocket& conn, int64_t code, const T& value) {
  return SendFrame(conn, SuccessFrame(code, value), "发送Websocket正常响应消息失败:{}");
}
// Writes the failure frame. Errors: "发送Websocket报错消息失败:<cause>". Logs nothing.
Status WebsocketErrorResponse(http::WebSocket& conn, int64_t code, const std::string& item,
                              const std::string& message);

}  // namespace core::realtime
