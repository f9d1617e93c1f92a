// The common tail of every flow trigger: a selected flow is tested for validity (`CheckFlow`) and a valid one is
// started in the flow engine (`StartFlow`) with its released graph, the element that names the event and the flow
// variables. The start time stamp comes from `UniqueTime`, so two starts in the same millisecond never share one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entity/flow.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::cache {
class DataAquisitionClient;
}
namespace core::platform {
class Client;
}

namespace core::flow {

// The kind of caller that caused the event: the writing request's "Request-Type" ("user" by default, "service" for
// other services); logins always use "user". The flow sees it as "__triggerType__".
using TriggerType = std::string;
inline constexpr std::string_view kTriggerUser = "user";

// Element types: what kind of event started the flow.
inline constexpr std::string_view kElementLogin = "login";
inline constexpr std::string_view kElementRecord = "worksheetRecord";
inline constexpr std::string_view kElementTable = "worksheet";

// A process-unique time value: the current millisecond with six digits below it, the upper two from a byte drawn
// once per object and the lower four from a counter that every call increments. The app builds one and hands it to
// the triggers; calls from any thread never share a counter value until it wraps around.
class UniqueTime {
 public:
  // Draws the byte and the counter's start from the operating system's random source; fails when it cannot
  // ("cannot initialize objectid package with crypto.rand.Reader: ...").
  // `clock` gives the millisecond.
  static Result<std::shared_ptr<UniqueTime>> Create(std::shared_ptr<Clock> clock);
  // Fixed parts, for tests that check the digits.
  UniqueTime(uint8_t process_unique, uint32_t counter, std::shared_ptr<Clock> clock)
      : process_unique_(process_unique),
        counter_(counter),
        clock_(RequireClock(std::move(clock), "flow::UniqueTime")) {}

  // Nanoseconds since 1970-01-01 UTC: the clock's millisecond x 1e6 + (byte mod 99) x 1e4 + (counter mod 9999).
  int64_t GetTime();

 private:
  uint8_t process_unique_;
  std::atomic<uint32_t> counter_;
  std::shared_ptr<Clock> clock_;
};

// The nanosecond value as RFC 3339 in the local zone with up to nine fraction digits (trailing zeros dropped) and
// the zone offset ("Z" for UTC).
std::string FormatStartTime(int64_t unix_nanos);

// The element sent to the engine, keys in this order: "id", "type", "_config".
std::string ElementText(const std::string& flow_id, std::string_view element_type, const Json& config);

// Tests whether the flow may start at the clock's present; no error means it may. A flow whose end time has passed
// is marked {"invalid": true} through the data client first. Every failure is a plain error naming the flow.
Status CheckFlow(const Ctx& ctx, cache::DataAquisitionClient& data, const std::string& project_id,
                 const entity::FlowSchema& flow, Clock& clock);

// What the engine is handed for one start.
struct FlowParams {
  std::string config;   // the released graph as JSON text
  std::string element;  // the element as JSON text
  Json variables;       // "#project", "#startTimestamp", "__notSaveJobLog__" and the trigger data under the flow id
};

// Builds the three pieces. "__triggerType__" and "__user__" are set in `trigger_data` itself, which then becomes
// the value under the flow's id. The flow needs its id, the settings to send as "_config", `not_save_log` and
// `publish_flow`.
Result<FlowParams> GetParams(UniqueTime& unique, const std::string& project_id, const std::string& user_id,
                             const entity::FlowSchema& flow, std::string_view trigger_type,
                             std::string_view element_type, Json& trigger_data);

// Starts one flow in the engine ("流程触发失败:..." when the engine call fails); the job id is not kept.
Status StartFlow(const Ctx& ctx, platform::Client* api, UniqueTime& unique, const std::string& project_id,
                 const std::string& user_id, const entity::FlowSchema& flow, std::string_view trigger_type,
                 std::string_view element_type, Json& trigger_data);

// A plain error whose text is `text` followed by the cause's text (the cause's kind kept), for the "...,%w" forms.
Error WrapText(std::string text, const Error& cause);

}  // namespace core::flow
