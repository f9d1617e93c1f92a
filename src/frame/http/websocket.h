// A websocket taken over from an HTTP request (Context::UpgradeWebSocket). Sends may come from any thread; they are
// queued per connection and written in order, every message queued when a write begins framed into that one write.
// Received messages are handed to the message handler one at a time, on the thread of the connection's event loop (a
// spare thread takes over the loop's other connections if it blocks); the next message is read only when the handler
// returns. A message is read under the connection's bound (SetReadLimit) and the server's budget for reads; the
// buffer of a large one is freed once its handler returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "frame/base/error.h"

namespace core::http {

class WebSocket {
 public:
  using MessageHandler = std::function<void(const std::string& message, bool binary)>;
  // Called once when the connection ends (closed by either side or failed), with the reason ("" for a clean close).
  using CloseHandler = std::function<void(const std::string& reason)>;

  virtual ~WebSocket() = default;

  // Set these before the handler that upgraded returns; messages are read from then on.
  virtual void OnMessage(MessageHandler h) = 0;
  virtual void OnClose(CloseHandler h) = 0;

  // Queues a text (or binary) message. Fails when the connection has ended.
  virtual Status Send(std::string message) = 0;
  virtual Status SendBinary(std::string message) = 0;
  // Sends a close frame and ends the connection once the queued messages are written.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Messages queued and not yet written, and their bytes.
  virtual size_t Pending() const { return 0; }
  virtual size_t PendingBytes() const { return 0; }
  // Whether a sender that can wait (a stream of values) should hold back until the client has read: half the
  // connection's send bound is waiting.
  virtual bool Backlogged() const { return Pending() >= kSendBoundFrames / 2 || PendingBytes() >= kSendBoundBytes / 2; }

  // What may wait for one connection, from every sender together, unless the server's options say otherwise
  // (ServerOptions::websocket_send_frames, websocket_send_bytes). A message that would pass either bound ends the
  // connection (its Send fails): a client that does not read cannot make the server hold more than this for it.
  // One message alone may be larger than the byte bound: it is queued when nothing else waits.
  static constexpr size_t kSendBoundFrames = 2048;
  static constexpr size_t kSendBoundBytes = size_t{4} << 20;

  // Whose connection this is (a user of a project; "" for none): the connections of one owner share a ceiling on
  // what may wait for them together (ServerOptions::websocket_send_owner_bytes). Set once, before sending.
  virtual void SetOwner(std::string owner) { (void)owner; }

  // The largest message the client may send from its next message on; a longer one closes the connection with 1009
  // (message too big) as soon as its frame header says so, before its bytes are held. A handler sets what its
  // protocol takes and may lower it once the large part is over; without it a connection takes
  // ServerOptions::websocket_read_bytes. Never more than the server's budget for reads.
  virtual void SetReadLimit(size_t bytes) { (void)bytes; }
  // What protocols that take no large input accept.
  static constexpr size_t kReadBoundDefault = 4096;

  // State the application keeps for this connection while it lasts (a document id a session holds): counted with
  // what waits to be sent, under the owner's and the process's ceilings, so that the sessions of one user cost what
  // they hold. Past a ceiling the connections of that scope with the most counted are closed, as for queued
  // messages. Released by ReleaseState, or with the connection.
  virtual void HoldState(size_t bytes) { (void)bytes; }
  virtual void ReleaseState(size_t bytes) { (void)bytes; }

  virtual const std::string& RemoteAddr() const = 0;
};

}  // namespace core::http
