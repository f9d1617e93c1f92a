/*
 * Sends JSON requests over HTTP to an instance of a discovered service. Invoke builds the request
 * and runs it through the handler chain, which ends in Send; Send checks the headers, asks
 * PickAddress for an instance and performs one libcurl transfer. Statuses outside 200 to 299
 * become errors through DecodeError, while transport failures carry a kind telling cancellation,
 * deadline and connection trouble apart. CreateRestConn must finish setting the watch and the
 * chain before the client is used, since both are read without a null check.
 */
#include "platform/rest.h"

#include "frame/curl/curl_util.h"

#include <cctype>

#include "frame/log/log.h"
#include "platform/errors.h"
#include "util/json_text.h"
#include "util/url_text.h"

namespace core::platform {
namespace {

Error Unknown() { return NewResponse(500, 500, Json(), "unknown request error"); }

// Turns anything thrown by the handlers inside it into the generic 500 error, so a throwing
// middleware fails one call instead of unwinding into the caller.
HttpHandler Recovery(HttpHandler next) {
  return [next = std::move(next)](HttpRequest& req) -> Result<HttpReply> {
    try {
      return next(req);
    } catch (...) {
      return Fail(Unknown());
    }
  };
}

}  // namespace

// "content-type" and "Content-Type" are equivalent keys and share one map entry. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string QueryEscape(std::string_view s) { return util::QueryEscape(s); }

Status DecodeError(long status, const std::string* body, const std::string& read_error) {
  if (status >= 200 && status <= 299) return Ok();
  if (body == nullptr) return Fail(NewMsg("未知原因,解析响应错误,{}", read_error));
  return Fail(ParseBody(status, *body));
}

RestClient::RestClient(std::string name, NodeFilter filter, std::chrono::seconds timeout)
    : name_(std::move(name)), filter_(std::move(filter)), timeout_(timeout) {}

RestClient::~RestClient() { (void)Close(); }

// Sets the flag and takes the watch under one lock, so PickAddress sees either an open client with
// its watch or a closed one. A request that already copied the pointer keeps the watch object
// alive; a second Close finds no watch and still succeeds.
Status RestClient::Close() {
  std::shared_ptr<ServiceWatch> w;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    w = std::move(watch_);
  }
  if (w) w->Stop();
  return Ok();
}

Result<std::string> RestClient::PickAddress(const Ctx& ctx) {
  std::shared_ptr<ServiceWatch> w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(NewMsg("rest client of {} is closed", name_));
    w = watch_;
  }
  std::vector<ServiceInstance> offered;
  for (auto& in : w->Instances()) {
    if (!in.Endpoint("http").empty()) offered.push_back(std::move(in));
  }
  auto kept = filter_(ctx, "http", offered);
  // Two different failures: no instance with an http endpoint at all is marked unavailable, while
  // instances that exist but were all rejected by the filter give the plain error without that
  // kind.
  if (kept.empty()) return Fail(offered.empty() ? WithKind(NoInstanceError(name_), ErrorKind::kUnavailable)
                                                : NoInstanceError(name_));
  // Round robin over what the filter kept: counter 7 with 3 nodes picks index 1. Relaxed order is
  // enough because the counter guards no other data.
  return kept[next_.fetch_add(1, std::memory_order_relaxed) % kept.size()].Endpoint("http");
}

