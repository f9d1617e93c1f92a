#include "app/routes.h"

namespace core::app {

// The routes whose resources are not built yet, in registration order: method, path, operation, summary, token
// rule and right. Each answers 501 naming its operation. A resource that lands takes its rows out of this table and
// adds them to its module (the table refuses a route that is in both).
//
// Every resource of the API is built now, so the table is empty. A route announced before its resource exists gets
// a row here (`http::TokenRule::kNone` where the token step's skip lists cover the path, kOptional where the handler
// lets a caller without a token through, kRequired for the rest; and the right the route will have) in a
// `constexpr NotBuiltRow kNotBuilt[]`.
std::span<const NotBuiltRow> NotBuiltRoutes() { return {}; }

}  // namespace core::app
