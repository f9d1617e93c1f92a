/*
 * Speaks to etcd through the Transport, turning plain bytes into base64 JSON requests and the
 * answers back into typed results. One-shot operations are a single Transport call whose failure
 * is passed to the caller. Watches and lease renewals run as activities, with a thread of their
 * own, which the client tracks and the returned handle can cancel. NewConn probes until a server
 * answers and only then builds the client. Closing shuts the Transport first and then stops and
 * joins the tracked threads, so that they find it closed when their call returns.
 */
#include "frame/etcd/etcd.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "frame/etcd/transport.h"
#include "frame/log/log.h"

namespace core::etcd {

using internal::CallError;
using internal::I64;
using internal::Transport;

namespace {

constexpr const char* kLeaseNotFound = "etcdserver: requested lease not found";
// Both the sleep between two connection probes and the margin NewConn needs before its deadline to
// try again.
constexpr auto kProbePause = std::chrono::milliseconds(500);
// Pauses between failed streams double from this value up to the maximum: 200, 400, 800, 1600,
// 3200, 6400 ms, then 10 s.
constexpr auto kWatchMinPause = std::chrono::milliseconds(200);
constexpr auto kWatchMaxPause = std::chrono::seconds(10);
constexpr auto kKeepAliveRetry = std::chrono::milliseconds(500);
// Lower bound for the renewal period. A TTL of 1 s would give 333 ms and is raised to 500 ms.
constexpr auto kKeepAliveMinPeriod = std::chrono::milliseconds(500);
// How long a keep-alive keeps trying before the first renewal told it the lease's TTL.
constexpr auto kUnknownTtlGrace = std::chrono::seconds(10);

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A field that fails to decode is left empty and a value that is not an object gives a default
// KeyValue; neither is reported as an error.
KeyValue ParseKv(const Json& j) {
  KeyValue kv;
  if (!j.is_object()) return kv;
  if (auto k = Base64Decode(j.value("key", std::string()))) kv.key = std::move(*k);
  if (auto v = Base64Decode(j.value("value", std::string()))) kv.value = std::move(*v);
  kv.create_revision = I64(j, "create_revision");
  kv.mod_revision = I64(j, "mod_revision");
  kv.version = I64(j, "version");
  kv.lease = I64(j, "lease");
  return kv;
}

// Returns 0 when the answer has no header, which the watch takes as "no revision known".
int64_t HeaderRevision(const Json& j) {
  auto it = j.find("header");
  return it == j.end() ? 0 : I64(*it, "revision");
}

// An "error" member inside an answer (streamed answers carry their failures this way).
std::optional<Error> EmbeddedError(const Json& j) {
  auto it = j.find("error");
  if (it == j.end()) return std::nullopt;
  if (it->is_string()) {
    // An empty error string counts as no error, so the answer is read on as a success.
    if (it->get<std::string>().empty()) return std::nullopt;
    return Errorf(it->get<std::string>());
  }
  if (it->is_object()) return Errorf(it->value("message", std::string("etcdclient: stream error")));
  return std::nullopt;
}

// A background thread that can be told to stop and waits interruptibly. The client holds every activity until its
// thread has finished (and joins the rest when it closes), and a handle holds it while its owner wants it, so the
// thread itself needs no reference and is always joined by someone else: a callback may cancel its own activity
// (that only asks the thread to end).
class Activity {
 public:
  // Joins without raising stop_, so the last reference may go only after Stop was called or the
  // thread has finished; otherwise this blocks until Run returns by itself. A std::thread
  // destroyed while still joinable would terminate the process.
  virtual ~Activity() { Join(); }

  // Called after construction, never from a constructor, because Run is virtual. The thread holds
  // a bare `this`, so the object must outlive it. finished_ is set after Run has returned, which
  // is what lets Track drop the activity.
  void Start() {
    thread_ = std::thread([this] {
      Run();
      finished_.store(true);
    });
  }

