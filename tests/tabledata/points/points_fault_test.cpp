// The data points, commands and grouped reads while the database goes away, on a server of the test's own: a clear
// error on every route, never an empty answer passed off as success.
#include <gtest/gtest.h>

#include "sql/private_server.h"
#include "tabledata/permission_service.h"
#include "tabledata/served_fixture.h"
#include "user/user_store.h"

namespace core::tabledata {
namespace {

// Serves the module from a private MariaDB, checks that the point route and the grouped read work,
// then kills the server process and sends four requests that must each come back as a clear error.
// The order matters: the two 200 answers before the kill show that the definition, the record and
// the permissions are in place, so a later error points to the lost database. The permission
// service is built in the setup callback because it takes the served stores.
TEST(TabledataPointsFault, KilledDatabaseAnswersEveryRouteWithAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  testing::ServedModule s(opened->client, [](testing::ServedModule& served, ModuleDeps& m) {
    PermissionDeps pd;
    pd.clock = core::SystemClock();
    pd.db = served.db;
    pd.users = std::make_shared<user::UserStore>(served.db, served.tables, nullptr);
    pd.tables = served.tables;
    pd.records = std::make_shared<StoreRecordReader>(served.records, served.tables);
    pd.root_user = "root";
    auto permissions = std::make_shared<PermissionService>(std::move(pd));
    m.permissions = permissions;
    m.permission_service = permissions;
  });
  s.Seed(schema::testing::Definition("T1", Json{{"site", {{"type", "string"}}}}, std::vector<std::string>{"device"}));
  // A fatal assertion inside Seed returns from Seed alone, so the test must stop itself here or it
  // would go on with a half-made table.
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(s.db->Save(s.ctx, "p1", "T1", sql::Item(Json{{"id", "r1"}, {"site", "A"}})));
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return s.Send(method, target, body);
  };
  const Json group{{"groupBy", {{"site", "$site"}}}, {"groupFields", {{"n", {{"$count", "$id"}}}}}};
  // The JSON holds quotes and braces, so it is escaped before it goes into the query string.
  const std::string grouped = "/core/t/T1/d?query=" + system::testing::Escape(group.dump());
  ASSERT_EQ(call("GET", "/core/t/T1/d/tag/r1").status, 200);
  ASSERT_EQ(call("GET", grouped).status, 200);

  ASSERT_NO_FATAL_FAILURE(testing::KillServer(my.Pid()));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/core/t/T1/d/tag/r1", ""},
                                         {"POST", "/core/t/T1/d/tags", R"(["r1"])"},
                                         {"GET", "/core/t/T1/d/command/r1", ""},
                                         {"GET", grouped, ""}}) {
    testing::ExpectClearError(call(c.method, c.target, c.body), c.target);
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
