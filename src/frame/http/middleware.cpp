/*
 * Builds the steps that each HTTP request passes through, as closures over settings that are
 * prepared once when the chain is set up. Most steps act before the handler and simply return,
 * while recovery and gzip call Next() themselves because they need control again once the reply
 * exists. Steps share state only through the Context: the edge step leaves a JSON depth there that
 * JsonMaxDepth reads back, and the language step sets the language and the bundles. A step that
 * refuses a request writes the reply through ResError or AbortWithStatus and returns at once. The
 * gzip step decides twice, first from the request and then from the finished reply.
 */
#include "frame/http/middleware.h"
#include "frame/base/codes.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "frame/config/config.h"
#include "frame/http/recovery_stack.h"
#include "frame/http/reply.h"
#include "frame/i18n/bundle.h"
#include "frame/log/log.h"
#include "frame/ratelimit/limiter.h"
#include "util/checks.h"
#include "util/json_text.h"
#include "util/text_util.h"

namespace core::http {

namespace {
constexpr const char* kJsonMaxDepthKey = "core.http.jsonMaxDepth";
constexpr const char* kProjectKey = "x-request-project";
}  // namespace

Handler EdgeInputMiddleware(std::string dialect, int json_max_depth) {
  // Zero and negative depths both mean the default, so the closure holds a usable limit from here
  // on.
  if (json_max_depth <= 0) json_max_depth = util::kJsonMaxDepth;
  return [dialect = std::move(dialect), json_max_depth](Context& c) {
    // Every value the request carries is checked, not only the one read first: handlers read the header or the
    // parameter, and a refused id must not reach either.
    std::vector<std::string> ids = c.Req().headers.Values(kProjectKey);
    // QueryArray yields every occurrence of the parameter, so a valid id followed by a second,
    // malformed one is still refused.
    for (auto& v : c.QueryArray(kProjectKey)) ids.push_back(std::move(v));
    for (const auto& id : ids) {
      // An empty id counts as not given, not as malformed.
      if (id.empty()) continue;
      if (auto st = util::CheckProjectId(id, dialect); !st) return ResError(c, st.error());
    }
    // The default needs no entry: JsonMaxDepth falls back to it, and most deployments keep it.
    if (json_max_depth != util::kJsonMaxDepth) c.Set(kJsonMaxDepthKey, json_max_depth);
    c.Next();
  };
}

int JsonMaxDepth(const Context& c) {
  const std::any* v = c.Get(kJsonMaxDepthKey);
  if (v == nullptr) return util::kJsonMaxDepth;
  // The pointer form of any_cast gives null when the stored type is not exactly int, instead of
  // throwing. The edge step must therefore store a plain int: a long under the same key would
  // silently bring back the default.
  const int* depth = std::any_cast<int>(v);
  return depth ? *depth : util::kJsonMaxDepth;
}

namespace {
// substr clamps to the length of the text, so a text shorter than the prefix compares unequal, and
// an empty prefix matches everything.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string s) {
  bool up = true;
  // The flag starts true and is set again after each dash: "x-request-ID" becomes "X-Request-Id".
  // The casts to unsigned char are needed because toupper and tolower are undefined for negative
  // char values.
  for (auto& ch : s) {
    ch = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(ch)) : std::tolower(static_cast<unsigned char>(ch)));
    up = ch == '-';
  }
  return s;
}
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}
}  // namespace

// ---- trace ----

Handler TraceMiddleware(std::string prefix) {
  return [prefix = std::move(prefix)](Context& c) {
    if (!HasPrefix(c.Path(), prefix)) return;
    c.SetHeader("X-Trace-Id", c.ctx().span_trace_id);
  };
}

// ---- recovery ----

