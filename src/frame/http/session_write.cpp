// A connection's replies: the head, bodies held in memory, pulled from a source, sent from a file or produced by the
// handler, and the refusals that end the connection.
#include "frame/http/session.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

namespace core::http {

// Turns a Response into bytes on the socket, then goes on to the next request or closes the
// connection. Write picks a path by what the response carries: a producer, a stream or a body
// string; WriteProduced instead runs the producer on the calling thread with blocking sends. A
// streamed reply first puts its head text in out_, and WriteOut empties that before SendFileStep
// or PullStep sends the body. keep_ is settled along with the head, and AfterWrite acts on it once
// the last byte is out. Refusals go through SendAndLinger, which ends in Close.
bhttp::response<bhttp::empty_body> Session::Head(Response& r, int64_t length, bool& keep) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version_);
  res.result(static_cast<unsigned>(r.status));
  std::string head_length;
  for (auto& [k, v] : r.headers.Items()) {
    if (EqualsFold(k, "Content-Length")) {
      head_length = v;
      continue;
    }
    if (EqualsFold(k, "Transfer-Encoding")) continue;  // the transport frames the body itself
    // Inserting rather than setting lets a name listed twice, such as Set-Cookie, go out as two
    // header lines.
    res.insert(k, v);
  }
  if (!r.headers.Has("Date")) res.set(bhttp::field::date, HttpDate());
  keep = keep_alive_ && !srv_->stopping.load();
  bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
  if (no_body) {
    res.erase(bhttp::field::content_length);
  } else if (length >= 0) {
    // Zero is a known length too and is sent as such; only a negative one means unknown.
    res.set(bhttp::field::content_length, std::to_string(length));
  } else if (version_ >= 11) {
    res.set(bhttp::field::transfer_encoding, "chunked");
  } else {
    // HTTP/1.0 has no chunked coding, so the close of the connection is what marks the end of the
    // body. This overrides a keep-alive the client asked for.
    keep = false;
  }
  if (!no_body && r.Streamed() && !r.headers.Has("Content-Type")) {
    res.set(bhttp::field::content_type, "application/octet-stream");
  }
  // Which Connection header this writes depends on the version, so the version has to be set
  // before it.
  res.keep_alive(keep);
  return res;
}

void Session::Write(Response r, std::shared_ptr<InFlight> flight) {
  flight_ = std::move(flight);
  if (r.producer) {
    // HEAD: the headers the GET would have, no body.
    bool keep = false;
    auto res = Head(r, -1, keep);
    keep_ = keep;
    out_ = HeadText(res);
    out_pos_ = 0;
    return WriteOut([self = shared_from_this()] { self->AfterWrite(); });
  }
  if (r.stream) {
    bool keep = false;
    int64_t size = r.stream->Size();
    auto res = Head(r, size, keep);
    keep_ = keep;
    // Must agree with the framing Head chose from the same size and version, because PullStep
    // frames its pieces by this flag. A size of -1 for an HTTP/1.0 client leaves it false: raw
    // bytes, then a close.
    chunked_ = size < 0 && version_ >= 11;
    out_ = HeadText(res);
    out_pos_ = 0;
    bool no_body = head_ || r.status < 200 || r.status == 204 || r.status == 304;
    // The stream is dropped unread, but the head still describes it: a HEAD for 5000 bytes answers
    // Content-Length 5000 and sends none.
    if (no_body) return WriteOut([self = shared_from_this()] { self->AfterWrite(); });
    src_ = std::move(r.stream);
    // The span comes from src_, which therefore stays held until AfterWrite or Close. An empty
    // span takes the pull path, as SendFileStep expects bytes left to send.
    if (const auto* span = src_->File(); span && span->length > 0) {
      file_fd_ = span->fd;
      file_off_ = span->offset;
      file_left_ = span->length;
      return WriteOut([self = shared_from_this()] { self->SendFileStep(); });
    }
    return WriteOut([self = shared_from_this()] { self->PullStep(); });
  }

  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(version_);
  res->result(static_cast<unsigned>(r.status));
  std::string head_length;
  for (auto& [k, v] : r.headers.Items()) {
    if (EqualsFold(k, "Content-Length")) {
      head_length = v;
      continue;
    }
    res->insert(k, v);
  }
  if (!r.headers.Has("Date")) res->set(bhttp::field::date, HttpDate());
  bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
  if (no_body) {
    res->erase(bhttp::field::content_length);
  } else if (head_) {
    // For HEAD, a length the handler gave wins over the size of its body, which it may have left
    // empty: "1200" with no body answers 1200.
    res->set(bhttp::field::content_length, head_length.empty() ? std::to_string(r.body.size()) : head_length);
  } else {
    if (!r.body.empty() && !r.headers.Has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->body() = std::move(r.body);
    res->content_length(res->body().size());
  }
  keep_ = keep_alive_ && !srv_->stopping.load();
  res->keep_alive(keep_);
  // The serializer only refers to the response, so the two pointers travel together until the
  // write is over.
  auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
  WriteSerialized(res, sr);
}

void Session::WriteSerialized(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                              const std::shared_ptr<bhttp::response_serializer<bhttp::string_body>>& sr) {
  // Written right here while the socket takes it (a reply nearly always fits its buffer); a full socket is waited
  // for. No completion to queue and no extra turn of the loop for the common case.
  beast::error_code ec;
  while (!sr->is_done() && !ec) bhttp::write_some(stream_.socket(), *sr, ec);
  if (!ec) return AfterWrite();
  if (ec != asio::error::would_block && ec != asio::error::try_again) return Close();
  // The serializer remembers how far it got, so the waiting write carries on from there and
  // repeats nothing.
  WriteSerializedAsync(res, sr);
}

void Session::WriteSerializedAsync(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                                   const std::shared_ptr<bhttp::response_serializer<bhttp::string_body>>& sr) {
  Arm(srv_->opts.idle_timeout);
  bhttp::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
    self->Disarm();
    if (ec) return self->Close();
    if (!sr->is_done()) return self->WriteSerializedAsync(res, sr);
    self->AfterWrite();
  });
}

