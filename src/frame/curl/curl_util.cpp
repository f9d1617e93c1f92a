#include "frame/curl/curl_util.h"

#include <mutex>

#include "frame/base/ctx.h"

namespace core::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

size_t AppendBounded(char* data, size_t size, size_t n, void* sink) {
  auto* s = static_cast<BoundedBody*>(sink);
  if (s->body.size() + size * n > s->limit) {
    s->over = true;
    return 0;  // ends the transfer with a write error
  }
  s->body.append(data, size * n);
  return size * n;
}

int StopWhenCancelled(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Ctx*>(ctx)->Cancelled() ? 1 : 0;
}

}  // namespace core::curl
