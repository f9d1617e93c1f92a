// The record query's filter by live values: the latest data-point values of the assets (one Redis hash per asset,
// "<project>:<table>:<asset>:data", one field per data point holding {"value": number, ...}) and their online
// states; it pages after filtering, since the store read could not.
#pragma once

#include <memory>

#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "record/record_query.h"

namespace core::redis {
class Client;
}

namespace core::record {

class RedisLiveFilter final : public LiveFilter {
 public:
  // `clock`: "now" of the online states.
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
