// A websocket connection of the server: the handshake, the reads, the batched writes and their send bounds.
#pragma once

#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/http/gathering_stream.h"
#include "frame/http/server_impl.h"
#include "frame/http/websocket.h"

namespace core::http {

namespace bws = beast::websocket;

class WebSocketImpl : public WebSocket, public std::enable_shared_from_this<WebSocketImpl> {
 public:
  WebSocketImpl(std::shared_ptr<Server::Impl> srv, std::string remote)
      : srv_(std::move(srv)), remote_(std::move(remote)) {
    SetReadLimit(srv_->opts.websocket_read_bytes);
  }
  ~WebSocketImpl() override {
    srv_->Untrack(this);
    std::lock_guard lk(srv_->sends.mu);
    srv_->sends.sockets.erase(this);
    if (!shed_) DischargeLocked(charged_.load());
  }

  void OnMessage(MessageHandler h) override {
    std::lock_guard lk(mu_);
    on_message_ = std::move(h);
  }
  void OnClose(CloseHandler h) override {
    std::lock_guard lk(mu_);
    on_close_ = std::move(h);
  }
  Status Send(std::string message) override { return Queue(std::move(message), false); }
  Status SendBinary(std::string message) override { return Queue(std::move(message), true); }
  void Close() override;
  bool Closed() const override { return finished_.load(); }
  size_t Pending() const override { return pending_count_.load(); }
  size_t PendingBytes() const override { return pending_bytes_.load(); }
  bool Backlogged() const override {
    return pending_count_.load() >= srv_->opts.websocket_send_frames / 2 ||
           pending_bytes_.load() >= srv_->opts.websocket_send_bytes / 2;
  }
  const std::string& RemoteAddr() const override { return remote_; }
  void SetOwner(std::string owner) override;
  void SetReadLimit(size_t bytes) override;
  void HoldState(size_t bytes) override;
  void ReleaseState(size_t bytes) override;
  // What waits for this connection as the ceilings count it.
  size_t Charged() const { return charged_.load(std::memory_order_relaxed); }
  const std::atomic<size_t>* OwnerShareOf() const { return owner_key_.load(std::memory_order_acquire); }
  // Past a shared ceiling: the waiting messages no longer count (the connection is closed without writing them).
  void Shed(bws::close_code code);

  // Takes the stream over and runs the handshake (on the connection's strand).
  void Start(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req, LoopPool::Use use, LoopPool::Use slot);

 private:
  Status Queue(std::string message, bool binary);

  // Under mu_: `bytes` of what waits here no longer count against the shared ceilings (written, or given up).
  void DischargeLocked(size_t bytes) {
    if (bytes == 0) return;
    charged_.fetch_sub(bytes, std::memory_order_relaxed);
    srv_->sends.total.fetch_sub(bytes, std::memory_order_relaxed);
    if (owner_share_) owner_share_->fetch_sub(bytes, std::memory_order_relaxed);
  }

  // Past a send bound: nothing more is queued and the connection is closed without writing what waits; the close
  // frame with `code` goes out first when no write is under way (a frame cut by a stalled write cannot be followed
  // by another one).
  void Overflow(bws::close_code code, const char* why);

  // On the strand, right before the connection is dropped: the close frame, if the socket takes it at once.
  void SendCloseCode();

  // On the strand: the messages queued by the senders join the write queue, in the order they were queued.
  void TakeIncoming() {
    std::lock_guard lk(mu_);
    take_posted_ = false;
    for (auto& m : incoming_) queue_.push_back(std::move(m));
    incoming_.clear();
  }

  // Every message queued (up to kWriteBatchBytes, at least one) framed into one buffer and written at once.
  void DoWrite();

  // One unmasked, unfragmented frame, as a server sends it (no extension is negotiated).
  static void AppendFrame(std::string& out, const std::string& payload, bool binary);

  // On the strand: the close frame goes out after what was written before it, and the read loop goes on, dropping
  // what comes, until the client's close frame (which the stream answers) or its hang-up ends the connection; a
  // client that does neither is cut off after kCloseGrace. Not the stream's own close: it waits for the read in
  // progress, which may itself wait to write a close of its own (a message too big), and neither would move.
  void DoClose(bws::close_code code = bws::close_code::normal);
  static constexpr auto kCloseGrace = std::chrono::seconds(10);

  // Reads the next part of a message; the message's bytes go to the small buffer first, then to `large_`.
  void DoRead();
  // `large_` made larger (at least twice, at most the message's bound), its bytes taken from the budget first.
  bool GrowLarge();
  // The message is whole: handed to the handler, then its large buffer freed.
  void Deliver();
  // The budget cannot take the message: the connection ends with 1013.
  void RefuseRead();

  // The end of the connection, once: on the strand (every caller holds the websocket), or from Stop once no loop
  // runs.
  void Finish(const std::string& reason);
  std::shared_ptr<Server::Impl> srv_;
  std::string remote_;
  // Bytes of queued messages framed into one write (a burst beyond it takes several).
  static constexpr size_t kWriteBatchBytes = 256 * 1024;

  std::optional<bws::stream<GatheringStream<beast::tcp_stream>>> ws_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  // The message being read: its first bytes in `small_`, a larger one wholly in `large_` (`read_` bytes so far).
  // `large_` and its lease exist only while such a message is read.
  static constexpr size_t kSmallRead = 1024;
  std::array<char, kSmallRead> small_{};
  std::string large_;
  util::MemoryBudget::Lease large_lease_;
  size_t read_ = 0;
  size_t message_bound_ = 0;  // on the strand: the bound of the message being read
  char spare_ = 0;            // the room of a read past a full message (the stream fails it as too big)
  bool refused_ = false;      // on the strand: a message was refused; what comes is read and dropped
  std::atomic<size_t> read_limit_{WebSocket::kReadBoundDefault};
  std::deque<std::pair<std::string, bool>> queue_;      // on the strand: the messages to write, in order
  std::vector<std::pair<std::string, bool>> incoming_;  // guarded by mu_: queued by the senders, not yet taken
  bool started_ = false;                                // guarded by mu_
  bool take_posted_ = false;  // guarded by mu_: a hand-over of `incoming_` to the strand is on its way
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;  // on the strand: the close frame is sent (or being sent); nothing more is written
  std::atomic<int64_t> close_deadline_{0};  // when the reaper ends a connection whose client did not answer the close
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<size_t> pending_count_{0};  // queued messages not yet written
  std::atomic<size_t> pending_bytes_{0};  // their bytes
  std::atomic<bool> overflowed_{false};   // a send passed the bound: the connection is being closed
  std::atomic<bws::close_code> close_code_{bws::close_code::policy_error};
  std::atomic<size_t> charged_{0};  // changed under mu_: what waits here as the shared ceilings count it
  std::shared_ptr<std::atomic<size_t>> owner_share_;            // guarded by mu_ (set once): the owner's count, if any
  std::atomic<const std::atomic<size_t>*> owner_key_{nullptr};  // the same, for the walk that picks whom to close
  bool shed_ = false;  // guarded by mu_: nothing here counts against the ceilings any more
  std::mutex mu_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  LoopPool::Use use_;   // the connection's place among its loop's users
  LoopPool::Use slot_;  // its place among the server's open connections
};

}  // namespace core::http
