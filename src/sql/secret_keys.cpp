#include "sql/secret_keys.h"
#include "frame/base/codes.h"

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "sql/value.h"

namespace core::sql {
namespace {

constexpr std::array<std::string_view, 2> kUserSecrets = {"password", "oldPwdList"};
constexpr std::array<std::string_view, 1> kOauthSecrets = {"clientsecret"};
// The settings' credential blocks are JSON text columns: a pattern on the column reads the secret inside it.
constexpr std::array<std::string_view, 5> kSettingSecrets = {"email", "wechat", "wechatEE", "dingtalk", "sms"};

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The secret a key names: its first dotted segment (surrounding blanks ignored, as a lenient dialect might).
std::string_view Named(std::string_view key, std::span<const std::string_view> keys) {
  if (auto dot = key.find('.'); dot != std::string_view::npos) key = key.substr(0, dot);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  for (std::string_view k : keys) {
    if (SameKey(key, k)) return k;
  }
  return {};
}

// Every key and every "$"-reference text anywhere inside `v` (field values too: a reference in an accumulator or
// an expression names a column as well as a key does). Iterative: the option's depth was bounded when it was read,
// but nothing here relies on it.
// `bare_refs`: a text names a column without the "$" too (grouping values and accumulators read them so).
std::string_view Walk(const Json& root, std::span<const std::string_view> keys, bool keys_are_fields,
                      bool bare_refs = false) {
  struct Item {
    const Json* v;
    bool fields;  // the object's keys name columns (not operators' operands)
  };
  std::vector<Item> stack{{&root, keys_are_fields}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Json& v = *it.v;
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() > 1 && s.front() == '$') {
        if (auto k = Named(std::string_view(s).substr(1), keys); !k.empty()) return k;
      } else if (bare_refs) {
        if (auto k = Named(s, keys); !k.empty()) return k;
      }
      continue;
    }
    if (v.is_array()) {
      for (const auto& e : v) stack.push_back({&e, it.fields});
      continue;
    }
    if (!v.is_object()) continue;
    for (const auto& [k, e] : v.items()) {
      if (!k.empty() && k.front() == '$') {
        stack.push_back({&e, true});  // "$and", "$or", "$not" hold conditions on fields
        continue;
      }
      if (it.fields) {
        if (auto named = Named(k, keys); !named.empty()) return named;
      }
      stack.push_back({&e, false});
    }
  }
  return {};
}

std::string_view InSort(const SortMap& sort, std::span<const std::string_view> keys) {
  for (const auto& [k, _] : sort) {
    if (auto named = Named(k, keys); !named.empty()) return named;
  }
  return {};
}

}  // namespace

std::span<const std::string_view> SecretKeysOf(std::string_view table) {
  if (table == "user") return kUserSecrets;
  if (table == "oauth_app") return kOauthSecrets;
  if (table == "setting") return kSettingSecrets;
  return {};
}

std::string NamedSecretKey(const QueryOption& q, std::span<const std::string_view> keys) {
  if (keys.empty()) return {};
  std::string_view named = Walk(q.filter, keys, true);
  if (named.empty()) named = InSort(q.sort, keys);
  for (const auto& s : q.sorts) {
    if (!named.empty()) break;
    named = InSort(s, keys);
  }
  if (named.empty()) named = Walk(q.project, keys, true, true);
  // A grouping's aliases are output names; what it reads is in the references of its values.
  if (named.empty()) named = Walk(q.group_by, keys, false, true);
  if (named.empty()) named = Walk(q.group_fields, keys, false, true);
  if (named.empty()) {
    // distinct: a field name, a list of them, or a document of them.
    named = Walk(q.distinct, keys, true, true);
  }
  return std::string(named);
}

Status RefuseSecretKeys(const QueryOption& q, std::span<const std::string_view> keys) {
  std::string named = NamedSecretKey(q, keys);
  if (named.empty()) return Ok();
  return Fail(NewResponseWithField(400, named, kCodeStore, Json{{"key", named}},
                                   fmt::format("无权使用字段[{}]查询", named)));
}

}  // namespace core::sql
