// One websocket session of GET /core/ws/:type: the opening phase (token, project, rights, permission list, the
// subscription text), then a stream fed by one subscriber registry, the server clock, or nothing for an unknown
// type. A session holds no thread while idle: the transport hands it the client's messages and the end of the
// connection, its queue wakes a drain task on a lane of the task pool, and one ticker thread drives the clock
// frames and the first-message deadlines of every session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame/auth/auther.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "realtime/channel_map.h"
#include "realtime/kinds.h"

namespace core::http {
class WebSocket;
}
namespace core::task {
class Pool;
}
namespace core::tabledata {
class PermissionSource;
}

namespace core::realtime {

class DocLocks;
class LockSession;
class TokenHold;

// What a session's client may send in one message (http::WebSocket::SetReadLimit). The subscription kinds take their
// query (lists of records, data points and warning choices) in the first message, as large as a URL's may be;
// everything else a client sends is only read to know the connection alive. Lock sessions take kLockMessageBytes.
inline constexpr size_t kQueryMessageBytes = size_t{1} << 20;
inline constexpr size_t kIdleMessageBytes = 4096;

// The bound of a session's messages while it waits for its subscription (`type`, and whether the URL brought it).
size_t OpeningMessageBound(const std::string& type, bool query_in_url);

// The `data` of a message of the first-message form ({"type": text, "data": any}) written again as JSON text (null
// when absent), or the cause why the message is not of that form.
std::expected<std::string, std::string> QueryMsgData(const std::string& message, int max_json_depth);

// One thread that runs short timed callbacks (a clock frame, a deadline) for every session of the process.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker();
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Runs `fn` on the ticker's thread at `when` (at once when it has passed); it must not block.
  void At(Clock::time_point when, std::function<void()> fn);
  size_t Pending() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest exists
};

// Whether a user of a project is an administrator.
using AdminCheck = std::function<Result<bool>(const Ctx& ctx, const std::string& project, const std::string& user)>;

// What every session uses; built once by the module.
struct SessionEnv {
  std::shared_ptr<const auth::Auther> auther;
  std::string root_user;  // `Root.UserName`: full rights without a lookup
  AdminCheck admin_check;
  std::shared_ptr<const tabledata::PermissionSource> permissions;
  TagLookup tags;
  std::shared_ptr<task::Pool> pool;
  std::shared_ptr<Registries> registries;
  std::shared_ptr<Ticker> ticker;
  // The document locks of "lock" sessions; without them the type is refused as unknown.
  std::shared_ptr<DocLocks> locks;
  int max_json_depth = 0;
  // How long a session waits for the client's first message (its subscription).
  std::chrono::milliseconds first_message_timeout{30000};
  // The clock frames' interval.
  std::chrono::milliseconds time_interval{10000};
  // Sessions open now (counters and tests).
  std::shared_ptr<std::atomic<int64_t>> open = std::make_shared<std::atomic<int64_t>>(0);
  // The time of the clock frames, of data frames without one, of the queues' grace and the revocation checks.
  // Required: Session::Open refuses an environment without it.
  std::shared_ptr<core::Clock> clock;
  // An open session ends once its token is revoked (its user deleted, the token logged out). How often it looks at
  // the authenticator's revocation mark of its user (which moves at once with a revocation in this process), and how
  // often it asks the revoked-token store all the same (for revocations made by other processes).
  std::chrono::milliseconds revocation_poll{1000};
  std::chrono::milliseconds revocation_recheck{15000};
};

// The session's request, filled by the endpoint; never decoded from client input.
struct WebsocketReceiveMsg {
  std::string ID;  // the session's key in its registry
  std::string SubType;
  bool Unsubscribe = false;
  std::string Filter;  // the subscription text
  std::string Token;
  bool NeedLatestData = false;
  // For the log: the token masked.
  std::string Describe() const;
};

// What the upgrade request carried.
struct OpenRequest {
  std::string type;     // path parameter
  std::string token;    // URL parameter, "Bearer <token>"
  std::string project;  // URL parameter "x-request-project"
  std::string query;    // URL parameter: the subscription text, when given
};

class StreamBase {
 public:
  virtual ~StreamBase() = default;
  // Leaves the registry, then closes the queue.
  virtual void Stop() = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes over an upgraded connection; every way out closes it.
  static void Open(std::shared_ptr<const SessionEnv> env, std::shared_ptr<http::WebSocket> ws, OpenRequest req,
                   const Ctx& from);
  ~Session();

  Session(std::shared_ptr<const SessionEnv> env, std::shared_ptr<http::WebSocket> ws, OpenRequest req, Ctx ctx);

 private:
  enum class State { kOpening, kAwaiting, kStreaming, kTicking, kLocking, kEnded };

  void Start();
  Status ResolveUser();
  Status ResolveRights();
  void OnMessage(const std::string& message);
  void OnClosed(const std::string& reason);
  void FirstMessageLate();
  void Subscribe(std::string text);
  void StartKind();
  void StartLock();
  void Tick();
  // Looks at the token every revocation poll; asks the store on the pool when the hold says so.
  void WatchToken();
  void CheckToken();
  // The revoked token's error frame ("user", as the opening refuses it) and the end.
  void Revoked(const Error& e);
  // Sends the error frame, logs it when `logged`, and ends the session.
  // `code`: the frame's code (a token revoked with its deleted user is refused as the HTTP routes refuse it, 401).
  void Refuse(const std::string& item, const std::string& message, bool logged = true, int64_t code = 400);
  void End();

  // The kind's filter built (else its error frame), its queue registered and drained.
  template <class T, class K>
  void Begin(ChannelMap<T>& registry, Built<K> kind, const char* start_line, size_t capacity, const char* end_line,
             const char* send_failed);
  template <class T, class K>
  void Stream(ChannelMap<T>& registry, K kind, size_t capacity, const char* end_line, const char* send_failed);

  const std::shared_ptr<const SessionEnv> env_;
  const std::shared_ptr<http::WebSocket> ws_;
  OpenRequest open_;
  Ctx ctx_;  // cancelled when the session ends
  WebsocketReceiveMsg req_;
  KindInputs inputs_;

  std::mutex mu_;
  State state_ = State::kOpening;
  std::shared_ptr<StreamBase> stream_;
  std::shared_ptr<LockSession> lock_;
  std::shared_ptr<TokenHold> hold_;  // set once the token is resolved, before any stream begins
  bool counted_ = false;
};

}  // namespace core::realtime