  void Stop() {
    {
      // The flag changes under the mutex so that a thread between testing stop_ and going to sleep
      // cannot miss the wake-up. The lock is released before Join, since the thread needs mu_
      // itself in order to see the flag and end.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    Join();
  }

  bool Stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  bool Finished() const { return finished_.load(); }

 protected:
  virtual void Run() = 0;

  // Sleeps for d unless stopped first; returns false when stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    // The predicate makes other notifications on cv_ and spurious wake-ups go back to sleep for
    // the rest of the time. A duration of zero does not sleep but still reports a stop.
    return !cv_.wait_for(lk, d, [this] { return stop_; });
  }

  // Guards stop_ and also what WatchActivity shares with WaitCreated: created_, failures_ and
  // last_error_. Both classes wait on the one cv_, so a change that a waiter depends on needs
  // notify_all.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;

 private:
  // From the activity's own thread there is nothing to wait for: the thread ends when its callback returns.
  void Join() {
    // A handle and Close may stop the same activity from two threads. The lock lets one of them
    // join while the other waits and then finds the thread no longer joinable. It is separate from
    // mu_ because the thread being joined still needs that one.
    std::lock_guard join_lk(join_mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::mutex join_mu_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

class ActivityHandle final : public Handle {
 public:
  explicit ActivityHandle(std::shared_ptr<Activity> a) : a_(std::move(a)) {}
  ~ActivityHandle() override { Cancel(); }
  // May be called repeatedly: the reference is kept, and a second Stop finds nothing left to join.
  void Cancel() override {
    if (a_) a_->Stop();
  }

 private:
  std::shared_ptr<Activity> a_;
};

// Keeps one watch alive over many streams. Run opens a stream, advances next_rev_ with what it
// reads, and after a break opens another from that revision. WaitCreated lets the starting thread
// block until the first stream is in place.
class WatchActivity final : public Activity {
 public:
  WatchActivity(std::shared_ptr<Transport> t, std::string prefix, WatchCallback cb, int64_t start_revision)
      : t_(std::move(t)), prefix_(std::move(prefix)), cb_(std::move(cb)), next_rev_(start_revision) {}

  // Waits until the first stream was created, or failed (once over every endpoint without a deadline), or the
  // deadline passed. Returns the failure when no stream exists.
  Status WaitCreated(const Ctx& ctx, size_t endpoints) {
    std::unique_lock lk(mu_);
    auto ready = [&] {
      // Without a deadline the number of failures ends the wait: with 3 endpoints, the third one
      // does. With a deadline failures do not end it, and the thread goes on retrying until the
      // time is up.
      return created_ || stop_ || ctx.Cancelled() || (!ctx.deadline && failures_ >= std::max<size_t>(1, endpoints));
    };
    if (ctx.deadline) {
      cv_.wait_until(lk, *ctx.deadline, ready);
    } else {
      while (!ready()) cv_.wait_for(lk, std::chrono::milliseconds(200));
    }
    // Tested first, so a stream created at the last moment wins over a cancellation or deadline
    // that arrived with it.
    if (created_) return Ok();
    if (ctx.Cancelled()) return Fail(DoneError(ctx));
    // The recorded failure tells more than a bare deadline message, which remains for the case
    // where no attempt had failed yet.
    if (last_error_) return Fail(*last_error_);
    return Fail(KindError(ErrorKind::kDeadline, "context deadline exceeded"));
  }

 protected:
  void Run() override {
    auto pause = kWatchMinPause;
    while (!Stopping()) {
      // Built anew in each round so that a reconnect carries the current next_rev_. An empty
      // prefix is sent as a single zero byte, which with the zero-byte range_end means the whole
      // key space in etcd.
      Json create = {{"key", Base64Encode(prefix_.empty() ? std::string(1, '\0') : prefix_)},
                     {"range_end", Base64Encode(PrefixEnd(prefix_))}};
      // 64-bit integers travel as decimal strings in protobuf's JSON form; the lease IDs and TTLs
      // below are sent the same way.
      if (next_rev_ > 0) create["start_revision"] = std::to_string(next_rev_);
      std::optional<Error> stream_error;
      bool was_created = false;
      // Handles one answer of the stream. It returns false after a failure, with stream_error set,
      // and otherwise true until a stop is requested.
      auto on_line = [&](const Json& j) -> bool {
        if (auto e = EmbeddedError(j)) {
          if (e->message.find("invalid auth token") != std::string::npos) t_->DropToken();
          stream_error = *e;
          return false;
        }
        auto it = j.find("result");
        if (it == j.end() || !it->is_object()) return !Stopping();
        const Json& res = *it;
        int64_t rev = HeaderRevision(res);
        // A watch refused at creation comes back created and canceled at once (for example with a token that
        // expired on the server): that is no watch.
        if (res.value("canceled", false)) {
          int64_t compact = I64(res, "compact_revision");
          if (compact > 0) {
            // The revision to resume from is gone; carry on from the oldest one kept and tell the caller.
            next_rev_ = compact;
            Deliver(WatchResponse{{}, rev, true});
            stream_error = Errorf(fmt::format("etcdserver: mvcc: required revision has been compacted ({})", compact));
          } else {
            auto reason = res.value("cancel_reason", std::string());
            if (reason.find("invalid auth token") != std::string::npos) t_->DropToken();
            stream_error = Errorf("etcdclient: watch canceled by the server: " + reason);
          }
          return false;
        }
        if (res.value("created", false)) {
          was_created = true;
          // Fixes the starting point when the caller gave none. Created at revision 41, the watch
          // expects 42 next, so a stream that breaks before its first event still resumes there
          // and skips no change.
          if (next_rev_ == 0) next_rev_ = rev + 1;
          pause = kWatchMinPause;
          {
            std::lock_guard lk(mu_);
            created_ = true;
          }
          cv_.notify_all();
        }
        auto ev = res.find("events");
        if (ev != res.end() && ev->is_array() && !ev->empty()) {
          WatchResponse batch;
          batch.revision = rev;
          for (const auto& e : *ev) {
            Event event;
            // Anything but "DELETE" is a put, including a missing type, because protobuf's JSON
            // form usually omits default enum values.
            event.type = e.value("type", std::string()) == "DELETE" ? Event::Type::kDelete : Event::Type::kPut;
            if (auto kv = e.find("kv"); kv != e.end()) event.kv = ParseKv(*kv);
            // An event at revision 57 makes 58 the next one wanted; the maximum keeps the position
            // from moving back. This happens before Deliver, so a batch whose callback throws is
            // not asked for again.
            next_rev_ = std::max(next_rev_, event.kv.mod_revision + 1);
            batch.events.push_back(std::move(event));
          }
          // Runs the callback on this thread: the next answer is not handled until it returns.
          Deliver(batch);
        } else if (!res.value("created", false) && rev > 0) {
          // Moves the resume point forward while the prefix is quiet, for example to 91 after a
          // header revision of 90, so that a later reconnect is less likely to ask for a compacted
          // revision.
          next_rev_ = std::max(next_rev_, rev + 1);  // a progress notification
        }
        return !Stopping();
      };
      auto r = t_->Stream("/v3/watch", Json{{"create_request", create}}, on_line, [this] { return Stopping(); });
      // A requested stop or a closed client is no failure, so nothing is recorded or logged.
      if (Stopping() || t_->Closed()) return;
      // The error found inside the stream comes first since it is the cause; the result of Stream
      // comes next, and a stream that ended without either still counts as a failure.
      Error failure = stream_error ? *stream_error : (!r ? r.error().error : Errorf("etcdclient: watch ended"));
      {
        std::lock_guard lk(mu_);
        last_error_ = failure;
        ++failures_;
      }
      cv_.notify_all();
      // Failures before the first creation are left to WaitCreated to report. created_ is read
      // without the lock here because this thread is its only writer.
      if (created_) log::Warn("etcd watch {} interrupted, resuming at revision {}: {}", prefix_, next_rev_, failure.Text());
      // A stream that had been up starts again from the shortest pause; the doubling below is for
      // attempts that fail in a row.
      if (was_created) pause = kWatchMinPause;
      if (!Pause(pause)) return;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kWatchMaxPause);
    }
  }

 private:
  // An exception leaving a thread's function would terminate the process, so it is logged and the
  // watch goes on with the next answer.
  void Deliver(const WatchResponse& batch) {
    try {
      cb_(batch);
    } catch (const std::exception& e) {
      log::Error("etcd watch callback of {} failed: {}", prefix_, e.what());
    } catch (...) {
      log::Error("etcd watch callback of {} failed", prefix_);
    }
  }

  std::shared_ptr<Transport> t_;
  std::string prefix_;
  WatchCallback cb_;
  // The next revision wanted, 0 until known. After Start the watch thread alone touches it, so it
  // needs no lock.
  int64_t next_rev_;
  // Stays true once the first stream was created, even while a later one is down.
  bool created_ = false;
  size_t failures_ = 0;
  std::optional<Error> last_error_;
};

Result<int64_t> KeepAliveOnceWith(Transport& t, const Ctx& ctx, int64_t lease) {
  auto r = t.Call(ctx, "/v3/lease/keepalive", Json{{"ID", std::to_string(lease)}});
  if (!r) return Fail(r.error().error);
  if (auto e = EmbeddedError(*r)) return Fail(*e);
  // The gateway wraps streamed answers in "result"; an answer without that wrapper is read
  // directly.
  const Json& res = r->contains("result") ? (*r)["result"] : *r;
  int64_t ttl = I64(res, "TTL");
  // The gateway answers a keep-alive of an unknown lease with a TTL of 0 rather than an error.
  if (ttl <= 0) return Fail(KindError(ErrorKind::kNotFound, kLeaseNotFound));
  return ttl;
}

// Renews one lease until it is stopped, the lease is gone, or its last known term has run out. Run
// tracks that term in `expires`, and passing errors are retried within it.
class KeepAliveActivity final : public Activity {
 public:
  KeepAliveActivity(std::shared_ptr<Transport> t, int64_t lease, std::function<void(const Error&)> on_end)
      : t_(std::move(t)), lease_(lease), on_end_(std::move(on_end)) {}

 protected:
  void Run() override {
    using clock = std::chrono::steady_clock;
    auto expires = clock::now() + kUnknownTtlGrace;
    while (!Stopping()) {
      const auto sent = clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expires - sent);
      // A request may take as long as the lease still has, but at least 1 s, so that an attempt
      // with 200 ms left still has a chance of being answered.
      Ctx ctx = Ctx().WithTimeout(std::max<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
      auto r = KeepAliveOnceWith(*t_, ctx, lease_);
      // Checked before the result is looked at, so a call that failed because of the stop or close
      // does not reach on_end_.
      if (Stopping() || t_->Closed()) return;
      if (r) {
        // The server renewed the lease between the request and its answer: the new term and the next renewal are
        // counted from the request, so that a slow answer (a loaded server) does not push every later renewal
        // back by its own delay. An answer slower than the period renews again at once.
        expires = sent + std::chrono::seconds(*r);
        // A TTL of 30 s gives a period of 10 s, which leaves room for failed attempts before the
        // lease expires.
        auto period = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(*r * 1000 / 3), kKeepAliveMinPeriod);
        // With a 10 s period and an answer that took 2 s, 8 s remain. A negative rest becomes 0
        // below.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(sent + period - clock::now());
        if (!Pause(std::max(wait, std::chrono::milliseconds(0)))) return;
        continue;
      }
      // A missing lease cannot be renewed, so it ends the loop at once. Other errors end it only
      // when the term has passed.
      if (Is(r.error(), ErrorKind::kNotFound) || clock::now() >= expires) {
        End(r.error());
        return;
      }
      if (!Pause(kKeepAliveRetry)) return;
    }
  }

 private:
  // Run returns right after this call, which keeps on_end_ to one call at most. An empty function
  // is allowed, and exceptions are caught so that they do not leave the thread.
  void End(const Error& e) {
    if (!on_end_) return;
    try {
      on_end_(e);
    } catch (...) {
      log::Error("etcd keep-alive callback of lease {} failed", lease_);
    }
  }

  std::shared_ptr<Transport> t_;
  int64_t lease_;
  std::function<void(const Error&)> on_end_;
};

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Transport> t, size_t endpoints) : t_(std::move(t)), endpoints_(endpoints) {}
  ~ClientImpl() override { Close(); }

