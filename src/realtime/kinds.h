// The subscription kinds of the websocket sessions: how a session turns its subscription text and the user's
// permission context into a filter when it opens (Build), and which received values pass it and in which frame
// (Pass). A filter is built once and never changes afterwards, so it is read by the session's drain task without a
// lock; the values it reads are shared with every other subscriber and only read.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "realtime/messages.h"
#include "tabledata/types.h"

namespace core::realtime {

// What every kind is given when the session opens.
struct KindInputs {
  std::string project;
  std::string request_id;
  std::string user_id;
  bool full_rights = false;                                // the root user or an administrator
  std::vector<tabledata::FilterTableAndData> permissions;  // empty with full rights
  int max_json_depth = 0;
  // The time of a data frame whose message carries none (required by the data kind).
  std::shared_ptr<Clock> clock;
};

// An error frame that ends the session: the offending item and the message.
struct FrameError {
  std::string item;
  std::string message;
};
template <class T>
using Built = std::expected<T, FrameError>;

// The definition of one data point of one record, for its decimals (the tag cache in the running process).
using TagLookup = std::function<Result<std::shared_ptr<const Json>>(
    const Ctx& ctx, const std::string& project, const std::string& table, const Json& record, const std::string& tag)>;

// A number rounded to the decimals of its data point's `fixed` (three without it). Nothing, after the warning that
// names the record and the data point, when `fixed` is not a number or cannot be applied.
std::optional<double> RoundToFixed(const Json* tag, double number, const std::string& record,
                                   const std::string& tag_id);

// Keys of the filters: a table id alone, or a table id, "|" and the record id's text form.
std::string TableKey(const std::string& table);
std::string RecordKey(const std::string& table, const Json& id);

// The data points subscribed of one record.
struct DataQueryMapWebsocketMap {
  std::unordered_set<std::string> Tags;
  bool AllTag = false;
};
using DataQueryMap = std::unordered_map<std::string, DataQueryMapWebsocketMap>;

// Adds one data point to the record's entry (an entry covering every data point stays so). Nothing without a
// table id or with a null record id.
void MergeDataQueryTagMap(const std::string& table, const Json& id, const std::string& tag, DataQueryMap& map);

// "data": data-point values of the subscribed records and data points, numbers rounded to their decimals.
class DataKind {
 public:
  static Built<DataKind> Build(const std::string& text, const KindInputs& in, Ctx ctx, TagLookup tags);
  // The frame to send, or nothing.
  std::optional<std::string> Pass(const DataMessageWebsocket& v) const;
  const DataQueryMap& Records() const { return records_; }

 private:
  // The frame of the message's fields among `tags` (every field without them).
  std::optional<std::string> Frame(const DataMessageWebsocket& v, const std::unordered_set<std::string>* tags) const;

  std::string project_;
  std::string request_id_;
  Ctx ctx_;
  TagLookup tags_;
  std::shared_ptr<Clock> clock_;
  DataQueryMap records_;
};

// "logs": driver log lines of one record (or every record of a table) at the listed levels.
class LogsKind {
 public:
  static Built<LogsKind> Build(const std::string& text, const KindInputs& in);
  std::optional<std::string> Pass(const DriverLog& v) const;

 private:
  std::string request_id_;
  std::string key_;  // empty: nothing passes
  std::unordered_set<std::string> levels_;
};

// "warning": warnings of the chosen or permitted records, by level, type, department and recovery.
class WarningKind {
 public:
  static Built<WarningKind> Build(const std::string& text, const KindInputs& in);
  std::optional<std::string> Pass(const Json& v) const;

 private:
  std::string request_id_;
  std::unordered_set<std::string> keys_;
  bool all_records_ = false;
  std::unordered_set<std::string> levels_;
  std::unordered_set<std::string> types_;
  std::unordered_map<std::string, std::unordered_set<std::string>> departments_;
  std::string recovery_;
};

// "tabledata": changed records of the subscribed tables and records.
class TableDataKind {
 public:
  static Built<TableDataKind> Build(const std::string& text, const KindInputs& in);
  std::optional<std::string> Pass(const Json& v) const;

 private:
  std::string request_id_;
  std::unordered_set<std::string> keys_;
};

// "message": in-app messages of the listed types (or all) addressed to the session's user.
class MessageKind {
 public:
  static Built<MessageKind> Build(const std::string& text, const KindInputs& in);
  std::optional<std::string> Pass(const MessageWebsocket& v) const;

 private:
  std::string request_id_;
  std::string user_id_;
  bool all_ = false;
  std::unordered_set<std::string> types_;
};

// "historycomputed": progress of the listed computations, with 2 decimals.
class HistoryComputedKind {
 public:
  static Built<HistoryComputedKind> Build(const std::string& text, const KindInputs& in);
  std::optional<std::string> Pass(const HistoryComputedMessageWebsocket& v) const;

 private:
  std::string request_id_;
  std::unordered_set<std::string> keys_;
};

// "report": every finished report of the project; the subscription text is not read.
class ReportKind {
 public:
  static Built<ReportKind> Build(const std::string& text, const KindInputs& in);
  std::optional<std::string> Pass(const ReportWebsocket& v) const;
};

}  // namespace core::realtime
