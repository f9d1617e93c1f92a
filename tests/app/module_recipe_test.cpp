// The recipe of a resource that lands: a module of its own (here a sample one, standing in for a new folder) with the
// resource's rows, one row in the module list, and its rows taken out of the not-built table. Nothing else changes:
// the route answers from the module at its place in the table, every other route stays as it was, and a row left in
// the not-built table stops the composition.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/modules.h"
#include "app/routes.h"
#include "backup/source_kit.h"
#include "frame/base/module.h"
#include "frame/grpc/router.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"

namespace core::app {
namespace {

// The resource that lands in the sample: a row of its own added to the not-built table, which empties as the
// resources land.
const NotBuiltRow& Sample() {
  static const NotBuiltRow row{
      "GET",          "/core/backup/recipe/:id", "RecipeAPI.Get", "read one sample item", http::TokenRule::kRequired,
      Who::kAnyCaller};
  return row;
}

// The not-built table of the deployment with the sample's row.
std::vector<NotBuiltRow> NotBuiltWithSample() {
  std::vector<NotBuiltRow> rows(NotBuiltRoutes().begin(), NotBuiltRoutes().end());
  rows.push_back(Sample());
  return rows;
}

// The sample's path with the id t1, and the group the path belongs to.
std::string SamplePath() {
  std::string p = Sample().path;
  return p.substr(0, p.size() - 3) + "t1";
}
std::string SampleGroup() {
  std::string best;
  for (const auto& g : RouteGroups()) {
    if (std::string_view(Sample().path).starts_with(g + "/") && g.size() > best.size()) best = g;
  }
  return best;
}

// What a new folder would hold: a store, a service and the API handler as members, and the resource's route row.
class SampleModule final : public core::Module, public backup::SourceModule {
 public:
  std::string_view Name() const override { return "sample"; }
  void Routes(http::RouteTable& routes) override {
    // The row keeps the rule it had in the not-built table.
    routes.Add({{Sample().method, Sample().path, [this](http::Context& c) { Get(c); }, Sample().operation,
                 Sample().summary, Sample().token, Sample().right}});
  }
  void Jobs(JobList& jobs) override {
    jobs.push_back(Job{"sample-cache", [this](const Ctx&) -> Result<std::function<void()>> {
                         started_ = true;
                         return std::function<void()>();
                       }});
  }
  // Its items' module file of a backup, listing `item`.
  void BackupSources(backup::SourceList& sources) override {
    sources.Add(file_, std::make_shared<backup::FnSource>([item = item_](const Ctx&, const backup::ModuleQuery&) {
                  return Result<backup::ModulePage>(backup::ModulePage{1, {item}});
                }));
  }
  bool started_ = false;
  backup::FileKey file_ = backup::FileKey::kTheme;
  Json item_ = Json{{"id", "s1"}};

