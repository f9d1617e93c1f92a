/*
 * Provides two transports behind InfluxClient: HTTP through libcurl, and line protocol over a
 * connected UDP socket that can only write. An HTTP call builds its URL and form in HttpClient,
 * passes through Perform and ends in InfluxPerform, which runs one transfer on a fresh handle with
 * ToSink and OnProgress as callbacks. Closing an HTTP client sets an atomic flag that those
 * transfers watch, while the UDP client guards its descriptor with a mutex. InfluxQueryResults
 * turns an answer body into results or an error.
 */
#include "tsdb/influx_client.h"

#include "frame/curl/curl_util.h"
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::tsdb {
namespace {


// Lives on InfluxPerform's stack for the length of one transfer. `ctx` is null for a ping;
// `closed` is not.
struct Progress {
  const Ctx* ctx;
  const std::atomic<bool>* closed;
};

// Lets a cancelled request (or a closed client) stop a transfer that would otherwise wait for its time limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
  return (p->ctx && p->ctx->Cancelled()) || p->closed->load() ? 1 : 0;
}

// Percent-encodes one parameter value, "a&b" becoming "a%26b", so it cannot split into further
// parameters. If libcurl returns null, the result is empty.
std::string Escape(CURL* c, std::string_view s) {
  char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The error text of an answer: its "error" member when it is JSON with one, else the status.
std::string AnswerError(long status, const std::string& body) {
  auto doc = util::ParseOutsideJson(body);
  if (doc && doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return fmt::format("received status code {} from server", status);
}

class HttpClient final : public InfluxClient {
 public:
  // Paths are appended with their own leading slash, so trailing ones are removed to avoid
  // "//write".
  explicit HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {
    while (!opts_.addr.empty() && opts_.addr.back() == '/') opts_.addr.pop_back();
  }

  Status Write(const Ctx& ctx, std::string_view db, std::string_view rp, std::string_view precision,
               std::string_view lines) override {
    // The URL is built in a callback because escaping needs a curl handle, which Perform supplies.
    auto raw = Perform(&ctx, [&](CURL* c) {
      std::string url = fmt::format("{}/write?db={}&precision={}", opts_.addr, Escape(c, db), Escape(c, precision));
      if (!rp.empty()) url += "&rp=" + Escape(c, rp);
      return url;
    }, lines, "application/octet-stream", opts_.timeout);
    if (!raw) return Fail(raw.error());
    if (raw->status / 100 == 2) return Ok();
    return Fail(Errorf(AnswerError(raw->status, raw->body)));
  }

  Result<Json> Query(const Ctx& ctx, std::string_view db, std::string_view statement) override {
    auto raw = QueryText(ctx, db, statement);
    if (!raw) return Fail(raw.error());
    return InfluxQueryResults(raw->status, raw->body);
  }

  // Fails only when the transfer itself fails. An HTTP error status comes back as an ordinary
  // answer, and Query leaves judging it to InfluxQueryResults.
  Result<InfluxAnswer> QueryText(const Ctx& ctx, std::string_view db, std::string_view statement) override {
    std::string form;
    // The callback fills `form` while Perform already holds a pointer to it. This works because
    // Perform calls the callback before it reads the form.
    auto raw = Perform(&ctx, [&](CURL* c) {
      // Times come back as milliseconds since the epoch: the history answers write them in their own form.
      form = "q=" + Escape(c, statement) + "&epoch=ms";
      if (!db.empty()) form += "&db=" + Escape(c, db);
      return opts_.addr + "/query";
    }, std::nullopt, "application/x-www-form-urlencoded", opts_.timeout, &form);
    if (!raw) return Fail(raw.error());
    return InfluxAnswer{raw->status, std::move(raw->body)};
  }

  Status Ping(std::chrono::milliseconds limit) override {
    // There is no request context here, so `limit` alone bounds the wait.
    auto raw = Perform(nullptr, [&](CURL*) { return opts_.addr + "/ping"; }, std::nullopt, "", limit);
    if (!raw) return Fail(raw.error());
    if (raw->status / 100 == 2) return Ok();
    return Fail(Errorf(AnswerError(raw->status, raw->body)));
  }

  Status Close() override {
    // Nothing is released here. A running transfer stops at its next progress callback, and later
    // requests are refused with kUnavailable.
    closed_.store(true);
    return Ok();
  }

 private:
  struct Raw {
    long status = 0;
    std::string body;
  };

  // One request: a POST when `body` (raw) or `form` is given, else a GET.
  template <class UrlFn>
  Result<Raw> Perform(const Ctx* ctx, UrlFn&& url_fn, std::optional<std::string_view> body, const char* type,
                      std::chrono::milliseconds limit, const std::string* form = nullptr) {
    curl::GlobalInit();
    InfluxRequest r;
    {
      // This handle serves only the escaping inside url_fn; InfluxPerform creates another for the
      // transfer.
      curl::Easy c(curl_easy_init());
      if (!c) return Fail(Errorf("influxdb: curl_easy_init failed"));
      r.url = url_fn(c.get());
    }
    r.body = body;
    if (form) r.body = *form;
    if (r.body && type[0]) r.headers.push_back(fmt::format("Content-Type: {}", type));
    r.username = opts_.username;
    r.password = opts_.password;
    r.limit = limit;
    // Points at the member so that Close, called from another thread, reaches a transfer already
    // under way.
    r.closed = &closed_;
    auto answer = InfluxPerform(ctx, r);
    if (!answer) return Fail(answer.error());
    return Raw{answer->status, std::move(answer->body)};
  }

  HttpClientOptions opts_;
  std::atomic<bool> closed_{false};
};

struct Sink {
  const InfluxRequest* request;
  CURL* handle;
  std::string* body;
  bool refused = false;
};

// libcurl's write callback, called once per received chunk. Without a request sink the chunks
// collect in `body`; with one they are passed on and `body` stays empty.
size_t ToSink(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (!s->request->sink) {
    s->body->append(data, size * n);
    return size * n;
  }
  long status = 0;
  // The status is known by now, since the headers arrive before the body.
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!s->request->sink(status, std::string_view(data, size * n))) {
    s->refused = true;
    // Taking fewer bytes than offered makes libcurl end the transfer, which InfluxPerform reports
    // as kConnection.
    return 0;
  }
  return size * n;
}

// Stands in for a request that has no closed flag, so the later code need not test for null. Being
// static, it outlives every transfer.
const std::atomic<bool>& NeverClosed() {
  static const std::atomic<bool> never{false};
  return never;
}

// Owns the socket descriptor. mu_ covers both sending and closing, so a datagram cannot go out on
// a number the system has already reused for another file.
class UdpClient final : public InfluxClient {
 public:
  UdpClient(int fd, size_t payload) : fd_(fd), payload_(payload == 0 ? kUdpPayloadSize : payload) {}
  ~UdpClient() override { (void)Close(); }

  Status Write(const Ctx& ctx, std::string_view, std::string_view, std::string_view, std::string_view lines) override {
    // Checked once, before the first datagram; a cancellation during the loop does not stop it. If
    // a send fails, the datagrams before it have already left.
    if (ctx.Done()) return Fail(DoneError(ctx));
    // Whole lines are packed into datagrams up to the payload size; a longer line goes alone.
    std::string datagram;
    size_t pos = 0;
    while (pos < lines.size()) {
      size_t end = lines.find('\n', pos);
      std::string_view line = lines.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      // The last line may lack its newline, and then the position moves to the end of the text.
      pos = end == std::string_view::npos ? lines.size() : end + 1;
      if (line.empty()) continue;
      // The 1 is the newline added below. With a payload of 10, two lines of 4 characters fill a
      // datagram exactly (5 + 4 + 1 = 10), and a third sends it first. A line of 20 flushes what
      // is waiting and then travels alone as 21 bytes.
      if (!datagram.empty() && datagram.size() + line.size() + 1 > payload_) {
        if (auto st = Send(datagram); !st) return st;
        datagram.clear();
      }
      datagram.append(line);
      datagram.push_back('\n');
    }
    if (!datagram.empty()) return Send(datagram);
    return Ok();
  }

  Result<Json> Query(const Ctx&, std::string_view, std::string_view) override {
    return Fail(Errorf("Querying via UDP is not supported"));
  }
  Result<InfluxAnswer> QueryText(const Ctx&, std::string_view, std::string_view) override {
    return Fail(Errorf("Querying via UDP is not supported"));
  }
  // UDP has no connection and no reply to wait for, so success says nothing about the server.
  Status Ping(std::chrono::milliseconds) override { return Ok(); }
  Status Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      int rc = ::close(fd_);
      // Cleared even if close reports an error, so a second Close, such as the destructor's, does
      // not touch the number again.
      fd_ = -1;
      if (rc != 0) return Fail(Errorf(std::strerror(errno)));
    }
    return Ok();
  }

 private:
  Status Send(const std::string& datagram) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Fail(KindError(ErrorKind::kUnavailable, "influxdb 客户端已关闭"));
    // The socket is connected, so no address is given. MSG_NOSIGNAL turns a possible SIGPIPE into
    // an error code. An error caused by an earlier datagram, such as a refused port, may surface
    // here.
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n < 0) return Fail(KindError(ErrorKind::kConnection, fmt::format("influxdb udp 发送失败: {}", std::strerror(errno))));
    return Ok();
  }

  std::mutex mu_;
  int fd_;
  size_t payload_;
};

}  // namespace

