// A connection's requests: the head read and checked (route body limits, token and right), the body read into
// memory under the body budget or streamed into a sink, the hand-off to the engine and the upgrade to a websocket.
#include "frame/http/session.h"

#include <limits>
#include <tuple>

#include "frame/http/websocket_session.h"

namespace core::http {

namespace {

// The reply to a body refused because the bodies being read at once hold the process-wide ceiling.
Error BusyError() {
  return WithKind(NewResponse(503, 503, Json::object(), "服务器繁忙: 同时读取的请求体过多, 请稍后重试"),
                  ErrorKind::kUnavailable);
}

// The reply to a body over its route's limit: a JSON error that names the limit.
Error TooLargeError(size_t limit) {
  return WithKind(NewResponse(413, 413, Json{{"limit", static_cast<uint64_t>(limit)}},
                              fmt::format("请求体超过 {} 字节的限制", limit)),
                  ErrorKind::kTooLarge);
}

// A request's flag in its connection's hang-up watch while its handler runs (thrown past or not).
class HangupScope {
 public:
  HangupScope(Server::Impl::HangupWatch& w, int fd, std::shared_ptr<std::atomic<bool>> flag) : w_(w) {
    std::lock_guard lk(w_.mu);
    w_.fd = fd;
    w_.flag = std::move(flag);
  }
  ~HangupScope() {
    std::shared_ptr<std::atomic<bool>> done;  // let go of outside the lock
    std::lock_guard lk(w_.mu);
    w_.fd = -1;
    done = std::move(w_.flag);
  }
  HangupScope(const HangupScope&) = delete;
  HangupScope& operator=(const HangupScope&) = delete;

 private:
  Server::Impl::HangupWatch& w_;
};

}  // namespace

Session::Session(tcp::socket socket, std::shared_ptr<Server::Impl> srv, LoopPool::Use use, LoopPool::Use slot)
    : stream_(std::move(socket)),
      srv_(std::move(srv)),
      timer_(stream_.get_executor()),
      use_(std::move(use)),
      slot_(std::move(slot)) {
  boost::system::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    remote_ip_ = ep.address().to_string();
    remote_port_ = ep.port();
  }
}

void Session::Run() {
  // Writes tried right away (see WriteSerialized) return at once when the socket is full.
  beast::error_code ec;
  if (stream_.socket().non_blocking(true, ec)) {
    log::Warn("http: connection from {} dropped: {}", remote_ip_, ec.message());
    return Close();
  }
  std::weak_ptr<Session> weak = shared_from_this();
  srv_->Track(
      this,
      [weak] {
        if (auto s = weak.lock()) {
          asio::post(s->stream_.get_executor(), [s] {
            beast::error_code ec;
            // The connection is closed right after: a failed shutdown changes nothing.
            std::ignore = s->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            s->stream_.close();
          });
        }
      },
      &hangup_watch_);
  srv_->Expire(this, &deadline_);
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void Session::RunRefused() {
  beast::error_code ec;
  // The refusal is written and the connection closed either way; a blocking socket only makes that write wait.
  std::ignore = stream_.socket().non_blocking(true, ec);
  std::weak_ptr<Session> weak = shared_from_this();
  srv_->Track(this, [weak] {
    if (auto s = weak.lock()) asio::post(s->stream_.get_executor(), [s] { s->Close(); });
  });
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // Written as it stands, without a log line each: a flood of them is counted in the acceptor's line.
    const std::string text = "服务器繁忙: 连接数已达上限, 请稍后重试";
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::service_unavailable, 11);
    res->set(bhttp::field::content_type, "application/json; charset=utf-8");
    res->set(bhttp::field::retry_after, "1");
    res->set(bhttp::field::connection, "close");
    res->body() = Json{{"code", 503}, {"message", text}, {"field", ""}, {"detail", text}}.dump();
    res->prepare_payload();
    // A short linger: the connection holds a descriptor while the process has few to spare.
    self->SendAndLinger(res, std::chrono::milliseconds(500));
  });
}

void Session::DoRead() {
  if (srv_->stopping.load()) return Close();
  hparser_.emplace();
  hparser_->header_limit(static_cast<std::uint32_t>(srv_->opts.header_limit));
  // The body's limit depends on the route, known once the header is in (see OnHeader).
  hparser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  sparser_.reset();
  bparser_.reset();
  sink_.reset();
  if (buffer_.size() > 0) {
    // A pipelined request, already read: taken on a turn of the loop of its own, so that a long pipeline does not
    // nest each request's handling inside the previous one's.
    return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }
  // Between requests the connection may stay quiet for the idle timeout; once a request starts, its whole header
  // must arrive within the header timeout.
  Arm(srv_->opts.idle_timeout);
  WaitReadable();
}

