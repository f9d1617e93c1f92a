#include "app/routes.h"

namespace core::app {
namespace {

using http::TokenRule::kNone;
using http::TokenRule::kOptional;
using http::TokenRule::kRequired;

// The routes whose resources are not built yet, in registration order: method, path, operation, summary and token
// rule. Each answers 501 naming its operation. A resource that lands takes its rows out of this table and adds them
// to its module (the table refuses a route that is in both).
//
// Token rules: kNone where the token step's skip lists cover the path; kOptional where the handler lets a caller
// without a token through (it reads no token, or decides after reading its input); kRequired for the rest.
constexpr NotBuiltRow kNotBuilt[] = {
    {"GET", "/core/backup/import", "BackupAPI.Import", "restore a backup by the settings in the query", kRequired},
};

}  // namespace

std::span<const NotBuiltRow> NotBuiltRoutes() { return kNotBuilt; }

}  // namespace core::app
