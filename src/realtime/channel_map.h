// The subscriber registries: per project, the queues that the websocket subscriptions registered under their
// subscription keys, one registry per kind of pushed value. A registry does not filter: every queue of the project
// receives every value, and the subscription decides what it forwards.
//
// The registry only holds references: the subscriber creates its queue, chooses its capacity and closes it (after
// `Delete`). `Range` never waits on a subscriber (see queue.h), so `Store` and `Delete` wait for no delivery either:
// the lock guards the maps only, and a delivery started before a `Delete` returned reaches a queue that is either
// still open (harmless) or closed (ignored).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/base/error.h"
#include "realtime/messages.h"
#include "realtime/queue.h"

namespace core::realtime {

template <class T>
class ChannelMap {
 public:
  using QueuePtr = std::shared_ptr<Queue<T>>;

  // Puts the queue under the key, replacing (neither closing nor telling) one stored there.
  void Store(const std::string& project, const std::string& key, QueuePtr queue) {
    std::unique_lock lk(mu_);
    data_[project][key] = std::move(queue);
  }

  // Removes the key; the project's inner map stays, also when empty. The queue is not closed.
  void Delete(const std::string& project, const std::string& key) {
    std::unique_lock lk(mu_);
    if (auto it = data_.find(project); it != data_.end()) it->second.erase(key);
  }

  // Hands the value, shared and uncopied, to every queue of the project; returns without waiting on any of them.
  // Returns the number of queues it was handed to.
  size_t Range(const std::string& project, std::shared_ptr<const T> value) {
    std::vector<QueuePtr> queues;
    {
      std::shared_lock lk(mu_);
      auto it = data_.find(project);
      if (it == data_.end() || it->second.empty()) return 0;
      queues.reserve(it->second.size());
      for (const auto& [key, q] : it->second) queues.push_back(q);
    }
    for (auto& q : queues) q->Offer(value);
    return queues.size();
  }

  // Registered queues of the project (tests and counters).
  size_t Count(const std::string& project) const {
    std::shared_lock lk(mu_);
    auto it = data_.find(project);
    return it == data_.end() ? 0 : it->second.size();
  }
  bool HasProject(const std::string& project) const {
    std::shared_lock lk(mu_);
    return data_.contains(project);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, QueuePtr>> data_;
};

// The eight kinds of pushed values.
using DataChannelMap = ChannelMap<DataMessageWebsocket>;
using WarnChannelMap = ChannelMap<Json>;
using LogChannelMap = ChannelMap<DriverLog>;
using NodeChannelMap = ChannelMap<Json>;
using SystemVariableChannelMap = ChannelMap<Json>;
using HistoryComputedMap = ChannelMap<HistoryComputedMessageWebsocket>;
using ReportMap = ChannelMap<ReportWebsocket>;
using MessageChannelMap = ChannelMap<MessageWebsocket>;

// The lock state of one collaboratively edited document.
struct WebsocketDocLockStat {
  std::string DocId;
  bool Lock = false;
  std::string LockSissionId;
  std::vector<std::string> ViewSissionIds;
};

class DocLockStatMap {
 public:
  // A copy of the stored state; "未找到" when the project or the document has none.
  Result<WebsocketDocLockStat> Get(const std::string& project, const std::string& doc_id) const;
  void Store(const std::string& project, const std::string& doc_id, WebsocketDocLockStat state);
  void Delete(const std::string& project, const std::string& doc_id);
  // Documents of the project that have a state (tests and counters).
  size_t Count(const std::string& project) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, WebsocketDocLockStat>> data_;
};

// Every registry of the process, owned by the websocket service and handed to the producers and the sessions.
struct Registries {
  DataChannelMap data;
  WarnChannelMap warn;
  LogChannelMap log;
  NodeChannelMap node;
  SystemVariableChannelMap system_variable;
  HistoryComputedMap history_computed;
  ReportMap report;
  MessageChannelMap message;
  DocLockStatMap doc_lock;
};

}  // namespace core::realtime
