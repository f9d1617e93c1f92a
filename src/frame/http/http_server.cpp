/*
 * Turns the application configuration into a server that is built but not yet started. An engine
 * is created first and filled in a fixed order with profiling routes, middleware, then the
 * router's routes; the transport options are worked out after that, and both are moved into the
 * server. Faults met on the way return early as an error, so a caller gets either a complete
 * server or none.
 */
#include "frame/http/http_server.h"
#include "frame/base/codes.h"

#include <algorithm>

#include "frame/config/config.h"
#include "frame/http/apidoc.h"
#include "frame/http/middleware.h"
#include "frame/http/profiling.h"
#include "frame/http/reply.h"
#include "frame/i18n/bundle.h"
#include "frame/ratelimit/limiter.h"

namespace core::http {
namespace {

// 64 << 20 is 67,108,864 bytes.
constexpr size_t kLargeDocumentBody = size_t{64} << 20;
// These keys spell out "/core" rather than using the router's prefix, so a changed prefix or route
// pattern has to be repeated here.
constexpr const char* kLargeDocumentRoutes[] = {
    "POST /core/t/:table/d/many",       "PATCH /core/t/:table/d/*id",    "POST /core/dashboard",
    "PATCH /core/dashboard/:id",        "PUT /core/dashboard/:id",       "POST /core/dashboard/:id",
    "POST /core/dashboardVersion",      "PATCH /core/dashboardVersion/:id", "PUT /core/dashboardVersion/:id",
    "POST /core/component",             "PATCH /core/component/:id",     "PUT /core/component/:id",
    "POST /core/component/save",
};

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid and
// every unmatched request shares one object.
const Error& NoRouteError() {
  static const Error e = NewResponse(404, kCodeRouteNotFound, Json::object(), "未找到请求路由");
  return e;
}

Handler NoRouteHandler() {
  return [](Context& c) { ResError(c, NoRouteError()); };
}

// The comparison is exact: "Release" or "debug " is refused.
Result<std::string> EngineMode(const std::string& run_mode) {
  if (run_mode.empty()) return std::string("debug");
  if (run_mode == "debug" || run_mode == "release" || run_mode == "test") return run_mode;
  return Fail(Errorf("engine mode unknown: " + run_mode + " (available mode: debug release test)"));
}

Result<std::unique_ptr<Server>> InitHttpServer(IRouter& router, std::vector<Handler> middlewares,
                                               std::shared_ptr<const ratelimit::Limiter> limiter,
                                               const config::AppConfig& conf, const ServerOptions& base) {
  auto mode = EngineMode(conf.RunMode);
  if (!mode) return Fail(mode.error());
  auto engine = std::make_shared<Engine>(*mode);
  engine->NoRoute(NoRouteHandler());
  std::string prefix = router.Prefixes();

  // The profiling pages show the transport's loop counters; the transport is built below with the same object.
  auto stats = base.stats ? base.stats : std::make_shared<TransportStats>();
  RegisterProfiling(*engine, prefix + "/pprof", stats);

  engine->Use(TraceMiddleware(prefix));
  engine->Use(RecoveryMiddleware());
  if (base.bundles) {
    // Bundles given in `base` win, and LocaleDir is then not looked at. Without them a missing
    // directory just leaves the language step out, while one that exists but fails to load stops
    // the start.
    engine->Use(LocalizeMiddleware(base.bundles));
  } else if (i18n::Bundles::DirExists(conf.LocaleDir)) {
    auto bundles = i18n::Bundles::Load(conf.LocaleDir);
    if (!bundles) return Fail(bundles.error());
    engine->Use(LocalizeMiddleware(std::make_shared<const i18n::Bundles>(std::move(*bundles))));
  }
  if (conf.CORS.Enable) {
    auto cors = CorsMiddleware(conf.CORS);
    if (!cors) return Fail(cors.error());
    engine->Use(std::move(*cors));
  }
  engine->Use(EdgeInputMiddleware(conf.Gorm.DBType, static_cast<int>(conf.Server.MaxJSONDepth)));
  for (auto& m : middlewares) engine->Use(std::move(m));
  // Added after `middlewares`, so the limiter's place in the chain is behind the token check.
  if (limiter && conf.RateLimiter.Enable) engine->Use(RateLimiterMiddleware(limiter, conf.RateLimiter.Count));
  if (conf.GZIP.Enable) engine->Use(GzipMiddleware(conf.GZIP));

  (void)router.Register(*engine);
  if (conf.Swagger) RegisterSwagger(*engine, prefix);
  // Asked once, after the last routes are added, so that it covers the router's and the API
  // document's alike; routes added below it would go unchecked.
  if (auto st = engine->RegistrationError(); !st) return Fail(st.error());

  // A copy: whatever is not assigned below keeps the value from `base`.
  ServerOptions opts = base;
  opts.stats = stats;
  opts.host = conf.Server.HTTP.Host;
  opts.port = static_cast<int>(conf.Server.HTTP.Port);
  opts.timeout = std::chrono::seconds(conf.Server.HTTP.Timeout);
  // Configured proxies replace those of `base`; blanks around the comma-separated entries are dropped, and a
  // malformed entry fails the start.
  if (!conf.Server.HTTP.TrustedProxies.empty()) {
    opts.trusted_proxies.clear();
    for (const auto& p : conf.Server.HTTP.TrustedProxies) {
      // For " ab " b is 1 and e is 2, so substr(1, 2) gives "ab". An entry of blanks alone has no
      // b and is skipped.
      auto b = p.find_first_not_of(" \t"), e = p.find_last_not_of(" \t");
      if (b != std::string::npos) opts.trusted_proxies.push_back(p.substr(b, e - b + 1));
    }
  }
  // Added to the path limits `base` already holds, not in place of them.
  for (auto& limit : router.BodyLimits()) opts.path_body_limits.push_back(std::move(limit));
  opts.head_token_check = router.HeadTokenCheck();
  opts.upload_limit = static_cast<size_t>(conf.Server.UploadLimit());
  opts.body_limit = static_cast<size_t>(conf.Server.JsonBodyLimit());
  // Zero means not configured here and for the three websocket limits below: the value from `base`
  // stays.
  if (conf.Server.MaxConnections > 0) opts.max_connections = static_cast<size_t>(conf.Server.MaxConnections);
  if (conf.Server.MaxWebsocketQueued > 0) {
    opts.websocket_send_total_bytes = static_cast<size_t>(conf.Server.MaxWebsocketQueued);
  }
  if (conf.Server.MaxWebsocketQueuedPerUser > 0) {
    opts.websocket_send_owner_bytes = static_cast<size_t>(conf.Server.MaxWebsocketQueuedPerUser);
  }
  if (conf.Server.MaxWebsocketReading > 0) {
    opts.websocket_read_total_bytes = static_cast<size_t>(conf.Server.MaxWebsocketReading);
  }
  // Documents that are larger by nature (dashboards with their pages, record batches) may be larger than any other
  // body, never smaller.
  const size_t large = std::max(opts.body_limit, kLargeDocumentBody);
  // `large` needs the final body_limit: with 10 MiB configured these routes get 64 MiB, with 100
  // MiB they get 100.
  for (const char* route : kLargeDocumentRoutes) opts.route_body_limits.emplace(route, large);
  return std::make_unique<Server>(std::move(engine), std::move(opts));
}

}  // namespace core::http
