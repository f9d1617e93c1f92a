// The HTTP/1.1 transport: event loops, each with a thread of its own, and spare threads sized for blocking work. A
// finished request runs the engine's handler chain right on the thread that read it, so no request pays for a
// hand-off between threads. A handler may block (SQL, Redis, gRPC): it holds its thread and its own connection; once
// it has held the thread for a moment (a millisecond or two), a spare thread takes over the other connections of its
// loop. Connections are kept alive between requests; one request per connection is served at a time, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/base/error.h"
#include "frame/http/body.h"
#include "frame/http/websocket.h"

namespace core::i18n {
class Bundles;
}

namespace core::http {

class Engine;
class Context;

// Counters of the loops and their spare threads, shared with the profiling pages.
struct TransportStats {
  std::atomic<uint64_t> lent{0};        // times a spare thread was lent to a loop whose threads were all held
  std::atomic<uint64_t> starved{0};     // watcher ticks on which a loop needed a spare and none was left
  std::atomic<int64_t> spares_busy{0};  // spare threads lent right now
  std::atomic<int64_t> loops{0};
  std::atomic<int64_t> spares{0};
  std::atomic<int64_t> in_flight{0};    // requests being handled or replied to
  std::atomic<uint64_t> refused_connections{0};  // answered 503 past the connection cap
  std::atomic<uint64_t> accept_failures{0};      // accepts that failed (descriptors or buffers ran out)
  std::atomic<uint64_t> websockets_shed{0};      // websockets closed past a send ceiling of their own or shared
  std::atomic<uint64_t> websocket_reads_refused{0};  // websockets closed because the reads' budget was held
};

inline constexpr size_t kWebsocketSendTotalDefault = size_t{256} << 20;
inline constexpr size_t kWebsocketSendOwnerDefault = size_t{64} << 20;
inline constexpr size_t kWebsocketReadTotalDefault = size_t{64} << 20;
inline constexpr size_t kMaxConnectionsDefault = 10000;

struct ServerOptions {
  // The translation bundles loaded once for both servers (InitHttpServer); null: loaded from `LocaleDir`.
  std::shared_ptr<const i18n::Bundles> bundles;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see Port())
  // Every request's context ends this long after the request arrived; 0: no limit.
  std::chrono::seconds timeout{0};
  // Event loops, each with a thread of its own that also runs the handlers of its connections. 0: one per
  // processor the process may run on (its CPU set). More loops than processors only cost: each loop holds fewer connections, so a thread sleeps and is
  // woken for nearly every request, and the threads take turns on the processors, which puts a time slice into the
  // tail. Handlers that block are covered by the spare threads (`workers`).
  size_t io_threads = 0;
  // How many handlers may block at once while every other connection is still served (the spare threads lent to
  // loops whose own thread a handler holds). 0: four per processor, at least 16.
  size_t workers = 0;
  // The most bytes of a body read into memory (routes with BodyMode::kMemory and no limit of their own).
  size_t body_limit = size_t{256} << 20;
  // Lower limits of single paths (exact request paths, without the query): a declared length over the limit is
  // answered 413 before any of the body is read, and a chunked body stops at it.
  std::vector<std::pair<std::string, size_t>> path_body_limits;
  size_t header_limit = size_t{1} << 20;
  // A connection on which no byte moves this long is closed: waiting for the next request, within a body being read
  // or a reply being written. A long transfer is fine as long as it moves.
  std::chrono::seconds idle_timeout{120};
  // Once a request's first byte is there, its whole header must arrive within this (slow-header clients).
  std::chrono::seconds header_timeout{30};
  // The most bytes of a streamed body (BodyMode::kMultipart, kFile) on a route with no limit of its own
  // (App.Server.MaxUploadSize).
  size_t upload_limit = size_t{32} << 20;
  // For a request with a body to a route that reads a token or names a right (BodyOptions): run on a context that
  // holds the request's head and the route's path parameters only, before any of the body is read. An error is
  // answered at once with "Connection: close". Empty: no check before the body.
  std::function<std::optional<Error>(Context&, const BodyOptions&)> head_token_check;
  // Limits by route, overriding the route's own: "POST /core/mediaLibrary/uploadChunk" -> bytes.
  std::map<std::string, size_t> route_body_limits;
  // Where streamed bodies are written while a request is read; "": "core-uploads" in the system's temporary folder.
  // The files are removed when the request ends unless its handler takes them.
  std::string upload_dir;
  // Peers (addresses or ranges "10.0.0.0/8") whose "X-Forwarded-For" / "X-Real-IP" name the client. Empty: none.
  std::vector<std::string> trusted_proxies;
  // For measurements only (bench/http): when above 0, handlers run on a bounded pool of this many threads and the
  // loops never block, in place of running them on the loops with spare threads lent. 0: the normal design.
  size_t handler_pool = 0;
  // What may wait to be written to one websocket, in messages and bytes, from every sender together; past it the
  // connection is closed (WebSocket::Send).
  size_t websocket_send_frames = WebSocket::kSendBoundFrames;
  size_t websocket_send_bytes = WebSocket::kSendBoundBytes;
  // What may wait to be written to every websocket together, and to those of one owner (WebSocket::SetOwner, a
  // user of a project); past either, the connections with the most waiting in that scope are closed (1013 for the
  // process-wide ceiling, 1008 for an owner's) until it holds again. 0: no ceiling.
  size_t websocket_send_total_bytes = kWebsocketSendTotalDefault;
  size_t websocket_send_owner_bytes = kWebsocketSendOwnerDefault;
  // The largest message a websocket client may send, unless the route's handler says otherwise
  // (WebSocket::SetReadLimit); past it the connection is closed with 1009.
  size_t websocket_read_bytes = WebSocket::kReadBoundDefault;
  // What the messages being read from every websocket may hold together (App.Server.MaxWebsocketReading): a
  // message that would pass it while others hold their part closes its connection with 1013 (try again later).
  // The first KiB of each message lies in the connection itself, as its stream's own buffers do, and is not
  // counted. 0: no ceiling.
  size_t websocket_read_total_bytes = kWebsocketReadTotalDefault;
  // Connections open at once, websockets included (App.Server.MaxConnections); the one past it is answered 503 and
  // closed. It is also kept under three quarters of the process's descriptor limit. 0: that limit alone.
  size_t max_connections = kMaxConnectionsDefault;
  // The part of the body budget (util::BodyMemoryBudget) the bodies of one client address may hold at once; a
  // body alone from its address always may. 0: a quarter of the budget.
  size_t body_share_per_address = 0;
  // Where the transport counts its lent and starved loops; null: a private one (see Server::Stats).
  std::shared_ptr<TransportStats> stats;
};

// The upload folder when `upload_dir` is empty: "core-uploads" in the system's temporary folder. Files the server
// writes for a reply before sending it (exports) go there too.
std::string DefaultUploadDir();

class Server {
 public:
  Server(std::shared_ptr<const Engine> engine, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (an error when the address cannot be bound or a trusted proxy is malformed), then serves
  // from the loops. Returns once the listener is open.
  Status Start();
  // Stops accepting (the listener is closed when this returns, or at once if the loops are held), lets the requests
  // in progress finish within `grace` (replies still being streamed included), then closes every connection, makes
  // streamed replies give up and joins the threads. Idempotent; safe while requests are in flight.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // The bound port (after Start).
  int Port() const;
  // "host:port" as listened on (the host in brackets when it holds a colon).
  std::string Address() const;
  const Engine& engine() const;
  const TransportStats& Stats() const;
  // Bytes the websockets' reads hold now under the budget of ServerOptions::websocket_read_total_bytes.
  [[nodiscard]] size_t WebsocketReadsHeld() const;

  struct Impl;  // the transport's state, private to the transport's files (server_impl.h)

 private:
  std::shared_ptr<Impl> impl_;
};

// "host:port", the host in square brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace core::http
