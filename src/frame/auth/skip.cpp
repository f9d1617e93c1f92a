/*
 * Turns lists of prefixes and regular expressions into predicates that tell which requests pass
 * without a token check. Each factory puts its list into the closure it returns, so a rule owns
 * its data and does not depend on the caller's arguments. The default functions feed the built-in
 * lists to these factories, and SkipHandler evaluates the resulting rules.
 */
#include "frame/auth/skip.h"

#include <memory>

#include <re2/re2.h>

namespace core::auth {

bool SkipHandler(std::string_view subject, const std::vector<SkipRule>& rules) {
  for (const auto& r : rules) {
    // Calling an empty std::function throws, so an unset rule is passed over as one that does not
    // match.
    if (r && r(subject)) return true;
  }
  return false;
}

HttpSkipRule AllowPathPrefixSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](std::string_view path) {
    for (const auto& p : prefixes) {
      // A plain text comparison without regard to path segments: "/core/time" also matches
      // "/core/time/zone", and an empty prefix would match every path.
      if (path.starts_with(p)) return true;
    }
    return false;
  };
}

Result<HttpSkipRule> AllowMatchRegexpSkipper(const std::vector<std::string>& patterns) {
  // std::function needs a copyable closure and RE2 cannot be copied; shared pointers solve this,
  // and copies of the rule share the compiled expressions.
  std::vector<std::shared_ptr<const RE2>> compiled;
  for (const auto& p : patterns) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(p, opts);
    // The first invalid expression fails the whole call, so no rule with part of the list is
    // returned.
    if (!re->ok()) return Fail(Errorf("跳过规则的正则表达式无效: " + p + ": " + re->error()));
    compiled.push_back(std::move(re));
  }
  return HttpSkipRule([compiled = std::move(compiled)](std::string_view path) {
    for (const auto& re : compiled) {
      if (RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *re)) return true;
    }
    return false;
  });
}

GrpcSkipRule AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](std::string_view method) {
    for (const auto& p : prefixes) {
      if (method.starts_with(p)) return true;
    }
    return false;
  };
}

const std::vector<std::string>& DefaultSkipPathPrefixes() {
  static const std::vector<std::string> kPrefixes = {
      "/core/site",          "/core/message",       "/core/theme",          "/core/wechat",
      "/core/sms",           "/core/auth/login",    "/core/auth/user",      "/core/auth/token",
      "/core/auth/oauth",    "/core/catalog",       "/core/ws",             "/core/auth/phone",
      "/core/auth/captcha",  "/core/auth/projectToken", "/core/media/systemDefaultIcon", "/core/register",
      "/core/systemVariable", "/core/time",         "/core/auth/tag",       "/core/setting",
      "/core/setting/part",
  };
  return kPrefixes;
}

const std::vector<std::string>& DefaultSkipPathPatterns() {
  // The first expression needs at least one character between the slashes: "/x/pprof/heap"
  // matches, "/pprof" alone does not.
  static const std::vector<std::string> kPatterns = {
      "/(.+)/pprof",
      "(?i:html|htm|gif|jpg|jpeg|bmp|png|ico|txt|js|css|json|map|svg|wav|mp3|mp4|obj|glb|gltf|fbx|mtl|ply|3mf|bin|"
      "wasm|ppt|doc|xlsx|pdf|xls|docx|dwg)$",
  };
  return kPatterns;
}

Result<std::vector<HttpSkipRule>> DefaultHttpSkipRules() {
  auto patterns = AllowMatchRegexpSkipper(DefaultSkipPathPatterns());
  if (!patterns) return Fail(patterns.error());
  // The prefix rule stands first, so a path it accepts never reaches the regular expressions.
  return std::vector<HttpSkipRule>{AllowPathPrefixSkipper(DefaultSkipPathPrefixes()), std::move(*patterns)};
}

std::vector<GrpcSkipRule> DefaultGrpcSkipRules() { return {AllowOperationSkipper({"/core.AppService/GetToken"})}; }

}  // namespace core::auth
