#include "realtime/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "access/checks.h"
#include "realtime/doc_lock.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/websocket.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "tabledata/permission_source.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::realtime {
namespace {

constexpr const char* kBearer = "Bearer ";
// Values one drain task writes before it makes room on the pool for the other sessions.
constexpr size_t kDrainBatch = 256;
// While the transport says the connection is backlogged (http::WebSocket::Backlogged) the session holds back: its
// own queue fills, and the producers give its values up after their grace period, as for a subscriber that stopped
// reading; the memory a client that never reads can pin stays bounded.
constexpr auto kBacklogRetry = std::chrono::milliseconds(50);

int64_t NowMillis(core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

// The token of the URL parameter: the text after "Bearer "; without that prefix there is none.
std::string TokenOf(const std::string& param) {
  if (!param.starts_with(kBearer)) return {};
  return param.substr(std::char_traits<char>::length(kBearer));
}

// The frame code of a refused token: a token revoked with its deleted user is refused as the HTTP routes refuse it
// (401), every other failure with the session's 400.
int64_t RefusalCode(const Error& e) {
  const bool user_gone = e.status == errs::InvalidToken().status && e.code == errs::InvalidToken().code;
  return user_gone ? e.code : 400;
}

}  // namespace

// ---- the token of an open session ----

// Asked before every frame a stream sends and by the session's watch. While the authenticator's revocation mark of
// the user has not moved and the recheck is not due the answer is the last one, with no question to the store;
// otherwise one CheckRevoked. Only a revocation ends the session: a store that cannot answer keeps it (as the
// session keeps its token past the token's expiry), and the next recheck asks again.
class TokenHold {
 public:
  TokenHold(std::shared_ptr<const auth::Auther> auther, std::string token, std::string project, std::string user,
            std::shared_ptr<core::Clock> clock, std::chrono::milliseconds recheck)
      : auther_(std::move(auther)),
        token_(std::move(token)),
        project_(std::move(project)),
        user_(std::move(user)),
        clock_(std::move(clock)),
        recheck_(recheck),
        mark_(auther_->RevocationMark(project_, user_)),
        next_(clock_->Now() + recheck_) {}

  // Whether Check would ask the store (or has a refusal to give): cheap, never blocks on the store.
  bool Due() {
    std::lock_guard lk(mu_);
    return refused_ || DueLocked();
  }

  // The refusal once the token is revoked; nullopt while it holds.
  std::optional<Error> Check(const Ctx& ctx) {
    std::lock_guard lk(mu_);
    if (refused_ || !DueLocked()) return refused_;
    // The mark is read before the store is asked: a revocation racing the question moves it again.
    mark_ = auther_->RevocationMark(project_, user_);
    next_ = clock_->Now() + recheck_;
    auto revoked = auther_->CheckRevoked(ctx, token_);
    if (!revoked) {
      log::WithContext(ctx).Warn("websocket令牌吊销状态读取失败:{}", revoked.error().Text());
      return refused_;
    }
    if (*revoked == auth::Revoked::kOwner) refused_ = errs::InvalidToken();
    if (*revoked == auth::Revoked::kToken) refused_ = errs::AuthInvalidToken();
    return refused_;
  }

 private:
  bool DueLocked() { return auther_->RevocationMark(project_, user_) != mark_ || clock_->Now() >= next_; }

