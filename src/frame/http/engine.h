// The routing engine: route groups, the route table, the engine-wide middleware chain and the no-route reply.
//
// Matching: the method is part of the route key; a literal segment wins over a parameter segment (`:name`) at the
// same position, and when the literal branch leads nowhere the parameter is tried; a trailing catch-all (`*name`)
// takes the rest of the path with its leading "/". A path that differs from a route of its method only by a trailing
// slash is redirected (301 for GET, 307 otherwise) without running any middleware. Everything else, a known path
// with another method included, gets the no-route chain: the engine-wide middlewares, then the no-route handler.
//
// Routes and middlewares are registered at start; afterwards the engine is only read, by any number of threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "frame/http/context.h"

namespace core::http {

// What the API document says of a route. A route with neither summary nor tags is left out of the document.
struct DocParam {
  std::string name;
  std::string in = "query";  // "query", "path", "header", "body", "formData"
  std::string type = "string";
  std::string description;
  bool required = false;
  Json schema;  // for "body"
};
struct RouteDoc {
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<DocParam> params;  // path parameters are added from the pattern when not listed
  Json reply_schema;             // schema of the 200 reply, null when unspecified
  bool secured = true;           // carries the ApiKeyAuth requirement
  // The route's token rule as the route table declares it: "required", "optional" or "none"; empty when the route
  // declares none (then `secured` decides). Shown as the operation's "x-token" and its security entry.
  std::string token;
  // Who may call the route ("any", "admins", ... as frame/base/rights.h names them); shown as "x-rights".
  std::string rights;
};

struct RouteInfo {
  std::string method;
  std::string path;  // the full pattern
  RouteDoc doc;
};

// The route table of one method: a tree of path segments.
class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // Adds a pattern with the value to hand back on a match. Fails on a duplicate pattern, on two parameters of
  // different names at one position, and on a catch-all that is not the last segment.
  Status Add(std::string_view pattern, int value);
  // The value of the route that matches the path and its parameters; -1 when none matches.
  int Match(std::string_view path, Params& params) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

class Engine;

class RouterGroup {
 public:
  // A child group below this one: its prefix is joined to this group's; its middlewares follow this group's.
  RouterGroup Group(std::string_view relative, HandlersChain middlewares = {}) const;
  // Adds middlewares for the routes registered on this group afterwards.
  void Use(Handler h);

  // `body`: how the request body is read (whole into memory by default) and its limit.
  void Handle(std::string_view method, std::string_view relative, Handler h, RouteDoc doc = {},
              BodyOptions body = {});
  void GET(std::string_view p, Handler h, RouteDoc doc = {}) { Handle("GET", p, std::move(h), std::move(doc)); }
  void POST(std::string_view p, Handler h, RouteDoc doc = {}, BodyOptions body = {}) {
    Handle("POST", p, std::move(h), std::move(doc), body);
  }
  void PUT(std::string_view p, Handler h, RouteDoc doc = {}, BodyOptions body = {}) {
    Handle("PUT", p, std::move(h), std::move(doc), body);
  }
  void PATCH(std::string_view p, Handler h, RouteDoc doc = {}) { Handle("PATCH", p, std::move(h), std::move(doc)); }
  void DELETE(std::string_view p, Handler h, RouteDoc doc = {}) { Handle("DELETE", p, std::move(h), std::move(doc)); }
  void HEAD(std::string_view p, Handler h, RouteDoc doc = {}) { Handle("HEAD", p, std::move(h), std::move(doc)); }
  void OPTIONS(std::string_view p, Handler h, RouteDoc doc = {}) {
    Handle("OPTIONS", p, std::move(h), std::move(doc));
  }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  void Any(std::string_view p, Handler h, RouteDoc doc = {});

  const std::string& BasePath() const { return base_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}
  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

class Engine {
 public:
  // `mode`: "debug" (route registrations are logged at debug level), "release" or "test".
  explicit Engine(std::string mode = "release");
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middlewares: they run for every route registered afterwards and for the no-route chain.
  void Use(Handler h);
  RouterGroup Group(std::string_view relative, HandlersChain middlewares = {});
  RouterGroup& Root() { return root_; }

  void Handle(std::string_view method, std::string_view path, Handler h, RouteDoc doc = {}, BodyOptions body = {}) {
    root_.Handle(method, path, std::move(h), std::move(doc), body);
  }
  void GET(std::string_view p, Handler h, RouteDoc doc = {}) { root_.GET(p, std::move(h), std::move(doc)); }
  void POST(std::string_view p, Handler h, RouteDoc doc = {}, BodyOptions body = {}) {
    root_.POST(p, std::move(h), std::move(doc), body);
  }
  void PUT(std::string_view p, Handler h, RouteDoc doc = {}, BodyOptions body = {}) {
    root_.PUT(p, std::move(h), std::move(doc), body);
  }
  void PATCH(std::string_view p, Handler h, RouteDoc doc = {}) { root_.PATCH(p, std::move(h), std::move(doc)); }
  void DELETE(std::string_view p, Handler h, RouteDoc doc = {}) { root_.DELETE(p, std::move(h), std::move(doc)); }
  void HEAD(std::string_view p, Handler h, RouteDoc doc = {}) { root_.HEAD(p, std::move(h), std::move(doc)); }
  void OPTIONS(std::string_view p, Handler h, RouteDoc doc = {}) { root_.OPTIONS(p, std::move(h), std::move(doc)); }
  void Any(std::string_view p, Handler h, RouteDoc doc = {}) { root_.Any(p, std::move(h), std::move(doc)); }

  // The handler that ends the no-route chain.
  void NoRoute(Handler h);

  // The first registration fault (duplicate route, conflicting parameter names, misplaced catch-all); Ok when none.
  // A fault is a programming error that must stop the start.
  Status RegistrationError() const;

  // Runs the request through the matching route's chain (or the redirect, or the no-route chain).
  void Serve(Context& c) const;

  // How the body of a request for the method and (decoded) path is read: the matching route's options and its
  // pattern ("" and the defaults when no route matches: such a body is read into memory under the server's limit).
  // `params` (when given) receives the route's path parameters.
  std::pair<BodyOptions, std::string> RouteBody(const std::string& method, std::string_view path,
                                                Params* params = nullptr) const;

  // Every registered route in registration order (the API document is built from it).
  const std::vector<RouteInfo>& Routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Route {
    std::shared_ptr<const HandlersChain> chain;
    std::string path;
    BodyOptions body;
  };
  void AddRoute(std::string_view method, std::string path, HandlersChain chain, RouteDoc doc, BodyOptions body);
  void RebuildNoRoute();
  int Find(const std::string& method, std::string_view path, Params& params) const;

  std::string mode_;
  RouterGroup root_;
  std::map<std::string, RouteTree, std::less<>> trees_;
  std::vector<Route> table_;
  std::vector<RouteInfo> routes_;
  Handler no_route_;
  std::shared_ptr<const HandlersChain> no_route_chain_;
  Error registration_error_;
  bool has_registration_error_ = false;
};

}  // namespace core::http