void Session::WaitReadable() {
  stream_.socket().async_read_some(buffer_.prepare(kReadChunk),
                                   [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     self->buffer_.commit(n);
                                     if (ec) return self->OnReadError(ec);
                                     self->ReadHeader();
                                   });
}

void Session::ReadHeader() {
  // A header already whole in the buffer (nearly always: it came in one read) is parsed right here; only one still
  // incomplete waits for the socket.
  if (!hparser_) return Close();
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(hparser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more && (ec || hparser_->is_header_done())) return OnHeader(ec);
  }
  Arm(srv_->opts.header_timeout);
  bhttp::async_read_header(stream_, buffer_, *hparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->Disarm();  // the step is over: what follows runs against no deadline
    self->OnHeader(ec);
  });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  if (!hparser_) return Close();
  HeaderParser& hparser = *hparser_;
  auto& req = hparser.get();
  head_ = req.method() == bhttp::verb::head;
  version_ = req.version();
  // The route decides how its body is read and how large it may be.
  std::string method(req.method_string());
  std::string target_text(req.target());
  std::string_view target = target_text;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto decoded = Unescape(target.substr(0, target.find('?')), false);
  BodyOptions body;
  std::string pattern;
  if (decoded) std::tie(body, pattern) = srv_->engine->RouteBody(method, *decoded);
  mode_ = body.mode;
  limit_ = body.limit ? body.limit : (mode_ == BodyMode::kMemory ? srv_->opts.body_limit : srv_->opts.upload_limit);
  if (!pattern.empty()) {
    const auto& overrides = srv_->opts.route_body_limits;
    if (auto it = overrides.find(method + " " + pattern); it != overrides.end()) limit_ = it->second;
  }
  // What the log line of a refusal before the handler names: the route, the project and the address.
  refusal_method_ = method;
  refusal_route_ = std::move(pattern);
  refusal_project_ = std::string(req["x-request-project"]);
  refusal_user_.clear();
  // A route refuses a caller it does not serve (no token, a token that fails, a caller without the route's right)
  // before the first body byte: nothing is read, spooled or held.
  if ((body.token_required || body.token_read || body.right != Who::kAnyCaller) && !hparser.is_done() && decoded) {
    if (auto refused = HeadTokenRefusal(req, method, *decoded, target, body); refused) return RefuseError(*refused);
  }
  if (mode_ == BodyMode::kMultipart) {
    auto boundary = MultipartBoundary(std::string(req[bhttp::field::content_type]));
    // A route that takes a form also answers a request without one: its handler finds no form.
    if (!boundary) {
      mode_ = BodyMode::kMemory;
    } else {
      sink_ = NewMultipartSink(std::move(*boundary), UploadLimits{srv_->upload_dir});
    }
  } else if (mode_ == BodyMode::kFile) {
    sink_ = NewFileSink(std::string(req[bhttp::field::content_type]), UploadLimits{srv_->upload_dir});
  }
  // Exact paths with a limit of their own (route rows that declare one).
  if (decoded) {
    for (const auto& [limited, limit] : srv_->opts.path_body_limits) {
      if (*decoded == limited) {
        limit_ = limit;
        break;
      }
    }
  }
  // A declared length over the limit is refused before a byte of the body is read.
  if (auto len = hparser.content_length(); len && *len > limit_) return RefuseError(TooLargeError(limit_));
  // A body read into memory takes its share of the process-wide ceiling as its bytes arrive (see GrowBodyShare),
  // so that many large bodies at once cannot add up past what the machine holds, and one that trickles holds only
  // what it sent.
  if (mode_ == BodyMode::kMemory && !hparser.is_done()) {
    auto lease = util::BodyMemoryBudget().Take(0);
    if (!lease) return RefuseError(BusyError());
    body_lease_ = std::move(*lease);
    share_address_ = ShareAddress(req);
  }
  auto expect = req[bhttp::field::expect];
  if (!hparser.is_done() && beast::iequals(expect, "100-continue")) {
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
    Arm(srv_->opts.idle_timeout);
    bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, size_t) {
      self->Disarm();
      if (ec2) return self->Close();
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

std::optional<Error> Session::HeadTokenRefusal(const bhttp::request_header<>& req, const std::string& method,
                                               const std::string& path, std::string_view target,
                                               const BodyOptions& body) {
  if (!srv_->opts.head_token_check) return std::nullopt;
  Request r;
  r.method = method;
  for (const auto& f : req) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.path = path;
  if (size_t q = target.find('?'); q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.query = ParseQuery(r.raw_query);
  r.remote_ip = remote_ip_;
  r.client_ip = srv_->ClientIP(remote_ip_, r.headers);
  Context c(std::move(r));
  // The route's ":id" for the rights that look at the item.
  (void)srv_->engine->RouteBody(method, path, &c.MutablePathParams());
  auto refused = srv_->opts.head_token_check(c, body);
  refusal_user_ = c.ctx().user_id;
  return refused;
}

std::string Session::ShareAddress(const bhttp::request_header<>& req) const {
  if (srv_->proxies.empty()) return remote_ip_;
  Headers h;
  for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
    for (auto [it, end] = req.equal_range(name); it != end; ++it) h.Add(name, std::string(it->value()));
  }
  return srv_->ClientIP(remote_ip_, h);
}

bool Session::GrowBodyShare() {
  if (!body_lease_ || !sparser_) return true;  // no body being read into memory
  const size_t now = sparser_->get().body().capacity();
  const size_t held = body_lease_.bytes();
  if (now <= held) return true;
  const size_t more = now - held;
  if (!srv_->TakeAddressShare(share_address_, address_share_, more)) return false;
  address_share_ += more;
  return body_lease_.Grow(more);
}

void Session::ReadBody() {
  if (!hparser_) return Close();
  if (sink_) {
    bparser_.emplace(std::move(*hparser_));
    bparser_->body_limit(limit_);
    if (chunk_.empty()) chunk_.resize(256 << 10);
    return ReadStreamStep();
  }
  sparser_.emplace(std::move(*hparser_));
  sparser_->body_limit(limit_);
  ReadMemoryStep();
}

void Session::ReadMemoryStep() {
  if (!sparser_) return Close();
  // What the buffer holds of the body is taken without a wait.
  while (!sparser_->is_done() && buffer_.size() > 0) {
    beast::error_code ec;
    size_t used = sparser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
    if (ec) return OnReadError(ec);
  }
  if (!GrowBodyShare()) return RefuseError(BusyError());
  if (sparser_->is_done()) {
    auto done = sparser_->release();
    auto msg = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(done.base()));
    msg->body() = std::move(done.body());
    return Dispatch(std::move(msg), nullptr);
  }
  Arm(srv_->opts.idle_timeout);
  bhttp::async_read_some(stream_, buffer_, *sparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->Disarm();
    if (ec) return self->OnReadError(ec);
    if (!self->GrowBodyShare()) return self->RefuseError(BusyError());
    self->ReadMemoryStep();
  });
}

