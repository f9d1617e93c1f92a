/*
 * Ties a WeChat account to a user of a project and calls WeChat's HTTP interface with one access
 * token per project. The QR code request puts project and user id into the scene text; the later
 * push carries that text back, ParseSubscribeEvent reads it from the XML, and ProcessEvent splits
 * it to find the row that receives the openid. Outgoing calls take their token from redis when it
 * is there and otherwise request one with the project's appid and secret. ProcessEvent checks no
 * signature itself, so CheckSignature must have passed before it runs.
 */
#include "user/wechat_official.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <pugixml.hpp>

#include "cache/user.h"
#include "entity/user.h"
#include "frame/crypto/hash.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "sql/client.h"
#include "user/outside_http.h"
#include "user/user_store.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::user {
namespace {

constexpr std::string_view kService = "微信公众号";
// WeChat puts this before the scene text when the scan also makes the user a follower; a scan by
// an existing follower carries the bare text. ProcessEvent accepts both forms.
constexpr std::string_view kScenePrefix = "qrscene_";
// The event binding runs to its end even when WeChat's request gives up first.
constexpr std::chrono::milliseconds kEventDeadline{30000};
// A token answer without a usable lifetime is kept as long as WeChat's tokens usually live.
constexpr int64_t kWechatOfficialDefaultTokenLife = 7200;
// An event push is a flat document: the root and its children.
constexpr int kMaxXmlDepth = 4;

Error SignatureError(std::string message) { return New400Response(kCodeUnnumbered, std::move(message)); }

// The answer as a JSON object; anything else is a decoding failure.
Result<Json> WechatOfficialDecodeObject(const std::string& body) {
  auto doc = util::ParseOutsideJson(body);
  if (!doc) return Fail(doc.error());
  // Valid JSON may still be an array, a number or null, and the callers look members up by key.
  if (!doc->is_object()) {
    return Fail(KindError(ErrorKind::kInvalidInput,
                          std::string("json: cannot unmarshal ") + doc->type_name() + " into map[string]interface {}"));
  }
  return std::move(*doc);
}

// Scans the raw text before any parsing, so it also refuses a declaration that merely stands
// inside text or CDATA. The opening of a CDATA section itself passes: "<![CDATA[" gives the window
// "[CDATA[", which matches neither word.
bool ContainsDoctype(std::string_view xml) {
  // Case matters in XML, but a hostile sender may try the lower-case form against a lenient parser.
  for (size_t i = xml.find("<!"); i != std::string_view::npos; i = xml.find("<!", i + 2)) {
    // Seven bytes hold "DOCTYPE" exactly. Near the end of the text substr returns fewer, and as i
    // + 2 is at most the size it cannot throw.
    std::string_view rest = xml.substr(i + 2, 7);
    std::string up(rest);
    // The unsigned char parameter matters: toupper is undefined for negative values, which bytes
    // of non-ASCII text would be where char is signed.
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    // "ENTITY" is one byte shorter than the window, so it is compared as a prefix: "<!entity x"
    // gives "ENTITY ".
    if (up == "DOCTYPE" || up.rfind("ENTITY", 0) == 0) return true;
  }
  return false;
}

// Counts node levels with the root element as 1. Text is a node too, so
// <xml><Event>x</Event></xml> has depth 3, one below the limit.
int Depth(const pugi::xml_node& root) {
  // Iterative walk: the nesting of a hostile document must not reach the stack.
  int deepest = 0;
  std::vector<std::pair<pugi::xml_node, int>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    // Stops at the first node beyond the limit instead of walking the rest, so a result above
    // kMaxXmlDepth means "too deep" and is not the full depth.
    if (deepest > kMaxXmlDepth) return deepest;
    for (auto child = node.first_child(); child; child = child.next_sibling()) todo.emplace_back(child, depth + 1);
  }
  return deepest;
}

}  // namespace

