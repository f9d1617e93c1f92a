// The Cassandra translation without a server: the CQL each query becomes over the recording driver, the keys that
// have no effect, the queries passed over and the refusals.
#include <gtest/gtest.h>

#include "query_fixture.h"
#include "tsdb/cassandra_query.h"

namespace core::tsdb::testing {
namespace {

class CassandraTranslate : public QueryTest {
 protected:
  Result<Json> FindCql(const std::string& list) {
    TsdbDeps d = Deps();
    d.db_type = "cassandra";
    Tsdb service(d);
    Json queries = Json::parse(list);
    return service.FindQuery(Ctx{}, "p1", "root", queries);
  }
};

TEST_F(CassandraTranslate, StatementsOfPlainQueries) {
  struct Case {
    const char* list;
    const char* statement;  // the whole statement, or a part of it when `part`
    bool part;
  };
  const Case cases[] = {
      {R"J([{"tableId":"t1","fields":["MEAN(v)","Mean(v)","\"w\" as x"]}])J",
       R"J(select avg("v"), Mean("v"), "w" as x from "s_p1_t1"    ;)J", false},
      {R"J([{"tableId":"t1","fields":["v"],"department":{"dt":["1","2"],"no":[]}}])J",
       R"J(select time, "v" from "s_p1_t1"  where  department IN ( 'dt_1','dt_2' )    ;)J", false},
      {R"J([{"tableId":"t1","department":["d1"],"andDeptId":["d1","d2"]}])J",
       R"J( where  department IN ( 'd1' )  and department IN ( 'd1','d2' ) )J", true},
      {R"J([{"tableId":"t1","id":"r1","andDataId":["r1","r2"]}])J", R"J( where id = 'r1' and  id IN ( 'r1','r2' ) )J", true},
      {R"J([{"tableId":"t1","fields":["max(v)"],"group":["time(1h)"],"where":["time >= '2024-01-01 10:30:00'"]}])J",
       R"J( where time >= '2024-01-01 10:30:00'  group by time(1h,1800s)  ;)J", true},
      {R"J([{"tableId":"t1","otherCondition":["a = 1","or","b = 2"],"where":["c = 3"]}])J",
       R"J( where c = 3 and ( a = 1 or b = 2 ) )J", true},
  };
  for (const auto& c : cases) {
    driver_->texts.clear();
    auto r = FindCql(c.list);
    ASSERT_TRUE(r) << c.list << ": " << r.error().Text();
    ASSERT_EQ(driver_->texts.size(), 1u) << c.list;
    if (c.part) {
      EXPECT_NE(driver_->texts[0].find(c.statement), std::string::npos) << c.list << "\n" << driver_->texts[0];
    } else {
      EXPECT_EQ(driver_->texts[0], c.statement) << c.list;
    }
  }
}

TEST_F(CassandraTranslate, KeysWithoutEffectQueriesPassedOverAndRefusals) {
  // fill, offset, uid and geo change nothing.
  ASSERT_TRUE(FindCql(R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"order":"time desc","limit":10}])J"));
  ASSERT_TRUE(FindCql(R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"order":"time desc","limit":10,
                           "fill":"none","offset":5,"uid":"u","geo":{"type":"circle"}}])J"));
  ASSERT_EQ(driver_->texts.size(), 2u);
  EXPECT_EQ(driver_->texts[0], driver_->texts[1]);
  EXPECT_TRUE(driver_->texts[0].ends_with(" order by time desc limit 10;")) << driver_->texts[0];

  // An empty list asks nothing; a query whose type is null adds nothing and the next one is translated.
  driver_->texts.clear();
  auto empty = FindCql("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::parse(R"J({"results":[]})J"));
  EXPECT_TRUE(driver_->texts.empty());
  auto skipped = FindCql(R"J([{"tableId":"t1","type":null},{"tableId":"t1","fields":["v"]}])J");
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(driver_->texts.size(), 1u);

  // A record without its table, an empty permission list, a table id CQL cannot carry: refused, nothing sent.
  driver_->texts.clear();
  auto no_table = FindCql(R"J([{"id":"r1"}])J");
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().code, 120170003);
  EXPECT_NE(no_table.error().Text().find("120170009"), std::string::npos) << no_table.error().Text();
  for (const char* list : {R"J([{"tableId":"t1","andDataId":[]}])J", R"J([{"tableId":"t-1"}])J",
                           R"J([{"tableId":"t1","where":["a = 'x' allow filtering"]}])J",
                           R"J([{"tableId":"t1","fields":["v // x"]}])J"}) {
    auto r = FindCql(list);
    EXPECT_FALSE(r) << list;
  }
  EXPECT_TRUE(driver_->texts.empty());
}

}  // namespace
}  // namespace core::tsdb::testing
