// The skip lists of the token middlewares: requests that match pass unchecked. Built once at start, read-only after,
// shared by every request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::auth {

// A skip rule: a predicate over the request URL's path (HTTP; compared as plain text) or over the call's full method
// name ("/pkg.Service/Method", gRPC).
using SkipRule = std::function<bool(std::string_view subject)>;
using HttpSkipRule = SkipRule;
using GrpcSkipRule = SkipRule;

// True when any rule matches, tried in order; an empty list never matches.
bool SkipHandler(std::string_view subject, const std::vector<SkipRule>& rules);

// The path begins with one of the prefixes.
HttpSkipRule AllowPathPrefixSkipper(std::vector<std::string> prefixes);
// The path contains a match of one of the expressions (unanchored search; RE2 syntax, compiled here once).
Result<HttpSkipRule> AllowMatchRegexpSkipper(const std::vector<std::string>& patterns);
// The full method name begins with one of the prefixes.
GrpcSkipRule AllowOperationSkipper(std::vector<std::string> prefixes);

// The system's lists.
const std::vector<std::string>& DefaultSkipPathPrefixes();
const std::vector<std::string>& DefaultSkipPathPatterns();
Result<std::vector<HttpSkipRule>> DefaultHttpSkipRules();
std::vector<GrpcSkipRule> DefaultGrpcSkipRules();

}  // namespace core::auth
