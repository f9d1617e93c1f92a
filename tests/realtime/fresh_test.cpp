// The queueing of data-point values for the refresh into records: which values are queued, converted how, and due
// when, from the data points' definitions.
#include <gtest/gtest.h>

#include "realtime/fresh.h"

namespace core::realtime {
namespace {

// Definitions by data-point id; "broken" has none (the lookup fails).
TagLookup Definitions(std::map<std::string, Json> defs) {
  // The lambda owns the map, moved into its capture, so it outlives the call to this helper. It
  // leaves the context, project, table and record parameters unnamed: the same data-point id gives
  // the same answer for any record.
  return [defs = std::move(defs)](const Ctx&, const std::string&, const std::string&, const Json&,
                                  const std::string& tag) -> Result<std::shared_ptr<const Json>> {
    auto it = defs.find(tag);
    // An id missing from the map becomes a failed look-up, not an empty definition. The two differ
    // for the caller: a failure ends the message, while an empty definition only leaves out that
    // one value.
    if (it == defs.end()) return Fail(Errorf("redis: nil"));
    return std::make_shared<const Json>(it->second);
  };
}

// The extra keys are merged over showInTable, so a case can add freshInterval or fieldSchema and
// still be shown; a key given twice takes the value from the argument.
Json Shown(Json extra = Json::object()) {
  Json s{{"showInTable", true}};
  s.update(extra);
  return s;
}

// Without a field schema the value is queued as text, with a non-empty one it keeps its JSON type:
// 3.14159 with fixed 2 gives "3.14" in the first form and the number 3.14 in the second. With no
// fixed, 2.0004 is rounded to three decimals and its zeros fall away, giving "2". The interval is
// cut to whole seconds and is at least 1, so 2.9 gives 2 and 0.5 gives 1.
TEST(TagFresh, ValuesAreConvertedAndDueAsTheirDefinitionsSay) {
  const Json schema{{"type", "string"}};
  struct Case {
    const char* name;
    Json tag;       // the definition (without its id)
    Json value;     // received
    Json queued;    // expected value; null: nothing queued
    int64_t after;  // seconds until due
  } cases[] = {
      {"fixed 2", {{"fixed", 2}, {"showInTableSetting", Shown()}}, 3.14159, "3.14", 1},
      {"three decimals by default", {{"showInTableSetting", Shown()}}, 2.0004, "2", 1},
      {"an integer", {{"showInTableSetting", Shown()}}, 7, "7", 1},
      {"fixed 2 kept as a number with a field schema",
       {{"fixed", 2}, {"showInTableSetting", Shown({{"fieldSchema", schema}})}}, 3.14159, 3.14, 1},
      {"a boolean as text", {{"showInTableSetting", Shown()}}, true, "true", 1},
      {"a boolean kept", {{"showInTableSetting", Shown({{"fieldSchema", schema}})}}, false, false, 1},
      {"a text", {{"showInTableSetting", Shown()}}, "run", "run", 1},
      {"hex bytes without a field schema", {{"showInTableSetting", Shown()}}, "hex__6869", "", 1},
      {"hex bytes with a field schema", {{"showInTableSetting", Shown({{"fieldSchema", schema}})}}, "hex__6869",
       Json::binary(std::vector<std::uint8_t>{'h', 'i'}), 1},
      {"hex with an odd number of digits", {{"showInTableSetting", Shown()}}, "hex__abc", nullptr, 0},
      {"hex with a bad digit", {{"showInTableSetting", Shown()}}, "hex__zz", nullptr, 0},
      {"an empty field schema", {{"showInTableSetting", Shown({{"fieldSchema", Json::object()}})}}, 1.5, "1.5", 1},
      {"a list without a field schema", {{"showInTableSetting", Shown()}}, Json::array({1, 2}), "", 1},
      {"freshInterval 5", {{"showInTableSetting", Shown({{"freshInterval", 5}})}}, 1, "1", 5},
      {"freshInterval 0.5 counts as 1", {{"showInTableSetting", Shown({{"freshInterval", 0.5}})}}, 1, "1", 1},
      {"freshInterval 2.9 counts as 2", {{"showInTableSetting", Shown({{"freshInterval", 2.9}})}}, 1, "1", 2},
      {"freshInterval null", {{"showInTableSetting", Shown({{"freshInterval", nullptr}})}}, 1, "1", 1},
      {"not shown", {{"showInTableSetting", {{"showInTable", false}}}}, 1, nullptr, 0},
      {"no display setting", Json::object(), 1, nullptr, 0},
      {"showInTable as text", {{"showInTableSetting", {{"showInTable", "true"}}}}, 1, nullptr, 0},
      {"fixed not a number", {{"fixed", "2"}, {"showInTableSetting", Shown()}}, 1.5, nullptr, 0},
      {"a negative fixed", {{"fixed", -1}, {"showInTableSetting", Shown()}}, 1.5, nullptr, 0},
  };
  // Each case gets its own TagFresh and queue, so an entry left by one case can't satisfy the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TagFresh fresh(Definitions({{"p1", c.tag}}));
    UpdateQueue queue;
    // The last argument is the time the due time is counted from: with 1000, freshInterval 5 must
    // give an entry due at 1005.
    fresh.QueueTagValues(Ctx{}, queue, "proj", "T1", "r1", Json{{"p1", c.value}}, 1000);
    auto entries = queue.Snapshot();
    // Null is the mark for "nothing queued", so this table can't express a case whose queued value
    // is itself null.
    if (c.queued.is_null()) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    // This must stop the test on a wrong count, because the first entry is read right below.
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.ProjectID, "proj");
    EXPECT_EQ(e.TableID, "T1");
    EXPECT_EQ(e.DataID, "r1");
    EXPECT_EQ(e.TagID, "p1");
    EXPECT_EQ(e.Time, 1000 + c.after);
    // JSON equality compares numbers by value, so 1 and 1.0 are equal; the type is checked
    // separately to tell them apart.
    EXPECT_EQ(e.Value.type(), c.queued.type()) << e.Value.dump();
    EXPECT_EQ(e.Value, c.queued);
    // The item maps the record's column, the data-point id behind "tags_", to the same value. The
    // extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(e.Item, (Json{{"tags_p1", c.queued}}));
  }
}

