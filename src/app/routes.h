// The HTTP routes of the process: the modules' route rows and the table of routes not built yet, composed into one
// route table and registered group by group in the fixed order of the API.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame/http/http_server.h"
#include "frame/http/route_table.h"

namespace core::app {

class ModuleList;

// A route whose resource is not built yet.
struct NotBuiltRow {
  const char* method;
  const char* path;
  const char* operation;
  const char* summary;
  http::TokenRule token;
  Right right;
};
std::span<const NotBuiltRow> NotBuiltRoutes();

// The group paths in registration order: the static file route, then the 47 groups of the API.
const std::vector<std::string>& RouteGroups();

// The 501 handler of a not-built operation. The three PATCH catch-alls ("*.GetHandler") dispatch on the rest of the
// path as their handlers will: "many" (table data only) is UpdateMany, "change/" is Change, anything else Update.
http::Handler NotBuiltHandler(std::string operation);

// The modules' rows, then the not-built rows. Fails when a route is served twice (a resource that landed without
// taking its rows out of the not-built table).
Result<http::RouteTable> ComposeRoutes(const ModuleList& modules);
Result<http::RouteTable> ComposeRoutes(http::RouteTable table, std::span<const NotBuiltRow> not_built);

// The route table as the HTTP server set-up sees it ("/core"), each row wrapped by its token rule.
class Router final : public http::IRouter {
 public:
  Router(http::RouteTable table, http::RouteGuard guard,
         std::function<std::optional<Error>(http::Context&, const http::BodyOptions&)> head_check = {});
  std::string Prefixes() const override { return "/core"; }
  Status Register(http::Engine& engine) override;
  // The rows that declare a body limit of their own.
  std::vector<std::pair<std::string, size_t>> BodyLimits() const override;
  std::function<std::optional<Error>(http::Context&, const http::BodyOptions&)> HeadTokenCheck() const override {
    return head_check_;
  }
  const http::RouteTable& Table() const { return table_; }

 private:
  http::RouteTable table_;
  http::RouteGuard guard_;
  std::function<std::optional<Error>(http::Context&, const http::BodyOptions&)> head_check_;
};

}  // namespace core::app
