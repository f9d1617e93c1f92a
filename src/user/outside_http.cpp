#include "user/outside_http.h"

#include "frame/curl/curl_util.h"

#include "frame/redis/redis.h"
#include "settings/setting_store.h"

#include <memory>
#include <mutex>

namespace core::user {
namespace {

bool CertificateFailure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CONNECT_ERROR ||
         rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_ISSUER_ERROR;
}

}  // namespace

OutsideHttp::OutsideHttp(OutsideHttpOptions options) : options_(std::move(options)) {
  if (options_.timeout.count() <= 0) options_.timeout = kOutsideTimeout;
}

std::string OutsideHttp::Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

Result<OutsideReply> OutsideHttp::Send(const Ctx& ctx, std::string_view service, const std::string& method,
                                       const std::string& base, const std::string& path,
                                       const std::vector<std::pair<std::string, std::string>>& query,
                                       const std::string& body, const std::string& content_type) const {
  const std::string who = "请求" + std::string(service) + "失败: ";
  if (ctx.Done()) return Fail(WrapPlain(DoneError(ctx), who.substr(0, who.size() - 2)));
  auto limit = options_.timeout;
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  if (limit.count() <= 0) return Fail(KindError(ErrorKind::kDeadline, who + "context deadline exceeded"));

  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep;
    url += Escape(k);
    url += '=';
    url += Escape(v);
    sep = '&';
  }

  curl::GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Fail(KindError(ErrorKind::kUnavailable, who + "curl_easy_init failed"));
  CURL* c = handle.get();
  curl::BoundedBody sink;
  sink.limit = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only HTTPS: the secrets in the query must never travel in the clear, whatever an address setting says.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::AppendBounded);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl::StopWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add_header("Expect:");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (!content_type.empty()) add_header("Content-Type: " + content_type);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = ErrorKind::kConnection;
    if (sink.over) {
      why = "answer larger than " + std::to_string(options_.max_body) + " bytes";
      kind = ErrorKind::kTooLarge;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
      kind = ErrorKind::kCancelled;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      why = "no answer within " + std::to_string(limit.count()) + " ms";
      kind = ErrorKind::kDeadline;
    } else if (CertificateFailure(rc)) {
      why = "the server's certificate was refused (" + why + ")";
    }
    return Fail(KindError(kind, who + why));
  }
  OutsideReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace core::user

namespace core::user {

Result<entity::SettingSchema> ProjectSettings(const Ctx& ctx, const settings::SettingStore* store,
                                              std::string_view project) {
  if (store == nullptr) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  auto page = store->Query(ctx, project, sql::QueryOption{});
  if (!page) return Fail(page.error());
  entity::SettingSchema form;
  if (page->rows.empty()) return form;
  if (auto st = form.FromEntity(page->rows.front()); !st) return Fail(st.error());
  return form;
}

Status StoreAccessToken(const Ctx& ctx, redis::Client* redis, const std::string& key, const std::string& token,
                        std::chrono::seconds life) {
  if (redis == nullptr) return Fail(KindError(ErrorKind::kUnavailable, "Redis未配置"));
  Ctx own = NewTaskCtx(ctx, std::chrono::milliseconds(5000));
  return redis->Set(own, key, token, std::chrono::duration_cast<redis::Expiration>(life));
}

}  // namespace core::user