Handler RecoveryMiddleware() {
  return [](Context& c) {
    std::string what;
    std::string stack;
    {
      // The capture is set up before Next runs and is still in scope when Render is called after
      // the catch, by which time the frames of the throw are already unwound. Moving it inside the
      // try would destroy it before it could be read.
      ThrowStackCapture capture;
      try {
        c.Next();
        return;
      } catch (const std::exception& e) {
        // The text is copied because the exception object does not outlive the catch block.
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      stack = capture.Render();
    }
    log::WithContext(c.ctx()).WithField("stack", stack).Error("[panic]: {}", what);
    // The reply is rebuilt from nothing: whatever the failed steps put there is dropped.
    c.Res().headers.Del("Content-Encoding");
    c.Res().body.clear();
    ResError(c, errs::InternalServer());
  };
}

// ---- language ----

Handler LocalizeMiddleware(std::shared_ptr<const i18n::Bundles> bundles) {
  return [bundles = std::move(bundles)](Context& c) {
    const std::string* accept = c.Req().headers.Find("Accept-Language");
    c.ctx().lang = bundles->ChooseLanguage(c.Query("lang"), c.Header("x-request-locale"), accept);
    // The context gets a bare pointer; the shared_ptr captured by this closure keeps the bundles
    // alive as long as the handler exists.
    c.SetBundles(bundles.get());
  };
}

// ---- CORS ----

Result<Handler> CorsMiddleware(const config::CORSConf& conf) {
  // The settings are checked and normalized here, once, so a bad list makes the construction fail
  // and no request has to deal with it. Origins are lower-cased and stored without duplicates. "*"
  // is stored too, so a list holding only "*" is not taken for an empty one.
  bool all = false;
  std::vector<std::string> origins;
  for (const auto& o : conf.AllowOrigins) {
    if (o == "*") all = true;
    std::string lo = util::AsciiLower(o);
    if (std::find(origins.begin(), origins.end(), lo) == origins.end()) origins.push_back(lo);
  }
  if (origins.empty()) return Fail(Errorf("conflict settings: all origins disabled"));
  for (const auto& o : origins) {
    if (o.find('*') == std::string::npos && !HasPrefix(o, "http://") && !HasPrefix(o, "https://")) {
      return Fail(Errorf("bad origin: origins must contain '*' or include http://,https://"));
    }
  }
  std::vector<std::string> methods;
  for (const auto& m : conf.AllowMethods) methods.push_back(util::AsciiUpper(m));
  std::vector<std::string> headers;
  for (const auto& h : conf.AllowHeaders) headers.push_back(CanonicalHeaderKey(h));
  std::string allow_methods = Join(methods, ",");
  std::string allow_headers = Join(headers, ",");
  bool credentials = conf.AllowCredentials;
  int64_t max_age = conf.MaxAge;

  // Captures by copy: the closure keeps the joined lists and flags, and the settings object may go
  // away after this call.
  return Handler([=](Context& c) {
    const std::string* origin = c.Req().headers.Find("Origin");
    if (origin == nullptr || origin->empty()) return;
    const std::string& host = c.Req().host;
    if (*origin == "http://" + host || *origin == "https://" + host) return;
    bool allowed = all || std::find(origins.begin(), origins.end(), *origin) != origins.end();
    if (!allowed) {
      c.Res().body.clear();
      c.AbortWithStatus(403);
      return;
    }
    c.SetHeader("Access-Control-Allow-Origin", all ? std::string("*") : *origin);
    // The reply depends on the Origin header, so caches must keep one copy per origin. Add is used
    // because the gzip step may put its own Vary value beside this one.
    c.Res().headers.Add("Vary", "Origin");
    if (credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    // A preflight is answered here with 204 and an empty body, so it needs no OPTIONS route. Empty
    // method or header lists and a max age of zero or less leave their header out.
    if (c.Method() == "OPTIONS") {
      if (!allow_methods.empty()) c.SetHeader("Access-Control-Allow-Methods", allow_methods);
      if (!allow_headers.empty()) c.SetHeader("Access-Control-Allow-Headers", allow_headers);
      if (max_age > 0) c.SetHeader("Access-Control-Max-Age", std::to_string(max_age));
      c.Res().body.clear();
      c.AbortWithStatus(204);
    }
  });
}

// ---- rate limit ----

Handler RateLimiterMiddleware(std::shared_ptr<const ratelimit::Limiter> limiter, int64_t count) {
  return [limiter = std::move(limiter), count](Context& c) {
    std::string project = GetProjectID(c);
    auto d = limiter->AllowProject(c.ctx(), project, count);
    // A limiter that cannot answer is an error reply, not a free pass; the result may be
    // dereferenced only after this check.
    if (!d) {
      ResError(c, WrapResponse(d.error(), 400, kCodeRateLimitRead, Json::object(), "查询 Rate Limit 错误"));
      return;
    }
    c.SetHeader("X-RateLimit-Remaining", std::to_string(d->remaining));
    if (!d->allowed) {
      c.SetHeader("X-RateLimit-Limit", std::to_string(count));
      // The wait is multiplied by 1000 and cut to a whole number: a count of 0.25 is sent as
      // "250".
      auto ms = static_cast<int64_t>(d->retry_after.count() * 1000.0);
      c.SetHeader("X-RateLimit-Delay", std::to_string(ms));
      ResError(c, errs::TooManyRequests());
    }
  };
}

// ---- gzip ----

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits 15 select the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of the zlib ones.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Errorf("gzip: init failed"));
  }
  std::string out;
  // deflateBound is the worst case for this input, so the single deflate call below can finish
  // without a loop that grows the buffer.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // Only Z_STREAM_END means that the whole stream was written. The zlib state is released before
  // this check, so both outcomes free it.
  if (rc != Z_STREAM_END) return Fail(Errorf("gzip: compression failed"));
  out.resize(produced);
  return out;
}

