// The endpoints served in process on the HTTP engine, with the routes bound as the route table binds them, and a
// token authenticator whose tokens the tests mint.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/http/body.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/http/route_table.h"

namespace core::system::testing {

// Revocation kept in memory: nothing in these tests revokes a token.
class MemoryStorer : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

inline std::shared_ptr<auth::JWTAuth> TestAuther() {
  auth::Options o;
  o.signing_key = "endpoint-test-signing-key";
  o.expired = 3600;
  return std::make_shared<auth::JWTAuth>(o, std::make_shared<MemoryStorer>(), core::SystemClock());
}

inline std::string TokenFor(const auth::Auther& a, const std::string& project, const std::string& user) {
  auto t = a.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, user);
  EXPECT_TRUE(t.has_value());
  return t ? t->access_token : std::string();
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of a call into a project: the project, a JSON body where `json`, the user's bearer token where a user
// is named, then the extra ones in their order.
inline HeaderList ProjectHeaders(const auth::Auther& a, const std::string& project, const std::string& user,
                                 HeaderList extra = {}, bool json = false) {
  HeaderList h{{"x-request-project", project}};
  if (json) h.emplace_back("Content-Type", "application/json");
  if (!user.empty()) h.emplace_back("Authorization", "Bearer " + TokenFor(a, project, user));
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}
inline HeaderList JsonHeaders(const auth::Auther& a, const std::string& project, const std::string& user,
                              HeaderList extra = {}) {
  return ProjectHeaders(a, project, user, std::move(extra), true);
}

// A module's routes in the given groups on a new engine behind the token rule, as the app binds them; the test
// fails where the table does not register.
template <class M>
std::unique_ptr<http::Engine> ServeRoutes(M& module, const std::shared_ptr<auth::JWTAuth>& auther,
                                          std::vector<std::string> groups) {
  http::RouteTable table(std::move(groups));
  module.Routes(table);
  auto engine = std::make_unique<http::Engine>("test");
  auto st = table.Register(*engine, auth::TokenRuleGuard(auther));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return engine;
}

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json Doc() const { return Json::parse(body, nullptr, false); }
};

// One request through the engine's chain, without a transport.
inline Reply Serve(const http::Engine& engine, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = "") {
  http::Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  req.raw_path = req.path;
  req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  req.query = http::ParseQuery(req.raw_query);
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  req.body = std::move(body);
  http::Context c(std::move(req));
  engine.Serve(c);
  std::string out = c.Res().body;
  if (c.Res().stream) {
    // A reply sent from a file or pieces: read it as the transport would send it.
    auto all = http::ReadAll(*c.Res().stream);
    if (all) out = std::move(*all);
  }
  return Reply{c.Res().status, c.Res().headers, std::move(out)};
}

// Percent-encoding of a query value.
inline std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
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

}  // namespace core::system::testing