// Two outcomes are told apart by what happens to c. A failed look-up or a text interval at b ends
// the loop, so only a is queued; a value that is merely not shown or not decodable is skipped, and
// c still follows.
TEST(TagFresh, ALookupFailureOrAnIntervalThatIsNoNumberStopsTheRestOfTheMessage) {
  const Json shown{{"showInTableSetting", Shown()}};
  // Fields are taken in key order: a, b, c.
  struct Case {
    const char* name;
    std::map<std::string, Json> defs;
    std::vector<std::string> queued;
  } cases[] = {
      {"all found", {{"a", shown}, {"b", shown}, {"c", shown}}, {"a", "b", "c"}},
      {"b not found", {{"a", shown}, {"c", shown}}, {"a"}},
      {"b's interval is a text",
       {{"a", shown}, {"b", {{"showInTableSetting", Shown({{"freshInterval", "5"}})}}}, {"c", shown}},
       {"a"}},
      {"b not shown", {{"a", shown}, {"b", Json::object()}, {"c", shown}}, {"a", "c"}},
      {"b's hex is odd", {{"a", shown}, {"b", shown}, {"c", shown}}, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TagFresh fresh(Definitions(c.defs));
    UpdateQueue queue;
    // The value of b is picked by the case's name, so renaming that case without changing this
    // line would send 2 and queue b as well. A Json object keeps its keys sorted, which gives the
    // order a, b, c.
    Json fields{{"a", 1}, {"b", std::string(c.name) == "b's hex is odd" ? Json("hex__1") : Json(2)}, {"c", 3}};
    fresh.QueueTagValues(Ctx{}, queue, "proj", "T1", "r1", fields, 1000);
    std::vector<std::string> got;
    for (const auto& e : queue.Snapshot()) got.push_back(e.TagID);
    // The vectors are compared element by element, so the order in the snapshot counts as well as
    // the ids.
    EXPECT_EQ(got, c.queued);
  }
}

}  // namespace
}  // namespace core::realtime
