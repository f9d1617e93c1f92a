/*
 * Sends JSON requests to an etcd gateway over libcurl, either as single calls or as one long
 * streamed answer. Call makes sure a token exists, then CallNoRetry walks the endpoints through
 * PostOnce until one answers, and a rejected token leads to one renewal and one repeat. Stream
 * bypasses that loop: it holds a single endpoint and cuts the answer into lines for a callback.
 * Both share the index of the current endpoint, the token behind its mutex and the closed flag,
 * which the progress callbacks poll so that Close ends running transfers. CallError::transport
 * tells callers whether trying another endpoint makes sense.
 */
#include "frame/etcd/transport.h"

#include "frame/curl/curl_util.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "util/json_bounded.h"

namespace core::etcd::internal {

namespace {

constexpr int kGrpcUnauthenticated = 16;
constexpr int kGrpcFailedPrecondition = 9;

std::string Normalize(std::string e) {
  if (e.find("://") == std::string::npos) e = "http://" + e;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

using CurlPtr = curl::Easy;
using SlistPtr = curl::Slist;

// libcurl takes any return value other than the size it passed in as a write error, so the full
// count goes back.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct Progress {
  std::function<bool()> stop;
};
// A non-zero result makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
// PostOnce and Stream tell apart from network failures.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  return p->stop && p->stop() ? 1 : 0;
}

// The options every request shares: POST of a JSON body, no "Expect: 100-continue", no signals (threads).
SlistPtr Prepare(CURL* c, const std::string& url, const std::string& body, const std::string& token,
                 int64_t dial_timeout_seconds, char* errbuf) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer to the body, and the same holds for errbuf below, so both must
  // outlive curl_easy_perform. The explicit size spares it a strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (dial_timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(dial_timeout_seconds));
  // The handle refers to this list without owning it. The caller has to hold the returned pointer
  // until the transfer is over.
  return SlistPtr(headers);
}

// Needs errbuf to start out zeroed: libcurl fills it only for some failures, and an empty first
// byte selects the generic text for the code.
std::string CurlText(CURLcode rc, const char* errbuf) { return errbuf[0] ? errbuf : curl_easy_strerror(rc); }

}  // namespace

// Absent keys, other types and unreadable strings all give 0, so a caller cannot tell them from a
// real 0. "42" and 42 both give 42, and 3.9 is cut to 3.
int64_t I64(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_string()) {
    try {
      // stoll throws on text without leading digits and on values beyond 64 bits; both end as 0.
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

ErrorKind GrpcKind(int grpc_code) {
  switch (grpc_code) {
    case 1: return ErrorKind::kCancelled;
    case 4: return ErrorKind::kDeadline;
    case 5: return ErrorKind::kNotFound;
    case 6: return ErrorKind::kAlreadyExists;
    case 14: return ErrorKind::kConnection;
    // Codes without a kind of their own, 16 and 9 among them, are recognised by Error::code in
    // Call and Authenticate instead.
    default: return ErrorKind::kNone;
  }
}

Error ServerError(long status, const std::string& body, int* grpc_code) {
  // A reply is outside input like any other: read under the same bounds.
  Json j = util::ParseOutsideJson(body).value_or(Json());
  // Cleared first, so a body that is not JSON or has no integer code reports 0.
  if (grpc_code) *grpc_code = 0;
  if (j.is_object()) {
    if (grpc_code && j.contains("code") && j["code"].is_number_integer()) *grpc_code = j["code"].get<int>();
    // "message" wins over "error", and an empty text counts as missing. With
    // {"code":5,"message":"gone"} the error reads "gone" and grpc_code becomes 5.
    for (const char* k : {"message", "error"}) {
      if (j.contains(k) && j[k].is_string() && !j[k].get<std::string>().empty()) {
        return Errorf(j[k].get<std::string>());
      }
    }
  }
  return Errorf(fmt::format("etcdclient: unexpected answer (HTTP {}): {}", status, body.substr(0, 200)));
}

Transport::Transport(const Options& opts)
    : dial_timeout_seconds_(opts.dial_timeout_seconds), username_(opts.username), password_(opts.password) {
  curl::GlobalInit();
  for (const auto& e : opts.endpoints) {
    // Empty entries are skipped. If none remain, Call and Stream report that no endpoint is
    // available.
    if (!e.empty()) endpoints_.push_back(Normalize(e));
  }
}

std::string Transport::Token() {
  std::lock_guard lk(token_mu_);
  // Hands out a copy taken under the lock, since another thread may replace or clear the token
  // meanwhile.
  return token_;
}

void Transport::DropToken() {
  std::lock_guard lk(token_mu_);
  token_.clear();
}

// Makes a single attempt on one endpoint with a fresh handle. Any HTTP status counts as success
// here; errors are limited to transfers that did not complete.
CallResult<Transport::Raw> Transport::PostOnce(const Ctx& ctx, const std::string& endpoint, const std::string& path,
                                               const std::string& body, bool with_token) {
  CurlPtr c(curl_easy_init());
  if (!c) return std::unexpected(CallError{true, Errorf("etcdclient: cannot create an HTTP handle")});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Raw raw;
  auto headers = Prepare(c.get(), endpoint + path, body, with_token ? Token() : std::string(), dial_timeout_seconds_,
                         errbuf);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &raw.body);
  if (auto left = ctx.Remaining()) {
    // libcurl reads 0 as "no timeout", so a deadline that has already passed is raised to 1 ms
    // rather than lifting the limit.
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left->count())));
  }
  // Lives on this stack frame, as does everything it captures, which is enough because
  // curl_easy_perform blocks until the transfer ends.
  Progress progress{[&] { return ctx.Cancelled() || Closed(); }};
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &progress);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    // Cancelling is not a transport failure: the false flag keeps CallNoRetry from trying the next
    // endpoint.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return std::unexpected(CallError{false, KindError(ErrorKind::kCancelled, Closed() ? "etcdclient: client is closed"
                                                                                                : "context canceled")});
    }
    // The connect timeout yields the same curl code. Unless the context itself has expired, it
    // falls through to a connection error.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Expired()) {
      return std::unexpected(CallError{true, KindError(ErrorKind::kDeadline, "context deadline exceeded")});
    }
    return std::unexpected(CallError{
        true, KindError(ErrorKind::kConnection, fmt::format("Post \"{}{}\": {}", endpoint, path, CurlText(rc, errbuf)))});
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &raw.status);
  return raw;
}

