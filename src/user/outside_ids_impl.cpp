/*
 * Finds a person's user id from a mobile number, in DingTalk or WeChat Work. Both paths run alike:
 * take the token from Redis, or else read the project's key pair, request a token and store it,
 * then send the lookup with that token in the query. Answers are judged by their JSON body and its
 * errcode, never by the HTTP status. The two services differ in how strictly a token answer is
 * checked, so a change to one path should not be copied blindly to the other.
 */
#include "user/outside_ids_impl.h"

#include <cmath>

#include "frame/redis/redis.h"
#include "user/outside_http.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace core::user {
namespace {

constexpr std::string_view kDingTalk = "钉钉";
constexpr std::string_view kWechatEE = "企业微信";
// In seconds; used by both token requests when the lifetime sent comes to zero or less.
constexpr int64_t kDefaultTokenLife = 7200;

// The top level must be an object: in a list the later lookups would find no members, and a
// missing errcode reads as 0, which means success. A body of "[]" therefore fails here.
Result<Json> DecodeObject(const std::string& body) {
  auto doc = util::ParseOutsideJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(KindError(ErrorKind::kInvalidInput,
                          std::string("json: cannot unmarshal ") + doc->type_name() + " into the answer"));
  }
  return std::move(*doc);
}

// Typed members of an answer: absent (or null) reads as zero or empty text, another type fails the decode.
Result<double> Number(const Json& doc, const char* key) {
  auto it = doc.find(key);
  // An absent errcode counts as 0 and so as success, while an absent expires_in leads to the
  // default lifetime.
  if (it == doc.end() || it->is_null()) return 0.0;
  // No conversion is tried: an expires_in sent as the text "7200" fails with "cannot unmarshal
  // string into field expires_in".
  if (!it->is_number()) {
    return Fail(KindError(ErrorKind::kInvalidInput,
                          std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key));
  }
  return it->get<double>();
}

Result<std::string> Text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  // Empty text is no error at this level, so each caller decides what it means: the DingTalk token
  // request refuses an empty token, the user-id lookups pass an empty userid on.
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(KindError(ErrorKind::kInvalidInput,
                          std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key));
  }
  return it->get<std::string>();
}

// A member printed in its plain form: text as it is, a number without exponent, an absent one as "<nil>".
std::string Plain(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return util::FormatFloatF(it->get<double>());
  // What remains, such as a boolean, a list or an object, is shown as its JSON text. This function
  // never fails, which suits its use inside an error message.
  return it->dump();
}

// Marks failures of getting a token, so a caller can tell them from failures of the user-id
// request, which are returned without this code.
Error TokenError(const Error& cause) { return Wrap400Err(cause, kCodeOutsideToken); }

}  // namespace

OutsideDirectory::OutsideDirectory(OutsideDirectoryDeps deps) : d_(std::move(deps)) {
  if (d_.dingtalk_address.empty()) d_.dingtalk_address = std::string(kDingTalkAddress);
  if (d_.wechatee_address.empty()) d_.wechatee_address = std::string(kWechatEEAddress);
}

// The project leads the key and the suffix names the service, so projects and services do not
// overwrite each other's tokens. Reading and storing must both use this function, or the cached
// token is never found.
std::string OutsideDirectory::DingTalkTokenKey(std::string_view project) {
  return std::string(project) + "@#$dingtalk_access_token";
}

std::string OutsideDirectory::WechatEETokenKey(std::string_view project) {
  return std::string(project) + "@#$wechatee_access_token";
}

// Reduces the full answer to its userid. With errcode 0 and no userid in the answer the result is
// a successful empty text.
Result<std::string> OutsideDirectory::DingTalkUserID(const Ctx& ctx, const std::string& project,
                                                     const std::string& mobile) const {
  auto answer = GetDingTalkUserIDByPhone(ctx, project, mobile);
  if (!answer) return Fail(answer.error());
  return answer->userid;
}

Result<std::string> OutsideDirectory::WorkWechatUserID(const Ctx& ctx, const std::string& project,
                                                       const std::string& mobile) const {
  auto answer = GetWechatEEUserIDByPhone(ctx, project, mobile);
  if (!answer) return Fail(answer.error());
  return answer->userid;
}

// ---- DingTalk ----

