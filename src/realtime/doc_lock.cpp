/*
 * Tracks who views and who locks each document, and tells the viewing sessions over their
 * websockets. Text from a client enters through LockSession, which parses it and calls DocLocks;
 * DocLocks changes the registry state under steps_ and builds frames from the session map under
 * sessions_mu_. Locks nest in one order, the session's mu_, then steps_, then sessions_mu_, and
 * sessions_mu_ is released before a frame is sent. Open must have given the session its id before
 * a later message has an effect, and Leave ends the sequence for good.
 */
#include "realtime/doc_lock.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "access/checks.h"
#include "frame/http/websocket.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "realtime/messages.h"
#include "realtime/session.h"
#include "realtime/typed_reader.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::realtime {
namespace {

constexpr const char* kSendFailed = "发送Websocket数据消息失败,连接已断开:{}";

// Empty user ids are dropped and a user with several sessions is listed once, at the first place:
// users "a", "", "b", "a" give viewUsers ["a","b"]. The list starts as an explicit array so that
// no viewers gives [] and not null.
Json LockFrameData(const WebsocketDocLockStat& state, Json lock_user, const std::vector<std::string>& users) {
  Json view = Json::array();
  std::unordered_set<std::string> seen;
  for (const auto& u : users) {
    if (!u.empty() && seen.insert(u).second) view.push_back(u);
  }
  return Json{{"docId", state.DocId}, {"lock", state.Lock}, {"lockUser", std::move(lock_user)},
              {"viewUsers", std::move(view)}};
}

// A failed send is logged and swallowed: the state is stored by then, and the viewer's map entry
// is removed by its own Leave, not here.
void SendLockFrame(http::WebSocket& ws, const Json& data) {
  if (auto st = WebsocketResponse(ws, 200, data); !st) log::Debug(kSendFailed, st.error().Text());
}

}  // namespace

// Stops at the first field that fails, so docId may be set while op is not; callers use the
// request only after a good status.
Status DocLockQueryWebsocket::Decode(const Json& j) {
  TypedReader r(j, "DocLockQueryWebsocket");
  if (auto st = r.ObjectOrNull(); !st) return st;
  if (auto st = r.Text("docId", docId); !st) return st;
  return r.Text("op", op);
}

// ---- the session map and the steps ----

DocLocks::DocLocks(std::shared_ptr<Registries> registries, std::shared_ptr<task::Pool> pool)
    : registries_(std::move(registries)), dispatcher_(pool ? pool->NewSerial() : nullptr) {}

void DocLocks::PutSession(const std::string& session_id, WebsocketSessionInfo info) {
  std::unique_lock lk(sessions_mu_);
  sessions_[session_id] = std::move(info);
}