  Result<GetResult> Get(const Ctx& ctx, std::string_view key) override {
    // With no range_end the request covers exactly this key.
    return Range(ctx, Json{{"key", Base64Encode(key)}});
  }

  Result<GetResult> GetPrefix(const Ctx& ctx, std::string_view prefix) override {
    return Range(ctx, Json{{"key", Base64Encode(prefix.empty() ? std::string(1, '\0') : std::string(prefix))},
                           {"range_end", Base64Encode(PrefixEnd(prefix))},
                           {"sort_order", "ASCEND"},
                           {"sort_target", "KEY"}});
  }

  Status Put(const Ctx& ctx, std::string_view key, std::string_view value, int64_t lease) override {
    Json body = {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
    if (lease != 0) body["lease"] = std::to_string(lease);
    auto r = t_->Call(ctx, "/v3/kv/put", body);
    if (!r) return Fail(r.error().error);
    return Ok();
  }

  Result<int64_t> Delete(const Ctx& ctx, std::string_view key) override {
    return DeleteRange(ctx, Json{{"key", Base64Encode(key)}});
  }

  Result<int64_t> DeletePrefix(const Ctx& ctx, std::string_view prefix) override {
    return DeleteRange(ctx, Json{{"key", Base64Encode(prefix.empty() ? std::string(1, '\0') : std::string(prefix))},
                                 {"range_end", Base64Encode(PrefixEnd(prefix))}});
  }

  Result<Lease> Grant(const Ctx& ctx, int64_t ttl_seconds) override {
    auto r = t_->Call(ctx, "/v3/lease/grant", Json{{"TTL", std::to_string(ttl_seconds)}});
    if (!r) return Fail(r.error().error);
    if (auto e = EmbeddedError(*r)) return Fail(*e);
    return Lease{I64(*r, "ID"), I64(*r, "TTL")};
  }

  Result<int64_t> KeepAliveOnce(const Ctx& ctx, int64_t lease) override { return KeepAliveOnceWith(*t_, ctx, lease); }

  // Returns without waiting for the first renewal, so a lease that is already gone is reported
  // through on_end.
  std::unique_ptr<Handle> KeepAlive(int64_t lease, std::function<void(const Error&)> on_end) override {
    auto a = std::make_shared<KeepAliveActivity>(t_, lease, std::move(on_end));
    Track(a);
    a->Start();
    return std::make_unique<ActivityHandle>(a);
  }

  Status Revoke(const Ctx& ctx, int64_t lease) override {
    auto r = t_->Call(ctx, "/v3/lease/revoke", Json{{"ID", std::to_string(lease)}});
    if (!r) return Fail(r.error().error);
    return Ok();
  }

  Result<std::unique_ptr<Handle>> Watch(const Ctx& ctx, std::string_view prefix, WatchCallback callback,
                                        int64_t start_revision) override {
    if (t_->Closed()) return Fail(Errorf("etcdclient: client is closed"));
    auto a = std::make_shared<WatchActivity>(t_, std::string(prefix), std::move(callback), start_revision);
    // Tracked before it starts, so a running thread can be found by Close.
    Track(a);
    a->Start();
    if (auto st = a->WaitCreated(ctx, endpoints_); !st) {
      // Ends the thread before the error is returned, so the callback is not running any more. The
      // stopped activity stays listed until a later Track or Close lets it go.
      a->Stop();
      return Fail(st.error());
    }
    return std::unique_ptr<Handle>(std::make_unique<ActivityHandle>(a));
  }

  void Close() override {
    // Comes before the stops so that the loops, which test Closed() after their calls, end rather
    // than retry.
    t_->Close();
    std::vector<std::shared_ptr<Activity>> all;
    {
      std::lock_guard lk(mu_);
      // The list is taken out under the lock but stopped outside it: Stop may wait for a callback,
      // and a callback that starts another activity needs mu_ in Track. A second Close finds the
      // list empty.
      all.swap(activities_);
    }
    for (auto& a : all) a->Stop();
  }

  // For the shared reader: a range whose failure tells whether the server could be reached.
  internal::CallResult<GetResult> GetPrefixDetailed(const Ctx& ctx, std::string_view prefix) {
    Json body = {{"key", Base64Encode(prefix.empty() ? std::string(1, '\0') : std::string(prefix))},
                 {"range_end", Base64Encode(PrefixEnd(prefix))},
                 {"sort_order", "ASCEND"},
                 {"sort_target", "KEY"}};
    return RangeDetailed(ctx, body);
  }

 private:
  internal::CallResult<GetResult> RangeDetailed(const Ctx& ctx, const Json& body) {
    auto r = t_->Call(ctx, "/v3/kv/range", body);
    if (!r) return std::unexpected(r.error());
    GetResult out;
    out.revision = HeaderRevision(*r);
    // An answer without "kvs" is a success with no keys, not an error.
    if (auto it = r->find("kvs"); it != r->end() && it->is_array()) {
      for (const auto& kv : *it) out.kvs.push_back(ParseKv(kv));
    }
    // The server sorts already; keep the promise even if a proxy in between did not.
    std::stable_sort(out.kvs.begin(), out.kvs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
    return out;
  }

  Result<GetResult> Range(const Ctx& ctx, const Json& body) {
    auto r = RangeDetailed(ctx, body);
    if (!r) return Fail(r.error().error);
    return std::move(*r);
  }

  Result<int64_t> DeleteRange(const Ctx& ctx, const Json& body) {
    auto r = t_->Call(ctx, "/v3/kv/deleterange", body);
    if (!r) return Fail(r.error().error);
    return I64(*r, "deleted");
  }

  // Keeps the activity until its thread has finished; the finished ones are let go here (joined by whoever drops
  // the last reference, which is never their own thread: it has finished).
  void Track(const std::shared_ptr<Activity>& a) {
    // Declared outside the locked block so that the finished activities are destroyed, and their
    // threads joined, after mu_ is released.
    std::vector<std::shared_ptr<Activity>> done;
    {
      std::lock_guard lk(mu_);
      for (auto it = activities_.begin(); it != activities_.end();) {
        if ((*it)->Finished()) {
          done.push_back(std::move(*it));
          it = activities_.erase(it);
        } else {
          ++it;
        }
      }
      activities_.push_back(a);
    }
  }

  std::shared_ptr<Transport> t_;
  size_t endpoints_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Activity>> activities_;
};

}  // namespace

// Raises the last byte that is not 0xff and cuts off what follows: "ab" gives "ac", and "a"
// followed by 0xff gives "b". A prefix that is empty or made of 0xff bytes alone has no such byte
// and gets the open end.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i-- > 0;) {
    // The comparison and the increment go through unsigned char because a plain char may be
    // signed, and bytes from 0x80 up would then compare as negative.
    if (static_cast<unsigned char>(end[i]) < 0xff) {
      end[i] = static_cast<char>(static_cast<unsigned char>(end[i]) + 1);
      end.resize(i + 1);
      return end;
    }
  }
  return std::string(1, '\0');  // no upper bound
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and are padded to four characters. "M" (77) gives the 6-bit
  // values 19 and 16, hence "TQ==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is stripped and not required, so "TQ" and "TQ==" both give "M". Characters outside the
// standard alphabet, including line breaks and an "=" in the middle, make the whole decode fail.
Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return Fail(Errorf("etcdclient: illegal base64 data"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Emits a byte as soon as 8 bits are there. "TQ" brings 12 bits: one byte goes out and the 4
    // left over are dropped. Older bits remain in acc, which is why the byte is masked.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Result<std::shared_ptr<Client>> NewConn(const Options& opts) {
  // Empty entries do not count, so a list of blank strings fails like an empty one, before a
  // connection is tried.
  size_t endpoints = std::count_if(opts.endpoints.begin(), opts.endpoints.end(), [](const auto& e) { return !e.empty(); });
  if (endpoints == 0) return Fail(Errorf("etcdclient: no available endpoints"));
  auto t = std::make_shared<Transport>(opts);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opts.dial_timeout_seconds > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.dial_timeout_seconds);
  }
  for (;;) {
    Ctx ctx;
    // The same absolute deadline serves every round, so retries do not extend the dial limit.
    ctx.deadline = deadline;
    internal::CallResult<void> r;
    // With credentials, authenticating is itself the probe; without them a status request does
    // that work.
    if (t->HasCredentials()) {
      r = t->Authenticate(ctx);
    } else if (auto s = t->Call(ctx, "/v3/maintenance/status", Json::object()); !s) {
      r = std::unexpected(s.error());
    }
    if (r) break;
    // The server answered and refused (for example the credentials): no use waiting.
    if (!r.error().transport) return Fail(r.error().error);
    // Gives up when the pause would reach the deadline. With a limit of 5 s, a failure after 4.6 s
    // returns at once, since 4.6 + 0.5 is past it. Without a limit the loop goes on until a server
    // answers.
    if (deadline && std::chrono::steady_clock::now() + kProbePause >= *deadline) {
      return Fail(KindError(ErrorKind::kDeadline, "context deadline exceeded: " + r.error().error.Text()));
    }
    std::this_thread::sleep_for(kProbePause);
  }
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(std::move(t), endpoints));
}