void Session::PullStep() {
  // Both flags are needed to cut a body short; with stopping alone it is still sent to its end.
  if (srv_->stopping.load() && srv_->closing.load()) return Close();
  if (pull_buf_.empty()) pull_buf_.resize(kPullChunk);
  auto n = src_->Read(pull_buf_.data(), pull_buf_.size());
  if (!n) {
    // The headers are out: all that is left is to end the connection, so the peer sees a short body.
    log::Error("http reply body: {}", n.error().Text());
    return Close();
  }
  // A read of zero bytes is the end of the body. A chunked body then needs its zero-size chunk;
  // otherwise out_ is already empty and WriteOut goes straight to AfterWrite.
  if (*n == 0) {
    if (chunked_) out_ = "0\r\n\r\n";
    out_pos_ = 0;
    return WriteOut([self = shared_from_this()] { self->AfterWrite(); });
  }
  out_.clear();
  // The chunk's size is in hex and counts the data alone: a full piece of 262144 bytes is headed
  // 40000.
  if (chunked_) out_ = fmt::format("{:x}\r\n", *n);
  out_.append(pull_buf_.data(), *n);
  if (chunked_) out_ += "\r\n";
  out_pos_ = 0;
  WriteOut([self = shared_from_this()] { self->PullStep(); });
}

void Session::SendFileStep() {
  int sock = stream_.socket().native_handle();
  if (!stream_.socket().non_blocking()) {
    beast::error_code ec;
    // A socket left blocking still sends; the sendfile result below tells what happened.
    std::ignore = stream_.socket().non_blocking(true, ec);
  }
  // Bounds one turn, not the file: 10 MiB to a socket that keeps taking it goes as 4, 4 and 2 MiB,
  // with the step posted again in between.
  int64_t budget = kSendFileStep;
  while (file_left_ > 0 && budget > 0) {
    // The kernel advances this copy; file_off_ moves only by what was really sent.
    off_t off = static_cast<off_t>(file_off_);
    size_t want = static_cast<size_t>(std::min<int64_t>(std::min(file_left_, budget), int64_t{1} << 30));
    ssize_t n = ::sendfile(sock, file_fd_, &off, want);
    if (n > 0) {
      file_off_ += n;
      file_left_ -= n;
      budget -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
    // Falling back is possible only while none of the file has gone out: PullStep reads the source
    // from its beginning, and after a partial send the client would get those bytes twice.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && file_off_ == src_->File()->offset) {
      // Not a file the kernel can send from: read it instead.
      return PullStep();
    }
    if (n == 0) log::Error("http reply body: the file shrank while it was sent");
    // The promised length can no longer be met, so the connection must end here rather than carry
    // another reply.
    return Close();
  }
  if (file_left_ == 0) return AfterWrite();
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->SendFileStep(); });
}

// Sets a timer and a readiness wait against each other. If the timer wins, it cancels the socket's
// wait, whose completion then closes the connection.
void Session::WaitWritable() {
  // A timer that fired just as the socket became writable must not cancel a later wait: each wait has its number.
  uint64_t gen = ++wait_gen_;
  timer_.expires_after(srv_->opts.idle_timeout);
  timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->wait_gen_) return;  // cancelled: the socket became writable
    beast::error_code ignored;
    // Only ends a stalled wait: a cancel that fails leaves it to the socket's own error.
    std::ignore = self->stream_.socket().cancel(ignored);
  });
  stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    // Makes a timer completion already queued stale: wait 7 raises the number to 8 here, so the
    // late timer finds 7 and returns. It has to come before SendFileStep, which may start a new
    // wait.
    ++self->wait_gen_;
    self->timer_.cancel();
    if (ec) return self->Close();
    self->SendFileStep();
  });
}

