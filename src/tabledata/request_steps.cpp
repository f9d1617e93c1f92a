#include "tabledata/request_steps.h"

#include "tabledata/types.h"

namespace core::tabledata {

Result<std::string> WriteTableParam(const http::Context& c) {
  auto table = http::Unescape(c.Param("table"), true);
  if (!table) return Fail(Errorf("url解码表表名失败:invalid URL escape"));
  return std::move(*table);
}

std::string ClientAddress(const http::Context& c) {
  const std::string forwarded = c.Header("X-Forwarded-For");
  std::string first = forwarded.substr(0, forwarded.find(','));
  if (!first.empty()) return first;
  if (std::string real = c.Header("X-Real-Ip"); !real.empty()) return real;
  return c.ClientIP();
}

std::string RequestTypeOf(const http::Context& c) {
  std::string t = c.Header("Request-Type");
  return t.empty() ? std::string(kTriggerUser) : t;
}

}  // namespace core::tabledata
