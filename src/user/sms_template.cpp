#include "user/sms_template.h"

#include "frame/curl/curl_util.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "auth/org_common.h"
#include "entity/base.h"
#include "entity/setting.h"
#include "frame/http/reply.h"
#include "sql/client.h"
#include "util/json_bounded.h"
#include "util/time_util.h"

namespace core::user {
namespace {

// RFC 3986 percent-encoding as the service's signature wants it (unreserved characters kept, space as %20).
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

Result<std::string> Nonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Errorf("failed to read random bytes"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : b) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

// The signed query of one request (signature version 1.0, HMAC-SHA1 over the sorted parameters).
Result<std::string> SignedQuery(std::map<std::string, std::string> params, const std::string& secret) {
  std::string canonical;
  for (const auto& [k, v] : params) {
    if (!canonical.empty()) canonical += '&';
    canonical += PercentEncode(k) + "=" + PercentEncode(v);
  }
  const std::string to_sign = "GET&" + PercentEncode("/") + "&" + PercentEncode(canonical);
  const std::string key = secret + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
           to_sign.size(), mac, &mac_len) == nullptr) {
    return Fail(Errorf("signing failed"));
  }
  return canonical + "&Signature=" + PercentEncode(Base64(mac, mac_len));
}

Error TemplateError(const Error& cause) { return Wrap400Err(cause, kCodeSmsTemplate); }

}  // namespace

SmsService::SmsService(std::shared_ptr<sql::Client> db, std::shared_ptr<Clock> clock, SmsOptions options)
    : db_(std::move(db)), clock_(RequireClock(std::move(clock), "user::SmsService")), options_(options) {}

Result<Json> SmsService::GetTemplate(const Ctx& ctx, const std::string& project) const {
  auto r = GetTemplateList(ctx, project);
  if (!r && r.error().IsResponse() && r.error().code == kCodeSmsTemplate) return r;
  if (!r) return Fail(TemplateError(r.error()));
  return r;
}

Result<Json> SmsService::GetTemplateList(const Ctx& ctx, std::string_view project) const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  auto rows = auth::ReadRows<entity::Setting>(ctx, *db_, project, Json::object());
  if (!rows) return Fail(rows.error());
  entity::SettingSchema form;
  if (!rows->empty()) {
    if (auto st = form.FromEntity(rows->front()); !st) return Fail(st.error());
  }
  // Without the key pair the service can only refuse: the route answers at once, naming the settings, and calls no
  // one (anonymous callers could otherwise make the server call out at will). The project's state, not a fault: the
  // error has no cause, so nothing is logged.
  if (!form.sms || form.sms->app_key.empty() || form.sms->app_secret.empty()) {
    return Fail(NewResponse(400, kCodeSmsTemplate, Json::object(),
                            "短信服务未配置: 项目设置中缺少 sms.appKey 或 sms.appSecret"));
  }
  // The endpoint is read from the stored block itself (the typed form knows only the key pair and the signature).
  std::string endpoint(kSmsDefaultEndpoint);
  if (!rows->empty() && rows->front().sms) {
    if (auto raw = entity::ParseJsonText(*rows->front().sms); raw && raw->is_object()) {
      if (auto it = raw->find("endpoint"); it != raw->end() && it->is_string() && !it->get<std::string>().empty()) {
        endpoint = it->get<std::string>();
      }
    }
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto nonce = Nonce();
  if (!nonce) return Fail(nonce.error());
  std::map<std::string, std::string> params{
      {"AccessKeyId", form.sms->app_key},
      {"Action", "QuerySmsTemplateList"},
      {"Format", "JSON"},
      {"PageIndex", "1"},
      {"PageSize", "50"},
      {"RegionId", "cn-hangzhou"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", *nonce},
      {"SignatureVersion", "1.0"},
      {"Timestamp", util::Now(*clock_).Utc().Format("YYYY-MM-DDThh:mm:ssZ")},
      {"Version", "2017-05-25"},
  };
  auto query = SignedQuery(std::move(params), form.sms->app_secret);
  if (!query) return Fail(query.error());
  const std::string url = endpoint + "/?" + *query;

  if (ctx.Done()) return Fail(DoneError(ctx));
  auto limit = std::min(ctx.Remaining().value_or(options_.timeout), options_.timeout);
  if (limit.count() <= 0) return Fail(DoneError(ctx));
  curl::Request req;
  req.url = url;
  req.max_body = options_.max_body;
  req.limit = limit;
  auto out = curl::Perform(ctx, req);
  // The URL carries the signature and the key id, never the secret; errors still name only the endpoint.
  if (!out.ok()) {
    std::string why = out.error;
    if (out.over) why = "answer larger than " + std::to_string(options_.max_body) + " bytes";
    return Fail(KindError(out.Kind(), "GET " + endpoint + ": " + why));
  }
  const long status = out.status;
  const std::string& received = out.body;
  auto parsed = util::ParseOutsideJson(received);
  if (!parsed) {
    return Fail(Errorf("GET " + endpoint + ": 短信服务应答无法解析 (HTTP " + std::to_string(status) + ")"));
  }
  Json answer = std::move(*parsed);
  if (!answer.is_object()) return Fail(Errorf("GET " + endpoint + ": 短信服务应答不是对象"));
  const std::string code = answer.value("Code", "");
  if (status < 200 || status > 299 || code != "OK") {
    return Fail(Errorf("短信服务拒绝请求: " + code + " " + answer.value("Message", "")));
  }
  return answer;
}

}  // namespace core::user
