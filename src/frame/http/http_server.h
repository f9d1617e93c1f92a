// Builds the HTTP side of the process: the engine with its fixed chain in front of every route, the profiling and
// API-document routes, the system's route table, and the transport on the configured address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frame/base/error.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/http/server.h"

namespace core::config {
struct AppConfig;
}
namespace core::ratelimit {
class Limiter;
}

namespace core::http {

// The route table of the system, as the server set-up sees it.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // The route prefix of the system ("/core").
  virtual std::string Prefixes() const = 0;
  // Adds every route to the engine; its result is not examined (registration faults are, through the engine).
  virtual Status Register(Engine& engine) = 0;
  // Paths whose request bodies have a lower size limit than the server's (exact paths, limits in bytes).
  virtual std::vector<std::pair<std::string, size_t>> BodyLimits() const { return {}; }
  // The check of a required token on a request's head (ServerOptions::head_token_check); empty: none.
  virtual std::function<std::optional<Error>(Context&, const BodyOptions&)> HeadTokenCheck() const { return {}; }
};

// The reply of a request that no route serves: 404, code 100030003, "未找到请求路由".
const Error& NoRouteError();
Handler NoRouteHandler();

// Validates the engine mode: "debug", "release", "test" or empty (meaning "debug").
Result<std::string> EngineMode(const std::string& run_mode);

// Builds the engine and the transport (not yet started):
//   profiling routes under <prefix>/pprof (before any middleware, so they pass none);
//   the chain: trace header, recovery, language (when LocaleDir exists), CORS (CORS.Enable), `middlewares` in their
//   order (the token check), rate limit (a limiter given and RateLimiter.Enable), compression (GZIP.Enable);
//   the router's routes; the API document under <prefix>/swagger/ (Swagger).
// Start-up faults: an unknown mode, unreadable bundles, CORS settings that allow no origin or hold a malformed one,
// and route registration faults. `base` supplies the transport settings that the configuration has no keys for
// (threads, limits, trusted proxies); host, port and timeout always come from Server.HTTP.
Result<std::unique_ptr<Server>> InitHttpServer(IRouter& router, std::vector<Handler> middlewares,
                                               std::shared_ptr<const ratelimit::Limiter> limiter,
                                               const config::AppConfig& conf, const ServerOptions& base = {});

}  // namespace core::http