Result<std::string> OutsideDirectory::GetDingTalkAccessToken(const Ctx& ctx, const std::string& project) const {
  if (d_.redis) {
    // A read that yields no value is not reported; the code goes on to request a fresh token.
    if (auto cached = d_.redis->Get(ctx, DingTalkTokenKey(project)); cached) return std::move(*cached);
  }
  auto fresh = GetDingTalkAccessTokenRequest(ctx, project);
  // Wrapped here and not in the request function, so missing settings, transport failures and
  // refusals all get the same token code.
  if (!fresh) return Fail(TokenError(fresh.error()));
  return fresh;
}

Result<std::string> OutsideDirectory::GetDingTalkAccessTokenRequest(const Ctx& ctx, const std::string& project) const {
  auto settings = ProjectSettings(ctx, d_.settings.get(), project);
  if (!settings) return Fail(settings.error());
  // A project without a dingtalk block is treated like one with empty keys, so both end in the
  // message below.
  const entity::Dingtalk app = settings->dingtalk.value_or(entity::Dingtalk{});
  // Without the key pair DingTalk can only refuse: the project is told which settings are missing instead.
  if (app.app_key.empty() || app.app_secret.empty()) {
    return Fail(Errorf("钉钉未配置: 项目设置中缺少 dingtalk.appKey 或 dingtalk.appSecret"));
  }
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  auto reply = d_.http->Send(ctx, kDingTalk, "GET", d_.dingtalk_address, "/gettoken",
                             {{"appkey", app.app_key}, {"appsecret", app.app_secret}});
  if (!reply) return Fail(reply.error());
  auto doc = DecodeObject(reply->body);
  if (!doc) return Fail(doc.error());
  auto token = Text(*doc, "access_token");
  auto expires = Number(*doc, "expires_in");
  auto errcode = Number(*doc, "errcode");
  auto errmsg = Text(*doc, "errmsg");
  // All four members are decoded before errcode is judged, so a member of the wrong type is
  // reported ahead of the service's own refusal.
  if (!token) return Fail(token.error());
  if (!expires) return Fail(expires.error());
  if (!errcode) return Fail(errcode.error());
  if (!errmsg) return Fail(errmsg.error());
  if (*errcode != 0) return Fail(Errorf(*errmsg));
  // Checked before storing, so an empty token never reaches the cache.
  if (token->empty()) return Fail(Errorf("access_token不存在或类型错误"));
  // The fraction is cut before the test: 0.5 becomes 0 and then 7200, while 7199.9 becomes 7199.
  auto life = static_cast<int64_t>(std::trunc(*expires));
  if (life <= 0) life = kDefaultTokenLife;
  // A failed write fails the whole call, so a null Redis client is an error here although the
  // cache read merely skips it.
  if (auto st = StoreAccessToken(ctx, d_.redis.get(), DingTalkTokenKey(project), *token, std::chrono::seconds(life));
      !st) {
    return Fail(st.error());
  }
  return std::move(*token);
}

Result<GetUserIDResponse> OutsideDirectory::GetDingTalkUserIDByPhone(const Ctx& ctx, const std::string& project,
                                                                     const std::string& mobile) const {
  // The token comes first because the lookup carries it in its query; its error is already wrapped
  // and is passed on as it is.
  auto token = GetDingTalkAccessToken(ctx, project);
  if (!token) return Fail(token.error());
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  auto reply = d_.http->Send(ctx, kDingTalk, "GET", d_.dingtalk_address, "/user/get_by_mobile",
                             {{"access_token", *token}, {"mobile", mobile}});
  if (!reply) return Fail(reply.error());
  auto doc = DecodeObject(reply->body);
  if (!doc) return Fail(doc.error());
  GetUserIDResponse out;
  auto errcode = Number(*doc, "errcode");
  if (!errcode) return Fail(errcode.error());
  auto errmsg = Text(*doc, "errmsg");
  if (!errmsg) return Fail(errmsg.error());
  auto contact = Number(*doc, "contactType");
  if (!contact) return Fail(contact.error());
  auto userid = Text(*doc, "userid");
  if (!userid) return Fail(userid.error());
  // A refusal becomes an error with the service's own text, so a returned answer always has
  // errcode 0.
  if (*errcode != 0) return Fail(Errorf(*errmsg));
  out.errcode = *errcode;
  out.errmsg = std::move(*errmsg);
  out.contact_type = *contact;
  out.userid = std::move(*userid);
  return out;
}

// ---- WeChat Work ----

