#include "flow/template_convert.h"

#include <fmt/format.h>

#include "util/json_text.h"

namespace core::flow {
namespace {

// Documents deeper than this are refused: the walk recurses once per level.
constexpr int kMaxDepth = 128;

std::string Dollar(std::string s) {
  size_t at = 0;
  while ((at = s.find("@#$", at)) != std::string::npos) {
    s.replace(at, 3, "$");
    at += 1;
  }
  return s;
}

Result<Json> Convert(const Ctx& ctx, EvalContext& ev, const Json& value, int depth) {
  if (depth > kMaxDepth) return Fail(KindError(ErrorKind::kInvalidInput, fmt::format("模版变量嵌套超过{}层", kMaxDepth)));
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      auto expr = Parse(text);
      if (!expr) return Fail(Errorf(fmt::format("解析模版[{}]错误,{}", text, expr.error().Text())));
      auto result = expr->Call(ctx, ev);
      if (!result) return Fail(Errorf(fmt::format("处理模版[{}]变量错误,{}", text, result.error().Text())));
      if (result->is_string()) return Json(Dollar(result->get<std::string>()));
      return std::move(*result);
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto v = Convert(ctx, ev, it.value(), depth + 1);
        if (!v) return Fail(v.error());
        out[Dollar(it.key())] = std::move(*v);
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) {
        auto v = Convert(ctx, ev, e, depth + 1);
        if (!v) return Fail(v.error());
        out.push_back(std::move(*v));
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

Result<Json> ConvertVariable(const Ctx& ctx, EvalContext& ev, std::string variables, const Json& value) {
  ev.SetVariables(std::move(variables));
  return Convert(ctx, ev, value, 0);
}

Result<Json> DoConvertVariable(const Ctx& ctx, EvalContext& ev, const Json& variables, const Json& value) {
  return ConvertVariable(ctx, ev, util::JsonEncode(variables), value);
}

}  // namespace core::flow
