// The relations a list of the dashboard module attaches from its projection: a key naming a relation ("user") or a
// field of it ("user.phone") asks for the relation's column on the row itself and for the related rows with their
// id, their title field and the fields named.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::dashboard {

struct Join {
  std::string_view name;
  std::string_view title = "name";  // the field read beside "id"
  Json project = Json::object();    // what the related rows are read with; empty when the list did not ask
  bool Asked() const { return !project.empty(); }
};

// Splits the projection `asked` between the row and `joins`; answers the row's own projection (keys that name no
// relation keep their values, a relation's key becomes its column).
inline Json SplitJoinProjection(const Json& asked, std::initializer_list<Join*> joins) {
  Json own = Json::object();
  if (!asked.is_object()) return own;
  for (const auto& [key, value] : asked.items()) {
    Join* hit = nullptr;
    std::string_view rest;
    for (Join* j : joins) {
      if (key == j->name) {
        hit = j;
        break;
      }
      if (key.size() > j->name.size() && key.compare(0, j->name.size(), j->name) == 0 && key[j->name.size()] == '.') {
        hit = j;
        rest = std::string_view(key).substr(j->name.size() + 1);
        break;
      }
    }
    if (hit == nullptr) {
      own[key] = value;
      continue;
    }
    own[std::string(hit->name)] = 1;
    hit->project["id"] = 1;
    hit->project[std::string(hit->title)] = 1;
    if (!rest.empty()) hit->project[std::string(rest)] = value;
  }
  return own;
}

}  // namespace core::dashboard
