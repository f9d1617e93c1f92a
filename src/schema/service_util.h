// Small document helpers the table schema service's operations share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/register_tables.h"
#include "frame/base/codes.h"
#include "frame/base/error.h"

namespace core::schema::detail {

inline std::string Text(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member when it is a document, else null.
inline const Json* Object(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? &*it : nullptr;
}

inline bool True(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

inline bool HasFunction(const std::optional<std::vector<std::string>>& functions, const std::string& name) {
  if (!functions) return false;
  for (const auto& f : *functions)
    if (f == name) return true;
  return false;
}

// The list member of a block (null when absent or no list).
inline const Json* List(const Json* block, const char* key) {
  if (block == nullptr || !block->is_object()) return nullptr;
  auto it = block->find(key);
  return it != block->end() && it->is_array() ? &*it : nullptr;
}

// 400 when `id` names one of the project's own tables (or its archive twin): a definition under it would migrate and
// later drop the system table. Same code as an id already taken.
inline Status RefuseSystemTableID(const std::string& id) {
  if (!auth::IsProjectTable(id)) return Ok();
  return Fail(New400Response(kCodeTableIdTaken, "表标识[" + id + "]是系统表名,不可使用"));
}

// Runs the action when the scope ends, on every return path.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace core::schema::detail
