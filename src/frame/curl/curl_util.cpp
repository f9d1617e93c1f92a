/*
 * Runs single HTTP transfers with libcurl under a time limit, a size limit and the caller's
 * cancellation. Perform sets up a fresh handle per request and points it at sinks and hooks on its
 * own stack; libcurl calls these back while curl_easy_perform runs. The callbacks cannot return an
 * error of their own, so they note the reason (too large, address refused) in their struct and
 * abort the transfer. Perform copies those notes into the Outcome, and Outcome::Kind turns them
 * and the libcurl code into an error kind.
 */
#include "frame/curl/curl_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "frame/base/ctx.h"

namespace core::curl {

// Runs the process-wide set-up once even when several threads make their first request together;
// the later callers wait until it is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Has no size limit. As in any libcurl write callback, returning a count other than the one
// received ends the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

size_t AppendBounded(char* data, size_t size, size_t n, void* sink) {
  auto* s = static_cast<BoundedBody*>(sink);
  // Filling the limit exactly is allowed: with a limit of 10 and 8 bytes held, 2 more fit, while 3
  // more set over and are dropped as a whole.
  if (s->body.size() + size * n > s->limit) {
    s->over = true;
    return 0;  // ends the transfer with a write error
  }
  s->body.append(data, size * n);
  return size * n;
}

namespace {

// The sinks and hooks of one Perform.
struct CurlFileSink {
  // The descriptor belongs to the caller, who opens and closes it.
  int fd = -1;
  size_t written = 0;
  size_t limit = 0;
  bool over = false;
};

size_t CurlWriteFile(char* data, size_t size, size_t n, void* sink) {
  auto* s = static_cast<CurlFileSink*>(sink);
  const size_t len = size * n;
  if (s->written + len > s->limit) {
    s->over = true;
    return 0;
  }
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped; a signal that
  // interrupts it merely repeats the call.
  while (done < len) {
    ssize_t w = ::write(s->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;  // a write error ends the transfer
    done += static_cast<size_t>(w);
  }
  s->written += len;
  return len;
}

struct CurlAddressCheck {
  const Request* request = nullptr;
  std::string refused;
};

// libcurl calls this with the resolved address just before connecting, so the check sees the real
// destination and not just the host name.
curl_socket_t CurlOpenChecked(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* check = static_cast<CurlAddressCheck*>(clientp);
  if (!check->request->allow_address(&address->addr, address->addrlen)) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
    }
    // Kept for Outcome::refused_address; libcurl itself reports only a failed connection.
    check->refused = text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Kind maps to
// kCancelled.
int StopWhenCancelled(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Ctx*>(ctx)->Cancelled() ? 1 : 0;
}

// Meant for failed transfers: a successful one would also fall through to kConnection. The size
// limit is tested first because libcurl reports it as a mere write error.
ErrorKind Outcome::Kind() const {
  if (over) return ErrorKind::kTooLarge;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return ErrorKind::kCancelled;
  if (rc == CURLE_OPERATION_TIMEDOUT) return ErrorKind::kDeadline;
  if (rc == CURLE_FAILED_INIT) return ErrorKind::kUnavailable;
  return ErrorKind::kConnection;
}

Outcome Perform(const Ctx& ctx, const Request& r) {
  Outcome out;
  GlobalInit();
  Easy handle(curl_easy_init());
  if (!handle) {
    out.rc = CURLE_FAILED_INIT;
    out.error = "curl_easy_init failed";
    return out;
  }
  CURL* c = handle.get();
  BoundedBody sink;
  sink.limit = r.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
  // A redirect is handed back as its status, such as 302; the next address is for the caller to
  // judge.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  CurlFileSink file_sink{r.body_fd, 0, r.max_body, false};
  if (r.body_fd >= 0) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWriteFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &file_sink);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBounded);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  }
  CurlAddressCheck address_check{&r, {}};
  if (r.allow_address) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, CurlOpenChecked);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &address_check);
  }
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limit.count()));
  // libcurl calls the progress hook only when this is 0, so cancellation depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy text also overrides proxies named in the environment.
  if (r.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!r.username.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, r.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
  }
  Slist headers;
  auto add_header = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  if (r.post) {
    // Removes the header with which libcurl would wait for the server's consent before sending a
    // larger body.
    add_header("Expect:");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the request must outlive the transfer. The explicit size
    // lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (!r.content_type.empty()) add_header("Content-Type: " + r.content_type);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  out.rc = curl_easy_perform(c);
  out.over = sink.over || file_sink.over;
  out.refused_address = address_check.refused;
  if (out.rc != CURLE_OK) {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.rc));
    return out;
  }
  // HTTP errors are no transfer errors: a 404 arrives here with CURLE_OK, its status and its body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  const char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  // The text belongs to the handle, so it is copied before the handle goes away.
  if (type != nullptr) out.content_type = type;
  out.body = std::move(sink.body);
  return out;
}

}  // namespace core::curl

