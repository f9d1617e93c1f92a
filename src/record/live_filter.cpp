// The live-value filter's steps: the records' assets, one pipelined read of their latest values, the conditions,
// the online condition, then the page.
#include "record/live_filter.h"

#include <optional>
#include <unordered_map>

#include "cache/table_data.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "record/record_refs.h"
#include "util/checks.h"
#include "util/json_text.h"
#include "util/number_util.h"

namespace core::record {
namespace {

struct Ref {
  size_t index;            // position in the records
  std::string table;       // the table id
  std::string asset_text;  // the asset id in text form
  Json asset;              // the asset id as found; read only by the online condition
  size_t slot = 0;         // the asset's values: from slot * points on in the values read
};

// The most assets whose latest values one call keeps for its later pages; past it, an asset met again is read again.
constexpr size_t kKeptAssets = 200000;

class RedisLivePages final : public LiveFilter::Pages {
 public:
  RedisLivePages(const std::shared_ptr<redis::Client>& redis, const std::shared_ptr<Clock>& clock, QueryState& state)
      : redis_(redis), clock_(clock), state_(state) {
    if (state.params.is_object()) {
      // The data points in a fixed order: each asset's values sit at the same positions.
      points_.reserve(state.params.size());
      for (const auto& [point, condition] : state.params.items()) points_.emplace_back(&point, &condition);
      point_index_.reserve(points_.size());
      for (size_t p = 0; p < points_.size(); ++p) point_index_.emplace(*points_[p].first, p);
    }
  }

  Status Filter(std::vector<Json>& records) override;

 private:
  // 1-3. The latest values of each reference's asset (its slot): the assets no earlier page met are read in one
  // pipelined exchange, one HGETALL per distinct asset.
  Status ReadValues(std::vector<Ref>& refs);
  // Whether one asset's reply passes every condition, in the conditions' order: its fields are indexed once, and
  // the first condition that fails (no number for its point, or a value outside it) ends the asset's checks. A
  // condition that is no object, or a threshold that is no number, fails the call.
  Result<bool> Passes(const redis::Reply& reply, const std::string& key) const;

