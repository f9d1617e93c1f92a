// The route rows of the system and the table that registers them on the engine.
//
// Every route is one row: method, full path pattern, handler, operation name ("TableSchemaAPI.Query"), a short
// summary for the API document, the route's token rule and who may call it (frame/base/rights.h). The subsystems'
// modules add the rows of the resources they serve; the rows of resources not built yet come from one table of their
// own and are answered 501 naming their operation. The table registers the rows group by group in a fixed group order,
// so the order of the routes does not depend on which module serves them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "frame/base/rights.h"
#include "frame/http/body.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"

namespace core::http {

// What a route asks of the caller's token before its handler runs.
enum class TokenRule {
  kRequired,  // a valid token must be presented; a request without one is refused before the handler
  kOptional,  // a presented token must be valid; a request without one reaches the handler
  kNone,      // the token step does not look at the request (the skip lists)
};

// "required", "optional", "none".
std::string_view TokenRuleName(TokenRule rule);

struct RouteRow {
  std::string method;
  std::string path;       // the full pattern ("/core/t/:table/d/:id")
  Handler handler;        // empty for a route whose resource is not built yet: answered 501 naming `operation`
  std::string operation;  // "<Handler>API.<Operation>"; the API document's description
  std::string summary;    // empty: the route stays out of the API document (the static file route)
  TokenRule token = TokenRule::kRequired;
  Right right;            // who may call it, decided before the handler; no default: every row names its own
  size_t body_limit = 0;  // bytes a request body may hold; 0: the server's limit. Refused from the declared length.
  BodyOptions body = {};  // how the body is read: whole into memory, or streamed as a form or into a file
};

// The answer of an operation whose resource is not built yet: status 501, code 501, "<operation> 尚未实现".
inline constexpr int64_t kNotBuiltCode = 501;
void AnswerNotBuilt(Context& c, std::string_view operation);

// Wraps a row's handler by the row's token rule and right (the per-route checks before the handler); identity when
// not set.
using RouteGuard = std::function<Handler(const RouteRow&, Handler)>;

class RouteTable {
 public:
  // `groups`: the group paths in registration order ("/core/fileServer", "/core/t/schema", "/core/t", ...). A row
  // belongs to the longest group whose path is a segment-wise prefix of its own; rows of one group keep the order
  // in which they were added. Rows that fall in no listed group come last, in the order added.
  explicit RouteTable(std::vector<std::string> groups);

  void Add(std::vector<RouteRow> rows);

  // The rows in registration order, each with its group.
  struct Placed {
    const RouteRow* row;
    std::string group;
  };
  std::vector<Placed> Ordered() const;

  // The group of a path: the longest listed group that prefixes it segment by segment; "" when none does.
  std::string GroupOf(std::string_view path) const;

  // A route added twice (one method and path) fails with its method, path and the two operations: a resource that
  // lands must take its rows out of the not-built table.
  Status Check() const;
  // Registers every row on the engine, group by group (after Check).
  Status Register(Engine& engine, const RouteGuard& guard = {}) const;

  size_t Size() const { return rows_.size(); }

 private:
  std::vector<std::string> groups_;
  std::vector<RouteRow> rows_;
};

}  // namespace core::http
