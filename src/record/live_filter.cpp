// The live-value filter's steps: the records' assets, one pipelined read of their latest values, the conditions,
// the online condition, then the page.
#include "record/live_filter.h"

#include <map>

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

// The fields of an HGETALL reply (field, value, field, value ...).
std::map<std::string, std::string> HashOf(const redis::Reply& r) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) out[r.elements[i].str] = r.elements[i + 1].str;
  return out;
}

}  // namespace

RedisLiveFilter::RedisLiveFilter(std::shared_ptr<redis::Client> redis, std::shared_ptr<Clock> clock)
    : redis_(std::move(redis)), clock_(clock ? std::move(clock) : SystemClock()) {}

Result<int64_t> RedisLiveFilter::HandleQueryResult(QueryState& state, std::vector<Json>& records,
                                                   int64_t count) const {
  const bool has_params = state.params.is_object() && !state.params.empty();
  // 0. Nothing to do.
  if (!has_params && !state.online) return count;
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
    // 1-2. One HGETALL per distinct asset, all in one exchange.
    auto pipe = redis_->Pipeline();
    std::map<std::string, size_t> command_of;  // "<project>|<table>|<asset>" -> position
    std::vector<std::string> keys;             // the hash key of each command
    for (const auto& ref : refs) {
      const std::string index_key = std::string(state.project) + "|" + ref.table + "|" + ref.asset_text;
      if (command_of.contains(index_key)) continue;
      keys.push_back(cache::GetKey({std::string(state.project), ref.table, ref.asset_text, "data"}));
      command_of[index_key] = pipe->HGetAll(keys.back());
    }
    std::vector<redis::Reply> replies;
    if (!keys.empty()) {
      auto got = pipe->Exec(state.ctx);
      // An unreachable Redis is a failure, never an answer without the assets it holds.
      if (!got) return Fail(got.error());
      replies = std::move(*got);
    }
    // 3. The value index: "<table>|<asset>|<data point>" -> the latest value.
    std::map<std::string, double> values;
    for (const auto& ref : refs) {
      const size_t at = command_of[std::string(state.project) + "|" + ref.table + "|" + ref.asset_text];
      if (at >= replies.size()) continue;
      const redis::Reply& reply = replies[at];
      if (reply.IsError()) {
        log::WithContext(state.ctx).Error("Redis批量查询中查询条件为[hgetall {}]的查询失败:{}", keys[at], reply.str);
        continue;
      }
      const auto hash = HashOf(reply);
      for (const auto& [point, condition] : state.params.items()) {
        const std::string value_key = ref.table + "|" + ref.asset_text + "|" + point;
        if (values.contains(value_key)) continue;
        auto field = hash.find(point);
        if (field == hash.end() || field->second.empty()) {
          log::WithContext(state.ctx).Debug("redis查询结果未包含数据点 {} 的数据", point);
          continue;
        }
        auto doc = util::ParseJson(field->second);
        if (!doc || !doc->is_object()) {
          log::WithContext(state.ctx)
              .Error("Redis批量查询中查询条件为[hgetall {}]的查询结果解序列化失败:{}", keys[at],
                     doc ? std::string("json: cannot unmarshal into an object") : doc.error().Text());
          continue;
        }
        auto number = util::GetFloat64NumberFromMongoDB(*doc, "value");
        if (!number) {
          log::WithContext(state.ctx)
              .Error("Redis批量查询中查询条件为[hgetall {}]的查询结果不是数字:{}", keys[at], number.error().Text());
          continue;
        }
        values[value_key] = *number;
      }
    }
    // 4. Every condition of a record must hold.
    for (const auto& ref : refs) {
      bool pass = true;
      for (const auto& [point, condition] : state.params.items()) {
        if (!condition.is_object()) {
          return Fail(New400Response(kCodeLiveCondition, "实时数据筛选用的逻辑对象类型错误"));
        }
        auto value = values.find(ref.table + "|" + ref.asset_text + "|" + point);
        if (value == values.end()) {
          pass = false;
          break;
        }
        auto holds = util::AnalyzeRealValueByLogicRelation(condition, value->second);
        if (!holds) return Fail(Wrap400Err(holds.error(), kCodeLiveThreshold));
        if (!*holds) {
          pass = false;
          break;
        }
      }
      if (pass) kept.push_back(&ref);
    }
  } else {
    for (const auto& ref : refs) kept.push_back(&ref);
  }

  // 5. The online condition; each state belongs to its own reference (an asset without one is offline).
  if (state.online) {
    std::vector<cache::table_data::DataIDTableName> online_refs;
    online_refs.reserve(kept.size());
    for (const Ref* ref : kept) online_refs.push_back({ref->asset, ref->table});
    auto states = cache::table_data::GetOnlineByList(state.ctx, *redis_, std::string(state.project), online_refs);
    if (!states) return Fail(Wrap400Err(states.error(), kCodeQueryOnline));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
    std::vector<const Ref*> online;
    for (size_t i = 0; i < kept.size() && i < states->size(); ++i) {
      if (((*states)[i].timeout_time >= now) == *state.online) online.push_back(kept[i]);
    }
    kept = std::move(online);
  }

  // 7. With live-value conditions the count is the filtered total; the online condition alone narrows the
  // store's page and keeps its count.
  const int64_t answer = has_params ? static_cast<int64_t>(kept.size()) : count;

  // 6. The page.
  size_t from = 0;
  size_t to = kept.size();
  if (state.page.is_object() && !state.page.empty()) {
    int64_t skip = 0;
    if (auto s = util::GetIntNumberFromMongoDB(state.page, "skip"); s) skip = *s;
    auto limit = util::GetIntNumberFromMongoDB(state.page, "limit");
    if (!limit) return Fail(Wrap400Err(limit.error(), kCodeLivePage));
    if (skip < 0) return Fail(New400Response(kCodeLivePage, "分页时skip字段不能为负数"));
    if (*limit < 0) return Fail(New400Response(kCodeLivePage, "分页时limit字段不能为负数"));
    if (static_cast<uint64_t>(skip) > kept.size()) {
      return Fail(New400Response(kCodeLiveSkip, "分页时skip字段超过返回结果总量"));
    }
    from = static_cast<size_t>(skip);
    to = std::min(kept.size(), from + static_cast<size_t>(std::min<int64_t>(*limit, static_cast<int64_t>(kept.size()))));
  }
  std::vector<Json> page;
  page.reserve(to - from);
  for (size_t i = from; i < to; ++i) page.push_back(std::move(records[kept[i]->index]));
  records = std::move(page);
  return answer;
}

}  // namespace core::record