  const std::shared_ptr<redis::Client>& redis_;
  const std::shared_ptr<Clock>& clock_;
  QueryState& state_;
  std::vector<std::pair<const std::string*, const Json*>> points_;
  std::unordered_map<std::string_view, size_t> point_index_;  // a data point's position in points_
  // The slots of the assets kept for later pages, by table and asset id; a slot's verdict sits in `values_` at the
  // slot. The verdicts of the assets of a page that are not kept follow those of the kept ones until the page is
  // filtered.
  std::unordered_map<std::string, std::unordered_map<std::string, size_t>> kept_;
  size_t kept_count_ = 0;
  std::vector<char> values_;  // 1: the asset passes every condition
};

Result<bool> RedisLivePages::Passes(const redis::Reply& reply, const std::string& key) const {
  if (reply.IsError()) {
    log::WithContext(state_.ctx).Error("Redis批量查询中查询条件为[hgetall {}]的查询失败:{}", key, reply.str);
    return false;
  }
  // The hash's fields by data point, in one walk over the reply (the last of a repeated field wins, as before).
  std::vector<const std::string*> fields(points_.size(), nullptr);
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    if (auto it = point_index_.find(reply.elements[i].str); it != point_index_.end()) {
      fields[it->second] = &reply.elements[i + 1].str;
    }
  }
  for (size_t p = 0; p < points_.size(); ++p) {
    const Json& condition = *points_[p].second;
    if (!condition.is_object()) return Fail(New400Response(kCodeLiveCondition, "实时数据筛选用的逻辑对象类型错误"));
    const std::string* field = fields[p];
    if (field == nullptr || field->empty()) {
      // The context's fields are gathered only for an entry that is written.
      if (log::Logger::Enabled(log::Level::kDebug)) {
        log::WithContext(state_.ctx).Debug("redis查询结果未包含数据点 {} 的数据", *points_[p].first);
      }
      return false;
    }
    auto doc = util::ParseJson(*field);
    if (!doc || !doc->is_object()) {
      log::WithContext(state_.ctx)
          .Error("Redis批量查询中查询条件为[hgetall {}]的查询结果解序列化失败:{}", key,
                 doc ? std::string("json: cannot unmarshal into an object") : doc.error().Text());
      return false;
    }
    auto number = util::GetFloat64NumberFromMongoDB(*doc, "value");
    if (!number) {
      log::WithContext(state_.ctx)
          .Error("Redis批量查询中查询条件为[hgetall {}]的查询结果不是数字:{}", key, number.error().Text());
      return false;
    }
    auto holds = util::AnalyzeRealValueByLogicRelation(condition, *number);
    if (!holds) return Fail(Wrap400Err(holds.error(), kCodeLiveThreshold));
    if (!*holds) return false;
  }
  return true;
}

Status RedisLivePages::ReadValues(std::vector<Ref>& refs) {
  // The slots of this page's assets that are not kept, by "<table>\0<asset>".
  std::unordered_map<std::string, size_t> unkept;
  size_t next = values_.size();
  auto pipe = redis_->Pipeline();
  std::vector<std::string> keys;  // the hash key of each command
  std::vector<size_t> slots;      // the slot each command fills
  const std::string project(state_.project);
  const std::string* last_table = nullptr;
  std::unordered_map<std::string, size_t>* assets = nullptr;  // the kept assets of `last_table`
  for (auto& ref : refs) {
    if (last_table == nullptr || *last_table != ref.table) {
      last_table = &ref.table;
      auto it = kept_.find(ref.table);
      if (it == kept_.end() && kept_count_ < kKeptAssets) it = kept_.try_emplace(ref.table).first;
      assets = it == kept_.end() ? nullptr : &it->second;
    }
    bool fresh = false;
    auto hit = assets != nullptr ? assets->find(ref.asset_text) : std::unordered_map<std::string, size_t>::iterator();
    if (assets != nullptr && hit != assets->end()) {
      ref.slot = hit->second;
    } else if (assets != nullptr && kept_count_ < kKeptAssets) {
      // Kept slots are all given before the first unkept one: a page's unkept values stay behind the kept ones.
      ref.slot = next++;
      assets->emplace(ref.asset_text, ref.slot);
      ++kept_count_;
      fresh = true;
    } else {
      std::string index_key = ref.table;
      index_key.push_back('\0');
      index_key += ref.asset_text;
      auto [at, added] = unkept.try_emplace(std::move(index_key), next);
      ref.slot = at->second;
      if (added) ++next;
      fresh = added;
    }
    if (fresh) {
      keys.push_back(cache::GetKey({project, ref.table, ref.asset_text, "data"}));
      slots.push_back(ref.slot);
      pipe->HGetAll(keys.back());
    }
  }
  values_.resize(next, 0);
  if (keys.empty()) return Ok();
  auto got = pipe->Exec(state_.ctx);
  // An unreachable Redis is a failure, never an answer without the assets it holds.
  if (!got) return Fail(got.error());
  for (size_t at = 0; at < keys.size() && at < got->size(); ++at) {
    auto pass = Passes((*got)[at], keys[at]);
    if (!pass) return Fail(pass.error());
    values_[slots[at]] = *pass ? 1 : 0;
  }
  return Ok();
}

Status RedisLivePages::Filter(std::vector<Json>& records) {
  const bool has_params = !points_.empty();
  if (!redis_) return Fail(KindError(ErrorKind::kUnavailable, "Redis 未配置"));

  // The ids of every record; those without a table never pass.
  std::vector<Ref> refs;
  refs.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto table = TableIdOf(records[i]);
    if (!table) return Fail(table.error());
    if (!*table) continue;
    auto asset = AssetIdOf(records[i]);
    if (!asset) return Fail(asset.error());
    Ref ref{i, std::move(**table), util::InterfaceTypeToString(*asset), Json()};
    if (state_.online) ref.asset = std::move(*asset);
    refs.push_back(std::move(ref));
  }

