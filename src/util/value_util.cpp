#include "util/value_util.h"

#include <fmt/format.h>

#include "util/dotted_path.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace core::util {
namespace {

Error MissingKey(std::string_view key, std::string_view id_key) {
  return Errorf(fmt::format("{}需要格式化的Key:{}，不存在", key, id_key));
}
Error WrongKind(std::string_view key, std::string_view id_key) {
  return Errorf(fmt::format("{}需要格式化的Key:{}，数值格式错误", key, id_key));
}

// The id of a document: its id entry, which must be a text.
Result<std::string> DocumentId(const Json& d, std::string_view key, std::string_view id_key) {
  auto it = d.find(std::string(id_key));
  if (it == d.end()) return Fail(MissingKey(key, id_key));
  if (!it->is_string()) return Fail(WrongKind(key, id_key));
  return it->get<std::string>();
}

}  // namespace

std::string InterfaceTypeToString(const Json& v, FloatText form) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return form == FloatText::kPlain ? FormatFloatF(v.get<double>()) : FormatFloatE(v.get<double>());
    default: return "";
  }
}

namespace {

void AppendValue(std::string& out, const Json& v, int depth) {
  if (depth > kJsonMaxDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    case Json::value_t::number_float: out += FormatFloatG(v.get<double>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendValue(out, it.value(), depth + 1);
      }
      out += ']';
      return;
    }
    default: out += InterfaceTypeToString(v);
  }
}

}  // namespace

std::string FormatValue(const Json& v) {
  std::string out;
  AppendValue(out, v, 0);
  return out;
}

Json DeepCopy(const Json& v) { return v; }

Status NestingUpdateMerge(Json& doc) {
  if (!doc.is_object()) return Ok();
  // Keys added by the setter are single words; only the dotted keys present at the start are visited.
  std::vector<std::string> dotted;
  for (const auto& [k, _] : doc.items())
    if (k.find('.') != std::string::npos) dotted.push_back(k);
  for (const auto& key : dotted) {
    size_t start = key.find_first_not_of('.');
    std::string path = start == std::string::npos ? std::string() : key.substr(start);
    Json value = doc[key];
    if (auto st = BaseSet(&doc, path, ".", std::move(value)); !st) return st;
  }
  return Ok();
}

std::vector<std::string> AddNonRepByLoop(std::vector<std::string> list, std::string_view text) {
  for (const auto& s : list)
    if (s == text) return list;
  list.emplace_back(text);
  return list;
}

std::vector<std::string> InterfaceListToStringList(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string() && e.get_ref<const std::string&>().empty()) {
      out.emplace_back();
      continue;
    }
    std::string s = InterfaceTypeToString(e);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Status FormatObjectToIDListMap(Json& doc, std::string_view key, std::string_view id_key) {
  if (!doc.is_object()) return Ok();
  auto it = doc.find(std::string(key));
  if (it == doc.end()) return Ok();
  Json& v = *it;
  switch (v.type()) {
    case Json::value_t::null: v = ""; return Ok();
    case Json::value_t::string: return Ok();
    case Json::value_t::object: {
      if (v.empty()) return Ok();
      auto id = DocumentId(v, key, id_key);
      if (!id) return Fail(id.error());
      v = std::move(*id);
      return Ok();
    }
    case Json::value_t::array: {
      if (v.empty()) return Ok();
      Json ids = Json::array();
      for (const auto& e : v) {
        if (e.is_string()) {
          ids.push_back(e);
        } else if (e.is_object()) {
          auto id = DocumentId(e, key, id_key);
          if (!id) return Fail(id.error());
          ids.push_back(std::move(*id));
        } else {
          return Fail(Errorf(fmt::format("需要格式化的Key:{}，数值格式错误", id_key)));
        }
      }
      v = std::move(ids);
      return Ok();
    }
    default: return Fail(WrongKind(key, id_key));
  }
}

}  // namespace core::util