  const std::shared_ptr<const auth::Auther> auther_;
  const std::string token_;
  const std::string project_;
  const std::string user_;
  const std::shared_ptr<core::Clock> clock_;
  const std::chrono::milliseconds recheck_;
  std::mutex mu_;
  uint64_t mark_;
  core::TimePoint next_;
  std::optional<Error> refused_;
};

namespace {

// One registered queue and the lane that drains it. The queue wakes the drain when a value is ready; the drain
// filters and writes what is ready, a batch at a time, and never waits on the client: the transport queues the
// frames of each connection.
template <class T, class K>
class KindStream final : public StreamBase, public std::enable_shared_from_this<KindStream<T, K>> {
 public:
  KindStream(ChannelMap<T>& registry, K kind, size_t capacity, std::shared_ptr<core::Clock> clock,
             std::shared_ptr<task::Serial> lane, std::shared_ptr<Ticker> ticker, std::shared_ptr<http::WebSocket> ws,
             std::string project, std::string id, Ctx ctx, const char* end_line, const char* send_failed,
             std::shared_ptr<TokenHold> hold, std::function<void(const Error&)> revoked)
      : hold_(std::move(hold)),
        revoked_(std::move(revoked)),
        registry_(registry),
        kind_(std::move(kind)),
        queue_(std::make_shared<Queue<T>>(capacity, std::move(clock))),
        lane_(std::move(lane)),
        ticker_(std::move(ticker)),
        ws_(std::move(ws)),
        project_(std::move(project)),
        id_(std::move(id)),
        ctx_(std::move(ctx)),
        end_line_(end_line),
        send_failed_(send_failed) {}

  void Start() {
    std::weak_ptr<KindStream> weak = this->shared_from_this();
    queue_->OnReady([weak] {
      if (auto self = weak.lock()) self->Wake();
    });
    registry_.Store(project_, id_, queue_);
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    registry_.Delete(project_, id_);
    queue_->Close();
    log::WithContext(ctx_).Debug(fmt::runtime(end_line_), id_);
  }

 private:
  void Wake() {
    if (stopped_.load() || backoff_.load() || scheduled_.exchange(true)) return;
    auto self = this->shared_from_this();
    auto st = lane_->Submit(ctx_, [self](const Ctx&) { self->Drain(); });
    if (!st) scheduled_ = false;  // the pool is shutting down; nothing will be written any more
  }

  void Drain() {
    for (size_t n = 0; n < kDrainBatch && !stopped_.load(); ++n) {
      if (ws_->Backlogged()) {
        // Try again once the transport had time to write; offers meanwhile only fill the queue.
        backoff_ = true;
        scheduled_ = false;
        std::weak_ptr<KindStream> weak = this->shared_from_this();
        ticker_->At(Ticker::Clock::now() + kBacklogRetry, [weak] {
          if (auto self = weak.lock()) {
            self->backoff_ = false;
            self->Wake();
          }
        });
        return;
      }
      auto v = queue_->Pop();
      if (!v) break;
      auto frame = kind_.Pass(**v);
      if (!frame) continue;
      // Nothing reaches a user whose token was revoked since the session opened (his deletion, a logout).
      if (auto refused = hold_ ? hold_->Check(ctx_) : std::nullopt) {
        scheduled_ = false;
        if (revoked_) revoked_(*refused);
        return;
      }
      if (auto st = ws_->Send(std::move(*frame)); !st) {
        log::WithContext(ctx_).Debug(fmt::runtime(send_failed_), st.error().Text());
      }
    }
    scheduled_ = false;
    // A value that arrived while this batch ran found the drain scheduled and did not wake it.
    if (queue_->Size() > 0) Wake();
  }

  const std::shared_ptr<TokenHold> hold_;
  const std::function<void(const Error&)> revoked_;
  ChannelMap<T>& registry_;
  const K kind_;
  const std::shared_ptr<Queue<T>> queue_;
  const std::shared_ptr<task::Serial> lane_;
  const std::shared_ptr<Ticker> ticker_;
  const std::shared_ptr<http::WebSocket> ws_;
  const std::string project_;
  const std::string id_;
  const Ctx ctx_;
  const char* end_line_;
  const char* send_failed_;
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> backoff_{false};  // waiting for the transport's backlog to shrink
};

// "systemvariable": every announced object, unchanged.
class SystemVariableKind {
 public:
  explicit SystemVariableKind(std::string request_id) : request_id_(std::move(request_id)) {}
  std::optional<std::string> Pass(const Json& v) const {
    if (!v.is_object()) {
      log::Warn("ID为({})收到的消息格式不正确", request_id_);
      return std::nullopt;
    }
    return SuccessFrame(200, v);
  }

