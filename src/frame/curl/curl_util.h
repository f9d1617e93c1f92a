// The pieces every libcurl transfer of the process shares: the one global initialisation, owning handles, the body
// sinks and the progress hook that stops a transfer whose caller gave up.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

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

}  // namespace core::curl
