// In-app messages while their PostgreSQL server is stopped and started again: every route answers an error reply
// with a code, nothing is half-stored, and the same requests succeed once the server is back.
#include <gtest/gtest.h>

#include "entity/helpers/store_fixture.h"
#include "message_fixture.h"
#include "sql/private_server.h"

namespace core::settings {
namespace {

using system::testing::Reply;

bool ClearError(const Reply& r) {
  return r.status == 400 && r.Doc().is_object() && r.Doc().value("code", int64_t{0}) > 400;
}

TEST(MessageFaultTest, AStoppedDatabaseIsAnsweredWithAnErrorAndTheRoutesComeBackWithIt) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  sql::Client& db = *opened->client;
  testing::MessageServer s;
  ASSERT_NO_FATAL_FAILURE(s.Build(opened->client));
  const std::string p = core::testing::RandomName("t_");
  ASSERT_NO_FATAL_FAILURE(testing::PutUsers(db, p));
  const std::string post = R"({"data":{"a":1},"userIds":["u1","u2"]})";
  auto first = s.Call(p, "u1", "POST", "/core/message", post);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Doc().value("InsertedID", "");

  ASSERT_EQ(pg.Stop(), 0);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/core/message", post},
      {"GET", "/core/message", ""},
      {"GET", "/core/message/" + id, ""},
      {"PATCH", "/core/message/" + id, R"({"optType":"x"})"},
      {"PUT", "/core/message/" + id, R"({"optType":"x"})"},
      {"DELETE", "/core/message/" + id, ""},
      {"PATCH", "/core/message/read/" + id, ""},
      {"PATCH", "/core/message/read/batch", "[\"" + id + "\"]"},
      {"GET", "/core/message/read", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = s.Call(p, "u1", c.method, c.target, c.body);
    EXPECT_TRUE(ClearError(r)) << r.status << " " << r.body;
    if (c.method == "POST") EXPECT_EQ(r.Doc().value("code", int64_t{0}), 120020016) << r.body;
  }

  ASSERT_EQ(pg.Resume(), 0);
  // The first request after the restart succeeds: the pool drops its broken connections and opens new ones.
  auto again = s.Call(p, "u1", "POST", "/core/message", post);
  ASSERT_EQ(again.status, 200) << again.body;
  auto list = s.Call(p, "u1", "GET", "/core/message?query=%7B%22withCount%22%3Atrue%7D");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.Get("Count"), "2");
  // Two whole messages: each with both recipients' rows, none from the refused creation.
  EXPECT_EQ(testing::MessageCount(db, p), 2);
  auto states = testing::States(db, p);
  EXPECT_EQ(states.size(), 4u);
  for (const auto& st : states) EXPECT_EQ(st.is_read, std::optional<bool>(false));
  (void)db.DropDB(Ctx{}, p);
  opened->cleanup();
}

}  // namespace
}  // namespace core::settings