 private:
  std::string request_id_;
};

constexpr const char* kEndStop = "stop ID为({})的请求的发送消息协程退出";
constexpr const char* kEndPlain = "ID为({})的请求的发送消息协程退出";
constexpr const char* kEndWarning = "ID为({})的请求的发送报警消息协程退出(stopChannel)";
constexpr const char* kSessionSendFailed = "发送Websocket数据消息失败,连接已断开:{}";

}  // namespace

// ---- ticker ----

Ticker::Ticker() : thread_([this] { Run(); }) {}

Ticker::~Ticker() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Ticker::At(Clock::time_point when, std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    first = due_.empty() || when < due_.begin()->first;
    due_.emplace(when, std::move(fn));
  }
  if (first) cv_.notify_all();
}

size_t Ticker::Pending() const {
  std::lock_guard lk(mu_);
  return due_.size();
}

void Ticker::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto now = Clock::now();
    if (due_.begin()->first > now) {
      cv_.wait_until(lk, due_.begin()->first);
      continue;
    }
    // Run what is due without the lock, so that callbacks may schedule again.
    std::vector<std::function<void()>> run;
    while (!due_.empty() && due_.begin()->first <= now) {
      run.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    lk.unlock();
    for (auto& fn : run) {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Error("websocket定时任务失败:{}", e.what());
      }
    }
    lk.lock();
  }
}

// ---- the request record ----

std::string WebsocketReceiveMsg::Describe() const {
  return fmt::format("{{ID:{} SubType:{} Unsubscribe:{} Filter:{} Token:{} NeedLatestData:{}}}", ID, SubType,
                     Unsubscribe, Filter, auth::MaskToken(Token), NeedLatestData);
}

// ---- the session ----

size_t OpeningMessageBound(const std::string& type, bool query_in_url) {
  if (type == "lock") return kLockMessageBytes;
  constexpr std::array<std::string_view, 6> kQueried = {"data",    "logs",      "warning",
                                                        "message", "tabledata", "historycomputed"};
  return !query_in_url && std::ranges::find(kQueried, type) != kQueried.end() ? kQueryMessageBytes : kIdleMessageBytes;
}

Session::Session(std::shared_ptr<const SessionEnv> env, std::shared_ptr<http::WebSocket> ws, OpenRequest req, Ctx ctx)
    : env_(std::move(env)), ws_(std::move(ws)), open_(std::move(req)), ctx_(std::move(ctx)) {
  RequireClock(env_->clock.get(), "realtime::Session");
}

Session::~Session() {
  if (counted_) env_->open->fetch_sub(1);
}

void Session::Open(std::shared_ptr<const SessionEnv> env, std::shared_ptr<http::WebSocket> ws, OpenRequest req,
                   const Ctx& from) {
  Ctx ctx;
  ctx.module = "realtime";
  ctx.trace_id = from.trace_id;
  ctx.lang = from.lang;
  auto s = std::make_shared<Session>(std::move(env), ws, std::move(req), std::move(ctx));
  s->counted_ = true;
  s->env_->open->fetch_add(1);
  // The transport keeps the session while the connection lives: the close handler holds it and is released once
  // called; the message handler only looks it up.
  ws->SetReadLimit(OpeningMessageBound(s->open_.type, !s->open_.query.empty()));
  std::weak_ptr<Session> weak = s;
  ws->OnMessage([weak](const std::string& message, bool) {
    if (auto self = weak.lock()) self->OnMessage(message);
  });
  ws->OnClose([s](const std::string& reason) { s->OnClosed(reason); });
  s->Start();
}

