// The websocket service: consumes the nine broker topics of live messages, completes each message from its topic
// and hands it to the subscriber registry of its kind and project. A data message that reports an online state
// updates the record instead; record-change messages feed the refresh queue; refused-call messages are stored as
// rows. Every message is handled as a task of the broker client's pool; no handler waits on a subscriber.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/mq/mq.h"
#include "realtime/channel_map.h"
#include "realtime/update_queue.h"

namespace core::sql {
class Client;
}
namespace core::cron {
class Scheduler;
}

namespace core::realtime {

struct WebsocketOptions {
  // Shared subscriptions ("$share/<server name>/<kind>/#"): each message reaches one instance of this service.
  bool enable_sub_share = false;
  std::string server_name;
  // Nesting a payload may have; 0: the platform's default.
  int max_json_depth = 0;
};

// Queues the data-point values of a data message for the refresh into the records' fields. The refresh of
// data-point values provides it; without one, data messages are pushed and nothing is queued for them.
class TagRefresh {
 public:
  virtual ~TagRefresh() = default;
  // `decoded_at`: Unix seconds at which the message was decoded.
  virtual void QueueTagValues(const Ctx& ctx, UpdateQueue& queue, const std::string& project,
                              const std::string& table, const std::string& record, const Json& fields,
                              int64_t decoded_at) = 0;
};

class Websocket : public std::enable_shared_from_this<Websocket> {
 public:
  // Subscribes the nine topics (the first failure is returned: the process does not start), then registers the
  // service as the broker client's connection observer, which subscribes again after every reconnection.
  static Result<std::shared_ptr<Websocket>> New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                                std::shared_ptr<Clock> clock, WebsocketOptions options,
                                                std::shared_ptr<TagRefresh> tags = nullptr);

  // The nine subscriptions in their order; the first error ends it.
  Status Subscribe(mq::MQ& mq);
  Status ReceiveData(mq::MQ& mq);
  Status ReceiveWarnData(mq::MQ& mq);
  Status ReceiveLogData(mq::MQ& mq);
  Status ReceiveNodeData(mq::MQ& mq);
  Status ReceiveSystemVariableData(mq::MQ& mq);
  Status ReceiveMessage(mq::MQ& mq);
  Status ReceiveApiPermission(mq::MQ& mq);
  Status ReceiveHistoryComputed(mq::MQ& mq);
  Status ReceiveReportData(mq::MQ& mq);

  // The handlers: `n` is the subscription's part count, `parts` the received topic split by it.
  using Parts = std::vector<std::string>;
  void RecDataHandle(int n, const Parts& parts, const std::string& payload);
  void RecWarnHandle(int n, const Parts& parts, const std::string& payload);
  void RecLogHandle(int n, const Parts& parts, const std::string& payload);
  void RecNodeHandle(int n, const Parts& parts, const std::string& payload);
  void RecSystemVariableHandle(int n, const Parts& parts, const std::string& payload);
  void RecMessageHandle(int n, const Parts& parts, const std::string& payload);
  void HandlerPermission(int n, const Parts& parts, const std::string& payload);
  void RecHistoryComputedHandle(int n, const Parts& parts, const std::string& payload);
  void RecReportHandle(int n, const Parts& parts, const std::string& payload);

  // The topic parts a subscription of the kind passes to the broker client.
  mq::Parts TopicOf(const std::string& kind) const;

  // One refresh run: the due entries of the refresh queue (every entry with `all`: the last run at shutdown) are
  // written into their records, data-point values that changed in one transaction and record updates in a second,
  // each record behind a savepoint of its own; then the data-point values are pushed to the record subscribers.
  // Logs its own failures. Runs never overlap.
  void CheckFreshTimeout(bool all = false);
  // Adds the refresh run to the scheduler; the clean-up takes it off again.
  Result<std::function<void()>> CheckFreshTimeoutTask(cron::Scheduler& scheduler, const std::string& schedule);

  const std::shared_ptr<Registries>& registries() const { return registries_; }
  UpdateQueue& update_queue() { return update_queue_; }

 private:
  Websocket(std::shared_ptr<sql::Client> db, std::shared_ptr<Clock> clock, WebsocketOptions options,
            std::shared_ptr<TagRefresh> tags);

  using Method = void (Websocket::*)(int, const Parts&, const std::string&);
  Status Receive(mq::MQ& mq, const std::string& kind, int n, Method handler);
  // Parses a payload from the broker (depth-limited).
  Result<Json> Parse(const std::string& payload) const;
  // Queues a record update due in one second.
  void QueueRecordUpdate(const std::string& project, const std::string& table, const std::string& record, Json item);

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<Clock> clock_;
  WebsocketOptions options_;
  std::shared_ptr<TagRefresh> tags_;
  std::shared_ptr<Registries> registries_;
  UpdateQueue update_queue_;
  // The refresh runs: one at a time, and only they touch the cache.
  std::mutex fresh_mu_;
  // TagValCache: per project, table, record and data point ("|"-joined), the last value written into the record.
  std::unordered_map<std::string, Json> tag_val_cache_;
};

}  // namespace core::realtime
