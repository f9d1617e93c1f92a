#include "system/time_api.h"

#include <algorithm>
#include <string>

#include "frame/http/reply.h"
#include "frame/http/websocket.h"
#include "frame/log/log.h"

namespace core::system {

struct TimeAPI::Stream {
  std::shared_ptr<http::WebSocket> ws;
  std::chrono::steady_clock::time_point due;
  Ctx ctx;  // the upgrading request's, for the log fields
};

namespace {

// One frame; a failing send is logged (the connection was taken over, so there is nobody else to tell) and closes
// the stream.
// A client that hung up is how every stream ends (nothing else is read from it): that is no error of the server's.
bool SendTime(const Ctx& ctx, http::WebSocket& ws, int64_t now) {
  const bool gone = ws.Closed();
  auto st = ws.Send(std::to_string(now));
  if (st) return true;
  if (gone) {
    log::WithContext(ctx).Info("发送时间数据错误,{}", st.error().Text());
  } else {
    log::WithContext(ctx).Error("发送时间数据错误,{}", st.error().Text());
  }
  ws.Close();
  return false;
}

}  // namespace

TimeAPI::TimeAPI(std::shared_ptr<const TimeBll> bll, std::chrono::milliseconds interval)
    : bll_(std::move(bll)), interval_(interval.count() > 0 ? interval : kTimeFrameInterval) {}

TimeAPI::~TimeAPI() {
  std::vector<std::shared_ptr<Stream>> left;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    left.swap(streams_);
    active_ = 0;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  for (auto& s : left) s->ws->Close();
}

void TimeAPI::GetTime(http::Context& c) { http::ResJSON(c, 200, Json(bll_->GetTime())); }

void TimeAPI::RealTime(http::Context& c) {
  auto ws = c.UpgradeWebSocket();
  if (!ws) return http::ResError(c, ws.error());
  auto stream = std::make_shared<Stream>(Stream{*ws, {}, c.ctx()});
  // The first frame is queued at once; the transport writes it as soon as the handshake is done.
  if (!SendTime(stream->ctx, *stream->ws, bll_->GetTime())) return;
  std::lock_guard lk(mu_);
  if (stop_) {
    stream->ws->Close();
    return;
  }
  stream->due = std::chrono::steady_clock::now() + interval_;
  streams_.push_back(std::move(stream));
  ++active_;
  StartTicker();
  cv_.notify_all();
}

size_t TimeAPI::Streams() const {
  std::lock_guard lk(mu_);
  return active_;
}

void TimeAPI::StartTicker() {
  if (!ticker_.joinable()) ticker_ = std::thread([this] { Run(); });
}

void TimeAPI::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (streams_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto earliest = std::min_element(streams_.begin(), streams_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
    auto now = std::chrono::steady_clock::now();
    if (now < (*earliest)->due) {
      cv_.wait_until(lk, (*earliest)->due);
      continue;
    }
    // Take the due streams out and send without the lock, so that new streams are never held up by a slow send.
    std::vector<std::shared_ptr<Stream>> due;
    auto split = std::stable_partition(streams_.begin(), streams_.end(), [now](const auto& s) { return s->due > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(streams_.end()));
    streams_.erase(split, streams_.end());
    lk.unlock();
    std::vector<std::shared_ptr<Stream>> keep;
    for (auto& s : due) {
      if (!SendTime(s->ctx, *s->ws, bll_->GetTime())) continue;
      // The next frame one interval after this one was due; a stream that fell far behind starts afresh.
      s->due += interval_;
      if (s->due <= now) s->due = now + interval_;
      keep.push_back(std::move(s));
    }
    lk.lock();
    if (stop_) {
      for (auto& s : keep) s->ws->Close();
      break;
    }
    active_ -= due.size() - keep.size();
    for (auto& s : keep) streams_.push_back(std::move(s));
  }
}

}  // namespace core::system
