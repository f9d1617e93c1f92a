/*
 * Edits filter documents in place, adding conditions or rewriting the ones they hold. The builders
 * first make the filter an object, then reach "$and" and "$or" through ListMember, which settles
 * their shape, and add items with AppendTo or AppendItems. The id-key rewrite goes through
 * ForEachFilterDocument, which decides how deep it reaches, while RewriteFilterConditions looks at
 * the top level only.
 */
#include "util/filter_build.h"

namespace core::util {
namespace {

void EnsureDocument(Json& f) {
  if (!f.is_object()) f = Json::object();
}

// The list under key after normalising it; nullptr when absent (or dropped).
Json* ListMember(Json& f, const char* key) {
  // The returned pointer leads into f itself, so it must not be used after the member is erased. A
  // lone object {"a": 1} becomes [{"a": 1}].
  auto it = f.find(key);
  if (it == f.end()) return nullptr;
  if (it->is_array()) return &*it;
  if (it->is_object()) {
    Json list = Json::array();
    list.push_back(std::move(*it));
    *it = std::move(list);
    return &*it;
  }
  f.erase(it);
  return nullptr;
}

void AppendTo(Json& f, const char* key, Json item) {
  if (Json* list = ListMember(f, key)) {
    list->push_back(std::move(item));
    return;
  }
  Json list = Json::array();
  list.push_back(std::move(item));
  f[key] = std::move(list);
}

Json Wrap(const char* key, Json value) {
  Json d = Json::object();
  d[key] = std::move(value);
  return d;
}

// Items are added one by one, so [a] with [b, c] becomes [a, b, c] rather than holding a nested
// list.
void AppendItems(Json& list, Json items) {
  if (!items.is_array()) {
    list.push_back(std::move(items));
    return;
  }
  for (auto& e : items) list.push_back(std::move(e));
}

}  // namespace

Status RelateFieldQueryToIDQuery(Json& filter, std::string_view merge_type, std::string_view dollar_key,
                                 const std::vector<std::string>& ids) {
  // With "or", "$in" and ids 1 and 2, {"id": "7"} becomes {"$and": [{"id": "7"}], "$or": [{"id":
  // {"$in": ["1", "2"]}}]}. Any other merge type adds no condition.
  PrepareIDQuery(filter, merge_type);
  if (merge_type == "and" || merge_type == "or") {
    AppendTo(filter, merge_type == "and" ? "$and" : "$or",
             Wrap("id", Wrap(std::string(dollar_key).c_str(), Json(ids))));
  }
  return Ok();
}

void PrepareIDQuery(Json& filter, std::string_view merge_type) {
  EnsureDocument(filter);
  const char* target = merge_type == "and" ? "$and" : merge_type == "or" ? "$or" : nullptr;
  if (!target) return;
  auto id = filter.find("id");
  if (id != filter.end()) {
    // The value is moved out before the erase, which ends the iterator. It goes to "$and" even for
    // merge type "or", so the old id stays a requirement instead of becoming an alternative.
    Json v = std::move(*id);
    filter.erase(id);
    AppendTo(filter, "$and", Wrap("id", std::move(v)));
  }
  (void)ListMember(filter, target);
}

void RelateFieldQueryToTableDataQueryOr(Json& filter, Json or_list) {
  EnsureDocument(filter);
  // {"$or": [a, b]} with the group [c] becomes {"$and": [{"$or": [a, b]}, {"$or": [c]}]}; putting
  // c into the old list would widen the filter instead of narrowing it. A scalar "$or" is dropped
  // by this call, so the emptiness test below no longer sees it.
  if (Json* existing = ListMember(filter, "$or")) {
    Json w = std::move(*existing);
    filter.erase("$or");
    AppendTo(filter, "$and", Wrap("$or", std::move(w)));
    AppendTo(filter, "$and", Wrap("$or", std::move(or_list)));
  } else if (!filter.empty()) {
    AppendTo(filter, "$and", Wrap("$or", std::move(or_list)));
  } else {
    filter["$or"] = std::move(or_list);
  }
}

void RelateFieldQueryToTableDataQueryDeptAnd(Json& filter, Json or_list) {
  EnsureDocument(filter);
  AppendTo(filter, "$and", Wrap("$or", std::move(or_list)));
}

void RelateFieldQueryToTableDataQueryDeptOr(Json& filter, Json or_list) {
  EnsureDocument(filter);
  // Here the group widens the choice: {"$or": [a]} with [b] becomes {"$or": [a, b]}. Without an
  // "$or", {"x": 1} keeps its member and gains {"$or": [b]} under "$and".
  if (Json* existing = ListMember(filter, "$or")) {
    AppendItems(*existing, std::move(or_list));
  } else if (!filter.empty()) {
    AppendTo(filter, "$and", Wrap("$or", std::move(or_list)));
  } else {
    filter["$or"] = std::move(or_list);
  }
}

void RelateFieldQueryToTableDataQueryDeptOrInAnd(Json& and_map, Json or_list) {
  EnsureDocument(and_map);
  if (Json* existing = ListMember(and_map, "$or")) {
    AppendItems(*existing, std::move(or_list));
  } else {
    // No emptiness test is needed: members of one document hold together, so the new "$or" narrows
    // whatever stands beside it.
    and_map["$or"] = std::move(or_list);
  }
}

void ForEachFilterDocument(Json& filter, const std::function<void(Json& doc)>& visit) {
  if (!filter.is_object()) return;
  // The visitor may add or erase members, so each document is visited before its own members are
  // looked up or iterated.
  visit(filter);
  if (auto a = filter.find("$and"); a != filter.end() && a->is_array()) {
    for (auto& doc : *a) {
      if (!doc.is_object()) continue;
      visit(doc);
      for (auto& [key, list] : doc.items()) {
        if (key.find("$or") == std::string::npos || !list.is_array()) continue;
        for (auto& inner : list) {
          if (inner.is_object()) visit(inner);
        }
      }
    }
  }
  if (auto o = filter.find("$or"); o != filter.end() && o->is_array()) {
    for (auto& doc : *o) {
      if (doc.is_object()) visit(doc);
    }
  }
}

namespace {

bool HasOperatorKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items()) {
    if (k.find('$') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void RewriteFilterIdKeys(Json& filter, std::span<const std::string_view> id_keys,
                         const std::function<void(const std::string& column)>& found) {
  ForEachFilterDocument(filter, [&](Json& doc) {
    for (std::string_view key : id_keys) {
      auto it = doc.find(std::string(key));
      if (it == doc.end()) continue;
      std::string column(key);
      // A key without "Id" keeps its name, so it is reported to found but not moved.
      if (const size_t at = column.find("Id"); at != std::string::npos) column.erase(at, 2);
      // The iterator is still used after this call, so found must not erase the member from the
      // document.
      if (found) found(column);
      // Text and operator maps such as {"$in": [...]} move; a map without a "$" key, a number or a
      // list stays.
      if (column == key || !(it->is_string() || HasOperatorKey(*it))) continue;
      Json v = std::move(*it);
      doc.erase(it);
      doc[column] = std::move(v);
    }
  });
}

Status RewriteFilterConditions(Json& filter, std::span<const std::string_view> keys,
                               const std::function<Status(Json& condition)>& rewrite) {
  if (!filter.is_object()) return Ok();
  for (std::string_view key : keys) {
    auto it = filter.find(std::string(key));
    if (it == filter.end() || !it->is_object()) continue;
    // Conditions are changed in place, so those rewritten before a failure stay rewritten.
    if (auto st = rewrite(*it); !st) return st;
  }
  return Ok();
}

}  // namespace core::util