void Session::ReadStreamStep() {
  if (!bparser_) return Close();
  if (bparser_->is_done()) return FinishStream();
  auto& b = bparser_->get().body();
  b.data = chunk_.data();
  b.size = chunk_.size();
  Arm(srv_->opts.idle_timeout);
  bhttp::async_read_some(stream_, buffer_, *bparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->Disarm();
    size_t got = self->chunk_.size() - self->bparser_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      self->sink_.reset();  // its files go with it
      return self->OnReadError(ec);
    }
    if (got > 0) {
      if (auto st = self->sink_->Feed(std::string_view(self->chunk_.data(), got)); !st) {
        self->sink_.reset();
        return self->RefuseError(self->BodyError(st.error()));
      }
    }
    self->ReadStreamStep();
  });
}

void Session::FinishStream() {
  if (!bparser_) return Close();
  auto form = sink_->Finish();
  sink_.reset();
  if (!form) return RefuseError(BodyError(form.error()));
  auto msg = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(bparser_->release().base()));
  Dispatch(std::move(msg), std::move(*form));
}

void Session::OnReadError(beast::error_code ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
    return Close();
  }
  if (ec == bhttp::error::body_limit) return RefuseError(TooLargeError(limit_));
  if (ec == bhttp::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
  return Refuse(400, "400 Bad Request");
}