  std::vector<const Ref*> kept;
  if (has_params) {
    if (auto st = ReadValues(refs); !st) return Fail(st.error());
    // Every condition of a record must hold: its asset's verdict.
    for (const auto& ref : refs) {
      if (values_[ref.slot] != 0) kept.push_back(&ref);
    }
    // The verdicts of the assets this page did not keep are done with.
    values_.resize(kept_count_);
  } else {
    for (const auto& ref : refs) kept.push_back(&ref);
  }

  // The online condition; each state belongs to its own reference (an asset without one is offline).
  if (state_.online && !kept.empty()) {
    std::vector<cache::table_data::DataIDTableName> online_refs;
    online_refs.reserve(kept.size());
    for (const Ref* ref : kept) online_refs.push_back({ref->asset, ref->table});
    auto states = cache::table_data::GetOnlineByList(state_.ctx, *redis_, std::string(state_.project), online_refs);
    if (!states) return Fail(Wrap400Err(states.error(), kCodeQueryOnline));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
    std::vector<const Ref*> online;
    for (size_t i = 0; i < kept.size() && i < states->size(); ++i) {
      if (((*states)[i].timeout_time >= now) == *state_.online) online.push_back(kept[i]);
    }
    kept = std::move(online);
  }

  std::vector<Json> passed;
  passed.reserve(kept.size());
  for (const Ref* ref : kept) passed.push_back(std::move(records[ref->index]));
  records = std::move(passed);
  return Ok();
}

}  // namespace

RedisLiveFilter::RedisLiveFilter(std::shared_ptr<redis::Client> redis, std::shared_ptr<Clock> clock)
    : redis_(std::move(redis)), clock_(RequireClock(std::move(clock), "record::RedisLiveFilter")) {}

std::unique_ptr<LiveFilter::Pages> RedisLiveFilter::Begin(QueryState& state) const {
  return std::make_unique<RedisLivePages>(redis_, clock_, state);
}

Result<int64_t> RedisLiveFilter::HandleQueryResult(QueryState& state, std::vector<Json>& records,
                                                   int64_t count) const {
  const bool has_params = state.params.is_object() && !state.params.empty();
  // Nothing to do.
  if (!has_params && !state.online) return count;
  if (auto st = Begin(state)->Filter(records); !st) return Fail(st.error());
  // With live-value conditions the count is the filtered total; the online condition alone narrows the
  // store's page and keeps its count.
  const int64_t answer = has_params ? static_cast<int64_t>(records.size()) : count;
  // The page.
  if (state.page.is_object() && !state.page.empty()) {
    auto window = ReadLiveWindow(state.page);
    if (!window) return Fail(window.error());
    if (auto st = CheckLiveSkip(*window, records.size()); !st) return Fail(st.error());
    std::vector<Json> page;
    for (size_t i = window->skip; i < records.size() && window->Holds(i); ++i) page.push_back(std::move(records[i]));
    records = std::move(page);
  }
  return answer;
}

Result<LiveWindow> ReadLiveWindow(const Json& page) {
  LiveWindow w;
  if (!page.is_object() || page.empty()) return w;
  int64_t skip = 0;
  if (auto s = util::GetIntNumberFromMongoDB(page, "skip"); s) skip = *s;
  auto limit = util::GetIntNumberFromMongoDB(page, "limit");
  if (!limit) return Fail(Wrap400Err(limit.error(), kCodeLivePage));
  if (skip < 0) return Fail(New400Response(kCodeLivePage, "分页时skip字段不能为负数"));
  if (*limit < 0) return Fail(New400Response(kCodeLivePage, "分页时limit字段不能为负数"));
  w.skip = static_cast<size_t>(skip);
  w.limit = static_cast<size_t>(*limit);
  return w;
}

Status CheckLiveSkip(const LiveWindow& window, size_t filtered) {
  if (window.skip > filtered) return Fail(New400Response(kCodeLiveSkip, "分页时skip字段超过返回结果总量"));
  return Ok();
}

}  // namespace core::record
