/*
 * Turns one history query with a region into a Flux script. BuildGeoFluxText gathers the row
 * conditions in one string, which becomes a single filter stage, and puts that stage in a list
 * with the others, joined at the end into one pipeline. The helpers above it each produce or check
 * one fragment and keep no state. The first bad part of the query ends the build with an error, so
 * a partly built script is not returned.
 */
#include "tsdb/flux_text.h"

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "tsdb/flux.h"
#include "tsdb/influxql.h"
#include "tsdb/query_request.h"
#include "tsdb/query_text.h"
#include "util/record_merge.h"
#include "util/value_util.h"

namespace core::tsdb {
namespace {

using namespace request;

// Each id as an alternative of one Flux regular expression; `anchored` makes each match whole.
std::string FluxAlternatives(const std::vector<std::string>& ids, bool anchored) {
  // With ids a and b this gives "a|b", or "^a$|^b$" when anchored. The anchors go round each id
  // because "|" binds loosest: "^a|b$" would match anything that starts with a or ends with b.
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '|';
    if (anchored) out += '^';
    out += FluxRegex(ids[i]);
    if (anchored) out += '$';
  }
  return out;
}

// A number of the region; anything else reads as 0.
double Number(const Json& m, const char* key) {
  if (!m.is_object()) return 0;
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "-?digits(.digits)?"
bool IsPlainNumber(std::string_view s) {
  // One minus at most: in "--5" the second one reaches the digit test and fails.
  if (s.starts_with('-')) s.remove_prefix(1);
  const size_t dot = s.find('.');
  auto digits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Both sides of the dot need digits, so "1.5" passes while "1." and ".5" fail on an empty side.
  // "1.2.3" fails because "2.3" still holds a dot.
  return dot == std::string_view::npos ? digits(s) : digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

// The parameters of the fill stage: "usePrevious: true" or "value: <number>", blanks around the parts free.
std::optional<std::string> FillParameters(std::string_view text) {
  // The result is rebuilt from the checked parts, not copied from the caller's text. "value : 3"
  // becomes "value: 3"; "usePrevious: false" and "value: 1:2" give nullopt.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = Trim(text.substr(0, colon));
  const std::string_view value = Trim(text.substr(colon + 1));
  if (name == "usePrevious" && value == "true") return std::string("usePrevious: true");
  if (name == "value" && IsPlainNumber(value)) return fmt::format("value: {}", value);
  return std::nullopt;
}

// One column name: letters, digits and "_", not starting with a digit.
bool IsColumnName(std::string_view s) {
  if (s.empty() || s.size() > 256 || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    // The cast matters: std::isalnum is undefined for a negative char, which bytes of non-ASCII
    // text can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The region stage, or empty when the query names none.
std::string Region(const Json& geo) {
  if (!geo.is_object()) return {};
  auto type = geo.find("type");
  if (type == geo.end() || !type->is_string()) return {};
  std::string region;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "box") {
    // "{:f}" writes 31 as 31.000000, without an exponent, which Flux reads as a float and not an
    // integer. The doubled braces are fmt's escape for single ones.
    region = fmt::format("{{minLat: {:f}, maxLat: {:f}, minLon: {:f}, maxLon: {:f}}}", Number(geo, "minLat"),
                         Number(geo, "maxLat"), Number(geo, "minLon"), Number(geo, "maxLon"));
  } else if (t == "circle") {
    region = fmt::format("{{lat: {:f}, lon: {:f}, radius: {:f}}}", Number(geo, "lat"), Number(geo, "lon"),
                         Number(geo, "radius"));
  } else if (t == "polygon") {
    auto points = geo.find("points");
    if (points == geo.end() || !points->is_array()) return {};
    std::string list;
    for (const auto& p : *points) {
      if (!list.empty()) list += ',';
      list += fmt::format("{{lat:{:f},lon:{:f}}}", Number(p, "lat"), Number(p, "lon"));
    }
    region = "{points: [" + list + "]}";
  } else {
    return {};
  }
  std::string strict;
  // A `strict` that is absent or not a boolean is left out, so the Flux function's own default
  // applies.
  if (auto s = geo.find("strict"); s != geo.end() && s->is_boolean()) {
    strict = fmt::format(",strict:{}", s->get<bool>() ? "true" : "false");
  }
  return "geo.filterRows(region: " + region + strict + ")";
}

}  // namespace

// Each condition added to `tests` starts with " and ", because the string is appended straight
// after the measurement comparison. A new condition must keep that form.
Result<GeoFluxText> BuildGeoFluxText(const Json& q, size_t index, std::string_view project, std::string_view db_name) {
  GeoFluxText out;
  out.table = TableOf(q);
  std::string tests;
  // Fields: required, each one a test on _field.
  const Json* fields = ListOf(q, "fields");
  if (fields == nullptr || fields->empty()) return Fail(New400Response(kCodeGeoFields, "没有指定要查询的字段"));
  auto items = SelectList(q, index, [](const std::string& raw) -> Result<std::string> {
    return "r._field == " + FluxString(util::GetDataQueryField(raw));
  });
  if (!items) return Fail(items.error());
  out.fields = std::move(items->raw);
  const auto& field_tests = items->written;
  // Several field tests need the parentheses: `or` binds looser than `and`, so without them the
  // second field would match in every measurement.
  tests += field_tests.size() == 1 ? " and " + field_tests[0] : " and ( " + Join(field_tests, " or ") + " )";
  // Record: the id whole.
  auto record = RecordOf(q, index, out.table);
  if (!record) return Fail(record.error());
  if (*record) {
    out.record = std::move(**record);
    // Anchored, so record 12 does not also bring in 123.
    tests += " and r.id =~ /^" + FluxRegex(out.record) + "$/";
  }
  // Departments, then the permitted departments and records, as the InfluxQL statements have them.
  auto departments = DepartmentIds(q, index);
  if (!departments) return Fail(departments.error());
  const bool department = !departments->empty();
  // Not anchored: a department value that merely contains one of the ids passes.
  if (department) tests += " and r.department =~ /" + FluxAlternatives(*departments, false) + "/";
  auto dept = PermittedIds(q, index, "andDeptId");
  if (!dept) return Fail(dept.error());
  // Without a requested department, rows that carry no department are let through beside the
  // permitted ones. When one is requested, the test above already needs a department value, so
  // that exception is dropped.
  if (*dept) {
    tests += " and ( r.department =~ /" + FluxAlternatives(**dept, true) +
             (department ? "/ )" : "/ or not exists r.department or r.department == \"\" )");
  }
  auto data = PermittedIds(q, index, "andDataId");
  if (!data) return Fail(data.error());
  if (*data) tests += " and ( r.id =~ /" + FluxAlternatives(**data, true) + "/ )";
  // Range: RFC 3339 times only, written as they came.
  std::string start, stop;
  for (const auto& item : TextItems(ListOf(q, "where"))) {
    auto bound = BoundOf(item);
    if (!bound) continue;
    // The value goes into range() unquoted, as a Flux time literal, so this parse is what
    // guarantees it is nothing but a time.
    if (auto t = ParseRfc3339(bound->value); !t) return Fail(Wrap400Err(t.error(), kCodeTsdbTimeValue));
    (bound->start ? start : stop) = bound->value;
  }
  // Flux's range() has no default start; without a stop it runs to the present.
  if (start.empty()) {
    return Fail(Refused(index, "where", std::nullopt, Plainly("地理区域查询须有开始时间 (RFC 3339, 如 time >= '2024-01-01T00:00:00Z')")));
  }
  std::vector<std::string> stages;
  // Flux addresses a 1.x database as a bucket named "database/retention policy".
  stages.push_back("from(bucket: " + FluxString(std::string(db_name) + "/autogen") + ")");
  stages.push_back(stop.empty() ? fmt::format("range(start: {})", start)
                                : fmt::format("range(start: {}, stop: {})", start, stop));
  // Project p1 and table t read "p1_t", the name Influx::Measurement gives without sharding.
  stages.push_back("filter(fn: (r) => r._measurement == " + FluxString(fmt::format("{}_{}", project, out.table)) +
                   tests + ")");
  // Precondition: the query has a `geo` member, since the pointer is dereferenced without a test.
  if (auto region = Region(*Member(q, "geo")); !region.empty()) stages.push_back(std::move(region));
  if (const auto* fill = TextOf(q, "fill")) {
    auto params = FillParameters(*fill);
    if (!params) {
      return Fail(Refused(index, "fill", std::nullopt, Plainly("只能是 usePrevious: true 或 value: 数字"), *fill));
    }
    stages.push_back("fill(" + *params + ")");
  }
  if (const auto* order = TextOf(q, "order")) {
    if (!IsColumnName(*order)) return Fail(Refused(index, "order", std::nullopt, Plainly("只能是一个列名"), *order));
    stages.push_back("sort(columns: [" + FluxString(*order) + "])");
  }
  // Comes after the sort, so the rows kept are the first n in sorted order.
  if (const Json* limit = Member(q, "limit"); limit != nullptr && limit->is_number()) {
    auto n = WholeNumber(*limit, index, "limit");
    if (!n) return Fail(n.error());
    stages.push_back(fmt::format("limit(n:{})", *n));
  }
  stages.push_back("yield()");
  // Flux wants imports ahead of any statement; geo.filterRows depends on this one.
  out.text = "import \"experimental/geo\"\n\n" + Join(stages, "\n  |> ") + "\n";
  return out;
}

}  // namespace core::tsdb
