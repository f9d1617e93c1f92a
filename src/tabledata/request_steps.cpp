/*
 * Unescapes the path's table parameter, turning a failed decode into an error result rather than a
 * table id.
 */
#include "tabledata/request_steps.h"

#include "tabledata/types.h"

namespace core::tabledata {

Result<std::string> WriteTableParam(const http::Context& c) {
  auto table = http::Unescape(c.Param("table"), true);
  if (!table) return Fail(Errorf("url解码表表名失败:invalid URL escape"));
  return std::move(*table);
}

}  // namespace core::tabledata