Result<std::string> OutsideDirectory::GetWeChatEEAccessToken(const Ctx& ctx, const std::string& project) const {
  // Same order as for DingTalk: cache first, then a request whose failure gets the token code.
  if (d_.redis) {
    if (auto cached = d_.redis->Get(ctx, WechatEETokenKey(project)); cached) return std::move(*cached);
  }
  auto fresh = GetWeChatEEAccessTokenRequest(ctx, project);
  if (!fresh) return Fail(TokenError(fresh.error()));
  return fresh;
}

Result<std::string> OutsideDirectory::GetWeChatEEAccessTokenRequest(const Ctx& ctx, const std::string& project) const {
  auto settings = ProjectSettings(ctx, d_.settings.get(), project);
  if (!settings) return Fail(settings.error());
  const entity::WechatEE corp = settings->wechat_ee.value_or(entity::WechatEE{});
  // Checked before any request is sent, so an incomplete block costs no call to the service.
  if (corp.corpid.empty() || corp.secret.empty()) {
    return Fail(Errorf("企业微信未配置: 项目设置中缺少 wechatEE.corpid 或 wechatEE.secret"));
  }
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  auto reply = d_.http->Send(ctx, kWechatEE, "GET", d_.wechatee_address, "/cgi-bin/gettoken",
                             {{"corpid", corp.corpid}, {"corpsecret", corp.secret}});
  if (!reply) return Fail(reply.error());
  auto doc = DecodeObject(reply->body);
  if (!doc) return Fail(doc.error());
  // Only a numeric errcode that is non-zero after truncation is a refusal; an absent one passes.
  // For 40013 without an errmsg the text is "错误代码:40013,错误消息:<nil>".
  if (auto code = doc->find("errcode");
      code != doc->end() && code->is_number() && std::trunc(code->get<double>()) != 0) {
    return Fail(Errorf("错误代码:" + Plain(*doc, "errcode") + ",错误消息:" + Plain(*doc, "errmsg")));
  }
  auto token = doc->find("access_token");
  // Stricter than the DingTalk path for the lifetime: a missing expires_in is an error here, not a
  // reason for the default. The token must be a string, though its length is not checked.
  if (token == doc->end() || !token->is_string()) return Fail(Errorf("access_token不存在或类型错误"));
  auto expires = doc->find("expires_in");
  if (expires == doc->end() || !expires->is_number()) return Fail(Errorf("expires_in不存在或类型错误"));
  auto life = static_cast<int64_t>(expires->get<double>());
  // WeChat Work always sends a lifetime; one of zero or less would store a token that never expires.
  if (life <= 0) life = kDefaultTokenLife;
  std::string value = token->get<std::string>();
  // The token is returned only after it was stored; a failed write is returned as the error of
  // this call.
  if (auto st = StoreAccessToken(ctx, d_.redis.get(), WechatEETokenKey(project), value, std::chrono::seconds(life));
      !st) {
    return Fail(st.error());
  }
  return value;
}

Result<GetWechatEEUserIDResponse> OutsideDirectory::GetWechatEEUserIDByPhone(const Ctx& ctx, const std::string& project,
                                                                             const std::string& mobile) const {
  auto token = GetWeChatEEAccessToken(ctx, project);
  if (!token) return Fail(token.error());
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  // The number travels in a JSON body, where the encoder escapes special characters; only the
  // token goes into the query.
  const std::string body = util::JsonEncode(Json{{"mobile", mobile}});
  auto reply = d_.http->Send(ctx, kWechatEE, "POST", d_.wechatee_address, "/cgi-bin/user/getuserid",
                             {{"access_token", *token}}, body, "application/json; charset=utf-8");
  if (!reply) return Fail(reply.error());
  auto doc = DecodeObject(reply->body);
  if (!doc) return Fail(doc.error());
  auto errcode = Number(*doc, "errcode");
  if (!errcode) return Fail(errcode.error());
  auto errmsg = Text(*doc, "errmsg");
  if (!errmsg) return Fail(errmsg.error());
  auto userid = Text(*doc, "userid");
  if (!userid) return Fail(userid.error());
  // Comes after the type checks, so a malformed errmsg or userid is reported before the refusal
  // itself.
  if (*errcode != 0) return Fail(Errorf(*errmsg));
  GetWechatEEUserIDResponse out;
  out.errcode = *errcode;
  out.errmsg = std::move(*errmsg);
  out.userid = std::move(*userid);
  return out;
}

}  // namespace core::user