void Session::Dispatch(std::shared_ptr<bhttp::request<bhttp::string_body>> msg, std::shared_ptr<UploadForm> form) {
  Disarm();
  keep_alive_ = msg->keep_alive();
  auto flight = std::make_shared<InFlight>(srv_);
  auto arrived = std::chrono::steady_clock::now();
  if (auto& pool = srv_->handler_pool) {
    // The measured alternative: the handler on the bounded pool; the reply is written back on the loop.
    on_pool_ = true;
    asio::post(*pool, [self = shared_from_this(), msg = std::move(msg), form = std::move(form),
                       flight = std::move(flight), arrived]() mutable {
      try {
        self->Handle(msg, std::move(form), std::move(flight), arrived);
      } catch (...) {
        ServerLogException("http handler");
        asio::post(self->stream_.get_executor(), [self] { self->AnswerFailure(); });
      }
    });
    return;
  }
  // Right here, on the thread that finished the read (see LoopPool).
  try {
    LoopPool::HandlerScope blocking;
    Handle(msg, std::move(form), std::move(flight), arrived);
  } catch (...) {
    ServerLogException("http handler");
    AnswerFailure();
  }
}

void Session::AnswerFailure() {
  ReleaseBodyShare();
  try {
    RefuseError(errs::InternalServer());
  } catch (...) {
    Close();
  }
}

void Session::Handle(const std::shared_ptr<bhttp::request<bhttp::string_body>>& msg, std::shared_ptr<UploadForm> form,
                     std::shared_ptr<InFlight> flight, std::chrono::steady_clock::time_point arrived) {
  Request r;
  r.method = std::string(msg->method_string());
  r.target = std::string(msg->target());
  r.version = msg->version();
  for (const auto& f : *msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.host = r.headers.Get("Host");
  r.body = std::move(msg->body());
  r.remote_ip = remote_ip_;
  r.remote_port = remote_port_;
  std::string_view target = r.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme = target.find("//") + 2;
    size_t slash = target.find('/', scheme);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  auto decoded = Unescape(r.raw_path, false);
  if (!decoded || r.raw_path.empty()) {
    Response bad;
    bad.status = 400;
    bad.headers.Set("Content-Type", "text/plain; charset=utf-8");
    bad.body = "400 Bad Request";
    keep_alive_ = false;
    return Reply(std::move(bad), std::move(flight));
  }
  r.path = std::move(*decoded);
  r.query = ParseQuery(r.raw_query);
  r.client_ip = srv_->ClientIP(remote_ip_, r.headers);

  Context c(std::move(r));
  c.SetForm(std::move(form));
  auto& ctx = c.ctx();
  ctx.project_id = GetProjectID(c);
  if (srv_->opts.timeout.count() > 0) ctx.deadline = arrived + srv_->opts.timeout;
  std::shared_ptr<WebSocketImpl> ws;
  c.SetUpgrader([&](Context&) -> Result<std::shared_ptr<WebSocket>> {
    ws = std::make_shared<WebSocketImpl>(srv_, remote_ip_);
    return std::static_pointer_cast<WebSocket>(ws);
  });

  {
    auto hangup = std::make_shared<std::atomic<bool>>(false);
    c.SetHangupFlag(hangup);
    HangupScope watching(hangup_watch_, stream_.socket().native_handle(), std::move(hangup));
    srv_->engine->Serve(c);
  }
  ReleaseBodyShare();  // the body was read and handled; the reply is not counted against the body ceiling

  if (ws) {
    // After this completion has unwound, so that the stream is moved out of no operation of its own.
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self, ws, msg, flight] {
      // The connection now belongs to the websocket; this session ends here.
      self->srv_->Untrack(self.get());
      ws->Start(std::move(self->stream_), std::move(*msg), std::move(self->use_), std::move(self->slot_));
    });
    return;
  }
  // A producer still needs the request's context: it runs before the context is cancelled.
  if (c.Res().producer && !head_) {
    WriteProduced(std::move(c.Res()), std::move(flight));
    ctx.Cancel();
    return;
  }
  ctx.Cancel();  // work started on behalf of the request sees that it is over
  // The request's temporary files go before its reply does: a client that sees the reply sees them gone.
  c.SetForm(nullptr);
  Reply(std::move(c.Res()), std::move(flight));
}

void Session::Reply(Response r, std::shared_ptr<InFlight> flight) {
  if (!on_pool_) return Write(std::move(r), std::move(flight));
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), r = std::move(r), flight = std::move(flight)]() mutable {
               self->Write(std::move(r), std::move(flight));
             });
}

}  // namespace core::http
