/*
 * Turns a base address, a path and query pairs into one bounded HTTPS request, and adds two
 * helpers that clients need around it. A token request first reads its key pair through
 * ProjectSettings, then calls Send, then hands the issued token to StoreAccessToken. Send reports
 * transport failures as errors and returns an HTTP answer with its status unjudged, so callers
 * must read the body to learn whether the service agreed. The request limits come from the options
 * fixed at construction.
 */
#include "user/outside_http.h"

#include "frame/curl/curl_util.h"

#include "frame/redis/redis.h"
#include "settings/setting_store.h"

#include <memory>
#include <mutex>

namespace core::user {
namespace {

// Only the wording of the failure depends on this choice; the error kind still comes from the curl
// outcome. A failed TLS handshake counts here too.
bool CertificateFailure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CONNECT_ERROR ||
         rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_ISSUER_ERROR;
}

}  // namespace

OutsideHttp::OutsideHttp(OutsideHttpOptions options) : options_(std::move(options)) {
  // After this the configured limit is positive, so in Send a limit of zero or less can only come
  // from the caller's remaining time.
  if (options_.timeout.count() <= 0) options_.timeout = kOutsideTimeout;
}

// Works byte by byte, so a UTF-8 character becomes several escapes and a space becomes "%20".
std::string OutsideHttp::Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would index outside kHex. For 0xE9 the high half 14
  // gives 'E' and the low half 9 gives '9', so "%E9".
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
  // Drops the trailing colon and space, one byte each, because no cause follows the prefix here.
  if (ctx.Done()) return Fail(WrapPlain(DoneError(ctx), who.substr(0, who.size() - 2)));
  auto limit = options_.timeout;
  // The shorter limit wins: 10000 ms configured with 3000 ms left to the caller gives 3000 ms.
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  if (limit.count() <= 0) return Fail(KindError(ErrorKind::kDeadline, who + "context deadline exceeded"));

  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  // The first pair follows '?' and later ones '&', so an empty query adds nothing to the path.
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep;
    url += Escape(k);
    url += '=';
    url += Escape(v);
    sep = '&';
  }

  curl::Request req;
  req.url = url;
  // Only HTTPS: the secrets in the query must never travel in the clear, whatever an address setting says.
  req.protocols = "https";
  req.ca_file = options_.ca_file;
  req.max_body = options_.max_body;
  req.limit = limit;
  // The body and content type are used only for the exact text "POST"; with another method they
  // are ignored.
  if (method == "POST") {
    req.post = true;
    req.body = body;
    req.content_type = content_type;
  }
  auto out = curl::Perform(ctx, req);
  if (!out.ok()) {
    std::string why = out.error;
    // Tested before the result codes, so an oversized answer is reported by its size whatever code
    // curl ended with.
    if (out.over) {
      why = "answer larger than " + std::to_string(options_.max_body) + " bytes";
    } else if (out.rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
    } else if (out.rc == CURLE_OPERATION_TIMEDOUT) {
      why = "no answer within " + std::to_string(limit.count()) + " ms";
    } else if (CertificateFailure(out.rc)) {
      why = "the server's certificate was refused (" + why + ")";
    }
    return Fail(KindError(out.Kind(), who + why));
  }
  OutsideReply reply;
  reply.status = out.status;
  reply.body = std::move(out.body);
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
  // No row is a success with every block unset; callers then report the missing keys themselves.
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