Result<Opened> NewEtcd(const config::EtcdConf& conf) {
  // Positional initialisation: the order must match the fields of Options.
  Options opts{conf.Endpoints, conf.DialTimeout, conf.Username, conf.Password};
  auto c = NewConn(opts);
  if (!c) return Fail(c.error());
  std::shared_ptr<Client> client = *c;
  // The clean-up holds its own reference, so the client lives at least as long as that function
  // does.
  return Opened{client, [client] { client->Close(); }};
}

config::SharedReader MakeSharedReader() {
  return [](const config::EtcdParams& p) -> std::expected<std::vector<config::SharedEntry>, config::SharedReadError> {
    Options opts{p.endpoints, p.dial_timeout_seconds, p.username, p.password};
    auto c = NewConn(opts);
    // A failure of NewConn, refused credentials included, is reported as a connection error; for
    // the read below the transport flag decides.
    if (!c) return std::unexpected(config::SharedReadError{true, c.error()});
    // GetPrefixDetailed is not part of Client. The cast holds because NewConn creates nothing but
    // ClientImpl.
    auto* impl = static_cast<ClientImpl*>(c->get());
    Ctx ctx;
    // The read gets a fresh limit of its own, so with 5 s configured, connecting and reading
    // together may take about 10 s.
    if (p.dial_timeout_seconds > 0) ctx = ctx.WithTimeout(std::chrono::seconds(p.dial_timeout_seconds));
    auto r = impl->GetPrefixDetailed(ctx, p.prefix);
    (*c)->Close();
    if (!r) return std::unexpected(config::SharedReadError{r.error().transport, r.error().error});
    std::vector<config::SharedEntry> out;
    out.reserve(r->kvs.size());
    for (auto& kv : r->kvs) out.push_back(config::SharedEntry{std::move(kv.key), std::move(kv.value)});
    return out;
  };
}

}  // namespace core::etcd
