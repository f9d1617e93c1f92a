// A websocket's handshake, reads and batched writes, and the send ceilings that close the slowest readers.
#include "frame/http/websocket_session.h"

#include <sys/socket.h>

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
  ws_->read_message_max(16u << 20);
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

void WebSocketImpl::DoRead() {
  if (!ws_) return;
  auto self = shared_from_this();
  ws_->async_read(rbuf_, [self](beast::error_code ec, size_t) {
    if (ec) {
      if (ec == bws::error::closed) return self->Finish("");
      return self->Finish(ec.message());
    }
    std::string msg = beast::buffers_to_string(self->rbuf_.data());
    self->rbuf_.consume(self->rbuf_.size());
    bool binary = self->ws_->got_binary();
    MessageHandler h;
    {
      std::lock_guard lk(self->mu_);
      h = self->on_message_;
    }
    if (!h) return self->DoRead();
    // On the thread that read it: the handler may block, holding this connection (its own sends are written once
    // it returns); the next message is read when it returns.
    try {
      LoopPool::HandlerScope blocking;
      h(msg, binary);
    } catch (...) {
      ServerLogException("websocket handler");
    }
    if (!self->finished_.load()) self->DoRead();
  });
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