void Session::Start() {
  if (open_.type.empty()) return Refuse("subType", "websocket请求未指定订阅类型", false);
  if (open_.token.empty()) return Refuse("token", "websocket请求未包含token");
  // The token acts in the project of the URL, as the HTTP token step holds it to the request's.
  if (open_.project.empty()) open_.project = "default";
  ctx_.project_id = open_.project;
  inputs_.project = open_.project;
  inputs_.max_json_depth = env_->max_json_depth;
  inputs_.clock = env_->clock;
  req_.SubType = open_.type;
  req_.Token = open_.token;

  if (open_.type != "time") {
    auto id = access::NewUUID();
    if (!id) return Refuse("query", fmt::format("websocket生成唯一请求ID失败:{}", id.error().Text()));
    req_.ID = *id;
    inputs_.request_id = req_.ID;
  }
  // The token is resolved before anything else is awaited: an unauthenticated client never holds a session.
  if (!ResolveUser()) return;

  if (open_.type == "time") {
    {
      std::lock_guard lk(mu_);
      if (state_ == State::kEnded) return;
      state_ = State::kTicking;
    }
    return Tick();
  }
  if (open_.type == "systemvariable") {
    log::WithContext(ctx_).Debug("系统变量订阅处理开始");
    return Stream(env_->registries->system_variable, SystemVariableKind(req_.ID), 50, kEndPlain, kSessionSendFailed);
  }
  if (!ResolveRights()) return;
  if (!open_.query.empty()) return Subscribe(open_.query);
  if (open_.type == "report") return Subscribe("");
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kEnded) return;
    state_ = State::kAwaiting;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  env_->ticker->At(Ticker::Clock::now() + env_->first_message_timeout, [weak] {
    if (auto self = weak.lock()) self->FirstMessageLate();
  });
}

Status Session::ResolveUser() {
  auto refuse = [this](const Error& e) {
    Refuse("user", fmt::format("获取当前用户ID失败:{}", e.Text()), false, RefusalCode(e));
    return Fail(e);
  };
  std::string token = TokenOf(open_.token);
  auto user = env_->auther->ParseUserID(ctx_, token);
  if (!user) return refuse(user.error());
  if (auto st = auth::CheckTokenProject(*user, open_.project, env_->root_user); !st) return refuse(st.error());
  inputs_.user_id = user->user_id;
  ctx_.user_id = user->user_id;
  // The user's mark is taken now, before anything is sent: a revocation from here on moves it.
  hold_ = std::make_shared<TokenHold>(env_->auther, std::move(token), user->project_id, user->user_id, env_->clock,
                                      env_->revocation_recheck);
  WatchToken();
  // The user's connections share one ceiling on what may wait to be sent to them.
  ws_->SetOwner(open_.project + "\n" + user->user_id);
  return Ok();
}

Status Session::ResolveRights() {
  const std::string& user = inputs_.user_id;
  if (!env_->root_user.empty() && user == env_->root_user) {
    inputs_.full_rights = true;
  } else {
    auto admin = env_->admin_check ? env_->admin_check(ctx_, open_.project, user)
                                   : Result<bool>(Fail(Errorf("管理员检查不可用")));
    if (!admin) {
      Refuse("user", fmt::format("获取当前用户登录信息失败:{}", admin.error().Text()), false);
      return Fail(admin.error());
    }
    inputs_.full_rights = *admin;
  }
  if (inputs_.full_rights) return Ok();
  auto list = env_->permissions ? env_->permissions->GetFilterIDs(ctx_, open_.project, user)
                                : Result<std::vector<tabledata::FilterTableAndData>>(Fail(Errorf("权限服务不可用")));
  if (!list) {
    log::WithContext(ctx_).Warn("获取用户权限信息失败:{}", list.error().Text());
    Refuse("id", "用户权限信息中资产编号字段不存在或类型错误", false);
    return Fail(list.error());
  }
  inputs_.permissions = std::move(*list);
  return Ok();
}

std::expected<std::string, std::string> QueryMsgData(const std::string& message, int max_json_depth) {
  auto doc = util::ParseOutsideJson(message, max_json_depth);
  if (!doc) return std::unexpected(doc.error().Text());
  if (!doc->is_object()) {
    return std::unexpected(fmt::format("json: cannot unmarshal {} into value of type WebsocketQueryMsg",
                                       doc->is_array()    ? "array"
                                       : doc->is_string() ? "string"
                                                          : "value"));
  }
  auto type = doc->find("type");
  if (type != doc->end() && !type->is_null() && !type->is_string()) {
    return std::unexpected("json: cannot unmarshal value into field WebsocketQueryMsg.type of type string");
  }
  auto data = doc->find("data");
  return data == doc->end() ? std::string("null") : util::JsonEncode(*data);
}