// Refuses a declaration, malformed XML, another root element and deep nesting, but not missing
// children: an absent element reads as empty text, an absent CreateTime as 0. Callers must check
// the members they need.
Result<SubscribeEvent> ParseSubscribeEvent(std::string_view xml) {
  if (ContainsDoctype(xml))
    return Fail(KindError(ErrorKind::kInvalidInput, "XML: document type declarations are not accepted"));
  pugi::xml_document doc;
  // No doctype, no processing instructions: plain elements and text only; numeric and the five predefined entities
  // are decoded, any other entity stays as written.
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype & ~pugi::parse_pi,
                                pugi::encoding_utf8);
  if (!parsed)
    return Fail(KindError(ErrorKind::kInvalidInput, std::string("XML syntax error: ") + parsed.description()));
  // A document without an element yields a null node whose name is empty, so the comparison below
  // refuses it as well.
  auto root = doc.document_element();
  if (std::string_view(root.name()) != "xml") {
    return Fail(
        KindError(ErrorKind::kInvalidInput, "expected element type <xml> but have <" + std::string(root.name()) + ">"));
  }
  if (Depth(root) > kMaxXmlDepth) return Fail(KindError(ErrorKind::kInvalidInput, "XML: nesting too deep"));
  SubscribeEvent e;
  // text() reads plain text and CDATA alike, and WeChat sends most of these values as CDATA.
  e.to_user_name = root.child("ToUserName").text().as_string();
  e.from_user_name = root.child("FromUserName").text().as_string();
  e.create_time = root.child("CreateTime").text().as_llong();
  e.msg_type = root.child("MsgType").text().as_string();
  e.event = root.child("Event").text().as_string();
  e.event_key = root.child("EventKey").text().as_string();
  e.ticket = root.child("Ticket").text().as_string();
  return e;
}

// The three parts are sorted as bytes, then joined without a separator and hashed. Token "tok",
// timestamp "1700" and nonce "9" sort to "1700", "9", "tok", so the hash is taken over "17009tok".
// The order of the arguments therefore does not affect the result.
std::string MakeSignature(std::string_view token, std::string_view timestamp, std::string_view nonce) {
  std::array<std::string_view, 3> parts{token, timestamp, nonce};
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (auto p : parts) joined += p;
  return crypto::SHA1(joined);
}

WeChat::WeChat(WeChatDeps deps) : d_(std::move(deps)) {
  if (d_.address.empty()) d_.address = std::string(kWechatAddress);
}

// The project is part of the key because each project has its own account. Reader and writer of
// the cached token both build the key here.
std::string WeChat::TokenKey(std::string_view project) {
  return std::string(project) + std::string(kSceneSeparator) + "access_token";
}

Status WeChat::CheckSignature(const Ctx&, const std::string& timestamp, const std::string& nonce,
                              const std::string& signature) const {
  if (timestamp.empty()) return Fail(SignatureError("微信发来的请求中未包含timestamp或其类型错误"));
  if (nonce.empty()) return Fail(SignatureError("微信发来的请求中未包含nonce或其类型错误"));
  if (signature.empty()) return Fail(SignatureError("微信发来的请求中未包含signature或其类型错误"));
  // Without a configured token anybody could compute the signature over an empty or well-known one.
  if (d_.callback_token.empty()) return Fail(SignatureError("该请求不是微信发来的"));
  const std::string expected = MakeSignature(d_.callback_token, timestamp, nonce);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but reads the given length from
  // both buffers, so the sizes must be compared first.
  if (expected.size() != signature.size() || CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
    return Fail(SignatureError("该请求不是微信发来的"));
  }
  return Ok();
}

Status WeChat::ProcessSignature(const Ctx& ctx, const std::string& timestamp, const std::string& nonce,
                                const std::string& signature, const std::string& echostr) const {
  if (timestamp.empty()) return Fail(SignatureError("微信发来的请求中未包含timestamp或其类型错误"));
  if (nonce.empty()) return Fail(SignatureError("微信发来的请求中未包含nonce或其类型错误"));
  if (signature.empty()) return Fail(SignatureError("微信发来的请求中未包含signature或其类型错误"));
  // Comes before the signature is computed, so a request without echostr is told so even when its
  // signature is wrong too.
  if (echostr.empty()) return Fail(SignatureError("微信发来的请求中未包含echostr或其类型错误"));
  return CheckSignature(ctx, timestamp, nonce, signature);
}