Result<Json> InfluxQueryResults(long status, const std::string& body) {
  auto doc = util::ParseOutsideJson(body);
  if (!doc || !doc->is_object()) {
    // An unreadable body with a bad status, such as a proxy's HTML page, is reported by its status
    // rather than as a parse failure.
    if (status / 100 != 2) return Fail(Errorf(AnswerError(status, body)));
    return Fail(Errorf(fmt::format("influxdb 查询结果无法解析: {}", doc ? "not an object" : doc.error().Text())));
  }
  if (auto it = doc->find("error"); it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
    return Fail(Errorf(it->get<std::string>()));
  }
  if (status / 100 != 2) return Fail(Errorf(AnswerError(status, body)));
  Json results = Json::array();
  if (auto it = doc->find("results"); it != doc->end() && it->is_array()) results = std::move(*it);
  // InfluxDB answers 200 even when a statement fails and puts the error in that statement's
  // result. So {"results":[{"error":"x"}]} fails with "x", and one failed statement discards the
  // results of the others.
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    auto e = r.find("error");
    if (e != r.end() && e->is_string() && !e->get<std::string>().empty()) return Fail(Errorf(e->get<std::string>()));
  }
  return results;
}

// Runs one transfer and blocks until it ends. Any HTTP status counts as success here; only a
// closed client, a finished context, a failed handle or a failed transfer gives an error.
Result<InfluxAnswer> InfluxPerform(const Ctx* ctx, const InfluxRequest& r) {
  const std::atomic<bool>& closed = r.closed ? *r.closed : NeverClosed();
  if (closed.load()) return Fail(KindError(ErrorKind::kUnavailable, "influxdb 客户端已关闭"));
  if (ctx && ctx->Done()) return Fail(DoneError(*ctx));
  curl::GlobalInit();
  curl::Easy c(curl_easy_init());
  if (!c) return Fail(Errorf("influxdb: curl_easy_init failed"));
  curl::Slist headers;
  curl_slist* h = nullptr;
  // An empty value removes the header. Otherwise libcurl may send "Expect: 100-continue" with a
  // larger POST and pause for the server's go-ahead.
  h = curl_slist_append(h, "Expect:");
  for (const auto& line : r.headers) h = curl_slist_append(h, line.c_str());
  // libcurl does not copy the list, so `headers` has to own it until the transfer is over.
  headers.reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  InfluxAnswer answer;
  Sink sink{&r, c.get(), &answer.body};
  curl_easy_setopt(c.get(), CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, including those named in environment variables.
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, ToSink);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  if (!r.username.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, r.username.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, r.password.c_str());
  }
  if (r.body) {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until
    // curl_easy_perform returns. The explicit size is needed because the data need not end in a
    // zero byte.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  }
  std::optional<std::chrono::milliseconds> left;
  if (r.limit.count() > 0) left = r.limit;
  if (ctx) {
    // The shorter of the two limits wins: a limit of 5000 ms with 1200 ms left in the context
    // gives 1200. An expired context is raised to 1 ms because libcurl reads 0 as no timeout.
    if (auto rem = ctx->Remaining(); rem && (!left || *rem < *left)) left = std::max(*rem, std::chrono::milliseconds(1));
  }
  if (left) curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
  Progress progress{ctx, &closed};
  // libcurl does not call the progress callback unless this is switched to 0.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &progress);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Only a cancelled request gets the context's error. An abort because the client was closed
    // falls through to kConnection.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Cancelled()) return Fail(DoneError(*ctx));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(KindError(ErrorKind::kDeadline, fmt::format("influxdb 请求超时: {}", text)));
    }
    return Fail(KindError(ErrorKind::kConnection, fmt::format("influxdb 连接失败: {}", text)));
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