// Tries each endpoint at most once and leaves the gRPC code in Error::code, where Authenticate and
// Call look for it.
CallResult<Json> Transport::CallNoRetry(const Ctx& ctx, const std::string& path, const Json& body, bool with_token) {
  if (Closed()) return std::unexpected(CallError{false, Errorf("etcdclient: client is closed")});
  if (endpoints_.empty()) return std::unexpected(CallError{true, Errorf("etcdclient: no available endpoints")});
  const std::string text = body.dump();
  const size_t n = endpoints_.size();
  // Read once, so that calls on other threads moving the index cannot make this loop skip or
  // repeat an endpoint. With three endpoints and a start of 2 the order is 2, 0, 1.
  const size_t start = current_.load();
  CallError last;
  for (size_t attempt = 0; attempt < n; ++attempt) {
    size_t idx = (start + attempt) % n;
    auto raw = PostOnce(ctx, endpoints_[idx], path, text, with_token);
    if (!raw) {
      last = raw.error();
      // Only a failure to reach the endpoint moves on to the next one.
      if (!last.transport || ctx.Done() || Closed()) return std::unexpected(last);
      continue;
    }
    // An endpoint that answers with an error has still been reached, so later calls begin with it.
    current_.store(idx);
    if (raw->status != 200) {
      int code = 0;
      Error e = ServerError(raw->status, raw->body, &code);
      e.code = code;
      return std::unexpected(CallError{false, WithKind(std::move(e), GrpcKind(code))});
    }
    auto parsed = util::ParseOutsideJson(raw->body);
    if (!parsed) {
      return std::unexpected(CallError{false, Errorf("etcdclient: answer is not JSON: " + raw->body.substr(0, 200))});
    }
    Json& j = *parsed;
    // Streamed endpoints (lease keep-alive) answer 200 and carry a failure inside.
    if (auto it = j.find("error"); it != j.end() && it->is_object()) {
      Error e = Errorf(it->value("message", std::string("etcdclient: stream error")));
      if (auto code = it->find("grpc_code"); code != it->end() && code->is_number_integer()) e.code = code->get<int>();
      e.kind = GrpcKind(static_cast<int>(e.code));
      return std::unexpected(CallError{false, std::move(e)});
    }
    return std::move(j);
  }
  // Reached when every endpoint failed in transport; the error is that of the last one tried.
  return std::unexpected(last);
}

CallResult<void> Transport::Authenticate(const Ctx& ctx) {
  if (!HasCredentials()) return {};
  // Goes through CallNoRetry and sends no token: Call would come back here while the token is
  // empty.
  auto r = CallNoRetry(ctx, "/v3/auth/authenticate", Json{{"name", username_}, {"password", password_}}, false);
  if (!r) {
    // A server with authentication switched off takes the requests without a token.
    if (!r.error().transport && r.error().error.code == kGrpcFailedPrecondition &&
        r.error().error.message.find("authentication is not enabled") != std::string::npos) {
      // The token stays empty in this case, so the next Call asks the server again.
      return {};
    }
    return std::unexpected(r.error());
  }
  std::string token = r->value("token", std::string());
  // The lock covers only the assignment, not the request. Threads may authenticate at the same
  // time, and the last to finish sets the token.
  std::lock_guard lk(token_mu_);
  token_ = std::move(token);
  return {};
}

