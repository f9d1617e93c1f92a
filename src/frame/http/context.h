// What a handler sees of one HTTP request: the request, the reply it builds, the handler chain and the request's
// `Ctx`. Free of the server library's types, so handlers stay light to compile.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/http/body.h"

namespace core::i18n {
class Bundles;
}

namespace core::http {

class Context;
class WebSocket;
class UploadForm;

// One step of a handler chain: a middleware (which may call `Next`) or the route's operation.
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// Header fields: names compared without regard to case, order kept, several values per name allowed.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  void Clear() { items_.clear(); }

  const std::vector<Item>& Items() const { return items_; }
  size_t Size() const { return items_.size(); }

 private:
  std::vector<Item> items_;
};

bool EqualsFold(std::string_view a, std::string_view b);
// Whether `hay` contains `needle` without regard to ASCII case.
bool ContainsFold(std::string_view hay, std::string_view needle);

struct Request {
  std::string method;     // "GET", ...
  std::string target;     // the request target as sent
  std::string path;       // the decoded path ("/core/t/x")
  std::string raw_path;   // the path as sent
  std::string raw_query;  // the text after "?", without it
  std::vector<std::pair<std::string, std::string>> query;  // decoded query pairs in order
  Headers headers;
  std::string host;  // the Host header
  std::string body;
  std::string remote_ip;  // the peer's address
  int remote_port = 0;
  std::string client_ip;  // the peer, or the forwarded client when the peer is a trusted proxy
  unsigned version = 11;  // 10 or 11
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body sent as it is read (a file, a range of one) in place of `body`; its size gives "Content-Length", or the
  // reply is chunked when the size is unknown.
  std::shared_ptr<BodySource> stream;
  // A body written while it is sent (chunked), in place of `body` and `stream`.
  BodyProducer producer;
  bool Streamed() const { return stream != nullptr || static_cast<bool>(producer); }
};

// The path parameters of the matched route, in pattern order.
using Params = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  Context();
  explicit Context(Request req);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& RawQuery() const { return req_.raw_query; }
  const std::string& Body() const { return req_.body; }
  // The first value of the query parameter, "" when absent.
  std::string Query(std::string_view key) const;
  // The first value of the query parameter, nullopt when absent.
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const { return req_.query; }
  std::string Header(std::string_view name) const { return req_.headers.Get(name); }
  // Replaces a request header for the later steps of the chain (the token step rewrites "Authorization").
  void SetRequestHeader(std::string_view name, std::string value) { req_.headers.Set(name, std::move(value)); }
  // The path parameter of the route (":id", "*id"), "" when absent.
  std::string Param(std::string_view name) const;
  const Params& PathParams() const { return params_; }
  Params& MutablePathParams() { return params_; }
  const std::string& ClientIP() const { return req_.client_ip; }
  // The route pattern that matched ("/core/t/:table/d/:id"), "" for the no-route chain.
  const std::string& FullPath() const { return full_path_; }

  // ---- reply ----
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }
  void SetStatus(int status) { res_.status = status; }
  int Status() const { return res_.status; }
  void SetHeader(std::string_view name, std::string value) { res_.headers.Set(name, std::move(value)); }
  // Writes the whole reply: status, content type (unless empty) and body.
  void Write(int status, std::string_view content_type, std::string body);
  // Writes the status and content type and sends the body from the source (a file, a range of one).
  void WriteStream(int status, std::string_view content_type, std::shared_ptr<BodySource> body);
  // Writes the status and content type; the producer writes the body once the chain is done (chunked).
  void WriteProducer(int status, std::string_view content_type, BodyProducer producer);
  // Whether a reply was written through Write (the reply helpers use it).
  bool Written() const { return written_; }

  // The form of a route that streams its body (BodyMode::kMultipart or kFile): plain fields and the temporary
  // files, removed when the request ends unless taken. nullptr for other routes.
  UploadForm* Form() const { return form_.get(); }
  void SetForm(std::shared_ptr<UploadForm> form) { form_ = std::move(form); }

  // ---- chain ----
  // Runs the remaining steps of the chain; returns when they are done.
  void Next();
  // Stops the chain: no later step runs (steps that called Next resume as usual).
  void Abort();
  void AbortWithStatus(int status);
  bool IsAborted() const;

  // ---- request context ----
  core::Ctx& ctx() { return ctx_; }
  const core::Ctx& ctx() const { return ctx_; }
  // The translation bundles installed by the localisation step; nullptr when there is none.
  const i18n::Bundles* Bundles() const { return bundles_; }
  void SetBundles(const i18n::Bundles* b) { bundles_ = b; }

  // Named values handed between steps.
  void Set(const std::string& key, std::any value);
  const std::any* Get(const std::string& key) const;

  // ---- websocket ----
  // Whether the request asks for a websocket (GET with "Upgrade: websocket" and a key).
  bool IsWebSocketRequest() const;
  // Takes the connection over as a websocket once the chain is done; the HTTP reply is then not written. Messages
  // sent before the handshake is finished are queued. Fails when the request is not a websocket request or the
  // connection cannot be taken over (a context that is not served by the server).
  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket();
  bool Upgraded() const { return upgraded_ != nullptr; }

  // ---- the client's presence ----
  // Set by the server once the client hangs up (closes or resets its connection) while the handler runs; null
  // outside a server. Work that outlives the request's own deadline (an import) takes it as its cancel flag, so a
  // client that gives up ends that work too.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& HangupFlag() const { return hangup_; }
  void SetHangupFlag(std::shared_ptr<std::atomic<bool>> flag) { hangup_ = std::move(flag); }

  // ---- for the server and the engine ----
  using Upgrader = std::function<Result<std::shared_ptr<WebSocket>>(Context&)>;
  void SetUpgrader(Upgrader u) { upgrader_ = std::move(u); }
  const std::shared_ptr<WebSocket>& UpgradedSocket() const { return upgraded_; }
  void SetChain(std::shared_ptr<const HandlersChain> chain, std::string full_path);

 private:
  Request req_;
  Response res_;
  Params params_;
  std::string full_path_;
  std::shared_ptr<const HandlersChain> chain_;
  size_t index_ = static_cast<size_t>(-1);
  bool written_ = false;
  core::Ctx ctx_;
  const i18n::Bundles* bundles_ = nullptr;
  std::vector<std::pair<std::string, std::any>> values_;
  Upgrader upgrader_;
  std::shared_ptr<std::atomic<bool>> hangup_;
  std::shared_ptr<WebSocket> upgraded_;
  std::shared_ptr<UploadForm> form_;
};

// Percent-decoding; nullopt on a malformed escape. `plus_space` turns "+" into a blank (query texts).
std::optional<std::string> Unescape(std::string_view s, bool plus_space);
// The pairs of a query text ("a=1&b=x+y"); malformed pairs are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace core::http