Result<std::unique_ptr<InfluxClient>> NewHttpClient(const HttpClientOptions& opts) {
  curl::GlobalInit();
  std::string_view a = opts.addr;
  if (!a.starts_with("http://") && !a.starts_with("https://")) {
    auto scheme = a.substr(0, a.find("://") == std::string_view::npos ? 0 : a.find("://"));
    return Fail(Errorf(fmt::format("Unsupported protocol scheme: {}, your address must start with http:// or https://",
                                   scheme)));
  }
  // The address becomes the start of each URL: blanks or line breaks would make it malformed, and
  // a zero byte would cut it short at c_str().
  if (a.find_first_of("\r\n\t ") != std::string_view::npos || a.find('\0') != std::string_view::npos) {
    return Fail(Errorf("invalid influxdb address"));
  }
  return std::unique_ptr<InfluxClient>(std::make_unique<HttpClient>(opts));
}

Result<std::unique_ptr<InfluxClient>> NewUdpClient(std::string_view addr, size_t payload_size) {
  // The last colon separates the port, since an IPv6 host contains colons itself.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return Fail(Errorf(fmt::format("address {}: missing port in address", addr)));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  // Brackets only mark off an IPv6 host in the text; getaddrinfo expects it without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf(fmt::format("address {}: {}", addr, gai_strerror(rc))));
  }
  int fd = -1;
  std::string last = "no address";
  // Tries the resolved addresses in order and keeps the first that connects. For UDP, connect
  // sends nothing and only fixes the peer, so it succeeds without a listening server.
  for (addrinfo* p = res; p; p = p->ai_next) {
    fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
    // Saved before close, which may overwrite errno.
    last = std::strerror(errno);
    ::close(fd);
    // Marks the attempt as failed, so that after the last address the test below sees no
    // descriptor.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(Errorf(fmt::format("dial udp {}: {}", addr, last)));
  // The client takes over the descriptor and closes it in its destructor.
  return std::unique_ptr<InfluxClient>(std::make_unique<UdpClient>(fd, payload_size));
}

}  // namespace core::tsdb
