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
  size_t index;       // position in the records
  std::string table;  // the table id
  Json asset;         // the asset id as found
  std::string asset_text;
};

// The most assets whose latest values one call keeps for its later pages; past it, an asset met again is read again.
constexpr size_t kKeptAssets = 200000;

using Values = std::vector<std::optional<double>>;  // by data point, in the order of the call's points

class RedisLivePages final : public LiveFilter::Pages {
 public:
  RedisLivePages(const std::shared_ptr<redis::Client>& redis, const std::shared_ptr<Clock>& clock, QueryState& state)
      : redis_(redis), clock_(clock), state_(state) {
    if (state.params.is_object()) {
      // The data points in a fixed order: each asset's values sit at the same positions.
      points_.reserve(state.params.size());
      for (const auto& [point, condition] : state.params.items()) points_.emplace_back(&point, &condition);
    }
  }

  Status Filter(std::vector<Json>& records) override;

 private:
  // 1-3. The latest values of each reference's asset: the assets no earlier page met are read in one pipelined
  // exchange, one HGETALL per distinct asset.
  Result<std::vector<Values>> ReadValues(const std::vector<Ref>& refs);
  // The values of the data points in one asset's reply (none where it holds no number, logged).
  Values ValuesOf(const redis::Reply& reply, const std::string& key) const;

  const std::shared_ptr<redis::Client>& redis_;
  const std::shared_ptr<Clock>& clock_;
  QueryState& state_;
  std::vector<std::pair<const std::string*, const Json*>> points_;
  std::unordered_map<std::string, Values> values_;  // "<table>\0<asset>" -> its values
};

Values RedisLivePages::ValuesOf(const redis::Reply& reply, const std::string& key) const {
  Values own(points_.size());
  if (reply.IsError()) {
    log::WithContext(state_.ctx).Error("Redis批量查询中查询条件为[hgetall {}]的查询失败:{}", key, reply.str);
    return own;
  }
  for (size_t p = 0; p < points_.size(); ++p) {
    const std::string& point = *points_[p].first;
    const std::string* field = nullptr;
    for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
      if (reply.elements[i].str == point) field = &reply.elements[i + 1].str;
    }
    if (field == nullptr || field->empty()) {
      log::WithContext(state_.ctx).Debug("redis查询结果未包含数据点 {} 的数据", point);
      continue;
    }
    auto doc = util::ParseJson(*field);
    if (!doc || !doc->is_object()) {
      log::WithContext(state_.ctx)
          .Error("Redis批量查询中查询条件为[hgetall {}]的查询结果解序列化失败:{}", key,
                 doc ? std::string("json: cannot unmarshal into an object") : doc.error().Text());
      continue;
    }
    auto number = util::GetFloat64NumberFromMongoDB(*doc, "value");
    if (!number) {
      log::WithContext(state_.ctx)
          .Error("Redis批量查询中查询条件为[hgetall {}]的查询结果不是数字:{}", key, number.error().Text());
      continue;
    }
    own[p] = *number;
  }
  return own;
}

Result<std::vector<Values>> RedisLivePages::ReadValues(const std::vector<Ref>& refs) {
  auto pipe = redis_->Pipeline();
  std::unordered_map<std::string, size_t> command_of;  // "<table>\0<asset>" -> position
  std::vector<std::string> index_keys;                 // the index key of each command
  std::vector<std::string> keys;                       // the hash key of each command
  std::vector<std::string> ref_keys(refs.size());
  const std::string project(state_.project);
  for (size_t i = 0; i < refs.size(); ++i) {
    std::string index_key = refs[i].table;
    index_key.push_back('\0');
    index_key += refs[i].asset_text;
    if (!values_.contains(index_key) && command_of.try_emplace(index_key, keys.size()).second) {
      keys.push_back(cache::GetKey({project, refs[i].table, refs[i].asset_text, "data"}));
      index_keys.push_back(index_key);
      pipe->HGetAll(keys.back());
    }
    ref_keys[i] = std::move(index_key);
  }
  std::vector<Values> fresh;
  if (!keys.empty()) {
    auto got = pipe->Exec(state_.ctx);
    // An unreachable Redis is a failure, never an answer without the assets it holds.
    if (!got) return Fail(got.error());
    fresh.reserve(keys.size());
    for (size_t at = 0; at < keys.size(); ++at) {
      fresh.push_back(at < got->size() ? ValuesOf((*got)[at], keys[at]) : Values(points_.size()));
    }
  }
  std::vector<Values> out;
  out.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    auto it = command_of.find(ref_keys[i]);
    out.push_back(it != command_of.end() ? fresh[it->second] : values_.at(ref_keys[i]));
  }
  for (size_t at = 0; at < keys.size() && values_.size() < kKeptAssets; ++at) {
    values_.emplace(std::move(index_keys[at]), std::move(fresh[at]));
  }
  return out;
}

Status RedisLivePages::Filter(std::vector<Json>& records) {
  const bool has_params = !points_.empty();
  if (!redis_) return Fail(KindError(ErrorKind::kUnavailable, "Redis 未配置"));

  // The ids of every record; those without a table never pass.
  std::vector<Ref> refs;
  for (size_t i = 0; i < records.size(); ++i) {
    auto table = TableIdOf(records[i]);
    if (!table) return Fail(table.error());
    if (!*table) continue;
    auto asset = AssetIdOf(records[i]);
    if (!asset) return Fail(asset.error());
    refs.push_back(Ref{i, **table, *asset, util::InterfaceTypeToString(*asset)});
  }

  std::vector<const Ref*> kept;
  if (has_params) {
    auto values = ReadValues(refs);
    if (!values) return Fail(values.error());
    // 4. Every condition of a record must hold.
    for (size_t i = 0; i < refs.size(); ++i) {
      const Values& own = (*values)[i];
      bool pass = true;
      for (size_t p = 0; p < points_.size(); ++p) {
        const Json& condition = *points_[p].second;
        if (!condition.is_object()) {
          return Fail(New400Response(kCodeLiveCondition, "实时数据筛选用的逻辑对象类型错误"));
        }
        if (!own[p]) {
          pass = false;
          break;
        }
        auto holds = util::AnalyzeRealValueByLogicRelation(condition, *own[p]);
        if (!holds) return Fail(Wrap400Err(holds.error(), kCodeLiveThreshold));
        if (!*holds) {
          pass = false;
          break;
        }
      }
      if (pass) kept.push_back(&refs[i]);
    }
  } else {
    for (const auto& ref : refs) kept.push_back(&ref);
  }

  // 5. The online condition; each state belongs to its own reference (an asset without one is offline).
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
    : redis_(std::move(redis)), clock_(clock ? std::move(clock) : SystemClock()) {}

std::unique_ptr<LiveFilter::Pages> RedisLiveFilter::Begin(QueryState& state) const {
  return std::make_unique<RedisLivePages>(redis_, clock_, state);
}

Result<int64_t> RedisLiveFilter::HandleQueryResult(QueryState& state, std::vector<Json>& records,
                                                   int64_t count) const {
  const bool has_params = state.params.is_object() && !state.params.empty();
  // 0. Nothing to do.
  if (!has_params && !state.online) return count;
  if (auto st = Begin(state)->Filter(records); !st) return Fail(st.error());
  // 7. With live-value conditions the count is the filtered total; the online condition alone narrows the
  // store's page and keeps its count.
  const int64_t answer = has_params ? static_cast<int64_t>(records.size()) : count;
  // 6. The page.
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
