// The pieces every libcurl transfer of the process shares: the one global initialisation, owning handles, the body
// sinks and the progress hook that stops a transfer whose caller gave up.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "frame/base/error.h"

namespace core {
class Ctx;
}

namespace core::curl {

// curl_global_init, once per process, before the first handle.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// CURLOPT_WRITEFUNCTION with a std::string as CURLOPT_WRITEDATA: appends every byte.
size_t AppendBody(char* data, size_t size, size_t n, void* body);

// A body that must stay below `limit` bytes: a larger answer ends the transfer with a write error and sets `over`.
struct BoundedBody {
  std::string body;
  size_t limit = 0;
  bool over = false;
};
// CURLOPT_WRITEFUNCTION with a BoundedBody as CURLOPT_WRITEDATA.
size_t AppendBounded(char* data, size_t size, size_t n, void* sink);

// CURLOPT_XFERINFOFUNCTION with the caller's const Ctx* as CURLOPT_XFERINFODATA: a cancelled context stops the
// transfer (CURLE_ABORTED_BY_CALLBACK).
int StopWhenCancelled(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// One request to another service whose answer is read into memory up to a limit, stopped when the caller's
// context is cancelled. No redirect is followed; the peer's certificate is always verified.
struct Request {
  std::string url;
  bool post = false;          // a POST of `body`; a GET otherwise
  std::string body;
  std::string content_type;   // of a POST body, where given
  const char* protocols = "http,https";
  std::string ca_file;        // the CA bundle; the system's where empty
  bool no_proxy = false;      // straight to the peer, whatever the environment's proxy settings say
  // Basic credentials, sent when `username` is not empty.
  std::string username;
  std::string password;
  size_t max_body = 0;
  std::chrono::milliseconds limit{0};  // for connecting and for the whole transfer
  // When 0 or more, the answer's body goes to this descriptor as it arrives (still at most `max_body` bytes), never
  // into memory; Outcome::body stays empty.
  int body_fd = -1;
  // When set, asked for every address a connection is about to be made to (after the name was resolved); false
  // refuses that connection and sets Outcome::refused_address.
  std::function<bool(const struct sockaddr* address, unsigned length)> allow_address;
};
struct Outcome {
  CURLcode rc = CURLE_OK;
  std::string error;  // libcurl's words for a failed transfer
  bool over = false;  // the answer outgrew `max_body`
  std::string refused_address;  // the address `allow_address` refused, when it did
  long status = 0;
  std::string content_type;
  std::string body;
  bool ok() const { return rc == CURLE_OK; }
  // The kind of a failed transfer: too large, cancelled, past its deadline, no handle, else a connection failure.
  ErrorKind Kind() const;
};
Outcome Perform(const Ctx& ctx, const Request& request);

}  // namespace core::curl
