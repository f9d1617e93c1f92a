// Connections over hiredis and the per-node pool.
#include "frame/redis/pool.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace core::redis {

namespace {

// Carries Redis commands over hiredis connections and shares a bounded set of them per node. A
// caller obtains a lease from the pool, which reuses an idle connection or dials one, then runs
// exchanges through it; destroying the lease hands the connection back. Any transport failure sets
// the connection's broken flag, and the pool reads that flag on return to decide between keeping
// and closing it. The idle list, the count of open connections and the closed flag change only
// under the pool mutex, while dialling happens outside it.
timeval ToTimeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

// Copies the whole reply tree, so the caller can free the hiredis reply straight afterwards.
// Strings are copied by length, which keeps embedded zero bytes; nested arrays recurse, and a type
// without its own case becomes nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

}  // namespace

const Error& ClosedError() {
  static const Error e = Errorf("redis: client is closed");
  return e;
}

Status CheckCtx(const Ctx& ctx) {
  if (ctx.Done()) return Fail(DoneError(ctx));
  return Ok();
}

// Splits at the last colon, so "[::1]:6379" gives host "::1" and port 6379, while ":6379" falls
// back to 127.0.0.1.
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) {
    return Fail(Errorf(fmt::format("redis: address {}: missing port in address", addr)));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  auto [p, ec] = std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  // The parse must consume all the text after the colon: "6379x" is refused, as are 0 and 65536.
  if (ec != std::errc() || p != addr.data() + addr.size() || port <= 0 || port > 65535) {
    return Fail(Errorf(fmt::format("redis: address {}: invalid port", addr)));
  }
  return std::pair{host, port};
}

// ---- Conn ----

Conn::Conn(redisContext* c, const NodeOptions& opts) : c_(c), addr_(opts.addr), io_timeout_(opts.io_timeout) {}

Conn::~Conn() {
  if (c_ != nullptr) redisFree(c_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const NodeOptions& opts, const Ctx& ctx) {
  if (auto st = CheckCtx(ctx); !st) return Fail(st.error());
  auto hp = SplitAddr(opts.addr);
  if (!hp) return Fail(hp.error());
  auto timeout = opts.dial_timeout;
  // The caller's remaining time can shorten the dial time-out but not extend it: with 10000 ms
  // configured and 300 ms left, the dial gets 300 ms. The floor of 1 ms keeps zero or negative
  // values out of the timeval.
  if (auto left = ctx.Remaining()) timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, *left));
  redisContext* c = redisConnectWithTimeout(hp->first.c_str(), hp->second, ToTimeval(timeout));
  // A server that cannot be reached is told apart by its kind: the reply writers answer it without the address,
  // and the log names it as the server's fault, whatever status the caller gets.
  if (c == nullptr)
    return Fail(KindError(ErrorKind::kConnection, fmt::format("dial tcp {}: out of memory", opts.addr)));
  if (c->err != 0) {
    Error e = KindError(ErrorKind::kConnection, fmt::format("dial tcp {}: {}", opts.addr, c->errstr));
    redisFree(c);
    return Fail(e);
  }
  redisEnableKeepAlive(c);
  // From here the unique_ptr owns the context, so the early returns below free it.
  std::unique_ptr<Conn> conn(new Conn(c, opts));
  // A new connection identifies itself before it is used: password first, then the database.
  if (!opts.password.empty()) {
    auto r = conn->Command(ctx, {"AUTH", opts.password});
    if (!r) return Fail(r.error());
    if (r->IsError()) return Fail(Errorf(r->str));
  }
  if (opts.db != 0) {
    auto r = conn->Command(ctx, {"SELECT", std::to_string(opts.db)});
    if (!r) return Fail(r.error());
    if (r->IsError()) return Fail(Errorf(r->str));
  }
  return conn;
}

Status Conn::SetTimeout(std::chrono::milliseconds t) {
  // The cached value saves a call when the limit is unchanged. It starts at -1, which no clamped
  // time-out equals, so the first exchange does set it.
  if (t == current_timeout_) return Ok();
  if (redisSetTimeout(c_, ToTimeval(t)) != REDIS_OK) {
    broken_ = true;
    return Fail(Failure("set timeout"));
  }
  current_timeout_ = t;
  return Ok();
}

// Marks the connection broken as well as building the error, so calling it retires the connection.
// Socket time-outs are recognised by hiredis's error text and reported uniformly as "i/o timeout".
Error Conn::Failure(const char* what) {
  broken_ = true;
  std::string text = c_->errstr;
  if (c_->err == REDIS_ERR_IO && (text.find("temporarily unavailable") != std::string::npos ||
                                  text.find("timed out") != std::string::npos)) {
    text = "i/o timeout";
  } else if (c_->err == REDIS_ERR_EOF || text.empty()) {
    text = "EOF";
  }
  return KindError(ErrorKind::kConnection, fmt::format("redis: {} tcp {}: {}", what, addr_, text));
}

