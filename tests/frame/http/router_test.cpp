/*
 * Drives the router in process: each test registers routes on an engine, pushes a hand-built
 * request through it and checks which handler answered, with what path parameters, and which
 * middlewares ran. Handlers reply with their own name, so the body identifies the matched route,
 * while middlewares append their names to a list kept in the request's context under "steps". The
 * helper that serves a request collects both once the engine returns. Order matters during setup,
 * since a route passes the middlewares added before it.
 */
#include <gtest/gtest.h>

#include "frame/http/engine.h"

namespace core::http {
namespace {

// Serves one request through the engine without a transport.
struct Served {
  int status;
  std::string body;
  std::string location;
  Params params;
  std::vector<std::string> steps;
};

// Builds the context by hand, runs the engine and then copies out what the checks need, because
// the context dies with this call. For "/core/t/count%2F" the engine gets the path
// "/core/t/count/" and the raw path unchanged; a path that cannot be decoded goes in as it was
// sent.
Served Serve(const Engine& e, const std::string& method, const std::string& path, const std::string& query = "") {
  Request r;
  r.method = method;
  // The path as sent; the server hands the engine its decoded form beside it.
  r.path = Unescape(path, false).value_or(path);
  r.raw_path = path;
  r.raw_query = query;
  r.query = ParseQuery(query);
  Context c(std::move(r));
  e.Serve(c);
  Served s{c.Status(), c.Res().body, c.Res().headers.Get("Location"), c.PathParams(), {}};
  // The pointer is null when no Step ran, which leaves the list empty. The cast must name exactly
  // the type that Step stores, or std::any_cast throws.
  if (auto* v = c.Get("steps")) s.steps = std::any_cast<std::vector<std::string>>(*v);
  return s;
}

Handler Named(std::string name) {
  return [name](Context& c) { c.Write(200, "text/plain", name); };
}

Handler Step(std::string name) {
  return [name](Context& c) {
    std::vector<std::string> steps;
    if (auto* v = c.Get("steps")) steps = std::any_cast<std::vector<std::string>>(*v);
    steps.push_back(name);
    // The list above is a copy, so it has to be stored again for the next step and for Serve to
    // see the added name.
    c.Set("steps", steps);
  };
}

// A part of the system's table that holds every precedence and catch-all case the table relies on.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Use, yet its reply passes "chain" as well, as the first test checks; a route, by
    // contrast, gets just the middlewares that were added before it.
    engine.NoRoute([](Context& c) { c.Write(404, "text/plain", "no-route"); });
    engine.Use(Step("chain"));
    auto core = engine.Group("/core");
    core.GET("/fileServer/*filepath", Named("file"));
    core.HEAD("/fileServer/*filepath", Named("file.head"));
    auto t = core.Group("/t");
    auto schema = t.Group("/schema");
    schema.GET("", Named("schema.Query"));
    schema.GET("/:id", Named("schema.Get"));
    schema.POST("", Named("schema.Create"));
    schema.PUT("/:id", Named("schema.Replace"));
    schema.PATCH("/*id", Named("schema.GetHandler"));
    schema.DELETE("/:id", Named("schema.Delete"));
    schema.GET("/tag/:id", Named("schema.FindTagByID"));
    schema.POST("/batch/relations", Named("schema.GetTableRelationsBatch"));
    t.GET("/warningfilter", Named("data.GetWarningFilterIDs"));
    t.GET("/count", Named("schema.StatsNodeUnderModel"));
    auto data = t.Group("/:table/d");
    data.GET("", Named("data.Query"));
    data.GET("/:id", Named("data.Get"));
    // Registered after "/:id" and still expected to win for "checkAdd", so precedence must not
    // depend on the order of registration.
    data.GET("/checkAdd", Named("data.CheckAdd"));
    data.POST("", Named("data.Create"));
    data.DELETE("/:id", Named("data.Delete"));
    data.DELETE("/many", Named("data.DeleteMany"));
    data.DELETE("/drop", Named("data.Drop"));
    data.GET("/tag/:id", Named("data.FindQueryTagByID"));
    data.PATCH("/*id", Named("data.GetHandler"));
    data.GET("/archive", Named("data.FindArchiveTableData"));
    auto record = t.Group("/record");
    record.GET("", Named("record.Query"));
    record.GET("/:id", Named("record.Get"));
    record.POST("", Named("record.Create"));
    record.PATCH("/:id", Named("record.Update"));
    // A value here means that no registration failed. A fatal failure in SetUp makes the test
    // framework skip the test body, so no case runs against a half-built table.
    ASSERT_TRUE(engine.RegistrationError().has_value());
  }
  Engine engine{"test"};
};

