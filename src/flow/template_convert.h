// The conversion of template variables: every text anywhere in a settings document is evaluated as a template and
// replaced by its result; "@#$" becomes "$" in resulting texts and in map keys.
#pragma once

#include <string>

#include "flow/template_expr.h"

namespace core::flow {

// Stores `variables` (JSON text) in the evaluation context, then converts `value`. Texts become their template's
// result with its own kind; maps and lists are rebuilt with converted members; everything else stays. The first
// failure ends the conversion ("解析模版[%s]错误,%s", "处理模版[%s]变量错误,%s"); nothing partial is returned.
Result<Json> ConvertVariable(const Ctx& ctx, EvalContext& ev, std::string variables, const Json& value);
// The same with the variables as a document, written as JSON text first.
Result<Json> DoConvertVariable(const Ctx& ctx, EvalContext& ev, const Json& variables, const Json& value);

}  // namespace core::flow
