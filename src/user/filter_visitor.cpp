#include "user/filter_visitor.h"

#include <string>
#include <vector>

namespace core::user {

void VisitFilterPlaces(Json& filter, const FilterPlaceFn& fn) {
  if (!filter.is_object()) return;
  fn(filter, FilterPlace::kTop, nullptr);
  if (auto a = filter.find("$and"); a != filter.end() && a->is_array()) {
    for (auto& element : *a) {
      if (!element.is_object()) continue;
      fn(element, FilterPlace::kAnd, nullptr);
      // The keys are gathered first: the callback may add keys to the element it is handed.
      std::vector<std::string> or_keys;
      for (const auto& [k, v] : element.items()) {
        if (k.find("$or") != std::string::npos && v.is_array()) or_keys.push_back(k);
      }
      for (const auto& k : or_keys) {
        auto it = element.find(k);
        if (it == element.end() || !it->is_array()) continue;
        const size_t n = it->size();
        for (size_t i = 0; i < n; ++i) {
          auto list = element.find(k);
          if (list == element.end() || !list->is_array() || i >= list->size()) break;
          if ((*list)[i].is_object()) fn((*list)[i], FilterPlace::kAndOr, &element);
        }
      }
    }
  }
  if (auto o = filter.find("$or"); o != filter.end() && o->is_array()) {
    for (auto& element : *o) {
      if (element.is_object()) fn(element, FilterPlace::kOr, nullptr);
    }
  }
}

}  // namespace core::user
