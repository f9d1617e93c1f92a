// The change-log entries of a run of record writes (an import, a restore), written behind the records instead of
// between them. Each entry is stored on a lane of the task pool, in the records' order, and announced on a second
// one, while the run goes on with the next records; at most `pending` entries wait (kPending unless the writer
// batches its records and lets the entries of a batch wait), so an entry stays close behind its record and a store
// that fails or stalls holds the run up by those entries only. A writer that batches announces on kAnnounceLanes
// lanes side by side: a record's announcements keep their order, those of different records (each on topics of
// their own) may pass each other. Drain waits for every queued entry; the destructor drains too. Without a pool, or
// once the pool takes no more tasks, an entry is written and announced at once, as WriteExtLog does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::task {
class Pool;
class Serial;
}  // namespace core::task

namespace core::tabledata {

class TableDataWriter;

class ChangeLogLane {
 public:
  static constexpr size_t kPending = 16;
  // The announcement lanes of a lane whose entries may wait by the batch (`pending` above kPending).
  static constexpr size_t kAnnounceLanes = 4;

  // The entries of `user_id`'s writes from `remote_addr` to the table `table_id`, of the type (and message)
  // `log_type`.
  ChangeLogLane(std::shared_ptr<const TableDataWriter> writer, std::shared_ptr<task::Pool> pool, std::string project,
                std::string remote_addr, std::string user_id, std::string table_id, std::string log_type,
                size_t pending = kPending);
  ~ChangeLogLane();
  ChangeLogLane(const ChangeLogLane&) = delete;
  ChangeLogLane& operator=(const ChangeLogLane&) = delete;

  // The entry of the record `id` written as `data` (over `old_data`, {} for a creation).
  void Add(const Ctx& ctx, const Json& id, const Json& data, const Json& old_data);
  void Drain();

 private:
  struct Fixed;
  struct Entry;
  struct State;
  struct Ticket;
  static std::vector<std::shared_ptr<task::Serial>> AnnounceLanes(const std::shared_ptr<task::Pool>& pool,
                                                                  size_t pending);
  bool Reserve();
  bool WaitBelow(std::unique_lock<std::mutex>& l, size_t limit);
  static void Store(const Ctx& ctx, const std::shared_ptr<const Fixed>& f, const Entry& e,
                    const std::shared_ptr<Ticket>& ticket);

  std::shared_ptr<const Fixed> fixed_;
  std::shared_ptr<task::Pool> pool_;
  std::shared_ptr<task::Serial> store_;
  std::shared_ptr<State> state_;
  size_t pending_;
};

}  // namespace core::tabledata
