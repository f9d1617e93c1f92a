#include "tsdb/line_protocol.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "util/number_text.h"

namespace core::tsdb {
namespace {

Error Refused(std::string text) { return KindError(ErrorKind::kInvalidInput, std::move(text)); }

enum class NameKind { kMeasurement, kKey };

bool Special(char c, NameKind kind) {
  if (c == ',' || c == ' ') return true;
  return kind == NameKind::kKey && c == '=';
}

// The server reads "\x" as an escape only when x is one of the special characters, so a backslash in front of one
// (or at the end, where the separator follows) cannot be told from an escape and is refused.
Status AppendName(std::string& out, std::string_view name, NameKind kind, std::string_view what) {
  if (name.empty()) return Fail(Refused(fmt::format("时序数据{}为空", what)));
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\n' || c == '\r' || c == '\0') {
      return Fail(Refused(fmt::format("时序数据{} {:?} 含有换行或空字符", what, name)));
    }
    if (c == '\\' && (i + 1 == name.size() || Special(name[i + 1], kind) || name[i + 1] == '\\')) {
      return Fail(Refused(fmt::format("时序数据{} {:?} 含有无法写入的反斜杠", what, name)));
    }
    if (Special(c, kind)) out.push_back('\\');
    out.push_back(c);
  }
  return Ok();
}

void AppendText(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

Status AppendValue(std::string& out, const std::string& key, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      AppendText(out, v.get_ref<const std::string&>());
      return Ok();
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      AppendText(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return Ok();
    }
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case Json::value_t::number_integer:
      out += fmt::format("{}i", v.get<int64_t>());
      return Ok();
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(Refused(fmt::format("字段 {} 的值 {} 超出整数范围", key, u)));
      }
      out += fmt::format("{}i", u);
      return Ok();
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return Fail(Refused(fmt::format("NaN is an unsupported value for field {}", key)));
      if (std::isinf(d)) return Fail(Refused(fmt::format("+/-Inf is an unsupported value for field {}", key)));
      // Shortest text that reads back as the same float; an integral float keeps no "i" so it stays a float.
      out += util::FormatFloatG(d);
      return Ok();
    }
    default:
      return Fail(Refused(fmt::format("字段 {} 的值类型不支持: {}", key, v.type_name())));
  }
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> PointLine(std::string_view measurement, const Row& row) {
  std::string line;
  if (!measurement.empty() && measurement.front() == '#') {
    return Fail(Refused(fmt::format("时序数据表名 {:?} 不能以#开头", measurement)));
  }
  if (auto st = AppendName(line, measurement, NameKind::kMeasurement, "表名"); !st) return Fail(st.error());
  // Tags go in key order (the map's order), which is also the order the server keeps them in.
  for (const auto& [k, v] : row.Tags) {
    // An empty tag cannot be written and would fail the whole batch: it is left out, as an absent tag reads the same.
    if (k.empty() || v.empty()) continue;
    line.push_back(',');
    if (auto st = AppendName(line, k, NameKind::kKey, "标签名"); !st) return Fail(st.error());
    line.push_back('=');
    if (auto st = AppendName(line, v, NameKind::kKey, "标签值"); !st) return Fail(st.error());
  }
  bool first = true;
  for (const auto& [k, v] : row.Fields) {
    if (v.is_null()) continue;
    line.push_back(first ? ' ' : ',');
    first = false;
    if (auto st = AppendName(line, k, NameKind::kKey, "字段名"); !st) return Fail(st.error());
    line.push_back('=');
    if (auto st = AppendValue(line, k, v); !st) return Fail(st.error());
  }
  if (first) return Fail(Refused("point without fields is unsupported"));
  line += fmt::format(" {}", row.Ts.UnixMilli());
  return line;
}

}  // namespace core::tsdb
