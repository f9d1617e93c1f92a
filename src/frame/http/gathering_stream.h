// The layer beneath a server websocket: every write that reaches it (a burst of framed messages, or a control frame
// of the websocket stream: the handshake reply, a pong, a close, a keep-alive ping) is copied whole into one
// outgoing buffer, and one socket write at a time takes everything gathered so far. A write completes once its
// bytes are in the socket. So a burst leaves in one system call however many frames it holds, and a control frame
// the stream writes on its own can never land inside a burst: each write's bytes stay together, in the order the
// writes were made. Reads pass through.
//
// Used on one strand (the connection's), as every stream of asio.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace core::http {

template <class Next>
class GatheringStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
    requires std::is_constructible_v<Next, Args&&...>
  explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...), out_(std::make_shared<Out>()) {
    out_->next = &next_;
  }
  ~GatheringStream() {
    if (out_) out_->next = nullptr;  // a write still in flight finds no stream to go on with
  }
  GatheringStream(GatheringStream&& o) noexcept : next_(std::move(o.next_)), out_(std::move(o.out_)) {
    if (out_) out_->next = &next_;
  }
  GatheringStream(const GatheringStream&) = delete;
  GatheringStream& operator=(const GatheringStream&) = delete;
  GatheringStream& operator=(GatheringStream&&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Takes every byte of `buffers`; completes with their whole size once they are in the socket.
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this](auto h, const Buffers& b) {
          const size_t n = boost::asio::buffer_size(b);
          std::string bytes(n, '\0');
          boost::asio::buffer_copy(boost::asio::buffer(bytes), b);
          Gather(std::move(bytes), std::move(h));
        },
        handler, buffers);
  }

  // Takes `bytes` as they are (no copy when nothing else waits); `handler(error_code)` once they are in the socket.
  template <class Handler>
  void Write(std::string bytes, Handler&& handler) {
    Gather(std::move(bytes), [h = std::forward<Handler>(handler)](boost::beast::error_code ec, size_t) mutable {
      h(ec);
    });
  }

  // Bytes taken and not yet in the socket.
  size_t Unsent() const { return out_->gathered.size() + out_->sending.size(); }

  // For a connection that is over: lets go of the handlers of the writes still waiting, without calling them, and
  // fails every later write at once. A writer's handler may own what owns this stream; were the socket write it
  // waits for never to complete (the loops stopped first), the two would keep each other for good. The bytes in
  // flight stay with their socket write, which still completes (or is dropped with its loop).
  void Abandon() {
    if (!out_->failed) out_->failed = boost::asio::error::operation_aborted;
    auto gathered = std::move(out_->gathered_waiters);
    auto sending = std::move(out_->sending_waiters);
    out_->gathered_waiters.clear();
    out_->sending_waiters.clear();
    out_->gathered.clear();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Done(boost::beast::error_code ec) = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    WaiterOf(Handler handler, size_t size, executor_type io) : h(std::move(handler)), n(size), ex(std::move(io)) {}
    // Never inline: the writer may hold state that its own completion changes.
    void Done(boost::beast::error_code ec) override {
      auto to = boost::asio::get_associated_executor(h, ex);
      boost::asio::post(to, boost::beast::bind_front_handler(std::move(h), ec, ec ? size_t{0} : n));
    }
    Handler h;
    size_t n;
    executor_type ex;
  };
  // Shared with the socket write in flight, which may outlive the stream.
  struct Out {
    Next* next = nullptr;
    std::string gathered;  // taken since the write in flight began
    std::vector<std::unique_ptr<Waiter>> gathered_waiters;
    std::string sending;  // the write in flight
    std::vector<std::unique_ptr<Waiter>> sending_waiters;
    bool busy = false;
    boost::beast::error_code failed;  // the first failed write: every later one fails alike
  };

  template <class Handler>
  void Gather(std::string bytes, Handler&& h) {
    using H = std::decay_t<Handler>;
    auto w = std::make_unique<WaiterOf<H>>(std::forward<Handler>(h), bytes.size(), next_.get_executor());
    if (out_->failed) return w->Done(out_->failed);
    if (out_->gathered.empty()) {
      out_->gathered = std::move(bytes);
    } else {
      out_->gathered += bytes;
    }
    out_->gathered_waiters.push_back(std::move(w));
    Flush(out_);
  }

  static void Flush(const std::shared_ptr<Out>& out) {
    if (out->busy || out->gathered_waiters.empty() || !out->next) return;
    out->busy = true;
    out->sending.swap(out->gathered);
    out->gathered.clear();
    out->sending_waiters.swap(out->gathered_waiters);
    boost::asio::async_write(*out->next, boost::asio::buffer(out->sending),
                             [out](boost::beast::error_code ec, size_t) {
                               out->busy = false;
                               out->sending.clear();
                               auto done = std::move(out->sending_waiters);
                               out->sending_waiters.clear();
                               if (ec) {
                                 out->failed = ec;
                                 for (auto& w : out->gathered_waiters) done.push_back(std::move(w));
                                 out->gathered_waiters.clear();
                                 out->gathered.clear();
                               }
                               for (auto& w : done) w->Done(ec);
                               if (!ec) Flush(out);
                             });
  }

  Next next_;
  std::shared_ptr<Out> out_;
};

// The websocket stream closes the connection through its next layer.
template <class Next>
void teardown(boost::beast::role_type role, GatheringStream<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

// A server shuts its sending side, then reads (and drops) what the client still sends until it closes its own:
// closing with bytes unread would reset the connection, and a client still writing a message that was refused (too
// big, no room) would lose the close frame that says why. The library's own teardown stops after its first read.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<Next>& s, Handler&& handler) {
  if (role != boost::beast::role_type::server) {
    using boost::beast::websocket::async_teardown;
    return async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
  }
  auto& sock = boost::beast::get_lowest_layer(s.next_layer()).socket();
  boost::beast::error_code ignored;
  // Either way the connection ends below; a socket that cannot shut down fails its read at once.
  std::ignore = sock.shutdown(boost::asio::socket_base::shutdown_send, ignored);
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
      [&sock, buf = std::make_unique<std::array<char, 8192>>(), started = false](
          auto& self, boost::beast::error_code ec = {}, size_t = 0) mutable {
        if (started && ec) {
          boost::beast::error_code closed;
          std::ignore = sock.close(closed);
          return self.complete(ec == boost::asio::error::eof ? boost::beast::error_code{} : ec);
        }
        started = true;
        sock.async_read_some(boost::asio::buffer(*buf), std::move(self));
      },
      handler, sock);
}

}  // namespace core::http