void Session::OnMessage(const std::string& message) {
  std::shared_ptr<LockSession> lock;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kLocking) {
      lock = lock_;
    } else {
      // Once open, the client's messages only keep the connection known to be alive.
      if (state_ != State::kAwaiting) return;
      state_ = State::kOpening;
    }
  }
  if (lock) {
    if (auto refused = lock->OnMessage(message)) Refuse(refused->item, refused->message);
    return;
  }
  // The query has come: what the client sends from now on is only read (a lock session goes on with requests).
  if (open_.type != "lock") ws_->SetReadLimit(kIdleMessageBytes);
  auto data = QueryMsgData(message, env_->max_json_depth);
  if (!data) return Refuse("query", fmt::format("解序列化发送过来的请求参数失败:{}", data.error()));
  Subscribe(std::move(*data));
}

void Session::FirstMessageLate() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::kAwaiting) return;
    state_ = State::kOpening;
  }
  Refuse("query", fmt::format("获取发送过来的请求参数失败:{}秒内未收到订阅消息",
                              std::chrono::duration_cast<std::chrono::seconds>(env_->first_message_timeout).count()));
}

void Session::Subscribe(std::string text) {
  req_.Filter = std::move(text);
  log::WithContext(ctx_).Debug("收到订阅消息:{}", req_.Describe());
  StartKind();
  // The filter (or the lock session) holds what it needs of the text; the session keeps no copy while it lasts.
  std::string().swap(req_.Filter);
  std::string().swap(open_.query);
}

void Session::StartKind() {
  const std::string& type = open_.type;
  const std::string& text = req_.Filter;
  auto& reg = *env_->registries;
  if (type == "lock" && env_->locks) return StartLock();
  if (type == "data") {
    return Begin(reg.data, DataKind::Build(text, inputs_, ctx_, env_->tags), "ID为({})的实时数据订阅开始", 2500,
                 kEndStop, kSessionSendFailed);
  }
  if (type == "logs") {
    return Begin(reg.log, LogsKind::Build(text, inputs_), "ID为({})的日志订阅开始", 2500, kEndPlain,
                 "发送Websocket日志消息失败,连接已断开:{}");
  }
  if (type == "warning") {
    return Begin(reg.warn, WarningKind::Build(text, inputs_), "ID为({})的报警订阅开始", 2500, kEndWarning,
                 "发送Websocket报警消息失败,连接已断开:{}");
  }
  if (type == "message") {
    return Begin(reg.message, MessageKind::Build(text, inputs_), "ID为({})的消息订阅开始", 2500, kEndStop,
                 kSessionSendFailed);
  }
  if (type == "tabledata") {
    // Record changes come in bursts of whole records: a smaller queue.
    return Begin(reg.node, TableDataKind::Build(text, inputs_), "ID为({})的记录变化订阅开始", 250, kEndPlain,
                 kSessionSendFailed);
  }
  if (type == "historycomputed") {
    return Begin(reg.history_computed, HistoryComputedKind::Build(text, inputs_), "ID为({})的历史计算订阅开始", 2500,
                 kEndStop, kSessionSendFailed);
  }
  if (type == "report") {
    return Begin(reg.report, ReportKind::Build(text, inputs_), "ID为({})的报表订阅开始", 2500, kEndStop,
                 kSessionSendFailed);
  }
  Refuse("query", "请求参数中订阅类型的值不正确");
  log::WithContext(ctx_).Debug("websocket连接断开");
}

void Session::StartLock() {
  auto lock = std::make_shared<LockSession>(env_->locks, ws_, open_.project, inputs_.user_id, ctx_,
                                            env_->max_json_depth);
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kEnded) return;
    state_ = State::kLocking;
    lock_ = lock;
  }
  // An end racing the opening finds the lock session and makes it leave; a later Open does nothing.
  if (auto refused = lock->Open(req_.Filter)) Refuse(refused->item, refused->message);
}

template <class T, class K>
void Session::Begin(ChannelMap<T>& registry, Built<K> kind, const char* start_line, size_t capacity,
                    const char* end_line, const char* send_failed) {
  if (!kind) return Refuse(kind.error().item, kind.error().message);
  log::WithContext(ctx_).Debug(fmt::runtime(start_line), req_.ID);
  Stream(registry, std::move(*kind), capacity, end_line, send_failed);
}