// Replies match commands by position alone, so a failure midway must break the connection:
// leftover replies would otherwise answer the next caller. A context that is already done fails
// before anything is written and leaves the connection usable. Error replies from the server count
// as successful reads and are returned in place.
Result<std::vector<Reply>> Conn::Exchange(const Ctx& ctx, const std::vector<std::vector<std::string>>& cmds) {
  if (broken_) return Fail(KindError(ErrorKind::kConnection, fmt::format("redis: connection to {} is broken", addr_)));
  if (auto st = CheckCtx(ctx); !st) return Fail(st.error());
  auto timeout = io_timeout_;
  if (auto left = ctx.Remaining()) timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, *left));
  if (auto st = SetTimeout(timeout); !st) return Fail(st.error());

  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& args : cmds) {
    argv.clear();
    lens.clear();
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // This only appends to the output buffer; the first redisGetReply below flushes it, so three
    // commands go out together before three replies are read. Explicit lengths let arguments hold
    // any bytes.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return Fail(Failure("write"));
    }
  }
  std::vector<Reply> out;
  out.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
      if (raw != nullptr) freeReplyObject(raw);
      return Fail(Failure("read"));
    }
    out.push_back(Convert(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return out;
}

Result<Reply> Conn::Command(const Ctx& ctx, const std::vector<std::string>& args) {
  auto r = Exchange(ctx, {args});
  if (!r) return Fail(r.error());
  return std::move(r->front());
}

bool Conn::Healthy() const {
  if (broken_ || c_->err != 0) return false;
  pollfd p{};
  p.fd = c_->fd;
  p.events = POLLIN;
  // A zero time-out makes this a check without waiting. A poll error gives -1 and so also counts
  // as unhealthy.
  int n = ::poll(&p, 1, 0);
  // Nothing is expected from the server between exchanges: readable means closed (EOF) or out of step.
  return n == 0;
}

// ---- Lease and Pool ----

Lease::~Lease() {
  // A moved-from lease has a null pool and returns nothing. The pool is held by raw pointer and
  // must outlive its leases.
  if (pool_ != nullptr && conn_) pool_->Put(std::move(conn_));
}

Pool::Pool(NodeOptions opts) : opts_(std::move(opts)) {
  // With a size of 0, no connection could ever be opened and Get would only wait.
  if (opts_.pool_size == 0) opts_.pool_size = 1;
}

Pool::~Pool() { Close(); }

Result<Lease> Pool::Get(const Ctx& ctx) {
  // The limit is fixed once, so repeated wake-ups do not extend the wait.
  auto wait_until = std::chrono::steady_clock::now() + opts_.pool_timeout;
  if (ctx.deadline && *ctx.deadline < wait_until) wait_until = *ctx.deadline;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ClosedError());
    if (auto st = CheckCtx(ctx); !st) return Fail(st.error());
    if (!idle_.empty()) {
      // Takes the most recently returned connection first.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->Healthy()) return Lease(this, std::move(conn));
      // The server dropped it while idle (restart, time-out): replace it with a fresh one.
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
      continue;
    }
    if (open_ < opts_.pool_size) {
      // Reserves the slot before unlocking, so concurrent dials cannot exceed pool_size. A failed
      // dial returns the slot and wakes one waiter, which may then try its own.
      ++open_;
      lock.unlock();
      auto conn = Conn::Dial(opts_, ctx);
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return Fail(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    // A time-out is final only if there is still neither an idle connection nor a free slot;
    // otherwise the loop goes round again. The context check comes first so that an expired
    // deadline is reported as such, not as a pool time-out.
    if (cv_.wait_until(lock, wait_until) == std::cv_status::timeout && idle_.empty() && open_ >= opts_.pool_size) {
      if (auto st = CheckCtx(ctx); !st) return Fail(st.error());
      return Fail(Errorf("redis: connection pool timeout"));
    }
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  // Either branch wakes one waiter: a dropped connection frees a slot to dial, a kept one can be
  // reused.
  if (closed_ || conn->Broken()) {
    --open_;
    lock.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Leased connections stay counted until Put sees the closed flag and drops them. A second call
    // finds the idle list empty and subtracts 0.
    open_ -= idle_.size();
    // The swapped-out connections are closed when drop goes out of scope, after the mutex is
    // released.
    drop.swap(idle_);
  }
  cv_.notify_all();
}

}  // namespace core::redis