 private:
  void Get(http::Context& c) { http::ResJSON(c, 200, Json{{"id", c.Param("id")}}); }
};

// The not-built table once the resource has landed: its rows leave.
std::vector<NotBuiltRow> Without(std::string_view operation) {
  std::vector<NotBuiltRow> rows = NotBuiltWithSample();
  std::erase_if(rows, [&](const NotBuiltRow& r) { return r.operation == operation; });
  return rows;
}

struct Registered {
  std::unique_ptr<http::Engine> engine;
  std::vector<http::RouteInfo> routes;
};

Registered Register(const http::RouteTable& table) {
  Registered r{std::make_unique<http::Engine>("test"), {}};
  r.engine->NoRoute(http::NoRouteHandler());
  EXPECT_TRUE(table.Register(*r.engine).has_value());
  r.routes = r.engine->Routes();
  return r;
}

int Status(const http::Engine& engine, const std::string& method, const std::string& path, Json* body = nullptr) {
  http::Request req;
  req.method = method;
  req.path = path;
  http::Context c(std::move(req));
  engine.Serve(c);
  if (body) *body = Json::parse(c.Res().body, nullptr, false);
  return c.Status();
}

TEST(ModuleRecipe, ALandedResourceReplacesItsNotBuiltRowsAndNothingElse) {
  auto composed_before = ComposeRoutes(http::RouteTable(RouteGroups()), NotBuiltWithSample());
  ASSERT_TRUE(composed_before.has_value());
  auto old = Register(*composed_before);

  // The two edits outside the module's folder: its row in the module list, its rows out of the not-built table.
  ModuleList modules;
  auto& sample = modules.Add(std::make_unique<SampleModule>());
  http::RouteTable table(RouteGroups());
  for (const auto& m : modules.All()) m->Routes(table);
  auto composed = ComposeRoutes(std::move(table), Without(Sample().operation));
  ASSERT_TRUE(composed.has_value()) << composed.error().Text();
  auto now = Register(*composed);

  // The route answers from the module now; before it was the 501 naming the operation.
  Json body;
  EXPECT_EQ(Status(*old.engine, "GET", SamplePath(), &body), 501);
  EXPECT_EQ(body.value("message", ""), std::string(Sample().operation) + " 尚未实现");
  EXPECT_EQ(Status(*now.engine, "GET", SamplePath(), &body), 200);
  EXPECT_EQ(body, (Json{{"id", "t1"}}));

  // Every route keeps its method, path, operation, document and token rule; only the sample group's order within
  // itself may move the landed row (built rows of a group come before its not-built ones).
  ASSERT_EQ(now.routes.size(), old.routes.size());
  auto key = [](const http::RouteInfo& r) {
    return r.method + " " + r.path + " " + r.doc.description + " " + r.doc.token + " " + r.doc.summary;
  };
  for (size_t i = 0; i < old.routes.size(); ++i) {
    SCOPED_TRACE(key(old.routes[i]));
    if (old.routes[i].doc.tags != std::vector<std::string>{SampleGroup()}) {
      EXPECT_EQ(key(now.routes[i]), key(old.routes[i]));
    }
    auto same = std::find_if(now.routes.begin(), now.routes.end(),
                             [&](const http::RouteInfo& r) { return key(r) == key(old.routes[i]); });
    EXPECT_NE(same, now.routes.end());
  }

  // Its background jobs come from the module too.
  JobList jobs;
  for (const auto& m : modules.All()) m->Jobs(jobs);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].start(Ctx()).has_value());
  EXPECT_TRUE(sample.started_);
}

TEST(ModuleRecipe, ARowLeftInTheNotBuiltTableStopsTheComposition) {
  ModuleList modules;
  modules.Add(std::make_unique<SampleModule>());
  http::RouteTable table(RouteGroups());
  for (const auto& m : modules.All()) m->Routes(table);
  auto composed = ComposeRoutes(std::move(table), NotBuiltWithSample());
  ASSERT_FALSE(composed.has_value());
  EXPECT_NE(composed.error().Text().find(std::string("GET ") + Sample().path), std::string::npos)
      << composed.error().Text();
  EXPECT_NE(composed.error().Text().find(Sample().operation), std::string::npos);
}

// The module's backup rows come from its own hook under the catalogue's key of its file, and a second module that
// claims a file already taken does not replace the first one's source.
TEST(ModuleRecipe, TheBackupTakesEachModulesOwnFilesFirstClaimKept) {
  ModuleList modules;
  modules.Add(std::make_unique<SampleModule>());
  auto& shadow = modules.Add(std::make_unique<SampleModule>());
  shadow.item_ = Json{{"id", "shadow"}};
  auto& other = modules.Add(std::make_unique<SampleModule>());
  other.file_ = backup::FileKey::kStyle;

  const backup::ModuleSources sources = CollectBackupSources(modules, {}, nullptr);
  std::vector<std::string> files;
  for (const auto& [name, source] : sources) files.push_back(name);
  EXPECT_EQ(files, (std::vector<std::string>{"style.json", "theme.json"}));
  auto page = sources.at("theme.json")->List(Ctx(), backup::ModuleQuery{});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items, (std::vector<Json>{Json{{"id", "s1"}}}));
}

}  // namespace
}  // namespace core::app