Result<HttpReply> RestClient::Send(HttpRequest& req) {
  // Static, so the reference and the pointer later given to libcurl stay valid for a request
  // without a context.
  static const Ctx kNoCtx;
  const Ctx& ctx = req.context ? req.context->ctx : kNoCtx;
  if (ctx.Done()) {
    return Fail(WithKind(NewMsg("{} {}: {}", req.method, req.target,
                                ctx.Cancelled() ? "context canceled" : "context deadline exceeded"),
                         ctx.Cancelled() ? ErrorKind::kCancelled : ErrorKind::kDeadline));
  }
  // A header that cannot travel fails the call before an instance is picked or a byte is sent.
  for (const auto& [k, v] : req.headers) {
    if (auto ok = CheckHttpHeader(k, v); !ok) return Fail(NewMsg("请求错误, {}", ok.error().Text()));
  }
  auto addr = PickAddress(ctx);
  if (!addr) return Fail(addr.error());
  const std::string url = "http://" + *addr + req.target;

  curl::GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail(NewMsg("{} \"{}\": curl_easy_init failed", req.method, url));
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // An empty "Expect:" stops libcurl from adding its own header and waiting for a 100 Continue
  // before larger bodies.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  // The shorter of the client's timeout and the time left in the context: 30 s against 200 ms
  // gives 200 ms. The floor of 1 ms matters because libcurl reads 0 as no timeout.
  if (auto left = ctx.Remaining(); left && *left < limit) limit = std::max(*left, std::chrono::milliseconds(1));

  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!req.body.empty() || req.method != "GET") {
    // libcurl does not copy these bytes, so `req.body` must stay unchanged until the transfer
    // ends. The option implies POST; CURLOPT_CUSTOMREQUEST keeps the caller's method on the
    // request line.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for timeouts, which is required in a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // The progress callback runs only with progress enabled; without this line a cancelled context
  // could not interrupt a running transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl::StopWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback peers, never through a proxy of the environment

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc != CURLE_OK) {
    // The status arrived but the body did not: the decoder's unreadable-body case.
    if (status != 0 && (status < 200 || status > 299)) {
      if (auto st = DecodeError(status, nullptr, why); !st) return Fail(st.error());
    }
    // A timeout counts as a deadline only if the caller's context has expired; when the client's
    // own limit ran out first it stays a connection error. A 2xx status with a broken body also
    // ends up here.
    ErrorKind kind = ErrorKind::kConnection;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
      kind = ErrorKind::kCancelled;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Expired()) {
      kind = ErrorKind::kDeadline;
    }
    return Fail(WithKind(NewMsg("{} \"{}\": {}", req.method, url, why), kind));
  }
  if (auto st = DecodeError(status, &body, ""); !st) return Fail(st.error());
  return HttpReply{status, std::move(body)};
}

Status RestClient::Invoke(const RestContext& ctx, const std::string& method, const std::string& target,
                          const Json& args, Target reply) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  req.headers["Content-Type"] = "application/json";
  req.headers["Accept"] = "application/json";
  req.body = util::JsonEncode(args);
  // Borrowed, not copied: the request must not outlive this call.
  req.context = &ctx;
  auto res = chain_(req);
  if (!res) return Fail(res.error());
  // A blank body or a caller that wants no reply is a success without decoding, so malformed JSON
  // goes unnoticed when no target is given.
  if (res->body.find_first_not_of(" \t\r\n") == std::string::npos || !reply.Given()) return Ok();
  if (auto st = reply.Decode(res->body); !st) return Fail(NewMsg("{}", st.error().Text()));
  return Ok();
}

Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service_name, const Config& cfg,
                                                  const Registry& registry,
                                                  const std::vector<HttpMiddleware>& middlewares) {
  const auto& md = SelectionMetadata(cfg, service_name);
  auto timeout = CallTimeout(cfg);
  log::Info("http create conn,serviceName: {} config: {}", service_name, ConfigText(cfg));
  auto watch = registry.Watch(service_name);
  if (!watch) return Fail(watch.error());
  std::shared_ptr<RestClient> c(new RestClient(service_name, Metadata(md), timeout));
  c->watch_ = std::move(*watch);
  // A raw pointer, because a shared one stored in the client's own chain would form a cycle and
  // the client would never be destroyed.
  RestClient* self = c.get();
  HttpHandler h = [self](HttpRequest& req) { return self->Send(req); };
  // Wrapped from last to first, so the first middleware is the outermost: {A, B} gives
  // Recovery(A(B(Send))).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  c->chain_ = Recovery(std::move(h));
  return c;
}

}  // namespace core::platform
