// GET /core/time (the server clock once) and GET /core/time/ws (the server clock as a text frame at once and then
// every interval).
//
// The websocket streams are driven by one ticker thread of the component rather than by the request's worker, so
// that open streams hold no worker of the server; the ticker starts with the first stream and stops with the
// component, closing the streams still open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/http/context.h"
#include "system/time_bll.h"

namespace core::system {

inline constexpr std::chrono::milliseconds kTimeFrameInterval{10000};

class TimeAPI {
 public:
  explicit TimeAPI(std::shared_ptr<const TimeBll> bll, std::chrono::milliseconds interval = kTimeFrameInterval);
  ~TimeAPI();
  TimeAPI(const TimeAPI&) = delete;
  TimeAPI& operator=(const TimeAPI&) = delete;

  // 200 with the time as a bare JSON number.
  void GetTime(http::Context& c);
  // Upgrades to a websocket (any Origin) and sends the time in decimal at once and then every interval. Nothing is
  // read from the client; a send that fails is logged as "发送时间数据错误,<cause>" and ends the stream.
  void RealTime(http::Context& c);

  // The streams still being served (for tests and diagnostics).
  size_t Streams() const;

 private:
  struct Stream;
  void Run();
  void StartTicker();  // with mu_ held

  std::shared_ptr<const TimeBll> bll_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> streams_;  // waiting for their next frame
  size_t active_ = 0;                              // served: waiting or being sent to
  bool stop_ = false;
  std::thread ticker_;
};

}  // namespace core::system
