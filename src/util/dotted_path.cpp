/*
 * Walks a JSON document along a split path and stores one value at its end. BaseSet moves a
 * pointer down level by level, and NewLevel fills a gap by looking at the following segment to
 * choose between a list and an object. Converted prepares the value just before it is stored.
 * Positions pass through ParsePosition, and through CheckListSize wherever a list would be created
 * or lengthened.
 */
#include "util/dotted_path.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "util/json_text.h"

namespace core::util {
namespace {

bool IsIndexSegment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only, as IsIndexSegment ensures. The test runs before the multiplication, so v
// cannot overflow: 9223372036854775807 is accepted, and one more is refused at its last digit.
Result<int64_t> ParsePosition(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10)
      return Fail(Errorf(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s)));
    v = v * 10 + d;
  }
  return v;
}

Status CheckListSize(std::string_view path, int64_t pos) {
  if (pos > kMaxListPosition)
    return Fail(Errorf(fmt::format("路径{}中的列表位置{}超过上限{}", path, pos, kMaxListPosition)));
  return Ok();
}

// "array" for a JSON array with elements, "map" for a JSON object with members, "string" for anything else.
std::string_view ValiateDataType(const std::string& text, Json* decoded) {
  // Text that does not parse, a plain number such as "12", and an empty "[]" or "{}" all end as
  // "string", with decoded left untouched.
  auto parsed = ParseJson(text);
  Json j = parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
  if (j.is_array() && !j.empty()) {
    *decoded = std::move(j);
    return "array";
  }
  if (j.is_object() && !j.empty()) {
    *decoded = std::move(j);
    return "map";
  }
  return "string";
}

// Only the outer text is decoded: "[1,2]" becomes a list, while texts inside a decoded value stay
// texts.
Json Converted(Json value) {
  if (!value.is_string()) return value;
  Json decoded;
  if (ValiateDataType(value.get_ref<const std::string&>(), &decoded) != "string") return decoded;
  return value;
}

// The level created for a missing entry: a list of n + 1 nulls when the next segment is position n, else a document.
Result<Json> NewLevel(std::string_view path, std::string_view next) {
  if (!IsIndexSegment(next)) return Json::object();
  auto n = ParsePosition(next);
  if (!n) return Fail(n.error());
  if (auto st = CheckListSize(path, *n); !st) return Fail(st.error());
  // The list is made long enough for the next segment at once, because a last segment does not
  // lengthen a list.
  return Json(Json::array_t(static_cast<size_t>(*n) + 1));
}

// The pieces are views into path, which must outlive them. An empty separator would loop forever;
// BaseSet replaces a blank one before calling.
std::vector<std::string_view> Split(std::string_view path, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = path.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(path.substr(from));
      return out;
    }
    out.push_back(path.substr(from, at - from));
    from = at + sep.size();
  }
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

Status BaseSet(Json* doc, std::string_view path, std::string_view separator, Json value) {
  if (doc == nullptr || doc->is_null()) return Fail(Errorf("传入对象为空"));
  std::string_view sep = IsBlank(separator) ? std::string_view(".") : separator;
  // Here even a digits-only path is a key: "007" names the member "007", not a position.
  if (path.find(sep) == std::string_view::npos) {
    if (!doc->is_object()) return Fail(Errorf(fmt::format("路径{}的上级不是对象", path)));
    (*doc)[std::string(path)] = Converted(std::move(value));
    return Ok();
  }
  auto segs = Split(path, sep);
  Json* cur = doc;
  // Setting "a.2.b" to 5 in {} creates "a" as three nulls, turns the null at position 2 into an
  // object, and ends with {"a": [null, null, {"b": 5}]}.
  for (size_t i = 0; i < segs.size(); ++i) {
    // Reached for a null object member; a null list element is replaced below before the walk
    // steps into it.
    if (cur->is_null()) return Fail(Errorf("数据为空"));
    std::string_view seg = segs[i];
    bool last = i + 1 == segs.size();
    if (IsIndexSegment(seg)) {
      auto pos = ParsePosition(seg);
      if (!pos) return Fail(pos.error());
      if (!cur->is_array()) return Fail(Errorf(fmt::format("路径{}中{}的上级不是列表", path, seg)));
      auto& list = cur->get_ref<Json::array_t&>();
      auto p = static_cast<uint64_t>(*pos);
      if (last) {
        if (p >= list.size()) return Fail(Errorf(fmt::format("路径{}中的列表位置{}不存在", path, *pos)));
        list[p] = Converted(std::move(value));
        return Ok();
      }
      // The limit applies only to growth, so a list that is already longer can still be walked.
      if (p >= list.size()) {
        if (auto st = CheckListSize(path, *pos); !st) return st;
        list.resize(p + 1);
      }
      if (list[p].is_null()) {
        auto level = NewLevel(path, segs[i + 1]);
        if (!level) return Fail(level.error());
        list[p] = std::move(*level);
      }
      // The pointer is taken after any resize; later steps change only deeper levels, so it stays
      // valid.
      cur = &list[p];
      continue;
    }
    if (!cur->is_object()) return Fail(Errorf(fmt::format("路径{}中{}的上级不是对象", path, seg)));
    auto& obj = cur->get_ref<Json::object_t&>();
    std::string key(seg);
    if (last) {
      obj[key] = Converted(std::move(value));
      return Ok();
    }
    auto it = obj.find(key);
    if (it == obj.end()) {
      auto level = NewLevel(path, segs[i + 1]);
      if (!level) return Fail(level.error());
      it = obj.emplace(std::move(key), std::move(*level)).first;
    }
    cur = &it->second;
  }
  return Ok();
}

}  // namespace core::util