template <class T, class K>
void Session::Stream(ChannelMap<T>& registry, K kind, size_t capacity, const char* end_line, const char* send_failed) {
  std::weak_ptr<Session> weak = weak_from_this();
  auto revoked = [weak](const Error& e) {
    if (auto self = weak.lock()) self->Revoked(e);
  };
  auto stream = std::make_shared<KindStream<T, K>>(registry, std::move(kind), capacity, env_->clock,
                                                   env_->pool->NewSerial(), env_->ticker, ws_, open_.project, req_.ID,
                                                   ctx_, end_line, send_failed, hold_, std::move(revoked));
  // Registered under the session's lock, so that an end racing the registration removes it again.
  std::lock_guard lk(mu_);
  if (state_ == State::kEnded) return;
  state_ = State::kStreaming;
  stream_ = stream;
  stream->Start();
}

void Session::Tick() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::kTicking) {
      log::WithContext(ctx_).Debug("stop time 的请求的发送消息协程退出");
      return;
    }
  }
  // A client that hung up ends the ticking as a matter of course; only a send to a live connection that fails is an
  // error.
  const bool gone = ws_->Closed();
  if (auto st = ws_->Send(fmt::format("{{\"time\":{}}}", NowMillis(*env_->clock))); !st) {
    if (gone) {
      log::WithContext(ctx_).Info("发送时间数据错误,{}", st.error().Text());
    } else {
      log::WithContext(ctx_).Error("发送时间数据错误,{}", st.error().Text());
    }
    return End();
  }
  std::weak_ptr<Session> weak = weak_from_this();
  env_->ticker->At(Ticker::Clock::now() + env_->time_interval, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

void Session::WatchToken() {
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kEnded) return;
  }
  // The look is cheap and runs on the ticker; the store is asked on the pool, never on the ticker's thread.
  if (hold_ && hold_->Due()) {
    std::weak_ptr<Session> weak = weak_from_this();
    auto check = [weak](const Ctx&) {
      if (auto self = weak.lock()) self->CheckToken();
    };
    // A pool shutting down takes no task: every session is ending with it.
    if (auto st = env_->pool->Submit(ctx_, std::move(check)); !st) return;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  env_->ticker->At(Ticker::Clock::now() + env_->revocation_poll, [weak] {
    if (auto self = weak.lock()) self->WatchToken();
  });
}

void Session::CheckToken() {
  if (!hold_) return;
  if (auto refused = hold_->Check(ctx_)) Revoked(*refused);
}

void Session::Revoked(const Error& e) {
  {
    // The watch and a drain may both find the revocation: one error frame.
    std::lock_guard lk(mu_);
    if (state_ == State::kEnded) return;
  }
  log::WithContext(ctx_).Info("websocket令牌已失效，结束会话:{}", e.Text());
  Refuse("user", fmt::format("获取当前用户ID失败:{}", e.Text()), false, RefusalCode(e));
}

void Session::OnClosed(const std::string& reason) {
  log::WithContext(ctx_).Warn("websocket接收消息失败，连接断开:{}", reason.empty() ? "连接已关闭" : reason);
  End();
  log::WithContext(ctx_).Debug("websocket心跳退出");
}

void Session::Refuse(const std::string& item, const std::string& message, bool logged, int64_t code) {
  if (logged) log::WithContext(ctx_).Warn("{}", message);
  if (auto st = WebsocketErrorResponse(*ws_, code, item, message); !st) {
    log::WithContext(ctx_).Warn("发送Websocket错误消息失败:{}", st.error().Text());
  }
  End();
}

void Session::End() {
  std::shared_ptr<StreamBase> stream;
  std::shared_ptr<LockSession> lock;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kEnded) return;
    state_ = State::kEnded;
    stream = std::move(stream_);
    lock = std::move(lock_);
  }
  if (stream) stream->Stop();
  if (lock) lock->Leave();
  ctx_.Cancel();
  ws_->Close();
}

}  // namespace core::realtime
