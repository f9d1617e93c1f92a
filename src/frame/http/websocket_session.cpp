// A websocket's handshake, reads and batched writes, and the send ceilings that close the slowest readers.
#include "frame/http/websocket_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "frame/log/log.h"

namespace core::http {

void WebSocketImpl::Close() {
  close_requested_ = true;
  std::lock_guard lk(mu_);
  if (!started_ || !strand_) return;  // the handshake completion sees the request
  auto self = shared_from_this();
  asio::post(*strand_, [self] {
    if (!self->accepted_ || self->writing_) return;  // the handshake or the write in progress closes after it
    self->TakeIncoming();
    if (!self->queue_.empty()) return self->DoWrite();
    self->DoClose();
  });
}

void WebSocketImpl::SetOwner(std::string owner) {
  if (owner.empty()) return;
  auto share = srv_->OwnerShare(owner);
  std::lock_guard lk(mu_);
  if (owner_share_ || charged_.load() > 0) return;  // once, before anything waits
  owner_share_ = std::move(share);
  owner_key_.store(owner_share_.get(), std::memory_order_release);
}

void WebSocketImpl::Shed(bws::close_code code) {
  {
    std::lock_guard lk(mu_);
    if (shed_) return;
    shed_ = true;
    DischargeLocked(charged_.load());
  }
  srv_->stats->websockets_shed.fetch_add(1, std::memory_order_relaxed);
  Overflow(code, "send ceiling passed");
}

void WebSocketImpl::Start(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req, LoopPool::Use use,
                          LoopPool::Use slot) {
  use_ = std::move(use);
  slot_ = std::move(slot);
  {
    std::lock_guard lk(mu_);
    ws_.emplace(std::move(stream));
    strand_.emplace(ws_->get_executor());
    for (auto& m : incoming_) queue_.push_back(std::move(m));
    incoming_.clear();
    started_ = true;
  }
  ws_->set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
  {
    std::lock_guard lk(srv_->sends.mu);
    srv_->sends.sockets.insert(this);
  }
  std::weak_ptr<WebSocketImpl> weak = shared_from_this();
  srv_->Track(this, [weak] {
    if (auto s = weak.lock()) {
      asio::post(*s->strand_, [s] {
        beast::error_code ec;
        // Ends the connection; its reads and writes fail next and finish it, so a close error adds nothing.
        std::ignore = beast::get_lowest_layer(*s->ws_).socket().close(ec);
      });
    }
  });
  srv_->EndAtStop(this, [weak] {
    if (auto s = weak.lock()) s->Finish("server stopped");
  });
  srv_->Expire(this, &close_deadline_);
  auto self = shared_from_this();
  auto held = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(req));
  ws_->async_accept(*held, [self, held](beast::error_code ec) {
    if (ec) return self->Finish(ec.message());
    if (self->overflowed_.load()) {
      self->accepted_ = true;
      self->SendCloseCode();
      return self->Finish("send bound passed");
    }
    self->accepted_ = true;
    self->TakeIncoming();
    if (!self->queue_.empty())
      self->DoWrite();
    else if (self->close_requested_)
      self->DoClose();
    self->DoRead();
  });
}

Status WebSocketImpl::Queue(std::string message, bool binary) {
  if (finished_.load() || close_requested_.load()) return Fail(Errorf("websocket: close sent"));
  const size_t bytes = message.size();
  const size_t frames = pending_count_.fetch_add(1) + 1;
  const size_t total = pending_bytes_.fetch_add(bytes) + bytes;
  if (frames > srv_->opts.websocket_send_frames || (total > srv_->opts.websocket_send_bytes && total != bytes)) {
    // The client does not read what it is sent: the connection ends rather than the server holding more for it.
    pending_count_.fetch_sub(1);
    pending_bytes_.fetch_sub(bytes);
    Overflow(bws::close_code::policy_error, "send bound passed");
    return Fail(KindError(ErrorKind::kTooLarge, "websocket: the client reads too slowly; connection closed"));
  }
  std::shared_ptr<std::atomic<size_t>> owner;
  bool over = false;
  {
    std::lock_guard lk(mu_);
    if (finished_.load() || shed_) {
      pending_count_.fetch_sub(1);
      pending_bytes_.fetch_sub(bytes);
      return Fail(Errorf("websocket: close sent"));
    }
    incoming_.emplace_back(std::move(message), binary);
    // What waits here counts against the shared ceilings too, under the same lock as the queue it is in.
    charged_.fetch_add(bytes, std::memory_order_relaxed);
    const size_t all = srv_->sends.total.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const size_t mine = owner_share_ ? owner_share_->fetch_add(bytes, std::memory_order_relaxed) + bytes : 0;
    const size_t all_cap = srv_->opts.websocket_send_total_bytes, owner_cap = srv_->opts.websocket_send_owner_bytes;
    over = (all_cap > 0 && all > all_cap) || (owner_share_ && owner_cap > 0 && mine > owner_cap);
    if (over) owner = owner_share_;
    // Before the handshake began the messages wait for it; after it, one hand-over to the strand per burst.
    if (started_ && !take_posted_ && strand_) {
      take_posted_ = true;
      asio::post(*strand_, [self = shared_from_this()] {
        self->TakeIncoming();
        if (self->accepted_ && !self->writing_) self->DoWrite();
      });
    }
  }
  if (over) srv_->Shed(owner);
  return Ok();
}