// Two traces of GET: "/core/t/schema/d" fits both "/schema/:id" and "/:table/d", and the literal
// first segment decides for the former. "/core/t/x/d/r1/extra" fits "/:table/d/:id" up to its last
// segment, then finds nothing, so the expected parameters are empty rather than table=x and id=r1.
TEST_F(RouterTest, MatchesByPrecedenceFallBackAndCatchAll) {
  struct Case {
    std::string method, path, want;
    Params params;
  };
  const std::vector<Case> cases = {
      // A literal beats the parameter at the same position.
      {"GET", "/core/t/x/d/checkAdd", "data.CheckAdd", {{"table", "x"}}},
      {"GET", "/core/t/x/d/archive", "data.FindArchiveTableData", {{"table", "x"}}},
      {"DELETE", "/core/t/x/d/many", "data.DeleteMany", {{"table", "x"}}},
      {"DELETE", "/core/t/x/d/drop", "data.Drop", {{"table", "x"}}},
      {"DELETE", "/core/t/x/d/r1", "data.Delete", {{"table", "x"}, {"id", "r1"}}},
      {"GET", "/core/t/x/d/r1", "data.Get", {{"table", "x"}, {"id", "r1"}}},
      {"GET", "/core/t/schema/d", "schema.Get", {{"id", "d"}}},
      {"GET", "/core/t/record/d", "record.Get", {{"id", "d"}}},
      {"GET", "/core/t/count", "schema.StatsNodeUnderModel", {}},
      // The literal branch "tag" has no route without a further segment: back to the parameter.
      {"GET", "/core/t/schema/tag", "schema.Get", {{"id", "tag"}}},
      {"GET", "/core/t/schema/tag/7", "schema.FindTagByID", {{"id", "7"}}},
      // The literal "schema" has no "d" below it: the parameter "table" takes "schema".
      {"GET", "/core/t/schema/d/r1", "data.Get", {{"table", "schema"}, {"id", "r1"}}},
      // Catch-alls keep the leading slash.
      {"PATCH", "/core/t/schema/change/abc", "schema.GetHandler", {{"id", "/change/abc"}}},
      {"PATCH", "/core/t/schema/abc", "schema.GetHandler", {{"id", "/abc"}}},
      {"PATCH", "/core/t/x/d/change/r1", "data.GetHandler", {{"table", "x"}, {"id", "/change/r1"}}},
      {"PATCH", "/core/t/x/d/many", "data.GetHandler", {{"table", "x"}, {"id", "/many"}}},
      {"PATCH", "/core/t/record/r1", "record.Update", {{"id", "r1"}}},
      {"GET", "/core/fileServer/a/b.png", "file", {{"filepath", "/a/b.png"}}},
      {"HEAD", "/core/fileServer/a.png", "file.head", {{"filepath", "/a.png"}}},
      // The method is part of the key: no 405, the no-route chain.
      {"PUT", "/core/t/record", "no-route", {}},
      {"HEAD", "/core/t/schema/x", "no-route", {}},
      {"POST", "/core/t/count", "no-route", {}},
      {"GET", "/core/nope", "no-route", {}},
      {"GET", "/core/t/x/d/r1/extra", "no-route", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto s = Serve(engine, c.method, c.path);
    EXPECT_EQ(s.body, c.want);
    EXPECT_EQ(s.params, c.params);
    EXPECT_EQ(s.status, c.want == "no-route" ? 404 : 200);
    // Every route and the no-route reply pass the engine-wide chain.
    EXPECT_EQ(s.steps, std::vector<std::string>{"chain"});
  }
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutTheChain) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string location;
  };
  // GET is answered with 301, while POST and DELETE get 307, which obliges the client to repeat
  // the same method and body. The slash may also be added: "/core/fileServer" lacks the one its
  // catch-all starts with. In "/core/t/count%2f" with query "a=%2F", the path decodes to
  // "/core/t/count/" and loses its slash, whereas the query is appended undecoded.
  const std::vector<Case> cases = {
      {"GET", "/core/t/schema/", "", 301, "/core/t/schema"},
      {"GET", "/core/t/count/", "a=1", 301, "/core/t/count?a=1"},
      {"POST", "/core/t/schema/", "", 307, "/core/t/schema"},
      {"GET", "/core/fileServer", "", 301, "/core/fileServer/"},
      {"DELETE", "/core/t/x/d/many/", "", 307, "/core/t/x/d/many"},
      // The location comes from the decoded path, encoded again.
      {"GET", "/core/t/count%2F", "", 301, "/core/t/count"},
      {"GET", "/core/t/count%2f", "a=%2F", 301, "/core/t/count?a=%2F"},
      {"GET", "/core/t/sch%65ma/", "", 301, "/core/t/schema"},
      {"DELETE", "/core/t/r%20x/d/many/", "", 307, "/core/t/r%20x/d/many"},
      // Bytes that must not stand in a header stay encoded.
      {"DELETE", "/core/t/a%0D%0ASet-Cookie:%20x/d/many/", "", 307, "/core/t/a%0D%0ASet-Cookie:%20x/d/many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto s = Serve(engine, c.method, c.path, c.query);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.location, c.location);
    EXPECT_TRUE(s.steps.empty());
  }
  // Only a route of the same method redirects.
  EXPECT_EQ(Serve(engine, "PUT", "/core/t/schema/").status, 404);
}

