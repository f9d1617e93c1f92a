// The single read's rule merge against the fake warning service, reached through the platform client.
#include "fixture.h"
#include "platform/calls/calls_fixture.h"

namespace core::schema::testing {
namespace {

// Runs the single read's rule merge through the real platform client against a fake warning
// service. Two stores share that client and differ in their dependency list: the first names no
// warning service and must not call it, the second does and must merge the rule. The fake's call
// log tells both cases apart, and a forced failure at the end covers an unreachable service.
class SchemaWarningPeer : public platform::testing::CallsTest {};

TEST_F(SchemaWarningPeer, SameValueRuleMarksTheTagGlobal) {
  auto warning = Start<fakes::WarningPeer>();
  // The rule's range names table "T" and tag "t1" only, so "t2" serves as the control.
  Json rules = Json::array({{{"id", "r1"},
                             {"type", "同数据报警"},
                             {"settings", {{"sameValueWarn", {{"duration", 60}}}}},
                             {"range", {{"type", "table"}, {"tags", {{{"table", {{"id", "T"}}}, {"id", "t1"}}}}}}}});
  warning->Reply("/warning.RuleService/Query", fakes::OkResponse(rules.dump(), 1));
  // The fixture owns the client, hence the deleter that does nothing.
  std::shared_ptr<platform::Client> client(&C(), [](platform::Client*) {});
  Json doc{{"id", "T"}, {"device", {{"tags", {{{"id", "t1"}}, {{"id", "t2"}}}}}}};

  TableSchemaStore absent(nullptr, PlatformRules(client), std::make_shared<FixedDependencies>(Json::object()),
                          std::make_shared<RowTypeCaches>(core::SystemClock()));
  Json unchanged = doc;
  absent.MergeGlobalRule(Ctx{}, unchanged, "p1", "T");
  EXPECT_EQ(unchanged, doc);
  EXPECT_TRUE(warning->Calls("/warning.RuleService/Query").empty());

  TableSchemaStore deployed(nullptr, PlatformRules(client),
                            std::make_shared<FixedDependencies>(Json{{"server", {{{"name", "warning"}}}}}),
                            std::make_shared<RowTypeCaches>(core::SystemClock()));
  deployed.MergeGlobalRule(Ctx{}, doc, "p1", "T");
  ASSERT_EQ(warning->Calls("/warning.RuleService/Query").size(), 1u);
  EXPECT_EQ(doc["device"]["tags"][0]["sameValueWarn"], (Json{{"duration", 60}, {"isGlobal", true}}));
  EXPECT_FALSE(doc["device"]["tags"][1].contains("sameValueWarn"));

  // A failing service leaves the document as it was.
  warning->FailWith("/warning.RuleService/Query", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // A fresh document is needed, as the first one already carries the merged warning and would hide
  // a wrong change.
  Json again{{"id", "T"}, {"device", {{"tags", {{{"id", "t1"}}}}}}};
  Json before = again;
  deployed.MergeGlobalRule(Ctx{}, again, "p1", "T");
  EXPECT_EQ(again, before);
}

}  // namespace
}  // namespace core::schema::testing