// Stores the sender's openid on the user named in the event key, then refreshes that user's cache
// entry. The project comes from the key as well, not from the request's context.
Status WeChat::ProcessEvent(const Ctx& ctx, const SubscribeEvent& event) const {
  std::vector<std::string> parts;
  const std::string& key = event.event_key;
  // Splits on every separator. With the separator written as SEP, "qrscene_p1SEPu7" gives
  // "qrscene_p1" and "u7". An empty key gives one empty part and is refused below; parts after the
  // second are ignored.
  for (size_t from = 0;;) {
    size_t at = key.find(kSceneSeparator, from);
    parts.push_back(key.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + kSceneSeparator.size();
  }
  if (parts.size() < 2) return Fail(New400Response(kCodeWechatEventKey, "传回来的事件KEY值中不含项目名称"));
  std::string project = parts[0];
  if (project.rfind(kScenePrefix, 0) == 0) project.erase(0, kScenePrefix.size());
  const std::string& user_id = parts[1];

  if (!d_.users || !d_.db) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  Ctx own = NewTaskCtx(ctx, kEventDeadline).WithProject(project);
  auto user = d_.users->Get(own, project, user_id);
  if (!user) return Fail(user.error());
  Json fields{{"openid", event.from_user_name}};
  // Without a nickname the member is left out, so the update does not touch a stored openName.
  if (user->nick_name && !user->nick_name->empty()) fields["openName"] = *user->nick_name;
  auto n = d_.db->UpdateByID(own, project, entity::User::TableName(), Json(user_id), sql::Item(fields));
  if (!n) return Fail(n.error());
  // An id that no user has changed nothing: there is no user whose cache entry could be refreshed.
  if (user->id.empty()) return Ok();
  // Read again after the update, so that the form for the cache is built from the row with the new
  // openid and not from the earlier copy.
  auto again = d_.users->Get(own, project, user_id);
  if (!again) return Fail(again.error());
  entity::UserSchema form;
  if (auto st = form.FromEntity(*again); !st) return Fail(st.error());
  if (d_.redis) {
    // The binding is already stored here, so a failed refresh is only logged and the event still
    // succeeds.
    if (auto st = cache::user::TriggerUpdate(own, *d_.redis, project, user_id, form); !st) {
      log::WithContext(own).Debug("刷新用户缓存失败: {}", st.error().Text());
    }
  }
  return Ok();
}

Result<std::string> WeChat::GetWeChatAccessToken(const Ctx& ctx, const std::string& project) const {
  if (d_.redis) {
    // A failed read counts as a miss: the token is then requested from WeChat rather than the
    // redis error returned.
    if (auto cached = d_.redis->Get(ctx, TokenKey(project)); cached) return std::move(*cached);
  }
  return GetWeChatAccessTokenRequest(ctx, project);
}

// Goes to WeChat without looking at the cache, then stores the new token under the project's key.
// The QR code retry depends on this.
Result<std::string> WeChat::GetWeChatAccessTokenRequest(const Ctx& ctx, const std::string& project) const {
  auto settings = ProjectSettings(ctx, d_.settings.get(), project);
  if (!settings) return Fail(settings.error());
  entity::Wechat account = settings->wechat.value_or(entity::Wechat{});
  // Without an account there is nothing to ask WeChat for: the refusal is certain, and any caller could otherwise
  // make the server call out (and wait on it) at will. It is the project's state, not a fault: no cause, no log.
  if (account.appid.empty() || account.secret.empty()) {
    return Fail(
        New400Response(kCodeWechatNotConfigured, "微信公众号未配置: 项目设置中缺少 wechat.appid 或 wechat.secret"));
  }
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  auto reply =
      d_.http->Send(ctx, kService, "GET", d_.address, "/cgi-bin/token",
                    {{"grant_type", "client_credential"}, {"appid", account.appid}, {"secret", account.secret}});
  if (!reply) return Fail(reply.error());
  auto doc = WechatOfficialDecodeObject(reply->body);
  if (!doc) return Fail(doc.error());
  // The presence of errcode decides, not its value or the HTTP status. Both members go back to the
  // caller as data.
  if (doc->contains("errcode")) {
    Json data{{"errcode", (*doc)["errcode"]}, {"errmsg", doc->contains("errmsg") ? (*doc)["errmsg"] : Json("")}};
    return Fail(New400ErrResponse(kCodeWechatEventKey, std::move(data), ""));
  }
  auto token = doc->find("access_token");
  if (token == doc->end() || !token->is_string()) {
    return Fail(New400Response(kCodeWechatNoToken, "access_token不存在或类型错误"));
  }
  auto expires = doc->find("expires_in");
  if (expires == doc->end() || !expires->is_number()) {
    return Fail(New400Response(kCodeWechatNoExpiry, "expires_in不存在或类型错误"));
  }
  auto life = static_cast<int64_t>(expires->get<double>());
  // Fractions are cut off before this test: 0.5 becomes 0 and gets the default life, 7200.9
  // becomes 7200.
  if (life <= 0) life = kWechatOfficialDefaultTokenLife;
  std::string value = token->get<std::string>();
  // A token that cannot be stored fails the whole call, although WeChat has already issued it.
  if (auto st = StoreAccessToken(ctx, d_.redis.get(), TokenKey(project), value, std::chrono::seconds(life)); !st) {
    return Fail(st.error());
  }
  return value;
}

// Sends the token as a query member after the extra ones. The HTTP status and an errcode in the
// answer are not examined; the caller gets the decoded object as it came.
Result<Json> WeChat::Post(const Ctx& ctx, const std::string& path, const std::string& token, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& extra_query) const {
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  std::vector<std::pair<std::string, std::string>> query = extra_query;
  query.emplace_back("access_token", token);
  auto reply = d_.http->Send(ctx, kService, "POST", d_.address, path, query, body,
                             body.empty() ? std::string() : std::string("application/json; charset=utf-8"));
  if (!reply) return Fail(reply.error());
  return WechatOfficialDecodeObject(reply->body);
}

Result<Json> WeChat::GenerateQRCodeWithUserID(const Ctx& ctx, const std::string& project,
                                              const std::string& user_id) const {
  auto token = GetWeChatAccessToken(ctx, project);
  if (!token) return Fail(token.error());
  // ProcessEvent reads this scene text back by position, project first and user id second, so the
  // order and the separator must change in both places together.
  const Json request{{"action_name", "QR_LIMIT_STR_SCENE"},
                     {"action_info", {{"scene", {{"scene_str", project + std::string(kSceneSeparator) + user_id}}}}}};
  const std::string body = util::JsonEncode(request);
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  // A sending failure is a transport failure or an answer that is not a success; its text carries the status and
  // the start of the body, where an expired token shows as 40001.
  auto send = [&](const std::string& t) -> Result<OutsideReply> {
    auto reply = d_.http->Send(ctx, kService, "POST", d_.address, "/cgi-bin/qrcode/create", {{"access_token", t}}, body,
                               "application/json; charset=utf-8");
    if (!reply) return reply;
    if (reply->status < 200 || reply->status > 299) {
      return Fail(
          Errorf("请求微信公众号失败: HTTP " + std::to_string(reply->status) + ": " + reply->body.substr(0, 256)));
    }
    return reply;
  };
  auto reply = send(*token);
  if (!reply) {
    if (reply.error().Text().find("40001") == std::string::npos) {
      return Fail(Wrap400Err(reply.error(), kCodeWechatQRCode));
    }
    // Asks WeChat directly, since GetWeChatAccessToken could return the cached token that was just
    // refused. There is one retry; a second failure is reported under its own code.
    auto fresh = GetWeChatAccessTokenRequest(ctx, project);
    if (!fresh) return Fail(fresh.error());
    reply = send(*fresh);
    if (!reply) return Fail(Wrap400Err(reply.error(), kCodeWechatQRCodeRetry));
  }
  return WechatOfficialDecodeObject(reply->body);
}

Result<Json> WeChat::GetTemplate(const Ctx& ctx, const std::string& project) const {
  auto token = GetWeChatAccessToken(ctx, project);
  if (!token) return Fail(token.error());
  return Post(ctx, "/cgi-bin/template/get_all_private_template", *token, "");
}

Result<Json> WeChat::GetUserInfo(const Ctx& ctx, const std::string& project, const std::string& openid) const {
  auto token = GetWeChatAccessToken(ctx, project);
  if (!token) return Fail(token.error());
  if (!d_.http) return Fail(KindError(ErrorKind::kUnavailable, "外部请求未配置"));
  auto reply = d_.http->Send(ctx, kService, "POST", d_.address, "/cgi-bin/user/info",
                             {{"lang", "zh_CN"}, {"access_token", *token}, {"openid", openid}});
  if (!reply) return Fail(Wrap400Err(reply.error(), kCodeWechatUserInfo));
  return WechatOfficialDecodeObject(reply->body);
}

}  // namespace core::user