TEST(RouterRegistration, FaultsAreReported) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> routes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"GET", "/a/:id"}, {"GET", "/a/:id"}}, false},          // duplicate
      {{{"GET", "/a/:id"}, {"GET", "/a/:name/x"}}, false},      // two names at one position
      {{{"GET", "/a/*rest/x"}}, false},                         // catch-all not last
      {{{"GET", "/a/:id"}, {"POST", "/a/:name"}}, true},        // names differ only across methods
      {{{"GET", "/a/:id"}, {"GET", "/a/lit"}, {"GET", "/a/*rest"}}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh engine for each case, because the registration result belongs to the engine and one
    // fault would spoil the cases after it.
    Engine e("test");
    for (const auto& [m, p] : cases[i].routes) e.Handle(m, p, Named(p));
    EXPECT_EQ(e.RegistrationError().has_value(), cases[i].ok);
  }
}

TEST(RouterChain, MiddlewaresApplyToLaterRoutesAndAbortStops) {
  Engine e("test");
  e.GET("/early", Named("early"));  // before any middleware: passes none
  e.Use(Step("first"));
  e.Use([](Context& c) {
    // Aborting keeps the later middlewares and the route's handler from running, but does not undo
    // what "first" already recorded. With stop=1 the result is therefore 403, an empty body and
    // the single step "first".
    if (c.Query("stop") == "1") c.AbortWithStatus(403);
  });
  e.Use(Step("third"));
  e.GET("/late", Named("late"));
  auto early = Serve(e, "GET", "/early");
  EXPECT_EQ(early.body, "early");
  EXPECT_TRUE(early.steps.empty());
  auto late = Serve(e, "GET", "/late");
  EXPECT_EQ(late.body, "late");
  EXPECT_EQ(late.steps, (std::vector<std::string>{"first", "third"}));
  auto stopped = Serve(e, "GET", "/late", "stop=1");
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, "");
  EXPECT_EQ(stopped.steps, (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace core::http
