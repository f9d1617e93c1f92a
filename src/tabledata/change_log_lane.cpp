#include "tabledata/change_log_lane.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "tabledata/table_data_writer.h"

namespace core::tabledata {

struct ChangeLogLane::Fixed {
  std::shared_ptr<const TableDataWriter> writer;
  std::string project;
  std::string remote_addr;
  std::string user_id;
  std::string table_id;
  std::string log_type;
  // The announcement lanes: one, or kAnnounceLanes for a writer whose entries may wait by the batch. A record's
  // announcements always go on the lane its id picks, so they keep their order; those of different records, each
  // on topics of their own, may pass each other. A publish waits for the broker client's sender, so several lanes
  // keep a batch's announcements from falling behind its entries.
  std::vector<std::shared_ptr<task::Serial>> announce;
  [[nodiscard]] const std::shared_ptr<task::Serial>& AnnounceLane(const Json& id) const {
    return announce[announce.size() == 1 ? 0 : std::hash<std::string>{}(id.dump()) % announce.size()];
  }
};
struct ChangeLogLane::Entry {
  Json id;
  Json data;
  Json old_data;
};
struct ChangeLogLane::State {
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
};
// Counts the entry done when the last task holding it goes, whether it ran or a pool shutting down dropped it.
struct ChangeLogLane::Ticket {
  explicit Ticket(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Ticket() {
    {
      std::lock_guard l(state->mu);
      --state->pending;
    }
    state->cv.notify_all();
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  std::shared_ptr<State> state;
};

ChangeLogLane::ChangeLogLane(std::shared_ptr<const TableDataWriter> writer, std::shared_ptr<task::Pool> pool,
                             std::string project, std::string remote_addr, std::string user_id, std::string table_id,
                             std::string log_type, size_t pending)
    : fixed_(std::make_shared<const Fixed>(Fixed{std::move(writer), std::move(project), std::move(remote_addr),
                                                 std::move(user_id), std::move(table_id), std::move(log_type),
                                                 AnnounceLanes(pool, pending)})),
      pool_(std::move(pool)),
      store_(pool_ ? pool_->NewSerial() : nullptr),
      state_(std::make_shared<State>()),
      pending_(std::max<size_t>(1, pending)) {}

std::vector<std::shared_ptr<task::Serial>> ChangeLogLane::AnnounceLanes(const std::shared_ptr<task::Pool>& pool,
                                                                        size_t pending) {
  std::vector<std::shared_ptr<task::Serial>> out;
  if (!pool) return out;
  const size_t lanes = pending > kPending ? kAnnounceLanes : 1;
  for (size_t i = 0; i < lanes; ++i) out.push_back(pool->NewSerial());
  return out;
}

ChangeLogLane::~ChangeLogLane() { Drain(); }

void ChangeLogLane::Add(const Ctx& ctx, const Json& id, const Json& data, const Json& old_data) {
  auto entry = std::make_shared<const Entry>(Entry{id, data, old_data});
  if (store_ && !fixed_->announce.empty() && Reserve()) {
    auto ticket = std::make_shared<Ticket>(state_);
    auto queued = store_->Submit(
        ctx, [fixed = fixed_, entry, ticket](const Ctx& task_ctx) { Store(task_ctx, fixed, *entry, ticket); });
    if (queued) return;
  }
  fixed_->writer->WriteExtLog(ctx, fixed_->project, fixed_->remote_addr, fixed_->user_id, fixed_->log_type,
                              fixed_->log_type, entry->id, entry->data, entry->old_data, fixed_->table_id);
}

void ChangeLogLane::Drain() {
  std::unique_lock l(state_->mu);
  WaitBelow(l, 1);
}

// A place among the pending entries; none when the wait for one gave up.
bool ChangeLogLane::Reserve() {
  std::unique_lock l(state_->mu);
  if (!WaitBelow(l, pending_)) return false;
  ++state_->pending;
  return true;
}

// Waits until fewer than `limit` entries are pending. A pool that shuts down may drop a lane's queued entries
// without running or releasing them: once it takes no more tasks, the wait gives up after kStuck without progress,
// saying how many entries were not written.
bool ChangeLogLane::WaitBelow(std::unique_lock<std::mutex>& l, size_t limit) {
  constexpr std::chrono::seconds kStuck{30};
  size_t seen = state_->pending;
  auto progress = std::chrono::steady_clock::now();
  while (!state_->cv.wait_for(l, std::chrono::seconds(1), [&] { return state_->pending < limit; })) {
    const auto now = std::chrono::steady_clock::now();
    if (state_->pending != seen) {
      seen = state_->pending;
      progress = now;
      continue;
    }
    if (now - progress < kStuck || pool_->Submit(Ctx{}, [](const Ctx&) {}).has_value()) continue;
    log::Warn("表 {} 记录的变更日志 {} 条未写入: 任务池已关闭", fixed_->table_id, state_->pending);
    return false;
  }
  return true;
}

void ChangeLogLane::Store(const Ctx& ctx, const std::shared_ptr<const Fixed>& f, const Entry& e,
                          const std::shared_ptr<Ticket>& ticket) {
  auto notices = f->writer->StoreExtLog(ctx, f->project, f->remote_addr, f->user_id, f->log_type, f->log_type, e.id,
                                        e.data, e.old_data, f->table_id);
  if (!notices) return;
  auto sent = std::make_shared<const TableDataWriter::LogNotices>(std::move(*notices));
  auto queued = f->AnnounceLane(e.id)->Submit(ctx, [f, sent, ticket](const Ctx& task_ctx) {
    f->writer->AnnounceLog(task_ctx, f->project, f->table_id, *sent);
  });
  if (!queued) f->writer->AnnounceLog(ctx, f->project, f->table_id, *sent);
}

}  // namespace core::tabledata
