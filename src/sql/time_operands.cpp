/*
 * Rewrites a condition's text operands in place: the layout is worked out from each text, and the
 * parsed instant is stored through TimeValue in its place.
 */
#include "sql/time_operands.h"

#include "sql/value.h"
#include "util/time_util.h"

namespace core::sql {

Status TimeOperandsToTimes(Json& condition) {
  if (!condition.is_object()) return Ok();
  for (auto& [op, operand] : condition.items()) {
    if (!operand.is_string()) continue;
    const std::string text = operand.get<std::string>();
    auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!t) return Fail(t.error());
    operand = TimeValue(t->SysTime());
  }
  return Ok();
}

}  // namespace core::sql
