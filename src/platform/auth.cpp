#include "platform/auth.h"

#include <cctype>

#include "platform/call.h"
#include "platform/errors.h"
#include "platform/holders.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::platform::auth {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<Token> ParseToken(std::string_view json) {
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Errorf("unexpected end of JSON input"));
  auto parsed = util::ParseOutsideJson(json);
  if (!parsed) return Fail(Errorf(parsed.error().Text()));
  Json& j = *parsed;
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal " + std::string(j.type_name()) + " into Token"));
  Token t;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) continue;
    if (IEquals(it.key(), "tokenType") || IEquals(it.key(), "accessToken")) {
      if (!v.is_string()) return Fail(Errorf("json: cannot unmarshal " + std::string(v.type_name()) +
                                             " into field Token." + it.key() + " of type string"));
      (IEquals(it.key(), "tokenType") ? t.token_type : t.access_token) = v.get<std::string>();
    } else if (IEquals(it.key(), "expiresAt")) {
      if (!v.is_number_integer()) {
        return Fail(Errorf("json: cannot unmarshal " + std::string(v.type_name()) +
                           " into field Token.expiresAt of type int64"));
      }
      t.expires_at = v.get<int64_t>();
    }
  }
  return t;
}

Client::Client(Config cfg, std::shared_ptr<core::Clock> clock)
    : cfg_(std::move(cfg)), clock_(RequireClock(std::move(clock), "platform::auth::Client")) {}

void Client::SetClient(SpmHolder* spm_client, CoreHolder* core_client) {
  std::lock_guard lk(lock_);
  spm_client_ = spm_client;
  core_client_ = core_client;
}

Result<std::string> Client::Token() {
  // Held for the whole call: concurrent callers wait for one fetch.
  std::lock_guard lk(lock_);
  if (has_token_ && clock_->Seconds() < auth_token_.expires_at) return auth_token_.access_token;
  auto fetched = Fetch();
  if (!fetched) return Fail(fetched.error());
  auth_token_ = std::move(*fetched);
  has_token_ = true;
  return auth_token_.access_token;
}

Result<auth::Token> Client::Fetch() {
  api::TokenRequest req;
  req.set_ak(cfg_.ak);
  req.set_sk(cfg_.sk);
  // A fresh context: the caller's cancellation does not stop the fetch; the connection's limit bounds it.
  Result<api::Response> reply = Fail(Errorf(""));
  if (cfg_.type == kKeyTypeTenant) {
    if (spm_client_ == nullptr) return Fail(NewMsg("获取token客户端错误,{}", "客户端是空"));
    auto stub = spm_client_->GetUserServiceClient();
    if (!stub) return Fail(NewMsg("获取token客户端错误,{}", stub.error().Text()));
    reply = call::Invoke(*stub, GetGrpcContext(Ctx(), {}), &::spm::UserService::Stub::GetToken, req);
  } else if (cfg_.type == kKeyTypeProject) {
    if (core_client_ == nullptr) return Fail(NewMsg("获取token客户端错误,{}", "客户端是空"));
    auto stub = core_client_->GetAppServiceClient();
    if (!stub) return Fail(NewMsg("获取token客户端错误,{}", stub.error().Text()));
    reply = call::Invoke(*stub, GetGrpcContext(Ctx(), {{kProjectKey, cfg_.projectId}}),
                         &::core::AppService::Stub::GetToken, req);
  } else {
    return Fail(NewMsg("未知ak、sk类型"));
  }
  if (!reply) return Fail(NewMsg("请求token错误, {}", reply.error().Text()));
  if (!reply->status()) return Fail(NewMsg("响应token不成功, {} {}", reply->info(), reply->detail()));
  auto t = ParseToken(reply->result());
  if (!t) return Fail(NewMsg("解析 token 请求结果错误, {}", t.error().Text()));
  return t;
}

Result<MetadataMap> CustomCredential::GetRequestMetadata(
    std::string_view method, const std::multimap<std::string, std::string>& outgoing) const {
  if (method.empty()) return Fail(NewMsg("客户端上下文错误"));
  if (method == kSpmGetTokenMethod || method == kCoreGetTokenMethod || method == kHealthWatchMethod) {
    return MetadataMap{};
  }
  // The caller's own authorization travels instead of the service's.
  if (auto it = outgoing.find(kAuthorizationKey); it != outgoing.end() && !it->second.empty()) return MetadataMap{};
  Client* client = f_ ? f_() : nullptr;
  if (client == nullptr) return Fail(NewMsg("客户端上下文错误"));
  auto token = client->Token();
  if (!token) return Fail(token.error());
  return MetadataMap{{"Authorization", *token}};
}

HttpMiddleware CustomCredential::HttpToken() const {
  GetAuthClient f = f_;
  return [f](HttpHandler next) -> HttpHandler {
    return [f, next = std::move(next)](HttpRequest& req) -> Result<HttpReply> {
      if (req.context == nullptr) return Fail(NewMsg("客户端上下文错误"));
      if (auto tt = FromClientContext(*req.context)) {
        for (const auto& [k, v] : tt->req_header) req.headers[k] = v;
      }
      req.headers["Request-Type"] = "service";
      auto it = req.headers.find("Authorization");
      if (it == req.headers.end() || it->second.empty()) {
        Client* client = f ? f() : nullptr;
        if (client == nullptr) return Fail(NewMsg("客户端上下文错误"));
        auto token = client->Token();
        if (!token) return Fail(token.error());
        req.headers["Authorization"] = "Bearer " + *token;
      }
      return next(req);
    };
  };
}

}  // namespace core::platform::auth