// Lookup and erase happen under one exclusive lock, so when two callers name the same id just one
// gets the entry.
std::optional<WebsocketSessionInfo> DocLocks::TakeSession(const std::string& session_id) {
  std::unique_lock lk(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  WebsocketSessionInfo info = std::move(it->second);
  sessions_.erase(it);
  return info;
}

// An unknown id is ignored instead of inserted, so a session already taken out does not come back
// as a half-filled entry.
void DocLocks::SetSessionDoc(const std::string& session_id, DocIdRef doc_id) {
  std::unique_lock lk(sessions_mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.DocId = std::move(doc_id);
}

size_t DocLocks::Sessions() const {
  std::shared_lock lk(sessions_mu_);
  return sessions_.size();
}

// The state read is changed and stored again; steps_ spans both, since two overlapping changes
// would otherwise overwrite each other.
WebsocketDocLockStat DocLocks::Join(const std::string& project, const DocIdRef& doc_id, const std::string& session_id) {
  std::lock_guard step(steps_);
  auto state = registry().Get(project, *doc_id);
  if (!state) {
    // A fresh state starts unlocked with the joining session as its only viewer. As the last
    // departure deletes the state, none is stored here without a viewer.
    WebsocketDocLockStat fresh{*doc_id, false, "", {session_id}};
    registry().Store(project, doc_id, fresh);
    return fresh;
  }
  // A repeated query finds the session already listed and stores nothing, which keeps each viewer
  // in the list once.
  if (std::find(state->ViewSissionIds.begin(), state->ViewSissionIds.end(), session_id) ==
      state->ViewSissionIds.end()) {
    state->ViewSissionIds.push_back(session_id);
    registry().Store(project, *doc_id, *state);
  }
  return *state;
}

// Returns the refusal's text, or nullopt on success. Only the flag is tested, so a session that
// already holds the lock is refused as well.
std::optional<std::string> DocLocks::Lock(const std::string& project, const std::string& doc_id,
                                          const std::string& session_id) {
  {
    std::lock_guard step(steps_);
    auto state = registry().Get(project, doc_id);
    if (!state) return "未找到文档状态";
    if (state->Lock) return "文档已锁";
    state->Lock = true;
    state->LockSissionId = session_id;
    registry().Store(project, doc_id, std::move(*state));
  }
  // Must run after the block above has released steps_: the announcement may run on this very
  // thread and takes steps_ itself, and a std::mutex cannot be locked twice by one thread.
  Announce(project, doc_id);
  return std::nullopt;
}

std::optional<std::string> DocLocks::Unlock(const std::string& project, const std::string& doc_id,
                                            const std::string& session_id) {
  {
    std::lock_guard step(steps_);
    auto state = registry().Get(project, doc_id);
    if (!state) return "未找到文档状态";
    if (!state->Lock) return "文档未锁";
    // Ownership is by session, not by user: the same user's second session cannot release the
    // lock.
    if (state->LockSissionId != session_id) return "不能解锁其他用户的锁";
    state->Lock = false;
    // LockUser reads an empty holder id as "nobody", so the id has to be cleared together with the
    // flag.
    state->LockSissionId.clear();
    registry().Store(project, doc_id, std::move(*state));
  }
  Announce(project, doc_id);
  return std::nullopt;
}

// Example: viewers [s1, s2] with s1 holding the lock. When s1 leaves, the stored state is [s2],
// unlocked, and s2 is told; when s2 leaves too, the list is empty and the state is deleted without
// a frame.
Status DocLocks::unlockDocByDocIdAndSessionId(const std::string& project, const std::string& doc_id,
                                              const std::string& session_id) {
  std::lock_guard step(steps_);
  auto state = registry().Get(project, doc_id);
  if (!state) return Fail(state.error());
  auto& viewers = state->ViewSissionIds;
  viewers.erase(std::remove(viewers.begin(), viewers.end(), session_id), viewers.end());
  // A lock held by another session survives this departure.
  if (state->Lock && state->LockSissionId == session_id) {
    state->Lock = false;
    state->LockSissionId.clear();
  }
  if (viewers.empty()) {
    registry().Delete(project, doc_id);
    return Ok();
  }
  registry().Store(project, doc_id, *state);
  // Sent while steps_ is still held, so a later change cannot queue its frame ahead of this one.
  // Announce would not do here, because its direct send locks steps_ again.
  sendDocLockMessage(project, *state);
  return Ok();
}

void DocLocks::Announce(const std::string& project, const std::string& doc_id) {
  // The announcement sends the state as it is then, inside a step of its own: one that a departure overtook cannot
  // bring back a lock the departure released. Called outside any step (the dispatcher's lane may be full).
  std::weak_ptr<DocLocks> weak = weak_from_this();
  // The weak pointer keeps a queued announcement from extending the life of the DocLocks. Nothing
  // is sent when the object or the document's state is gone by the time it runs.
  auto send = [weak, project, doc_id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard step(self->steps_);
    auto state = self->registry().Get(project, doc_id);
    if (!state) return;
    log::Debug("文档锁状态变化:项目:{},文档:{},锁定:{},锁定会话:{}", project, state->DocId, state->Lock,
               state->LockSissionId);
    self->sendDocLockMessage(project, *state);
  };
  if (dispatcher_) {
    Ctx ctx;
    ctx.module = "realtime";
    ctx.project_id = project;
    // An accepted submission ends the call; a refused one falls through to the direct send, so the
    // change is not announced twice.
    if (dispatcher_->Submit(ctx, [send](const Ctx&) { send(); })) return;
  }
  // No dispatcher (or the pool is shutting down): the change is announced by the session that made it.
  send();
}

// ---- frames ----

Json DocLocks::LockUser(const WebsocketDocLockStat& state) const {
  // The caller must hold sessions_mu_, since sessions_ is read here without locking. An empty
  // object stands for no holder, or for a holder no longer in the session map.
  if (state.LockSissionId.empty()) return Json::object();
  auto it = sessions_.find(state.LockSissionId);
  if (it == sessions_.end()) return Json::object();
  return Json{{"sessionId", state.LockSissionId}, {"userId", it->second.UserId}};
}

void DocLocks::sendSingleDocLockMessage(const WebsocketDocLockStat& state, const std::string& session_id) const {
  std::shared_ptr<http::WebSocket> to;
  Json data;
  {
    std::shared_lock lk(sessions_mu_);
    auto me = sessions_.find(session_id);
    if (me == sessions_.end()) return;
    // The pointer is copied so that the connection stays alive after the lock is released, even if
    // the session is taken out meanwhile.
    to = me->second.WsClient;
    std::vector<std::string> users;
    for (const auto& sid : state.ViewSissionIds) {
      if (auto it = sessions_.find(sid); it != sessions_.end()) users.push_back(it->second.UserId);
    }
    data = LockFrameData(state, LockUser(state), users);
  }
  if (to) SendLockFrame(*to, data);
}

// Receivers and viewUsers come from the session map, not from the state's viewer list: a session
// counts when its project and its current document both match. A session without a connection is
// still listed as a user.
void DocLocks::sendDocLockMessage(const std::string& project, const WebsocketDocLockStat& state) const {
  std::vector<std::shared_ptr<http::WebSocket>> to;
  Json data;
  {
    std::shared_lock lk(sessions_mu_);
    std::vector<std::string> users;
    for (const auto& [sid, info] : sessions_) {
      if (info.ProjectId != project || !info.DocId || *info.DocId != state.DocId) continue;
      users.push_back(info.UserId);
      if (info.WsClient) to.push_back(info.WsClient);
    }
    data = LockFrameData(state, LockUser(state), users);
  }
  if (to.empty()) return;
  // The text is built once and sent to each receiver, as the frame holds nothing that differs
  // between them.
  const std::string frame = SuccessFrame(200, data);
  for (auto& ws : to) {
    if (auto st = SendFrame(*ws, frame, "发送Websocket正常响应消息失败:{}"); !st) {
      log::Debug(kSendFailed, st.error().Text());
    }
  }
}

// ---- one session ----

LockSession::LockSession(std::shared_ptr<DocLocks> locks, std::shared_ptr<http::WebSocket> ws, std::string project,
                         std::string user, Ctx ctx, int max_json_depth)
    : locks_(std::move(locks)),
      ws_(std::move(ws)),
      project_(std::move(project)),
      user_(std::move(user)),
      ctx_(std::move(ctx)),
      max_json_depth_(max_json_depth) {}

// Reports a refused request without ending the session; callers return nullopt after it.
void LockSession::Refusal(const std::string& item, const std::string& message) const {
  if (auto st = WebsocketErrorResponse(*ws_, 400, item, message); !st) {
    log::WithContext(ctx_).Warn("发送Websocket错误消息失败:{}", st.error().Text());
  }
}

// Taking the registry's own pointer lets sessions on one document share a single string.
DocIdRef LockSession::Share(std::string doc_id) const {
  if (auto held = locks_->registry().Key(project_, doc_id)) return held;
  return std::make_shared<const std::string>(std::move(doc_id));
}

// Going from a 24-byte id to a 40-byte one releases 24 and holds 40; null releases what was held.
// Equal sizes leave the count alone.
void LockSession::View(DocIdRef doc) {
  const size_t bytes = doc ? doc->size() : 0;
  if (bytes != held_) {
    ws_->ReleaseState(held_);
    ws_->HoldState(bytes);
    held_ = bytes;
  }
  doc_ = std::move(doc);
}

namespace {

// An id past the bound is refused before anything keeps it.
std::optional<std::string> LongDocId(const DocLockQueryWebsocket& req) {
  if (req.docId.size() <= kMaxDocIdBytes) return std::nullopt;
  return fmt::format("websocket请求参数不支持:文档编号长{}字节,超过{}字节", req.docId.size(), kMaxDocIdBytes);
}

}  // namespace

// A failure before the id is made leaves session_id_ empty, so Leave has nothing to undo. An
// unsupported op fails after PutSession; Leave then removes the map entry but skips the document,
// as joined_ is still false.
std::optional<FrameError> LockSession::Open(const std::string& text) {
  std::lock_guard lk(mu_);
  if (ended_) return std::nullopt;
  DocLockQueryWebsocket req;
  auto doc = util::ParseOutsideJson(text, max_json_depth_);
  Status decoded = doc ? req.Decode(*doc) : Status(Fail(doc.error()));
  if (!decoded) return FrameError{"query", fmt::format("websocket请求参数解序列化失败:{}", decoded.error().Text())};
  if (auto refused = LongDocId(req)) return FrameError{"query", *refused};
  auto id = access::NewUUID();
  if (!id) return FrameError{"query", fmt::format("websocket生成唯一请求ID失败:{}", id.error().Text())};
  session_id_ = *id;
  // Worked out before docId is moved away in the next line.
  const bool viewing = !req.docId.empty() && req.op == "query";
  View(Share(std::move(req.docId)));
  // The entry must precede Join's answer: sendSingleDocLockMessage finds the connection and the
  // user names through the session map.
  locks_->PutSession(session_id_, WebsocketSessionInfo{project_, user_, doc_, ws_});
  if (!viewing) return FrameError{"query", fmt::format("websocket请求参数不支持:{}", req.op)};
  auto state = locks_->Join(project_, doc_, session_id_);
  joined_ = true;
  // The new viewer alone learns the state; the others are not told.
  locks_->sendSingleDocLockMessage(state, session_id_);
  return std::nullopt;
}

std::optional<FrameError> LockSession::OnMessage(const std::string& message) {
  std::lock_guard lk(mu_);
  if (ended_ || session_id_.empty()) return std::nullopt;
  log::WithContext(ctx_).Debug("websocket等待接收用户指令");
  // The heartbeat is plain text, so it is compared before any parsing.
  if (message == kDocLockHeartbeat) {
    log::WithContext(ctx_).Info("文档锁接收心跳,项目:{},用户:{}", project_, user_);
    return std::nullopt;
  }
  auto data = QueryMsgData(message, max_json_depth_);
  if (!data) return FrameError{"query", fmt::format("解序列化发送过来的请求参数失败:{}", data.error())};
  DocLockQueryWebsocket req;
  auto doc = util::ParseOutsideJson(*data, max_json_depth_);
  Status decoded = doc ? req.Decode(*doc) : Status(Fail(doc.error()));
  if (!decoded) return FrameError{"query", fmt::format("websocket请求参数解序列化失败:{}", decoded.error().Text())};
  // The three known operations get the length refusal; another op goes on to the
  // unsupported-request refusal at the end.
  if (auto refused = LongDocId(req); refused && (req.op == "query" || req.op == "lock" || req.op == "unlock")) {
    log::WithContext(ctx_).Warn("{}", *refused);
    Refusal("query", *refused);
    return std::nullopt;
  }

  if (req.op == "query") {
    const bool empty_id = req.docId.empty();
    // doc_ is not null here: Open sets it under the same mu_ hold that sets session_id_.
    if (!empty_id && req.docId != *doc_) {
      if (joined_) {
        // A failure to leave the old document is logged and does not stop the switch.
        if (auto st = locks_->unlockDocByDocIdAndSessionId(project_, *doc_, session_id_); !st) {
          log::WithContext(ctx_).Error("当前用户有锁定的文档, 先解锁文档失败:{}", st.error().Text());
        }
      }
      View(Share(std::move(req.docId)));
      locks_->SetSessionDoc(session_id_, doc_);
    }
    // An empty id keeps the current document, and the session views the document of the empty id too.
    const DocIdRef viewed = empty_id ? std::make_shared<const std::string>() : doc_;
    auto state = locks_->Join(project_, viewed, session_id_);
    joined_ = true;
    locks_->sendSingleDocLockMessage(state, session_id_);
    return std::nullopt;
  }
  if (req.op == "lock" || req.op == "unlock") {
    auto refused = req.op == "lock" ? locks_->Lock(project_, req.docId, session_id_)
                                    : locks_->Unlock(project_, req.docId, session_id_);
    // The op is the frame's item, so the client can tell which request was refused.
    if (refused) Refusal(req.op, *refused);
    return std::nullopt;
  }
  log::WithContext(ctx_).Warn("websocket请求参数不支持:{}", message);
  Refusal("query", fmt::format("websocket请求参数不支持:{}", req.op));
  return std::nullopt;
}

// ended_ is set before any cleanup, so a second call or a late message returns at once.
void LockSession::Leave() {
  std::lock_guard lk(mu_);
  if (ended_) return;
  ended_ = true;
  if (session_id_.empty()) return;
  // The entry goes first: the departing session neither receives the announcement nor counts among its viewers.
  auto entry = locks_->TakeSession(session_id_);
  if (joined_) {
    // The map entry names the document; doc_ is the fallback when the entry is gone or names none.
    const DocIdRef doc = entry && entry->DocId ? entry->DocId : doc_;
    if (auto st = locks_->unlockDocByDocIdAndSessionId(project_, *doc, session_id_); !st) {
      log::WithContext(ctx_).Warn("websocket断开是解锁失败:{},{},{}", project_, *doc, session_id_);
    }
  }
  // Gives back the bytes still counted for the document id.
  View(nullptr);
}

}  // namespace core::realtime