Status Session::SendBlocking(std::string_view data) {
  int sock = stream_.socket().native_handle();
  auto idle_until = std::chrono::steady_clock::now() + srv_->opts.idle_timeout;
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that hung up would raise SIGPIPE, which by default ends the
    // process; this way it comes back as an error.
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      // Any progress starts the idle time afresh, so a long body may take far longer than one
      // timeout.
      idle_until = std::chrono::steady_clock::now() + srv_->opts.idle_timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(
          KindError(ErrorKind::kConnection, std::string("http: send: ") + std::generic_category().message(errno)));
    }
    if (srv_->closing.load()) return Fail(KindError(ErrorKind::kCancelled, "http: server stopping"));
    auto now = std::chrono::steady_clock::now();
    if (now >= idle_until) return Fail(KindError(ErrorKind::kDeadline, "http: peer stalled"));
    // Waking at least every 200 ms lets a server stop be noticed. The added 1 keeps a remainder
    // under a millisecond from becoming a zero wait, which would spin.
    auto wait =
        std::min<int64_t>(200, std::chrono::duration_cast<std::chrono::milliseconds>(idle_until - now).count() + 1);
    pollfd p{sock, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(wait));
  }
  return Ok();
}

void Session::WriteProduced(Response r, std::shared_ptr<InFlight> flight) {
  flight_ = std::move(flight);
  bool keep = false;
  auto res = Head(r, -1, keep);
  keep_ = keep;
  chunked_ = version_ >= 11;
  auto st = SendBlocking(HeadText(res));
  if (st) {
    ProducerWriter w(*this);
    st = r.producer(w);
    if (!st) log::Warn("http reply body ({}): {}", remote_ip_, st.error().Text());
  }
  // Sent only when the producer succeeded: after a failure the missing last chunk tells the client
  // that the body is incomplete.
  if (st && chunked_) st = SendBlocking("0\r\n\r\n");
  if (!st) {
    flight_.reset();
    return Close();
  }
  AfterWrite();
}

// Rebuilds a Context from what was noted of the request, has ResError fill in the reply, and
// copies that into a message that closes the connection.
void Session::RefuseError(const Error& err) {
  Context c;
  c.Req().method = refusal_method_.empty() ? (head_ ? "HEAD" : "GET") : refusal_method_;
  if (!refusal_project_.empty()) c.Req().headers.Add("x-request-project", refusal_project_);
  c.Req().remote_ip = remote_ip_;
  c.Req().client_ip = remote_ip_;
  if (!refusal_route_.empty()) c.SetChain(nullptr, refusal_route_);
  c.ctx().user_id = refusal_user_;
  ResError(c, err);
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(version_);
  res->result(static_cast<unsigned>(c.Res().status));
  for (auto& [k, v] : c.Res().headers.Items()) {
    // The length is left to prepare_payload, which takes it from the body and so must run after
    // the body is set.
    if (!EqualsFold(k, "Content-Length")) res->insert(k, v);
  }
  res->set(bhttp::field::connection, "close");
  res->body() = std::move(c.Res().body);
  res->prepare_payload();
  SendAndLinger(res);
}

void Session::Refuse(int status, const char* text) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(status));
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->set(bhttp::field::connection, "close");
  res->body() = text;
  res->prepare_payload();
  SendAndLinger(res);
}

void Session::SendAndLinger(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                            std::chrono::milliseconds linger) {
  Disarm();
  // Given back before the send: the reply may take 10 seconds and the linger 2 more, and the share
  // would be held from other requests all that time.
  ReleaseBodyShare();
  stream_.expires_after(std::chrono::seconds(10));
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res, linger](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    beast::error_code ignored;
    // The reply is out; a failed half-close only means the drain below ends at once on its read error.
    std::ignore = self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->linger_until_ = std::chrono::steady_clock::now() + linger;
    self->Drain();
  });
}

void Session::Drain() {
  if (std::chrono::steady_clock::now() >= linger_until_) return Close();
  if (chunk_.empty()) chunk_.resize(64 << 10);
  // The end is a fixed moment, not renewed per read, so a client that keeps sending cannot stretch
  // the linger.
  stream_.expires_at(linger_until_);
  stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    self->Drain();
  });
}

// Can run more than once for a connection: closing the stream makes pending operations complete
// with an error, and their handlers call it again. Each step here has to tolerate that.
void Session::Close() {
  Disarm();
  beast::error_code ec;
  timer_.cancel();
  // The socket is closed next either way: a failed half-close changes nothing.
  std::ignore = stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
  flight_.reset();
  src_.reset();
}

}  // namespace core::http
