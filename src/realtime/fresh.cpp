#include "realtime/fresh.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "frame/cron/cron.h"
#include "frame/crypto/crypto.h"
#include "frame/log/log.h"
#include "sql/builder.h"
#include "sql/client.h"
#include "sql/store.h"
#include "util/number_util.h"
#include "util/value_util.h"

namespace core::realtime {
namespace {

constexpr auto kRunTimeout = std::chrono::seconds(60);
constexpr const char* kHexPrefix = "hex__";

const Json* Member(const Json* doc, const char* key) {
  if (doc == nullptr || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  return it == doc->end() ? nullptr : &*it;
}

// The due entries of one record merged: the first entry whole, the fields of the later ones over its fields. `keys`:
// the cache keys of the data-point values it carries.
struct Merged {
  BatchUpdateCache entry;
  std::vector<std::string> keys;
};
// Per project, per table and record id ("|"-joined).
using Batch = std::map<std::string, std::map<std::string, Merged>>;

void Merge(Batch& batch, BatchUpdateCache& e, std::string key) {
  auto& records = batch[e.ProjectID];
  const std::string record_key = e.TableID + "|" + e.DataID;
  auto it = records.find(record_key);
  if (it == records.end()) {
    it = records.emplace(record_key, Merged{std::move(e), {}}).first;
  } else {
    for (auto& [field, value] : e.Item.items()) it->second.entry.Item[field] = std::move(value);
  }
  if (!key.empty()) it->second.keys.push_back(std::move(key));
}

// One record's update behind a savepoint of the run's transaction, so that its failure is undone alone. True:
// written; false: refused and undone (`cause`); an error: the transaction cannot go on.
Result<bool> WriteRecord(const Ctx& ctx, sql::SimpleClient& tx, const BatchUpdateCache& e, Error& cause) {
  auto* store = dynamic_cast<sql::Store*>(&tx);
  auto exec = [&](const char* text) -> Status {
    if (store == nullptr) return Ok();
    auto r = store->Exec(ctx, e.ProjectID, sql::SqlText(text));
    if (!r) return Fail(r.error());
    return Ok();
  };
  if (auto st = exec("SAVEPOINT core_fresh"); !st) return Fail(st.error());
  auto r = tx.Update(ctx, e.ProjectID, e.TableID, Json(e.DataID), sql::Item(e.Item));
  if (r) {
    if (auto st = exec("RELEASE SAVEPOINT core_fresh"); !st) return Fail(st.error());
    return true;
  }
  cause = r.error();
  if (auto st = exec("ROLLBACK TO SAVEPOINT core_fresh"); !st) return Fail(st.error());
  (void)exec("RELEASE SAVEPOINT core_fresh");
  return false;
}

}  // namespace

// ---- queueing ----

void TagFresh::QueueTagValues(const Ctx& ctx, UpdateQueue& queue, const std::string& project,
                              const std::string& table, const std::string& record, const Json& fields,
                              int64_t decoded_at) {
  if (!fields.is_object()) return;
  const Json record_id(record);
  for (const auto& [tag_id, received] : fields.items()) {
    auto found = tags_ ? tags_(ctx, project, table, record_id, tag_id)
                       : Result<std::shared_ptr<const Json>>(Fail(Errorf("数据点缓存不可用")));
    if (!found) {
      log::WithContext(ctx).Warn("获取设备({})的数据点({})缓存失败:{}", record, tag_id, found.error().Text());
      return;
    }
    const Json* tag = found->get();
    const Json* setting = Member(tag, "showInTableSetting");
    const Json* shown = Member(setting, "showInTable");
    if (shown == nullptr || !shown->is_boolean() || !shown->get<bool>()) continue;

    Json value = received;
    if (value.is_number()) {
      auto rounded = RoundToFixed(tag, value.get<double>(), record, tag_id);
      if (!rounded) continue;
      value = *rounded;
    } else if (value.is_string() && value.get_ref<const std::string&>().starts_with(kHexPrefix)) {
      auto bytes = crypto::HexDecode(std::string_view(value.get_ref<const std::string&>()).substr(5));
      if (!bytes) {
        log::WithContext(ctx).Warn("资产({})的数据点({})上数值从十六进制转字节数组失败:{}", record, tag_id,
                                   bytes.error().Text());
        continue;
      }
      value = Json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }
    const Json* schema = Member(setting, "fieldSchema");
    if (schema == nullptr || !schema->is_object() || schema->empty()) value = util::InterfaceTypeToString(value);

    int64_t due = decoded_at + 1;
    if (const Json* interval = Member(setting, "freshInterval"); interval != nullptr && !interval->is_null()) {
      auto seconds = util::GetFloatNumber(*interval);
      if (!seconds) {
        log::WithContext(ctx).Warn("设备({})的数据点({})刷新间隔转数字失败:{}", record, tag_id,
                                   seconds.error().Text());
        return;
      }
      // An interval below one second counts as one (and one too large for a time is held below that).
      const double whole = std::trunc(*seconds);
      due = decoded_at + (std::isfinite(whole) ? static_cast<int64_t>(std::clamp(whole, 1.0, 1e12)) : 1);
    }
    BatchUpdateCache e;
    e.ProjectID = project;
    e.TableID = table;
    e.DataID = record;
    e.Time = due;
    e.TagID = tag_id;
    e.Item = Json{{"tags_" + tag_id, value}};
    e.Value = std::move(value);
    queue.Append(std::move(e));
  }
}

// ---- the run ----

Result<std::function<void()>> Websocket::CheckFreshTimeoutTask(cron::Scheduler& scheduler, const std::string& schedule) {
  std::weak_ptr<Websocket> weak = weak_from_this();
  auto id = scheduler.Add(schedule, [weak] {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->CheckFreshTimeout();
    } catch (const std::exception& e) {
      log::Error("检测数据点值存入记录刷新处理失败:{}", e.what());
    }
  });
  if (!id) return Fail(id.error());
  return std::function<void()>([&scheduler, id = *id] { scheduler.Remove(id); });
}

void Websocket::CheckFreshTimeout(bool all) {
  std::lock_guard run(fresh_mu_);
  if (update_queue_.Size() == 0) return;
  const int64_t now = all ? std::numeric_limits<int64_t>::max() : clock_->Seconds();
  auto due = update_queue_.TakeDue(now);
  if (due.empty()) return;
  Ctx ctx = Ctx().WithModule("realtime").WithTimeout(kRunTimeout);

  // The values taken by this run, over the ones written before: a value equal to the last one taken is dropped.
  std::unordered_map<std::string, Json> taken;
  Batch tags, records;
  for (auto& e : due) {
    if (e.TagID.empty()) {
      Merge(records, e, "");
      continue;
    }
    std::string key = e.ProjectID + "|" + e.TableID + "|" + e.DataID + "|" + e.TagID;
    const Json* last = nullptr;
    if (auto t = taken.find(key); t != taken.end()) {
      last = &t->second;
    } else if (auto c = tag_val_cache_.find(key); c != tag_val_cache_.end()) {
      last = &c->second;
    }
    if (last != nullptr && last->type() == e.Value.type() && *last == e.Value) continue;
    taken[key] = e.Value;
    Merge(tags, e, std::move(key));
  }

  // Writes a batch in one transaction; answers the records written once it is committed.
  auto write = [&](Batch& batch, const char* one_failed, const char* all_failed) {
    std::vector<const Merged*> written;
    if (batch.empty()) return written;
    if (!db_) {
      log::WithContext(ctx).Warn(fmt::runtime(all_failed), "没有SQL存储");
      return written;
    }
    auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      written.clear();
      for (const auto& [project, list] : batch) {
        for (const auto& [key, m] : list) {
          if (!m.entry.Item.is_object() || m.entry.Item.empty()) continue;
          Error cause;
          auto r = WriteRecord(ctx, tx, m.entry, cause);
          if (r && *r) {
            written.push_back(&m);
            continue;
          }
          const Error& why = r ? cause : r.error();
          log::WithContext(ctx).Warn(fmt::runtime(one_failed), project, m.entry.TableID, m.entry.DataID, why.Text());
          if (!r) return Fail(r.error());
        }
      }
      return Ok();
    });
    if (!st) {
      log::WithContext(ctx).Warn(fmt::runtime(all_failed), st.error().Text());
      written.clear();
    }
    return written;
  };

  for (const Merged* m : write(tags, "存储项目 {} 表 {} 设备({})的数据点值到记录失败:{}",
                               "批量存储设备的数据点值到记录失败:{}")) {
    // Only committed values become the comparison base: a value that failed is written by a later run.
    for (const auto& key : m->keys) tag_val_cache_[key] = taken[key];
  }
  (void)write(records, "存储项目 {} 表 {} 设备({})的更新通信时间到记录失败:{}", "批量存储设备的更新通信时间到记录失败:{}");

  // The record subscribers get the values whatever became of their write.
  for (auto& [project, list] : tags) {
    for (auto& [key, m] : list) {
      Json obj = m.entry.Item.is_object() ? m.entry.Item : Json::object();
      obj["tableDataId"] = m.entry.DataID;
      obj["tableId"] = m.entry.TableID;
      obj["uid"] = m.entry.DataID;
      registries_->node.Range(project, std::make_shared<const Json>(std::move(obj)));
    }
  }
}

}  // namespace core::realtime