void WebSocketImpl::Overflow(bws::close_code code, const char* why) {
  if (overflowed_.exchange(true)) return;
  close_code_ = code;
  close_requested_ = true;
  log::Warn("websocket {}: {} ({} frames, {} bytes waiting); closing with {}", remote_, why, pending_count_.load(),
            pending_bytes_.load(), static_cast<int>(code));
  std::lock_guard lk(mu_);
  if (!started_ || !strand_) return;  // the handshake completion sees it
  asio::post(*strand_, [self = shared_from_this(), why] {
    self->SendCloseCode();
    self->Finish(why);
  });
}

void WebSocketImpl::SendCloseCode() {
  if (!accepted_ || writing_ || !ws_ || ws_->next_layer().Unsent() > 0) return;
  const auto code = static_cast<uint16_t>(close_code_.load());
  const char frame[4] = {static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  (void)::send(beast::get_lowest_layer(*ws_).socket().native_handle(), frame, sizeof(frame),
               MSG_DONTWAIT | MSG_NOSIGNAL);
}

void WebSocketImpl::DoWrite() {
  if (finished_.load() || closing_) return;
  if (!ws_ || !ws_->is_open()) {
    // The peer's close frame was read: the stream answers it and the read fails next; nothing more is written.
    writing_ = false;
    return;
  }
  writing_ = true;
  std::string batch;
  size_t n = 0;
  for (; n < queue_.size() && (n == 0 || batch.size() < kWriteBatchBytes); ++n) {
    AppendFrame(batch, queue_[n].first, queue_[n].second);
  }
  auto self = shared_from_this();
  ws_->next_layer().Write(std::move(batch), [self, n](beast::error_code ec) {
    if (self->finished_.load()) return;  // the queue was let go of
    if (ec) {
      self->writing_ = false;
      return self->Finish(ec.message());
    }
    size_t written = 0;
    for (size_t i = 0; i < n; ++i) written += self->queue_[i].first.size();
    self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(n));
    self->pending_count_.fetch_sub(n);
    self->pending_bytes_.fetch_sub(written);
    {
      std::lock_guard lk(self->mu_);
      if (!self->shed_) self->DischargeLocked(written);
    }
    self->TakeIncoming();
    if (!self->queue_.empty()) return self->DoWrite();
    self->writing_ = false;
    if (self->close_requested_) self->DoClose();
  });
}

void WebSocketImpl::AppendFrame(std::string& out, const std::string& payload, bool binary) {
  out += static_cast<char>(binary ? 0x82 : 0x81);
  const uint64_t len = payload.size();
  if (len < 126) {
    out += static_cast<char>(len);
  } else if (len <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xff);
  }
  out += payload;
}

void WebSocketImpl::SetReadLimit(size_t bytes) {
  // A lone message is never larger than the whole budget (which lets one taker past it); 0 would mean no bound to
  // the stream.
  const size_t all = srv_->reads.Limit();
  read_limit_.store(std::max<size_t>(1, all > 0 && bytes > all ? all : bytes), std::memory_order_relaxed);
}

void WebSocketImpl::HoldState(size_t bytes) {
  if (bytes == 0) return;
  std::shared_ptr<std::atomic<size_t>> owner;
  bool over = false;
  {
    std::lock_guard lk(mu_);
    if (finished_.load() || shed_) return;
    charged_.fetch_add(bytes, std::memory_order_relaxed);
    const size_t all = srv_->sends.total.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const size_t mine = owner_share_ ? owner_share_->fetch_add(bytes, std::memory_order_relaxed) + bytes : 0;
    const size_t all_cap = srv_->opts.websocket_send_total_bytes, owner_cap = srv_->opts.websocket_send_owner_bytes;
    over = (all_cap > 0 && all > all_cap) || (owner_share_ && owner_cap > 0 && mine > owner_cap);
    if (over) owner = owner_share_;
  }
  if (over) srv_->Shed(owner);
}

