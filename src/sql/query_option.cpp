#include "sql/query_option.h"

#include <cmath>

#include "sql/value.h"
#include "util/filter_build.h"
#include "util/json_bounded.h"

namespace core::sql {
namespace {

bool EmptyDoc(const Json& j) { return j.is_null() || ((j.is_object() || j.is_array()) && j.empty()); }

Json SortJson(const SortMap& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

Result<int64_t> ToInt(const Json& v, std::string_view what) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(Errorf(fmt::format("query: {} out of range", what)));
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return Fail(Errorf(fmt::format("query: {} must be an integer", what)));
}

Result<SortMap> ToSort(const Json& v, std::string_view what) {
  SortMap m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Fail(Errorf(fmt::format("query: {} must be an object", what)));
  for (const auto& [k, x] : v.items()) {
    auto n = ToInt(x, what);
    if (!n) return Fail(n.error());
    m[k] = *n;
  }
  return m;
}

// A document of the option's JSON form: moved out of a form that is given up (a filter of a thousand ids is not
// copied), copied out of one that is only read.
template <class J>
Result<Json> ToDoc(J& v, std::string_view what) {
  if (!v.is_null() && !v.is_object()) return Fail(Errorf(fmt::format("query: {} must be an object", what)));
  if constexpr (std::is_const_v<J>) {
    return v;
  } else {
    return std::move(v);
  }
}

Result<std::optional<bool>> ToBool(const Json& v, std::string_view what) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return Fail(Errorf(fmt::format("query: {} must be a boolean", what)));
  return std::optional<bool>(v.get<bool>());
}

}  // namespace

Json QueryOption::ToJson() const {
  Json j = Json::object();
  if (limit) j["limit"] = *limit;
  if (skip) j["skip"] = *skip;
  if (!sort.empty()) j["sort"] = SortJson(sort);
  if (id_in && !id_in_column.empty() && id_in_column != "id") {
    Json f = filter.is_object() ? filter : Json::object();
    Json condition = Json::object();
    condition[id_in_column] = Json{{"$in", id_in->Texts()}};
    if (auto a = f.find("$and"); a == f.end()) {
      f["$and"] = Json::array({std::move(condition)});
    } else if (a->is_array()) {
      a->push_back(std::move(condition));
    } else {
      f = Json{{"$and", Json::array({std::move(f), std::move(condition)})}};
    }
    j["filter"] = std::move(f);
  } else if (id_in) {
    Json f = filter;
    (void)util::RelateFieldQueryToIDQuery(f, "and", "$in", id_in->Texts());
    j["filter"] = std::move(f);
  } else if (!EmptyDoc(filter)) {
    j["filter"] = filter;
  }
  if (with_count) j["withCount"] = *with_count;
  if (!EmptyDoc(project)) j["project"] = project;
  if (!EmptyDoc(group_by)) j["groupBy"] = group_by;
  if (!EmptyDoc(group_fields)) j["groupFields"] = group_fields;
  if (without_body) j["withoutBody"] = *without_body;
  if (with_tags) j["withTags"] = *with_tags;
  if (!EmptyDoc(distinct)) j["distinct"] = distinct;
  if (!sorts.empty()) {
    Json a = Json::array();
    for (const auto& s : sorts) a.push_back(SortJson(s));
    j["sorts"] = std::move(a);
  }
  return j;
}

QueryOption QueryOption::WithoutFilter() const {
  // Every member of the struct but `filter`, in the order declared: a member added there is added here.
  QueryOption q;
  q.limit = limit;
  q.skip = skip;
  q.sort = sort;
  q.with_count = with_count;
  q.project = project;
  q.group_by = group_by;
  q.group_fields = group_fields;
  q.without_body = without_body;
  q.with_tags = with_tags;
  q.distinct = distinct;
  q.sorts = sorts;
  q.id_in = id_in;
  q.id_in_column = id_in_column;
  q.lock_rows = lock_rows;
  return q;
}

Status QueryOption::CheckDepth() const {
  for (const Json* d : {&filter, &project, &group_by, &group_fields, &distinct}) {
    if (!DepthWithin(*d, kMaxDocumentDepth)) return Fail(TooDeepError("query option"));
  }
  return Ok();
}

namespace {

// The option read from its JSON form `j` (const: only read; else its documents are taken).
template <class J>
Result<QueryOption> ReadOption(J& j) {
  QueryOption q;
  if (j.is_null()) return q;
  if (!j.is_object()) return Fail(Errorf("query: the query option must be an object"));
  // Before any member is copied (copying recurses per level): the option itself is one level above its documents.
  if (!DepthWithin(j, kMaxDocumentDepth + 1)) return Fail(TooDeepError("query option"));
  auto get = [&](const char* k) -> J* {
    auto it = j.find(k);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = get("limit")) {
    auto n = ToInt(*v, "limit");
    if (!n) return Fail(n.error());
    q.limit = *n;
  }
  if (auto* v = get("skip")) {
    auto n = ToInt(*v, "skip");
    if (!n) return Fail(n.error());
    q.skip = *n;
  }
  if (auto* v = get("sort")) {
    auto s = ToSort(*v, "sort");
    if (!s) return Fail(s.error());
    q.sort = std::move(*s);
  }
  struct DocKey {
    const char* key;
    Json QueryOption::*member;
  };
  for (const DocKey& d : {DocKey{"filter", &QueryOption::filter}, DocKey{"project", &QueryOption::project},
                          DocKey{"groupBy", &QueryOption::group_by},
                          DocKey{"groupFields", &QueryOption::group_fields},
                          DocKey{"distinct", &QueryOption::distinct}}) {
    if (auto* v = get(d.key)) {
      auto doc = ToDoc(*v, d.key);
      if (!doc) return Fail(doc.error());
      q.*d.member = std::move(*doc);
    }
  }
  struct BoolKey {
    const char* key;
    std::optional<bool> QueryOption::*member;
  };
  for (const BoolKey& b : {BoolKey{"withCount", &QueryOption::with_count},
                           BoolKey{"withoutBody", &QueryOption::without_body},
                           BoolKey{"withTags", &QueryOption::with_tags}}) {
    if (auto* v = get(b.key)) {
      auto x = ToBool(*v, b.key);
      if (!x) return Fail(x.error());
      q.*b.member = *x;
    }
  }
  if (auto* v = get("sorts")) {
    if (!v->is_array()) return Fail(Errorf("query: sorts must be a list"));
    for (const auto& e : *v) {
      auto s = ToSort(e, "sorts");
      if (!s) return Fail(s.error());
      q.sorts.push_back(std::move(*s));
    }
  }
  return q;
}

}  // namespace

Result<QueryOption> QueryOption::FromJson(const Json& j) { return ReadOption(j); }

Result<QueryOption> QueryOption::FromJson(Json&& j) { return ReadOption(j); }

Result<QueryOption> QueryOption::Parse(std::string_view text) {
  // The option comes from a URL: read under the bounds of every outside document, so that too deep or too large a
  // text is refused while it is read, before any of it is built. The option is one level above its documents.
  auto j = util::ParseOutsideJson(text, static_cast<int>(kMaxDocumentDepth) + 1);
  if (!j) {
    const Error& e = j.error();
    if (!Is(e, ErrorKind::kInvalidInput)) return Fail(e);  // too many values, or too many documents being read
    // A syntax error carries the byte it stopped at; the other refusal of the reader is the depth.
    if (e.data.is_object() && e.data.contains("byte")) return Fail(Errorf("query: the query option is no valid JSON"));
    return Fail(TooDeepError("query option"));
  }
  return FromJson(std::move(*j));
}

}  // namespace core::sql
