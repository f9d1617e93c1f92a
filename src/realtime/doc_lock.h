// Document locks: browsers that edit one document tell the server which document they view, take and release its
// edit lock, and learn who views it and who holds the lock. A "lock" websocket session (session.cpp) hands its
// subscription text and every later message to its `LockSession`; the lock state of each document lives in the
// document-lock registry, the open lock sessions in the session map of `DocLocks`.
//
// Every change of one document's state (join, lock, unlock, departure) is one step under the protocol's lock, and
// every frame about a change is queued on the viewers' connections inside that step, so the frames a viewer gets
// follow the order of the changes and the last one it gets is the document's present state. Lock and unlock are
// announced by the dispatcher, a lane of the task pool, which sends the document's state as it is when the
// announcement goes out. Announcements reach the sessions of the document's own project only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "realtime/channel_map.h"
#include "realtime/kinds.h"

namespace core::http {
class WebSocket;
}
namespace core::task {
class Pool;
class Serial;
}

namespace core::realtime {

inline constexpr const char* kDocLockHeartbeat = "client send keeplive message!";
// The longest document id a lock request may name: the ids the editor uses are object ids and paths of a few dozen
// bytes, and whatever a session names it keeps (and sends to every viewer) for as long as it views the document.
inline constexpr size_t kMaxDocIdBytes = 1024;
// The longest message of a lock session: a request with the longest id, every byte of it escaped.
inline constexpr size_t kLockMessageBytes = 8 * kMaxDocIdBytes;

// A lock request: the document and "query", "lock" or "unlock".
struct DocLockQueryWebsocket {
  std::string docId;
  std::string op;
  // Typed reading of the decoded subscription text (null: the empty request).
  Status Decode(const Json& j);
};

// One open lock session.
struct WebsocketSessionInfo {
  std::string ProjectId;
  std::string UserId;
  DocIdRef DocId;  // the document the session views now, shared with the session
  std::shared_ptr<http::WebSocket> WsClient;
};

class DocLocks : public std::enable_shared_from_this<DocLocks> {
 public:
  // `pool`: the dispatcher's lane; without one (or once the pool has shut down) announcements go out at once.
  DocLocks(std::shared_ptr<Registries> registries, std::shared_ptr<task::Pool> pool);

  // The session map.
  void PutSession(const std::string& session_id, WebsocketSessionInfo info);
  std::optional<WebsocketSessionInfo> TakeSession(const std::string& session_id);
  void SetSessionDoc(const std::string& session_id, DocIdRef doc_id);
  size_t Sessions() const;

  // The session views the document: a new state when it has none (keyed by the session's own id text), else the
  // session joins the viewers (once).
  WebsocketDocLockStat Join(const std::string& project, const DocIdRef& doc_id, const std::string& session_id);
  // "lock" / "unlock" by the session: the refusal's message, or nothing once the change is stored and announced.
  std::optional<std::string> Lock(const std::string& project, const std::string& doc_id,
                                  const std::string& session_id);
  std::optional<std::string> Unlock(const std::string& project, const std::string& doc_id,
                                    const std::string& session_id);
  // The session leaves the document: it stops viewing it, its lock there is released, the remaining viewers are
  // told at once; the last viewer's departure removes the state. "未找到" when the document has no state.
  Status unlockDocByDocIdAndSessionId(const std::string& project, const std::string& doc_id,
                                      const std::string& session_id);

  // The document's lock-state frame to one session; `viewUsers` are the users of the state's viewers.
  void sendSingleDocLockMessage(const WebsocketDocLockStat& state, const std::string& session_id) const;
  // The frame to every session of the project that views the document; `viewUsers` are exactly their users.
  void sendDocLockMessage(const std::string& project, const WebsocketDocLockStat& state) const;

  DocLockStatMap& registry() { return registries_->doc_lock; }

 private:
  // Hands a lock change to the dispatcher (called after its step).
  void Announce(const std::string& project, const std::string& doc_id);
  Json LockUser(const WebsocketDocLockStat& state) const;

  const std::shared_ptr<Registries> registries_;
  const std::shared_ptr<task::Serial> dispatcher_;
  // One change of a document's state at a time.
  std::mutex steps_;
  mutable std::shared_mutex sessions_mu_;
  std::unordered_map<std::string, WebsocketSessionInfo> sessions_;
};

// The lock protocol of one session, from its first request to its end. Calls of one session are serialised.
class LockSession {
 public:
  LockSession(std::shared_ptr<DocLocks> locks, std::shared_ptr<http::WebSocket> ws, std::string project,
              std::string user, Ctx ctx, int max_json_depth);

  // The first request (the subscription text). An error frame to send before the session ends, or nothing.
  std::optional<FrameError> Open(const std::string& text);
  // One later message; an error frame that ends the session, or nothing (refusals that do not end it are sent
  // here).
  std::optional<FrameError> OnMessage(const std::string& message);
  // The end: the session leaves the session map, then its document. Later calls do nothing.
  void Leave();

 private:
  void Refusal(const std::string& item, const std::string& message) const;
  // The id of a requested document, shared with the registry when the document has a state already.
  [[nodiscard]] DocIdRef Share(std::string doc_id) const;
  // The session now views `doc`: what it holds is counted against its user's ceiling (http::WebSocket::HoldState).
  void View(DocIdRef doc);

  const std::shared_ptr<DocLocks> locks_;
  const std::shared_ptr<http::WebSocket> ws_;
  const std::string project_;
  const std::string user_;
  const Ctx ctx_;
  const int max_json_depth_;
  std::mutex mu_;
  std::string session_id_;  // set once it is in the session map
  DocIdRef doc_;            // the document viewed now (null before the first request)
  size_t held_ = 0;         // the bytes of it counted against the user's ceiling
  bool joined_ = false;     // a departure is due at the end
  bool ended_ = false;
};

}  // namespace core::realtime
