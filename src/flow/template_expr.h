// The template expression language of flow settings: "{{path}}" (a value of the flow variables, or of a stored
// user, department, table or record that they refer to with "#$"), "{{#$time}}" (the local time),
// "{{#$systemVariable.id}}" (a system variable) and "{#script#}" (an ECMAScript expression over nested expressions).
// A template made of one expression evaluates to that expression's value with its own type; any other to a text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::redis {
class Client;
}
namespace core::cache {
class Caches;
class DataAquisitionClient;
}  // namespace core::cache

namespace core::flow {

class ScriptRunner;

// What evaluating a template reads: the caches (with Redis and the data client behind them) for "#$" references
// and system variables, the script runner, and the flow variables as JSON text (an object with the project id under
// "#project"). Made by the flow trigger, one per evaluation; a missing component fails the expressions that need
// it with a clear error.
class EvalContext {
 public:
  // `clock`: the present of the system-time template items.
  EvalContext(Clock& clock, cache::Caches* caches, redis::Client* redis, cache::DataAquisitionClient* data,
              ScriptRunner* runner)
      : caches(caches), redis(redis), data(data), runner(runner), clock(&clock) {}

  cache::Caches* caches = nullptr;
  redis::Client* redis = nullptr;
  cache::DataAquisitionClient* data = nullptr;
  ScriptRunner* runner = nullptr;
  Clock* clock;

  void SetVariables(std::string text) {
    variables_ = std::move(text);
    parsed_.reset();
  }
  const std::string& Variables() const { return variables_; }
  // The variables as a document, parsed once per text ("模版变量格式错误,..." when the text is no JSON object).
  Result<const Json*> Document();

 private:
  std::string variables_;
  std::optional<Json> parsed_;
};

enum class ExprKind { kExecutable, kConst, kPrevNodeVariable, kSystemTime, kSystemVariable, kScript };

// One parsed expression. Positions are byte offsets into the template; `end` is just after the last byte.
struct Expr {
  ExprKind kind = ExprKind::kConst;
  size_t start = 0;
  size_t end = 0;
  std::string content;         // the expression's text with its markers (the constant's text for kConst)
  std::string path;            // the variable path, the time path or the system variable's id
  std::vector<Expr> children;  // a script's pieces; a template's top-level expressions with the text between them
  // Where a "{{...}}" stands in its template: the whole template, at its start, at its end, between two '"'.
  bool whole = false;
  bool at_start = false;
  bool at_end = false;
  bool quoted = false;

  Result<Json> Call(const Ctx& ctx, EvalContext& ev) const;
  // The path of a "{{...}}" expression, empty for the others.
  std::string_view Variable() const { return kind == ExprKind::kPrevNodeVariable ? std::string_view(path) : ""; }
};

// Parses a template into its executable expression (kind kExecutable).
Result<Expr> Parse(std::string_view text);

// Looks a dotted path up in a document: keys separated by ".", a key of decimal digits indexes an array, a
// backslash takes the next character literally. nullptr when nothing is there (a JSON null found is returned).
const Json* LookupPath(const Json& doc, std::string_view path);

}  // namespace core::flow