bool ShouldCompress(const Context& c, const std::vector<std::string>& excluded_extensions,
                    const std::vector<std::string>& excluded_paths) {
  const auto& h = c.Req().headers;
  if (h.Get("Accept-Encoding").find("gzip") == std::string::npos) return false;
  // Connection tokens are case-insensitive: a lower-case "upgrade" is an upgrade request too.
  if (ContainsFold(h.Get("Connection"), "upgrade")) return false;
  if (h.Get("Accept").find("text/event-stream") != std::string::npos) return false;
  const std::string& path = c.Path();
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/x/pic.png" gives ".png", while "/a.b/file" gives "".
  // Excluded extensions must therefore be listed with their dot and in the same letter case.
  std::string ext = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(dot) : "";
  if (!ext.empty() && std::find(excluded_extensions.begin(), excluded_extensions.end(), ext) != excluded_extensions.end()) {
    return false;
  }
  for (const auto& p : excluded_paths) {
    if (HasPrefix(path, p)) return false;
  }
  return true;
}

bool CompressedType(std::string_view content_type) {
  // Parameters and case are dropped first: "Image/PNG; a=b" is compared as "image/png".
  std::string t = util::AsciiLower(std::string(content_type.substr(0, content_type.find(';'))));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // SVG is text and shrinks well; this test must stay ahead of the "image/" prefix, which would
  // match it.
  if (t == "image/svg+xml") return false;
  if (HasPrefix(t, "image/") || HasPrefix(t, "video/") || HasPrefix(t, "audio/")) return true;
  static constexpr std::string_view kPacked[] = {
      "application/zip",         "application/gzip",        "application/x-gzip",
      "application/x-7z-compressed", "application/vnd.rar", "application/x-rar-compressed",
      "application/x-bzip2",     "application/x-xz",        "application/zstd",
      "application/pdf",         "application/octet-stream", "application/wasm",
      "font/woff",               "font/woff2",              "application/ogg"};
  for (auto p : kPacked) {
    if (t == p) return true;
  }
  return false;
}

Handler GzipMiddleware(const config::GZIPConf& conf) {
  std::vector<std::string> exts = conf.ExcludedExtentions;
  std::vector<std::string> paths = conf.ExcludedPaths;
  return [exts = std::move(exts), paths = std::move(paths)](Context& c) {
    // These tests need only the request, so they run before the handler; everything after Next
    // looks at the reply it produced.
    if (!ShouldCompress(c, exts, paths)) return;
    c.Next();
    if (c.Upgraded()) return;
    Response& r = c.Res();
    // Replies without a body (204, 304, 1xx) carry none compressed either; a reply already encoded stays as it is.
    if (r.status < 200 || r.status == 204 || r.status == 304 || r.headers.Has("Content-Encoding")) return;
    // A range names bytes of the identity body; packed media only grow and cost processor time.
    if (r.status == 206 || r.headers.Has("Content-Range") || CompressedType(r.headers.Get("Content-Type"))) return;
    // A body that is produced or streamed is wrapped, not read here, so the bytes are compressed
    // as they are pulled. A stream of exactly 32 MiB is still wrapped, a larger one goes out
    // plain.
    if (r.producer || r.stream) {
      // Compressed while it is sent, so the size is not known in advance: the reply is chunked, for HEAD as well.
      if (r.stream && r.stream->Size() > static_cast<int64_t>(kGzipStreamLimit)) return;
      if (r.producer) {
        r.producer = GzipProducer(std::move(r.producer));
      } else {
        r.stream = GzipSource(std::move(r.stream));
      }
      // The length set earlier counts uncompressed bytes and would not match what is sent.
      r.headers.Del("Content-Length");
      r.headers.Set("Content-Encoding", "gzip");
      r.headers.Add("Vary", "Accept-Encoding");
      return;
    }
    auto z = Gzip(r.body, 9);
    // Nothing in the reply has changed yet, so a failed compression simply sends the plain body.
    if (!z) return;
    r.body = std::move(*z);
    r.headers.Set("Content-Encoding", "gzip");
    r.headers.Add("Vary", "Accept-Encoding");
    // Must follow the replacement of the body, since it states the compressed size.
    r.headers.Set("Content-Length", std::to_string(r.body.size()));
  };
}

}  // namespace core::http
