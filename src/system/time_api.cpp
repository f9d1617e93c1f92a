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
  auto& sh = *shared_;
  std::vector<std::shared_ptr<Stream>> left;
  {
    std::lock_guard lk(sh.mu);
    sh.stop = true;
    left.swap(sh.streams);
    sh.active = 0;
    ++sh.held;
  }
  sh.cv.notify_all();
  if (ticker_.joinable()) ticker_.join();
  for (auto& s : left) s->ws->Close();
  left.clear();
  {
    std::lock_guard lk(sh.mu);
    --sh.held;
  }
  sh.cv.notify_all();
}

void TimeAPI::GetTime(http::Context& c) { http::ResJSON(c, 200, Json(bll_->GetTime())); }

void TimeAPI::RealTime(http::Context& c) {
  auto ws = c.UpgradeWebSocket();
  if (!ws) return http::ResError(c, ws.error());
  auto stream = std::make_shared<Stream>(Stream{*ws, {}, c.ctx()});
  // Weak both ways: the connection holds its handler, and the stream holds the connection.
  stream->ws->OnClose([shared = std::weak_ptr<Shared>(shared_),
                       weak = std::weak_ptr<Stream>(stream)](const std::string&) { Release(shared, weak); });
  // The first frame is queued at once; the transport writes it as soon as the handshake is done.
  if (!SendTime(stream->ctx, *stream->ws, bll_->GetTime())) return;
  auto& sh = *shared_;
  std::lock_guard lk(sh.mu);
  // A connection that ended already has run its close handler, or runs it after this lock and finds the stream.
  if (sh.stop || stream->ws->Closed()) {
    stream->ws->Close();
    return;
  }
  stream->due = std::chrono::steady_clock::now() + interval_;
  sh.streams.push_back(std::move(stream));
  ++sh.active;
  StartTicker();
  sh.cv.notify_all();
}

size_t TimeAPI::Streams() const {
  std::lock_guard lk(shared_->mu);
  return shared_->active;
}

void TimeAPI::Release(const std::weak_ptr<Shared>& shared, const std::weak_ptr<Stream>& stream) {
  auto sh = shared.lock();
  if (!sh) return;               // the component is gone
  std::shared_ptr<Stream> gone;  // let go of after the lock, still within the handler
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, [&] { return sh->held == 0; });
  auto s = stream.lock();
  if (!s) return;
  auto it = std::find(sh->streams.begin(), sh->streams.end(), s);
  if (it == sh->streams.end()) return;  // ended by a failed send, or never taken in
  gone = std::move(*it);
  sh->streams.erase(it);
  --sh->active;
}

void TimeAPI::StartTicker() {
  if (!ticker_.joinable()) ticker_ = std::thread([this] { Run(); });
}

void TimeAPI::Run() {
  auto& sh = *shared_;
  std::unique_lock lk(sh.mu);
  while (!sh.stop) {
    if (sh.streams.empty()) {
      sh.cv.wait(lk);
      continue;
    }
    auto earliest = std::min_element(sh.streams.begin(), sh.streams.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
    auto now = std::chrono::steady_clock::now();
    // A copy: a close handler may let go of that stream while this waits.
    const auto next = (*earliest)->due;
    if (now < next) {
      sh.cv.wait_until(lk, next);
      continue;
    }
    // Take the due streams out and send without the lock, so that new streams are never held up by a slow send.
    std::vector<std::shared_ptr<Stream>> due;
    auto split =
        std::stable_partition(sh.streams.begin(), sh.streams.end(), [now](const auto& s) { return s->due > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(sh.streams.end()));
    sh.streams.erase(split, sh.streams.end());
    ++sh.held;
    lk.unlock();
    std::vector<std::shared_ptr<Stream>> keep;
    for (auto& s : due) {
      if (!SendTime(s->ctx, *s->ws, bll_->GetTime())) continue;
      // The next frame one interval after this one was due; a stream that fell far behind starts afresh.
      s->due += interval_;
      if (s->due <= now) s->due = now + interval_;
      keep.push_back(std::move(s));
    }
    const size_t ended = due.size() - keep.size();
    due.clear();
    lk.lock();
    if (sh.stop) {
      lk.unlock();
      for (auto& s : keep) s->ws->Close();
      keep.clear();
      lk.lock();
    } else {
      sh.active -= ended;
      for (auto& s : keep) sh.streams.push_back(std::move(s));
    }
    // Every stream of this round is back in the list or let go of: the close handlers waiting for it may go on.
    --sh.held;
    sh.cv.notify_all();
  }
}

}  // namespace core::system
