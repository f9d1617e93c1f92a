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
#include <string_view>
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

// A document id as the structures that name it share it (a lock session, its entry in the session map, the
// registry's key): a client's id is held once however many of them refer to it.
using DocIdRef = std::shared_ptr<const std::string>;

class DocLockStatMap {
 public:
  // A copy of the stored state; "未找到" when the project or the document has none. `key`, when given, receives the
  // id the registry holds for the document.
  Result<WebsocketDocLockStat> Get(const std::string& project, const std::string& doc_id,
                                   DocIdRef* key = nullptr) const;
  void Store(const std::string& project, const std::string& doc_id, WebsocketDocLockStat state);
  // The same; a document without a state yet keeps `doc_id` itself as its key.
  void Store(const std::string& project, const DocIdRef& doc_id, WebsocketDocLockStat state);
  // The id the registry holds for the document; null when it has no state.
  DocIdRef Key(const std::string& project, const std::string& doc_id) const;
  void Delete(const std::string& project, const std::string& doc_id);
  // Documents of the project that have a state (tests and counters).
  size_t Count(const std::string& project) const;

 private:
  // The state is kept without its DocId: the key is the id's one copy (its view points into `id`).
  struct Entry {
    DocIdRef id;
    WebsocketDocLockStat state;
  };
  void StoreLocked(const std::string& project, const std::string& doc_id, const DocIdRef* ref,
                   WebsocketDocLockStat state);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string_view, std::unique_ptr<Entry>>> data_;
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