CallResult<Json> Transport::Call(const Ctx& ctx, const std::string& path, const Json& body) {
  if (HasCredentials() && Token().empty()) {
    if (auto a = Authenticate(ctx); !a) return std::unexpected(a.error());
  }
  auto r = CallNoRetry(ctx, path, body, true);
  // Checked by code, and only when the server itself answered. A second rejection after the
  // renewal is returned to the caller, so there is no endless loop.
  if (!r && !r.error().transport && r.error().error.code == kGrpcUnauthenticated && HasCredentials()) {
    // Tokens expire on the server; get a fresh one and try once more.
    DropToken();
    if (auto a = Authenticate(ctx); !a) return std::unexpected(a.error());
    r = CallNoRetry(ctx, path, body, true);
  }
  if (!r) {
    Error e = r.error().error;
    e.code = 0;  // the gateway's status code was only needed here
    return std::unexpected(CallError{r.error().transport, std::move(e)});
  }
  return r;
}

CallResult<void> Transport::Stream(const std::string& path, const Json& body,
                                   const std::function<bool(const Json&)>& on_line,
                                   const std::function<bool()>& stop) {
  if (endpoints_.empty()) return std::unexpected(CallError{true, Errorf("etcdclient: no available endpoints")});
  if (HasCredentials() && Token().empty()) {
    Ctx ctx;
    // Stream receives no context, so the login gets a deadline of its own: the dial timeout, or 10
    // seconds when that is not set.
    ctx = ctx.WithTimeout(std::chrono::seconds(dial_timeout_seconds_ > 0 ? dial_timeout_seconds_ : 10));
    if (auto a = Authenticate(ctx); !a) return std::unexpected(a.error());
  }
  const size_t idx = current_.load() % endpoints_.size();
  const std::string endpoint = endpoints_[idx];
  const std::string text = body.dump();

  struct State {
    std::string buffer;
    const std::function<bool(const Json&)>* on_line;
    bool ended_by_caller = false;
    bool got_data = false;
    std::string first_bytes;
  } state{{}, &on_line};

  // Chunks from the network do not follow line borders. Complete lines are taken out of the buffer
  // and the rest waits: after {"a":1}, a newline and {"b, the first object is delivered and {"b
  // stays for the next chunk.
  auto write = [](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* s = static_cast<State*>(user);
    s->got_data = true;
    s->buffer.append(data, size * n);
    // Kept apart from the buffer, which loses its lines as they are read, so that an error reply
    // can still be parsed after the transfer.
    if (s->first_bytes.size() < 512) s->first_bytes.append(data, std::min<size_t>(size * n, 512));
    size_t at;
    while ((at = s->buffer.find('\n')) != std::string::npos) {
      std::string line = s->buffer.substr(0, at);
      s->buffer.erase(0, at + 1);
      if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
      auto j = util::ParseOutsideJson(line);
      // Lines that do not parse are skipped without ending the stream.
      if (!j) continue;
      if (!(*s->on_line)(*j)) {
        s->ended_by_caller = true;
        return 0;  // ends the transfer
      }
    }
    return size * n;
  };

  CurlPtr c(curl_easy_init());
  if (!c) return std::unexpected(CallError{true, Errorf("etcdclient: cannot create an HTTP handle")});
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto headers = Prepare(c.get(), endpoint + path, text, Token(), dial_timeout_seconds_, errbuf);
  // The plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic and
  // would otherwise be passed the closure object.
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &state);
  // A watch is idle for long stretches: TCP keep-alive notices a peer that vanished without closing.
  curl_easy_setopt(c.get(), CURLOPT_TCP_KEEPALIVE, 1L);
  // Probing starts after 10 idle seconds and repeats every 5. No total timeout is set, as the
  // stream may stay open indefinitely.
  curl_easy_setopt(c.get(), CURLOPT_TCP_KEEPIDLE, 10L);
  curl_easy_setopt(c.get(), CURLOPT_TCP_KEEPINTVL, 5L);
  Progress progress{[&] { return Closed() || (stop && stop()); }};
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &progress);
  CURLcode rc = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // Must come before the checks on rc: a callback that returned 0 shows up as a write error,
  // though the caller asked for the end.
  if (state.ended_by_caller || rc == CURLE_ABORTED_BY_CALLBACK) return {};
  if (rc == CURLE_OK && status != 200 && status != 0) {
    int code = 0;
    Error e = ServerError(status, state.first_bytes, &code);
    // The stream is not repeated here. With the token gone, the next call to Stream authenticates
    // first.
    if (code == kGrpcUnauthenticated) DropToken();
    return std::unexpected(CallError{false, std::move(e)});
  }
  // Whatever else ended the stream (the endpoint went away, or closed the stream), the next attempt goes to the
  // next endpoint.
  size_t expected = idx;
  // Moves on only if the index is still the one this stream used, so a switch made by another
  // thread is not overwritten. From index 2 of three it wraps to 0.
  current_.compare_exchange_strong(expected, (idx + 1) % endpoints_.size());
  if (rc != CURLE_OK) {
    return std::unexpected(
        CallError{true, Errorf(fmt::format("Post \"{}{}\": {}", endpoint, path, CurlText(rc, errbuf)))});
  }
  return std::unexpected(CallError{true, Errorf("etcdclient: watch stream closed by " + endpoint)});
}

}  // namespace core::etcd::internal
