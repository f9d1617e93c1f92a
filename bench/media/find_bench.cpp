// GET /core/mediaLibrary/find through the media module's route and token step, in process (no transport), over
// the library below a file-server directory laid out by find_run.sh. Prints the median wall time of one request in
// milliseconds and the number of entries it found.
//
//   media_find_bench <file-server dir> <project> <name> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/http/engine.h"
#include "frame/http/route_table.h"
#include "media/module.h"

namespace {

class NoRevocation final : public core::auth::Storer {
 public:
  core::Result<bool> Check(const core::Ctx&, const std::string&) const override { return false; }
  core::Status Set(const core::Ctx&, const std::string&, std::chrono::milliseconds) const override {
    return core::Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace core;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <file-server dir> <project> <name> <runs>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], project = argv[2], name = argv[3];
  const int runs = std::max(1, std::atoi(argv[4]));
  auth::Options o;
  o.signing_key = "media-find-bench";
  o.expired = 3600;
  auto auther = std::make_shared<auth::JWTAuth>(o, std::make_shared<NoRevocation>());
  media::MediaOptions opts{root, "localhost"};
  opts.library = media::MediaLibraryConf{root, "mediaLibrary", "userFiles", "builtin", false};
  media::Module module(root, opts, auther, nullptr);
  http::RouteTable table({"/core/fileServer", "/core/media", "/core/svg", "/core/mediaLibrary"});
  module.Routes(table);
  http::Engine engine("bench");
  if (!table.Register(engine, auth::TokenRuleGuard(auther))) return 1;
  auto token = auther->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, "bench");
  if (!token) return 1;

  std::vector<double> ms;
  size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    http::Request req;
    req.method = "GET";
    req.path = req.raw_path = "/core/mediaLibrary/find";
    req.raw_query = "name=" + name;
    req.target = req.path + "?" + req.raw_query;
    req.query = http::ParseQuery(req.raw_query);
    req.headers.Add("x-request-project", project);
    req.headers.Add("Authorization", "Bearer " + token->access_token);
    http::Context c(std::move(req));
    auto t0 = std::chrono::steady_clock::now();
    engine.Serve(c);
    auto t1 = std::chrono::steady_clock::now();
    if (c.Res().status != 200) {
      std::fprintf(stderr, "status %d: %s\n", c.Res().status, c.Res().body.c_str());
      return 1;
    }
    found = Json::parse(c.Res().body).size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %zu\n", ms[ms.size() / 2], found);
  return 0;
}
