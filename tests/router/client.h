// A small HTTP client over libcurl for the route tests. Paths are sent exactly as given (no folding of "." and ".."),
// so the server sees what a hostile client would send.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "frame/http/context.h"

namespace core::router::testing {

// Performs one HTTP request at a time on a reused libcurl handle and returns status, headers and
// body together. Do resets the handle, sets its options and runs the transfer; meanwhile libcurl
// calls OnBody and OnHeader, which write straight into the Reply on Do's stack. The handle is
// shared state, so calls on one Client must not overlap.
struct Reply {
  long status = 0;
  core::http::Headers headers;
  std::string body;
};

class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `headers` as "Name: value" lines.
  Reply Do(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {}) {
    Reply r;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    // HEAD goes through NOBODY: as a mere custom method name, libcurl would still wait for the
    // body the headers announce.
    if (method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    struct curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    CURLcode rc = curl_easy_perform(curl_);
    // libcurl keeps a pointer to the list instead of copying it, so it is freed only after the
    // transfer.
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      // A transport failure reads as status -1, which no HTTP answer has, with the error text
      // replacing any partial body.
      r.status = -1;
      r.body = curl_easy_strerror(rc);
      return r;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

 private:
  static size_t OnBody(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    // Returning fewer bytes than were handed over would make libcurl abort the transfer.
    return s * n;
  }
  static size_t OnHeader(char* p, size_t s, size_t n, void* ud) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
      static_cast<core::http::Headers*>(ud)->Add(line.substr(0, colon), value);
    } else if (line.rfind("HTTP/", 0) == 0) {
      // A status line starts a new header block, so headers of an interim answer such as 100
      // Continue are dropped.
      static_cast<core::http::Headers*>(ud)->Clear();
    }
    return s * n;
  }
  CURL* curl_;
};

}  // namespace core::router::testing
