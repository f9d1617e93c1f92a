// The media module served in process for the library benches: its routes with the token step over a file-server
// directory, and one request through them as the transport would hand it in.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/http/engine.h"
#include "frame/http/route_table.h"
#include "media/module.h"

namespace core::media::bench {

class NoRevocation final : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

struct LibraryBench {
  std::shared_ptr<auth::JWTAuth> auther;
  std::unique_ptr<Module> module;
  http::Engine engine{"bench"};
  std::string project, token;

  // False when the routes cannot be registered or no token is made.
  bool Build(const std::string& root, std::string p) {
    project = std::move(p);
    auth::Options o;
    o.signing_key = "media-library-bench";
    o.expired = 3600;
    auther = std::make_shared<auth::JWTAuth>(o, std::make_shared<NoRevocation>(), core::SystemClock());
    MediaOptions opts{root, "localhost"};
    opts.library = MediaLibraryConf{root, "mediaLibrary", "userFiles", "builtin", false};
    module = std::make_unique<Module>(root, core::SystemClock(), opts, auther, nullptr);
    http::RouteTable table({"/core/fileServer", "/core/media", "/core/svg", "/core/mediaLibrary"});
    module->Routes(table);
    if (!table.Register(engine, auth::TokenRuleGuard(auther))) return false;
    auto t = auther->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, "bench");
    if (!t) return false;
    token = t->access_token;
    return true;
  }

  http::Context Request(const std::string& method, const std::string& path, const std::string& query) const {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.raw_query = query;
    req.target = path + "?" + query;
    req.query = http::ParseQuery(query);
    req.headers.Add("x-request-project", project);
    req.headers.Add("Authorization", "Bearer " + token);
    return http::Context(std::move(req));
  }
};

}  // namespace core::media::bench
