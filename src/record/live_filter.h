// The record query's filter by live values: the latest data-point values of the assets (one Redis hash per asset,
// "<project>:<table>:<asset>:data", one field per data point holding {"value": number, ...}) and their online
// states; it pages after filtering, since the store read could not.
#pragma once

#include <memory>

#include "frame/base/clock.h"
#include "record/record_query.h"

namespace core::redis {
class Client;
}

namespace core::record {

// Codes of the live-value filter (status 400; the query wraps them in 120220007).
inline constexpr int64_t kCodeLiveCondition = 120220012;  // "实时数据筛选用的逻辑对象类型错误"
inline constexpr int64_t kCodeLiveThreshold = 120220013;  // a threshold that is no number (wraps the reader's error)
inline constexpr int64_t kCodeLivePage = 120220014;       // the page's "limit" (or "skip") is no usable number
inline constexpr int64_t kCodeLiveSkip = 120220015;       // "分页时skip字段超过返回结果总量"

class RedisLiveFilter final : public LiveFilter {
 public:
  // `clock`: "now" of the online states; null: the system clock.
  RedisLiveFilter(std::shared_ptr<redis::Client> redis, std::shared_ptr<Clock> clock);

  // All latest values of one call come in one pipeline, one HGETALL per distinct asset. A failed exchange fails
  // the call (never an empty answer); a single command's failure leaves that asset without values, logged.
  Result<int64_t> HandleQueryResult(QueryState& state, std::vector<Json>& records, int64_t count) const override;
  // The same filter a page at a time: one exchange per page, each asset read once in the call.
  std::unique_ptr<Pages> Begin(QueryState& state) const override;

 private:
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::record
