// One HTTP connection of the server: its requests read (the head checks, the body limits and the body budget's
// shares), handed to the engine, and their replies written; a websocket takes the connection over on upgrade.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/http/server_impl.h"
#include "frame/log/log.h"
#include "util/memory_budget.h"

namespace core::http {

// ---- one connection ----

// A body read into memory whose buffer grows with the bytes that arrive: a declared length reserves nothing ahead
// (the body of the string type reserves all of it at once), so a client that declares much and sends little makes
// the server hold only what it sent. The buffer grows by doubling, never past the declared length.
struct ArrivingBody {
  using value_type = std::string;
  // NOLINTNEXTLINE(readability-identifier-naming): a name the HTTP library's body concept requires
  static std::uint64_t size(const value_type& body) { return body.size(); }
  // NOLINTNEXTLINE(readability-identifier-naming): a name the HTTP library's body concept requires
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // NOLINTNEXTLINE(readability-identifier-naming): a name the HTTP library's body concept requires
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_ = length ? *length : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    // NOLINTNEXTLINE(readability-identifier-naming): a name the HTTP library's body concept requires
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t len = body_.size();
      if (n > body_.max_size() - len) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      if (len + n > body_.capacity()) {
        size_t want = std::max(len + n, std::max<size_t>(body_.capacity() * 2, kFirstReserve));
        if (declared_ >= len + n) want = std::min<size_t>(want, static_cast<size_t>(declared_));
        body_.reserve(want);
      }
      body_.resize(len + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + len, n), buffers);
    }
    // NOLINTNEXTLINE(readability-identifier-naming): a name the HTTP library's body concept requires
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static constexpr size_t kFirstReserve = 4096;
    value_type& body_;
    std::uint64_t declared_ = 0;
  };
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> srv, LoopPool::Use use, LoopPool::Use slot);
  ~Session() {
    srv_->Untrack(this);
    ReleaseBodyShare();
  }

  void Run();

  // A connection past the server's cap: answered 503 and closed, without reading a request.
  void RunRefused();

 private:
  using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
  using StringParser = bhttp::request_parser<ArrivingBody>;
  using StreamParser = bhttp::request_parser<bhttp::buffer_body>;

  // ---- reading ----

  void DoRead();

  // The next request is read once the socket has it, by the loop. The client sends it only after reading the
  // reply, so a read tried at once would nearly always find nothing; the loop tries one only if the previous read
  // did not drain the socket, and otherwise waits for the socket's readiness as it stands registered. (A wait for
  // readiness followed by a read costs a system call more: each wait re-arms the socket's registration.)
  void WaitReadable();
  void ReadHeader();
  void OnHeader(beast::error_code ec);

  // The refusal of a request by its route's token rule and right, from its head alone; empty when it may go on.
  std::optional<Error> HeadTokenRefusal(const bhttp::request_header<>& req, const std::string& method,
                                        const std::string& path, std::string_view target, const BodyOptions& body);

  // The client's address, as the shares of the body budget are counted per address: behind a trusted proxy, the
  // address it names.
  std::string ShareAddress(const bhttp::request_header<>& req) const;

  // The body's share follows what its buffer holds; false (the body is refused) when the budget or the client's
  // address has no room for it beside what the others hold.
  bool GrowBodyShare();
  void ReleaseBodyShare() {
    body_lease_ = {};
    if (address_share_ > 0) srv_->GiveAddressShare(share_address_, address_share_);
    address_share_ = 0;
  }

  void ReadBody();

  // Each step waits at most the idle timeout: a slow body is fine as long as its bytes keep coming.
  void ReadMemoryStep();
  void ReadStreamStep();
  void FinishStream();

  Error BodyError(const Error& e) {
    if (Is(e, ErrorKind::kTooLarge)) return WrapResponse(e, 413, 413, Json::object(), e.Text());
    if (Is(e, ErrorKind::kInvalidInput)) return WrapResponse(e, 400, 400, Json::object(), e.Text());
    log::Error("http upload {}: {}", remote_ip_, e.Text());
    return errs::InternalServer();
  }

  void OnReadError(beast::error_code ec);
  void Dispatch(std::shared_ptr<bhttp::request<bhttp::string_body>> msg, std::shared_ptr<UploadForm> form);

  // A request whose work threw past every step (out of memory while its request or reply was built): it is
  // answered 500 and the connection closed; when not even that can be built, the connection is closed.
  void AnswerFailure();

  // On the connection's strand.
  void Handle(const std::shared_ptr<bhttp::request<bhttp::string_body>>& msg, std::shared_ptr<UploadForm> form,
              std::shared_ptr<InFlight> flight, std::chrono::steady_clock::time_point arrived);
  void Reply(Response r, std::shared_ptr<InFlight> flight);

  // ---- writing ----

  // The status line and headers of a reply; `length` -1: chunked (or, for HTTP/1.0, until the connection closes).
  bhttp::response<bhttp::empty_body> Head(Response& r, int64_t length, bool& keep);

  static std::string HeadText(const bhttp::response<bhttp::empty_body>& res) {
    std::ostringstream os;
    os << res.base();
    return os.str();
  }

  void Write(Response r, std::shared_ptr<InFlight> flight);

  // A partial write per step, each within the idle timeout: a slow reader is fine while it reads.
  void WriteSerialized(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                       const std::shared_ptr<bhttp::response_serializer<bhttp::string_body>>& sr);
  void WriteSerializedAsync(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                            const std::shared_ptr<bhttp::response_serializer<bhttp::string_body>>& sr);

  void AfterWrite() {
    flight_.reset();
    src_.reset();
    if (!keep_) return Close();
    DoRead();
  }

  // Writes out_ from out_pos_, then runs `then`.
  template <class F>
  void WriteOut(F then) {
    if (out_pos_ >= out_.size()) {
      out_.clear();
      out_pos_ = 0;
      return then();
    }
    Arm(srv_->opts.idle_timeout);
    auto step = [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t n) mutable {
      self->Disarm();
      if (ec) return self->Close();
      self->out_pos_ += n;
      self->WriteOut(std::move(then));
    };
    stream_.async_write_some(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_), std::move(step));
  }

  // The next piece of a pulled body, framed as a chunk when the length is unknown.
  void PullStep();

  // The kernel copies the file to the socket; while the socket is full the step waits for it (within the idle
  // timeout). A step sends a few MiB at most, then lets the loop's other connections run.
  void SendFileStep();
  void WaitWritable();

  // ---- a produced body: written from the handler's thread, blocking on the socket ----

  class ProducerWriter : public BodyWriter {
   public:
    explicit ProducerWriter(Session& s) : s_(s) {}
    Status Write(std::string_view data) override {
      if (data.empty()) return Ok();
      if (s_.chunked_) {
        std::string head = fmt::format("{:x}\r\n", data.size());
        if (auto st = s_.SendBlocking(head); !st) return st;
        if (auto st = s_.SendBlocking(data); !st) return st;
        return s_.SendBlocking("\r\n");
      }
      return s_.SendBlocking(data);
    }

   private:
    Session& s_;
  };

  // Sends every byte; waits for the socket at most the idle timeout without progress, and gives up when the server
  // stops.
  Status SendBlocking(std::string_view data);
  void WriteProduced(Response r, std::shared_ptr<InFlight> flight);

  // ---- refusals ----

  void RefuseError(const Error& err);
  void Refuse(int status, const char* text);

  // The refusal may come while the client is still sending its body: closing at once would reset the connection and
  // the client might never read the answer. So the send side is shut and what still arrives is read and dropped for
  // a moment.
  void SendAndLinger(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                     std::chrono::milliseconds linger = std::chrono::seconds(2));
  void Drain();

  // The deadline of the read or write about to start (the server's reaper closes the connection past it).
  // Refusals, which end the connection anyway, keep the stream's own timer.
  void Arm(std::chrono::seconds timeout) {
    deadline_.store(Server::Impl::SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count(),
                    std::memory_order_relaxed);
  }
  void Disarm() { deadline_.store(0, std::memory_order_relaxed); }

  void Close();

  static constexpr size_t kReadChunk = 8192;
  static constexpr size_t kPullChunk = 256 << 10;
  static constexpr int64_t kSendFileStep = 4 << 20;

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> srv_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<HeaderParser> hparser_;
  std::optional<StringParser> sparser_;
  std::optional<StreamParser> bparser_;
  std::unique_ptr<BodySink> sink_;
  std::vector<char> chunk_;
  BodyMode mode_ = BodyMode::kMemory;
  util::MemoryBudget::Lease body_lease_;  // the share of the body being read into memory
  std::string refusal_method_;            // the request's method, route and project, for the log line of a refusal
  std::string refusal_route_;
  std::string refusal_project_;
  std::string refusal_user_;
  std::string share_address_;  // the client's address its share counts against
  size_t address_share_ = 0;   // what the share counts against that address
  size_t limit_ = 0;
  std::string remote_ip_;
  int remote_port_ = 0;
  bool keep_alive_ = true;
  bool on_pool_ = false;
  bool keep_ = false;
  bool head_ = false;
  bool chunked_ = false;
  unsigned version_ = 11;
  std::shared_ptr<InFlight> flight_;
  std::shared_ptr<BodySource> src_;
  std::vector<char> pull_buf_;
  std::string out_;
  size_t out_pos_ = 0;
  uint64_t wait_gen_ = 0;
  int file_fd_ = -1;
  int64_t file_off_ = 0;
  int64_t file_left_ = 0;
  std::chrono::steady_clock::time_point linger_until_;
  std::atomic<int64_t> deadline_{0};
  Server::Impl::HangupWatch hangup_watch_;
  LoopPool::Use use_;   // handed to the websocket that takes the connection over
  LoopPool::Use slot_;  // its place among the server's open connections (empty for one refused at the cap)
};

}  // namespace core::http