void WebSocketImpl::ReleaseState(size_t bytes) {
  std::lock_guard lk(mu_);
  // Once shed or finished, nothing here counts any more.
  if (shed_) return;
  DischargeLocked(std::min(bytes, charged_.load()));
}

void WebSocketImpl::DoClose(bws::close_code code) {
  if (finished_.load() || closing_ || !ws_) return;
  closing_ = true;
  close_deadline_.store(Server::Impl::SteadyNanos() + std::chrono::nanoseconds(kCloseGrace).count(),
                        std::memory_order_relaxed);
  const auto c = static_cast<uint16_t>(code);
  std::string frame = {static_cast<char>(0x88), 2, static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
  auto self = shared_from_this();
  ws_->next_layer().Write(std::move(frame), [self](beast::error_code ec) {
    if (ec && !self->finished_.load()) self->Finish(ec.message());
  });
}

void WebSocketImpl::DoRead() {
  if (!ws_) return;
  if (closing_ || refused_) {
    // What comes after the close (or a refusal) is only read to reach the client's close frame or its hang-up.
    read_ = 0;
    auto self = shared_from_this();
    ws_->read_message_max(0);
    ws_->async_read_some(asio::buffer(small_), [self](beast::error_code ec, size_t) {
      if (ec) return self->Finish(ec == bws::error::closed ? "" : ec.message());
      self->DoRead();
    });
    return;
  }
  if (read_ == 0) {
    // A new message: the bound in force now holds for the whole of it.
    message_bound_ = read_limit_.load(std::memory_order_relaxed);
    ws_->read_message_max(message_bound_);
  }
  asio::mutable_buffer room;
  if (read_ < small_.size()) {
    room = asio::buffer(small_.data() + read_, small_.size() - read_);
  } else if (read_ < large_.size() || GrowLarge()) {
    room = asio::buffer(large_.data() + read_, large_.size() - read_);
  } else if (read_ >= message_bound_) {
    // The message fills its bound: only an empty last frame may follow, and the stream refuses anything more.
    room = asio::buffer(&spare_, 1);
  } else {
    return RefuseRead();
  }
  auto self = shared_from_this();
  ws_->async_read_some(room, [self](beast::error_code ec, size_t n) {
    if (ec) {
      std::string().swap(self->large_);
      self->large_lease_ = {};
      if (ec == bws::error::closed) return self->Finish("");
      return self->Finish(ec.message());
    }
    if (self->closing_) {
      // The close went out meanwhile: the message is no longer anyone's.
      std::string().swap(self->large_);
      self->large_lease_ = {};
      return self->DoRead();
    }
    self->read_ += n;
    if (!self->ws_->is_message_done()) return self->DoRead();
    self->Deliver();
  });
}

bool WebSocketImpl::GrowLarge() {
  const size_t now = large_.size();
  if (now >= message_bound_) return false;
  const size_t want = std::min(message_bound_, std::max(now * 2, small_.size() * 4));
  // Both buffers exist while the bytes move: the new one is taken whole, the old one given back once freed.
  if (!large_lease_) {
    auto taken = srv_->reads.Take(want);
    if (!taken) return false;
    large_lease_ = std::move(*taken);
  } else if (!large_lease_.Grow(want)) {
    return false;
  }
  std::string next;
  next.resize(want);
  if (now == 0) {
    std::memcpy(next.data(), small_.data(), read_);
  } else {
    std::memcpy(next.data(), large_.data(), read_);
  }
  large_.swap(next);
  std::string().swap(next);
  large_lease_.Shrink(now);
  return true;
}

void WebSocketImpl::Deliver() {
  if (!ws_) return;
  std::string msg;
  if (large_.empty()) {
    msg.assign(small_.data(), read_);
  } else {
    large_.resize(read_);
    msg.swap(large_);
  }
  read_ = 0;
  const bool binary = ws_->got_binary();
  MessageHandler h;
  {
    std::lock_guard lk(mu_);
    h = on_message_;
  }
  if (h) {
    // On the thread that read it: the handler may block, holding this connection (its own sends are written once
    // it returns); the next message is read when it returns.
    try {
      LoopPool::HandlerScope blocking;
      h(msg, binary);
    } catch (...) {
      ServerLogException("websocket handler");
    }
  }
  // A large message's buffer goes back now, not when a larger one comes or the connection ends.
  std::string().swap(msg);
  large_lease_ = {};
  if (!finished_.load()) DoRead();
}

void WebSocketImpl::RefuseRead() {
  const size_t wanted = std::max(read_ * 2, small_.size() * 4);
  std::string().swap(large_);
  large_lease_ = {};
  read_ = 0;
  srv_->stats->websocket_reads_refused.fetch_add(1, std::memory_order_relaxed);
  srv_->ReadRefused(remote_, wanted);
  // Load, not a fault of the client: it may come back later. The rest of the message is read and dropped while the
  // close is answered.
  refused_ = true;
  close_requested_ = true;
  DoClose(bws::close_code::try_again_later);
  DoRead();
}

void Server::Impl::ReadRefused(const std::string& remote, size_t wanted) {
  uint64_t folded = 0;
  {
    std::lock_guard lk(read_refused_mu);
    ++read_refused_unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (now - read_refused_logged < kAcceptLogInterval) return;
    read_refused_logged = now;
    folded = read_refused_unlogged;
    read_refused_unlogged = 0;
  }
  log::Warn(
      "websocket {}: the messages being read hold the budget of {} bytes ({} wanted); closed with 1013 ({} such "
      "since the last line)",
      remote, reads.Limit(), wanted, folded);
}

void WebSocketImpl::Finish(const std::string& reason) {
  if (finished_.exchange(true)) return;
  if (ws_) {
    beast::error_code ec;
    // The websocket is over: a close error leaves nothing to do.
    std::ignore = beast::get_lowest_layer(*ws_).socket().close(ec);
    // The completions of the writes still waiting hold this websocket and are kept by its own stream: a write
    // whose socket completion is dropped with a stopped loop would leave the two owning each other.
    ws_->next_layer().Abandon();
  }
  srv_->Untrack(this);
  {
    std::lock_guard lk(srv_->sends.mu);
    srv_->sends.sockets.erase(this);
  }
  CloseHandler h;
  std::deque<std::pair<std::string, bool>> dropped;  // freed outside the lock
  std::vector<std::pair<std::string, bool>> dropped_incoming;
  {
    std::lock_guard lk(mu_);
    h = std::move(on_close_);
    // What still waits is never written: its memory and its place under the ceilings come back now, not when the
    // last holder of this websocket lets it go.
    if (!shed_) DischargeLocked(charged_.load());
    shed_ = true;
    dropped.swap(queue_);
    dropped_incoming.swap(incoming_);
    size_t bytes = 0;
    for (const auto& m : dropped) bytes += m.first.size();
    for (const auto& m : dropped_incoming) bytes += m.first.size();
    pending_count_.fetch_sub(dropped.size() + dropped_incoming.size());
    pending_bytes_.fetch_sub(bytes);
  }
  if (!h) return;
  try {
    LoopPool::HandlerScope blocking;
    h(reason);
  } catch (...) {
    ServerLogException("websocket close handler");
  }
}

void Server::Impl::Shed(const std::shared_ptr<std::atomic<size_t>>& owner) {
  const size_t all_cap = opts.websocket_send_total_bytes;
  const size_t owner_cap = opts.websocket_send_owner_bytes;
  std::lock_guard lk(sends.mu);
  for (;;) {
    const bool owner_over = owner && owner_cap > 0 && owner->load(std::memory_order_relaxed) > owner_cap;
    const bool all_over = all_cap > 0 && sends.total.load(std::memory_order_relaxed) > all_cap;
    if (!owner_over && !all_over) return;
    // The slowest reader of the scope: the connection with the most waiting.
    std::shared_ptr<WebSocketImpl> slowest;
    size_t most = 0;
    for (WebSocketImpl* ws : sends.sockets) {
      if (owner_over && ws->OwnerShareOf() != owner.get()) continue;
      const size_t charged = ws->Charged();
      if (charged <= most) continue;
      if (auto held = ws->weak_from_this().lock()) {
        slowest = std::move(held);
        most = charged;
      }
    }
    if (!slowest) return;
    sends.sockets.erase(slowest.get());
    slowest->Shed(owner_over ? bws::close_code::policy_error : bws::close_code::try_again_later);
  }
}

}  // namespace core::http
