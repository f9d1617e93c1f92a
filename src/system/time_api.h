// GET /core/time (the server clock once) and GET /core/time/ws (the server clock as a text frame at once and then
// every interval).
//
// The websocket streams are driven by one ticker thread of the component rather than by the request's worker, so
// that open streams hold no worker of the server; the ticker starts with the first stream and stops with the
// component, closing the streams still open. A stream is let go of when its connection ends (its close handler),
// at the latest when the server stops: the connection belongs to the server's loops, which the server destroys
// when it stops, while the component and its ticker may outlive them.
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
  // What the ticker and the connections' close handlers share; the handlers hold it weakly, since a connection may
  // end after the component is gone.
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Stream>> streams;  // waiting for their next frame
    size_t active = 0;                             // served: waiting or being sent to
    // Holders of streams outside `streams` (the ticker while it sends, the destructor while it closes them): a close
    // handler waits until none is left, so that it never returns while something of the component holds its stream.
    size_t held = 0;
    bool stop = false;
  };
  void Run();
  void StartTicker();  // with shared_->mu held
  // The close handler of a stream's connection: once it returns, nothing of the component holds the connection.
  static void Release(const std::weak_ptr<Shared>& shared, const std::weak_ptr<Stream>& stream);

  std::shared_ptr<const TimeBll> bll_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread ticker_;
};

}  // namespace core::system
