// The steps of the engine-wide chain, in the order the server installs them: trace header, recovery, language,
// cross-origin handling, the application's own steps (the token check), rate limit, compression.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/base/error.h"
#include "frame/http/context.h"

namespace core::config {
struct CORSConf;
struct GZIPConf;
}  // namespace core::config

namespace core::i18n {
class Bundles;
}
namespace core::ratelimit {
class Limiter;
}

namespace core::http {

// Sets "X-Trace-Id" (the trace id of the request's span; empty, as HTTP requests carry none) for paths that begin
// with the prefix, before the rest of the chain runs.
Handler TraceMiddleware(std::string prefix);

// Runs the rest of the chain; a stray exception is logged ("[panic]: <what>" with the stack of the throw) and
// answered with the internal-server error (status 500).
Handler RecoveryMiddleware();

// Chooses the request's language (query "lang", "x-request-locale", "Accept-Language") and installs the bundles
// for the error replies.
Handler LocalizeMiddleware(std::shared_ptr<const i18n::Bundles> bundles);

// Standard CORS over the settings. Fails when no origin is allowed or an origin is malformed.
Result<Handler> CorsMiddleware(const config::CORSConf& conf);

// The checks of outside input that hold for every route, before any handler runs: a project id given in the header
// "x-request-project" or the query parameter of that name must be one the store can name (400 / 100030001
// otherwise, as the store would refuse it later), and JSON bodies are parsed with at most `json_max_depth` levels
// (0: the default), which the step leaves on the context for the body decoding.
Handler EdgeInputMiddleware(std::string dialect, int json_max_depth);
// The JSON depth the edge step allows for this request; the default when no edge step ran.
int JsonMaxDepth(const Context& c);

// The per-project limit: `count` requests per second under "rate:<project>:rate".
Handler RateLimiterMiddleware(std::shared_ptr<const ratelimit::Limiter> limiter, int64_t count);

// gzip of the reply when the client accepts it and the request is not excluded: level 9 for replies held in memory,
// a streamed compression (chunked) for streamed bodies up to kGzipStreamLimit. Never for ranges (206) and packed
// types (images, video, audio, archives, fonts, octet streams).
Handler GzipMiddleware(const config::GZIPConf& conf);
inline constexpr size_t kGzipStreamLimit = size_t{32} << 20;
// Whether a content type is already compressed (media, archives), so gzip would only cost time.
bool CompressedType(std::string_view content_type);

// Whether the request qualifies for compression under the exclusions (exposed for tests).
bool ShouldCompress(const Context& c, const std::vector<std::string>& excluded_extensions,
                    const std::vector<std::string>& excluded_paths);

// gzip of a text at the given level (tests and the compression step).
Result<std::string> Gzip(std::string_view data, int level = 9);

}  // namespace core::http
