// In-app messages over HTTP and gRPC on real PostgreSQL, MariaDB and SQLite: who sees which message, each
// recipient's read and delete state, and what a refused request leaves behind.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <regex>

#include "entity/helpers/store_fixture.h"
#include "message_fixture.h"
#include "system/grpc_fixture.h"
#include "util/time_util.h"

namespace core::settings {
namespace {

using system::testing::Escape;
using system::testing::Reply;
using testing::MessageCount;
using testing::States;

// Wraps a raw pointer in a shared_ptr whose deleter does nothing, so code that asks for shared
// ownership can use an object that somebody else still owns. The pointee has to outlive every copy
// of the result, since no reference count keeps it alive.
template <class T>
std::shared_ptr<T> Borrow(T* p) {
  return std::shared_ptr<T>(p, [](T*) {});
}

// Compares the HTTP status and the "code" member of the JSON body together. The is_object test
// comes first because value() throws on anything but an object; a body without a code reads as 0
// and so matches no non-zero code.
bool Refused(const Reply& r, int status, int64_t code) {
  return r.status == status && r.Doc().is_object() && r.Doc().value("code", int64_t{0}) == code;
}

class MessageTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base set-up returns
    // here as if nothing had happened. Without this check the next lines would go on with a db_
    // that may not be there.
    if (HasFatalFailure()) return;
    // The server gets a borrowed pointer, so db_ stays the property of the base fixture and is not
    // closed when the server lets go of it.
    ASSERT_NO_FATAL_FAILURE(server_.Build(Borrow(db_)));
    ASSERT_NO_FATAL_FAILURE(testing::PutUsers(*db_, project_));
  }

  // Sends one request in the test's project. An empty user stands for a request without a token,
  // which the refusal checks below depend on.
  Reply Call(const std::string& user, const std::string& method, const std::string& target, std::string body = "") {
    return server_.Call(project_, user, method, target, std::move(body));
  }
  // Posts as u1; the new id.
  std::string Post(const Json& doc) {
    // The checks in the helpers are EXPECTs because gtest's fatal assertions need a function that
    // returns void. After a refusal the id comes back empty, and the caller's later comparisons
    // fail on it.
    auto r = Call("u1", "POST", "/core/message", doc.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  // Sends the query as dumped JSON, escaped because braces and quotes cannot stand in a URL as
  // they are. A caller that also needs the headers, such as Count, passes a reply to be filled.
  Json List(const std::string& user, const Json& query, Reply* reply = nullptr) {
    auto r = Call(user, "GET", "/core/message?query=" + Escape(query.dump()));
    EXPECT_EQ(r.status, 200) << r.body;
    if (reply != nullptr) *reply = r;
    return r.Doc();
  }
  // The ids of a list, sorted.
  static std::vector<std::string> Ids(const Json& list) {
    // None of the queries in these tests asks for a sort order, so the ids are sorted before they
    // are compared. An entry without an id adds an empty string, which shows up as a mismatch
    // instead of an exception.
    std::vector<std::string> ids;
    for (const auto& m : list) ids.push_back(m.value("id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The state row of one recipient; a row with an empty id when there is none.
  entity::MessageStatus State(const std::string& id, const std::string& user) {
    for (auto& s : States(*db_, project_)) {
      // Returns the first match, so a doubled row would go unnoticed here. The tests that care
      // about duplicates compare the size of States() as well.
      if (s.message_id == id && s.user_id == user) return s;
    }
    return {};
  }
  // Counterpart of Ids() for the expected side: the order in which generated ids sort is not known
  // when a test is written.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::MessageServer server_;
};

// Looks at one creation from three sides: the id in the reply, the status rows, and the message as
// the store reads it back. A correct answer over an incomplete write therefore still fails.
TEST_P(MessageTest, CreationStoresTheMessageAndOneUnreadRowPerRecipient) {
  // The project has no message tables yet: the first creation makes them.
  auto r = Call("u1", "POST", "/core/message", R"({"messageType":"流程","data":{"a":1},"userIds":["u1","u2"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("InsertedID", "");
  // regex_match has to cover the whole string, so this demands exactly 24 lowercase hexadecimal
  // digits and nothing around them.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << r.body;
  auto states = States(*db_, project_);
  // Fatal, because the loop below indexes states[0] and states[1], which would be undefined
  // behaviour on a shorter vector.
  ASSERT_EQ(states.size(), 2u);
  for (const auto& [s, user] : {std::pair{states[0], "u1"}, std::pair{states[1], "u2"}}) {
    EXPECT_EQ(s.message_id, id);
    EXPECT_EQ(s.user_id, user);
    EXPECT_EQ(s.is_read, std::optional<bool>(false));
    EXPECT_EQ(s.is_delete, std::optional<bool>(false));
  }
  auto stored = server_.module->Message().Store().Get(ctx_, project_, id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->message_type, std::optional<std::string>("流程"));
  // The column is compared as parsed JSON, so spacing that differs between databases does not
  // matter. A missing value becomes JSON null and fails the comparison instead of throwing.
  EXPECT_EQ(Json::parse(stored->data.value_or("null")), (Json{{"a", 1}}));
  EXPECT_TRUE(stored->create_time.has_value());

  // Peers name the recipients in either list; one named in both gets one row. No recipient: the message alone.
  const std::string both = Post({{"user", {{{"id", "u3"}}}}, {"userIds", {"u3", "u1"}}});
  EXPECT_EQ(State(both, "u3").user_id, "u3");
  EXPECT_EQ(State(both, "u1").user_id, "u1");
  const std::string none = Post({{"messageType", "通知"}});
  // Two rows from the first creation, two from the second and none from the third make 4. A second
  // row for u3, who is named in both lists, would make 5.
  EXPECT_EQ(States(*db_, project_).size(), 4u);
  EXPECT_EQ(MessageCount(*db_, project_), 3);
  EXPECT_FALSE(none.empty());
}

TEST_P(MessageTest, RefusedCreationsStoreNothing) {
  // Gives the baseline of one message and one status row that each refused case is measured
  // against, and supplies the id for the case that tries to reuse a stored one.
  const std::string existing = Post({{"userIds", {"u1"}}});
  struct Case {
    const char* name;
    std::string user;
    Json body;
    int status;
    int64_t code;
  };
  // Where a list holds a bad entry, a good one stands before it. A creation that wrote recipients
  // while still checking them would leave a row behind for u1 or u2, and the counts below would
  // show it.
  const std::vector<Case> cases = {
      {"no token", "", {{"userIds", {"u2"}}}, 401, 100010002},
      {"empty user id", "u1", {{"user", {{{"id", "u1"}}, {{"id", ""}}}}}, 400, 120020016},
      {"empty entry of userIds", "u1", {{"userIds", {"u2", ""}}}, 400, 120020016},
      {"a recipient twice", "u1", {{"userIds", {"u2", "u2"}}}, 400, 120020016},
      {"the id of a stored message", "u1", {{"id", existing}, {"userIds", {"u2"}}}, 400, 120020016},
      {"data that is no object", "u1", {{"data", "text"}, {"userIds", {"u2"}}}, 400, 100020001},
      {"userIds that is no list", "u1", {{"userIds", "u2"}}, 400, 100020001},
      {"a creation time that is no time", "u1", {{"createTime", "yesterday"}, {"userIds", {"u2"}}}, 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.user, "POST", "/core/message", c.body.dump());
    EXPECT_TRUE(Refused(r, c.status, c.code)) << r.status << " " << r.body;
    // Counted after each case and not once at the end, so the trace names the very case that
    // stored something.
    EXPECT_EQ(MessageCount(*db_, project_), 1);
    EXPECT_EQ(States(*db_, project_).size(), 1u);
  }
  // The empty recipient is named in the reply's cause.
  auto r = Call("u1", "POST", "/core/message", R"({"user":[{"id":"u1"},{"id":""}]})");
  EXPECT_NE(r.body.find("用户id为空"), std::string::npos) << r.body;
}

TEST_P(MessageTest, EachCallerListsTheMessagesAddressedToHim) {
  // The recipients are chosen so that each kind of caller gets a different count: u1 sees one
  // message, u2 two, and those who see everything three, because m3 is addressed to nobody.
  const std::string m1 = Post({{"data", {{"n", 1}}}, {"userIds", {"u1", "u2"}}});
  const std::string m2 = Post({{"data", {{"n", 2}}}, {"userIds", {"u2"}}});
  const std::string m3 = Post({{"data", {{"n", 3}}}});
  // The projection names only data, yet the id and the caller's two flags come along, as the
  // comparison below shows. withCount is what puts the total into the Count header.
  const Json query = {{"project", {{"data", 1}}}, {"withCount", true}};

  Reply reply;
  Json mine = List("u1", query, &reply);
  ASSERT_EQ(mine.size(), 1u) << mine;
  EXPECT_EQ(reply.headers.Get("Count"), "1");
  // Compares the whole object, so a field that was not asked for, such as createTime, fails the
  // test just as a missing one does.
  EXPECT_EQ(mine[0], (Json{{"id", m1}, {"data", {{"n", 1}}}, {"isRead", false}, {"isDelete", false}}));
  EXPECT_EQ(Ids(List("u2", query)), Sorted({m1, m2}));
  // The root user and administrators see every message, without flags of their own.
  for (const char* all : {testing::kRoot, "boss"}) {
    SCOPED_TRACE(all);
    Json every = List(all, query, &reply);
    EXPECT_EQ(Ids(every), Sorted({m1, m2, m3}));
    EXPECT_EQ(reply.headers.Get("Count"), "3");
    // The flags describe a caller's own status row, and neither of these two callers is a
    // recipient of the messages.
    for (const auto& m : every) EXPECT_FALSE(m.contains("isRead") || m.contains("isDelete")) << m;
  }
  // Nobody's: an empty list with its count.
  EXPECT_EQ(List("u3", query, &reply), Json::array());
  EXPECT_EQ(reply.headers.Get("Count"), "0");
  // Without a projection only the ids (and the caller's flags) come back.
  EXPECT_EQ(List("u1", Json::object()), (Json::array({{{"id", m1}, {"isRead", false}, {"isDelete", false}}})));
  // Whatever else the filter says, an ordinary caller stays among his own messages.
  const std::vector<std::pair<Json, std::vector<std::string>>> narrowed = {
      {{{"$or", {{{"id", m2}}, {{"id", m3}}}}}, {}},
      {{{"$and", 5}, {"id", {{"$ne", ""}}}}, {m1}},
      {{{"id", {{"$in", {m1, m2, m3}}}}}, {m1}},
  };
  // The restriction to the caller's messages has to be joined to the whole filter by "and". For
  // u1, "$or" over m2 and m3 yields nothing instead of either message, a malformed "$and" does not
  // lift the restriction, and "$in" over all three ids leaves only m1.
  for (const auto& [filter, expected] : narrowed) {
    SCOPED_TRACE(filter.dump());
    EXPECT_EQ(Ids(List("u1", {{"filter", filter}})), expected);
  }
  // Without a token the caller is nobody, answered as a missing resource.
  EXPECT_TRUE(Refused(Call("", "GET", "/core/message"), 400, 100030002));
}

TEST_P(MessageTest, TheFlagsAndTheCreationTimeSelectAmongTheCallersMessages) {
  const std::string m1 = Post({{"userIds", {"u1", "u2"}}});
  const std::string m2 = Post({{"userIds", {"u1"}}});
  // After these two calls u1 has m1 unread and m2 read, while u2 has m1 marked deleted but still
  // unread. The filters below are worked out from this state.
  ASSERT_EQ(Call("u1", "PATCH", "/core/message/read/" + m2).status, 200);
  ASSERT_EQ(Call("u2", "DELETE", "/core/message/" + m1).status, 200);

  EXPECT_EQ(Ids(List("u1", {{"filter", {{"isRead", false}}}})), std::vector<std::string>{m1});
  EXPECT_EQ(Ids(List("u1", {{"filter", {{"isRead", true}}}})), std::vector<std::string>{m2});
  EXPECT_EQ(List("u2", {{"filter", {{"isRead", true}}}}), Json::array());
  // A first delete only sets the flag, so the message can still be listed by asking for deleted
  // ones.
  EXPECT_EQ(Ids(List("u2", {{"filter", {{"isDelete", true}}}})), std::vector<std::string>{m1});
  // For the root user the flags are his own too: he has no rows, so nothing is selected.
  EXPECT_EQ(List(testing::kRoot, {{"filter", {{"isRead", false}}}}), Json::array());
  // Both flags and the caller's other conditions apply together.
  EXPECT_EQ(Ids(List("u1", {{"filter", {{"isRead", false}, {"isDelete", false}, {"id", m1}}}})),
            std::vector<std::string>{m1});
  // m2 is already read, so the two conditions exclude each other. If they were joined by "or",
  // both m1 and m2 would come back.
  EXPECT_EQ(List("u1", {{"filter", {{"isRead", false}, {"id", m2}}}}), Json::array());

  // The bounds are dates without a time. Today's must include messages created a moment ago, and
  // tomorrow's must exclude them, which shows that the comparison works on time values in each
  // dialect.
  const auto today = util::Now(*SystemClock());
  const std::string day = today.Format("YYYY-MM-DD");
  const std::string tomorrow = util::GetFutureDayTime(today, 1).Format("YYYY-MM-DD");
  EXPECT_EQ(Ids(List("u1", {{"filter", {{"createTime", {{"$gte", day}}}}}})), Sorted({m1, m2}));
  EXPECT_EQ(List("u1", {{"filter", {{"createTime", {{"$gte", tomorrow}}}}}}), Json::array());
  // A bound that is no date gets a numbered client error instead of an empty list.
  auto bad = Call("u1", "GET", "/core/message?query=" + Escape(R"({"filter":{"createTime":{"$gte":"bad"}}})"));
  EXPECT_TRUE(Refused(bad, 400, 120050006)) << bad.body;
}

TEST_P(MessageTest, ReadingChangesOnlyTheCallersRows) {
  // All three messages go to the same two users, so each step can be checked against the same
  // user's other rows and against the other user's row for the same message.
  const std::string m1 = Post({{"userIds", {"u1", "u2"}}});
  const std::string m2 = Post({{"userIds", {"u1", "u2"}}});
  const std::string m3 = Post({{"userIds", {"u1", "u2"}}});

  ASSERT_EQ(Call("u1", "PATCH", "/core/message/read/" + m1).body, R"({"status":"OK"})");
  EXPECT_EQ(State(m1, "u1").is_read, std::optional<bool>(true));
  EXPECT_EQ(State(m1, "u2").is_read, std::optional<bool>(false));

  // m3 is left out of the batch as a control, and u1's row for m2 shows that the batch touched the
  // caller's rows alone.
  auto batch = Call("u2", "PATCH", "/core/message/read/batch", Json::array({m1, m2}).dump());
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(State(m1, "u2").is_read, std::optional<bool>(true));
  EXPECT_EQ(State(m2, "u2").is_read, std::optional<bool>(true));
  EXPECT_EQ(State(m3, "u2").is_read, std::optional<bool>(false));
  EXPECT_EQ(State(m2, "u1").is_read, std::optional<bool>(false));
  // An empty batch is accepted and answered like any other, not refused as bad input.
  EXPECT_EQ(Call("u2", "PATCH", "/core/message/read/batch", "[]").status, 200);

  // The read query marks what it selects (one page of it) and answers its count.
  auto read = Call("u1", "GET",
                   "/core/message/read?query=" + Escape(R"({"filter":{"isRead":false},"limit":1,"withCount":true})"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.Doc(), (Json{{"status", "OK"}}));
  // u1 has already read m1, so m2 and m3 match. Count gives both of them although the limit of 1
  // lets only one be marked.
  EXPECT_EQ(read.headers.Get("Count"), "2");
  int unread = 0;
  for (const auto& id : {m2, m3}) unread += State(id, "u1").is_read == std::optional<bool>(false) ? 1 : 0;
  // The query sets no order, so the test does not say which of the two messages was marked, only
  // that exactly one is left.
  EXPECT_EQ(unread, 1);
  auto all = Call("u1", "GET", "/core/message/read");
  EXPECT_EQ(all.status, 200);
  // Without withCount the header says 0, although this call marks the last unread message, as the
  // next check shows.
  EXPECT_EQ(all.headers.Get("Count"), "0");
  for (const auto& id : {m1, m2, m3}) EXPECT_EQ(State(id, "u1").is_read, std::optional<bool>(true));
  EXPECT_EQ(State(m3, "u2").is_read, std::optional<bool>(false));

  // The state routes need their caller.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"PATCH", "/core/message/read/" + m3},
                                                        {"PATCH", "/core/message/read/batch"},
                                                        {"GET", "/core/message/read"},
                                                        {"PATCH", "/core/message/restore/" + m3},
                                                        {"DELETE", "/core/message/" + m3}}) {
    SCOPED_TRACE(method + " " + target);
    // The body "[]" is valid for the batch route, so the refusal comes from the missing caller and
    // not from the input.
    EXPECT_TRUE(Refused(Call("", method, target, "[]"), 401, 100010002));
  }
  EXPECT_EQ(State(m3, "u2").is_read, std::optional<bool>(false));
}

TEST_P(MessageTest, DeletingHidesThenRemovesTheCallersCopy) {
  const std::string id = Post({{"userIds", {"u1", "u2"}}});
  // Marked as read first, so that the restore below can show that the read flag survives being
  // deleted and restored.
  ASSERT_EQ(Call("u1", "PATCH", "/core/message/read/" + id).status, 200);

  ASSERT_EQ(Call("u1", "DELETE", "/core/message/" + id).body, R"({"status":"OK"})");
  EXPECT_EQ(State(id, "u1").is_delete, std::optional<bool>(true));
  ASSERT_EQ(Call("u1", "PATCH", "/core/message/restore/" + id).status, 200);
  auto one = Call("u1", "GET", "/core/message/" + id).Doc();
  // The defaults are the opposite of the expected values, so a reply that lacks the flag fails
  // instead of passing by accident.
  EXPECT_EQ(one.value("isDelete", true), false) << one;
  EXPECT_EQ(one.value("isRead", false), true) << one;

  ASSERT_EQ(Call("u1", "DELETE", "/core/message/" + id).status, 200);
  EXPECT_EQ(Ids(List("u1", {{"filter", {{"isDelete", true}}}})), std::vector<std::string>{id});
  // The second delete finds the flag already set and removes the row itself. From then on u1 has
  // no state for this message, while u2's row and the message remain.
  ASSERT_EQ(Call("u1", "DELETE", "/core/message/" + id).status, 200);
  EXPECT_TRUE(State(id, "u1").user_id.empty());
  EXPECT_EQ(State(id, "u2").is_delete, std::optional<bool>(false));
  // Gone for him for good: a third delete and a restore change nothing.
  EXPECT_EQ(Call("u1", "DELETE", "/core/message/" + id).status, 200);
  EXPECT_EQ(Call("u1", "PATCH", "/core/message/restore/" + id).status, 200);
  EXPECT_TRUE(State(id, "u1").user_id.empty());
  EXPECT_EQ(List("u1", Json::object()), Json::array());
  EXPECT_EQ(MessageCount(*db_, project_), 1);
  // A delete by someone without a row changes nothing.
  EXPECT_EQ(Call("u3", "DELETE", "/core/message/" + id).status, 200);
  // Only u2's row is left: u1's was removed above, and u3's delete neither created one nor touched
  // another user's.
  EXPECT_EQ(States(*db_, project_).size(), 1u);

  for (const char* method : {"DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    // Deleting a message that exists but has no row for the caller succeeds, as above. An id that
    // belongs to no message is refused.
    EXPECT_TRUE(Refused(Call("u2", method, "/core/message/000000000000000000000000", "{}"), 400, 100030002));
  }
}

TEST_P(MessageTest, OnlyTheRecipientsAndAdministratorsChangeAMessage) {
  const std::string id = Post({{"messageType", "a"}, {"data", {{"n", 1}}}, {"userIds", {"u1", "u2"}}});
  const auto before = server_.module->Message().Store().Get(ctx_, project_, id);
  ASSERT_TRUE(before.has_value());

  // A stranger gets the same status and code as for an id that does not exist, so the answer does
  // not tell him that the message is there. A missing token is a different refusal, 401.
  auto stranger = Call("u3", "PATCH", "/core/message/" + id, R"({"messageType":"b"})");
  EXPECT_TRUE(Refused(stranger, 400, 100030002)) << stranger.body;
  EXPECT_TRUE(Refused(Call("u3", "PUT", "/core/message/" + id, R"({"messageType":"b"})"), 400, 100030002));
  EXPECT_TRUE(Refused(Call("", "PATCH", "/core/message/" + id, R"({"messageType":"b"})"), 401, 100010002));
  EXPECT_TRUE(Refused(Call("", "PUT", "/core/message/" + id, R"({"messageType":"b"})"), 401, 100010002));
  EXPECT_EQ(server_.module->Message().Store().Get(ctx_, project_, id)->message_type, std::optional<std::string>("a"));

  // A recipient's change: dotted keys set members, the flags of the body change nothing.
  auto patched = Call("u2", "PATCH", "/core/message/" + id, R"({"optType":"x","record.k":"v","isRead":true})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto after = server_.module->Message().Store().Get(ctx_, project_, id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->opt_type, std::optional<std::string>("x"));
  // Fields that the patch does not name keep their values; only a PUT drops them, as the next part
  // shows.
  EXPECT_EQ(after->message_type, std::optional<std::string>("a"));
  // Nothing was stored in record before, so the dotted key "record.k" has to create the object
  // {"k":"v"}.
  EXPECT_EQ(Json::parse(after->record.value_or("null")), (Json{{"k", "v"}}));
  EXPECT_EQ(State(id, "u2").is_read, std::optional<bool>(false));

  // The administrator replaces it whole; the creation time stays.
  auto put = Call("boss", "PUT", "/core/message/" + id,
                  R"({"messageType":"c","createTime":"2001-01-01 00:00:00","isDelete":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto replaced = server_.module->Message().Store().Get(ctx_, project_, id);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->message_type, std::optional<std::string>("c"));
  // A field dropped by the replacement may read back as absent or as an empty string; both are
  // accepted.
  EXPECT_FALSE(replaced->opt_type.has_value() && !replaced->opt_type->empty());
  ASSERT_TRUE(replaced->create_time && before->create_time);
  // The body sends a time in 2001, which must be ignored. Comparing whole seconds leaves fractions
  // out of it.
  EXPECT_EQ(replaced->create_time->UnixSeconds(), before->create_time->UnixSeconds());
  EXPECT_EQ(State(id, "u1").is_delete, std::optional<bool>(false));
}

TEST_P(MessageTest, OneMessageIsReadOnlyByThoseWhoSeeIt) {
  const std::string id = Post({{"data", {{"n", 1}}}, {"userIds", {"u1"}}});
  auto mine = Call("u1", "GET", "/core/message/" + id).Doc();
  EXPECT_EQ(mine.value("id", ""), id);
  EXPECT_EQ(mine.value("data", Json()), (Json{{"n", 1}}));
  EXPECT_EQ(mine.value("isRead", true), false);
  EXPECT_FALSE(mine.value("createTime", "").empty());
  // A message addressed to others reads as "{}", exactly like the unknown id below, so the two
  // cannot be told apart.
  EXPECT_EQ(Call("u3", "GET", "/core/message/" + id).body, "{}");
  auto root = Call(testing::kRoot, "GET", "/core/message/" + id).Doc();
  EXPECT_EQ(root.value("id", ""), id);
  EXPECT_FALSE(root.contains("isRead"));
  EXPECT_EQ(Call("u1", "GET", "/core/message/000000000000000000000000").body, "{}");
  EXPECT_TRUE(Refused(Call("", "GET", "/core/message/" + id), 400, 100030002));
  // The fixed segments win over the id.
  EXPECT_EQ(Call("u1", "GET", "/core/message/read").Doc(), (Json{{"status", "OK"}}));
}

TEST_P(MessageTest, ATokenOfAnotherProjectIsRefused) {
  const std::string id = Post({{"userIds", {"u1"}}});
  // The same auther issues this token, so it verifies. Only its project differs from the one in
  // the request header.
  const std::string other = system::testing::TokenFor(*server_.auther, "another-project", "u1");
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/core/message"},
                                                        {"GET", "/core/message"},
                                                        {"GET", "/core/message/" + id},
                                                        {"DELETE", "/core/message/" + id},
                                                        {"PATCH", "/core/message/read/" + id}}) {
    SCOPED_TRACE(method + " " + target);
    // Goes past Call, which takes a single project, because here the header and the token have to
    // name different ones.
    auto r = system::testing::Serve(*server_.engine, method, target,
                                    {{"x-request-project", project_}, {"Authorization", "Bearer " + other}},
                                    R"({"userIds":["u2"]})");
    EXPECT_TRUE(Refused(r, 401, 100010005)) << r.status << " " << r.body;
  }
  EXPECT_EQ(MessageCount(*db_, project_), 1);
  EXPECT_EQ(State(id, "u1").is_read, std::optional<bool>(false));
}

TEST_P(MessageTest, HostileInputIsAnsweredWithAClearError) {
  const std::string id = Post({{"userIds", {"u1", "u2"}}});
  std::string deep_data = "1";
  // Each round wraps the text in one more object: {"a":1}, then {"a":{"a":1}}, up to 100 levels.
  // The filter below gains an object and a list per round, so it ends up about twice as deep.
  for (int i = 0; i < 100; ++i) deep_data = R"({"a":)" + deep_data + "}";
  std::string deep_filter = R"({"id":"x"})";
  for (int i = 0; i < 100; ++i) deep_filter = R"({"$and":[)" + deep_filter + "]}";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"data nested 100 deep", "POST", "/core/message", R"({"userIds":["u1"],"data":)" + deep_data + "}"},
      {"patch nested 100 deep", "PATCH", "/core/message/" + id, R"({"data":)" + deep_data + "}"},
      {"query nested 100 deep", "GET", "/core/message?query=" + Escape(R"({"filter":)" + deep_filter + "}"), ""},
      {"read query nested 100 deep", "GET", "/core/message/read?query=" + Escape(R"({"filter":)" + deep_filter + "}"),
       ""},
      {"broken query", "GET", "/core/message?query=%7Bbad", ""},
      {"a body that is no JSON", "POST", "/core/message", R"({"userIds":)"},
      {"a list for a message", "POST", "/core/message", "[1]"},
      {"a batch that is no list", "PATCH", "/core/message/read/batch", R"({"ids":["x"]})"},
      {"a batch of numbers", "PATCH", "/core/message/read/batch", "[1,2]"},
      {"a patch that is a list", "PATCH", "/core/message/" + id, "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("u1", c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // Requires a JSON object with a code, so an empty body or a bare error page does not count as
    // a clear error.
    EXPECT_TRUE(r.Doc().is_object() && r.Doc().contains("code")) << r.body;
  }

  // Odd ids and filter keys find nothing and harm nothing.
  for (const std::string& target : {std::string("/core/message/a%0D%0Ab"), std::string("/core/message/a%00b"),
                                    std::string("/core/message/..%2F..")}) {
    SCOPED_TRACE(target);
    auto r = Call("u1", "GET", target);
    EXPECT_TRUE(r.status == 200 || r.status == 400) << r.body;
    // "/core/message/" is 14 characters long, so this keeps just the id, still percent-encoded,
    // and sends it through the read route as well.
    EXPECT_NE(Call("u1", "PATCH", "/core/message/read/" + target.substr(14)).status, 500);
  }
  auto injected =
      Call("u1", "GET", "/core/message?query=" + Escape(R"({"filter":{"id'); drop table message; --":"x"}})"));
  // The server may refuse the key or find nothing by it. The count that follows shows that the
  // table is still there.
  EXPECT_TRUE(injected.status == 400 || injected.Doc() == Json::array()) << injected.body;
  EXPECT_EQ(MessageCount(*db_, project_), 1);
  EXPECT_EQ(Ids(List("u1", Json::object())), std::vector<std::string>{id});

  // A thousand ids in one batch, the caller's among them: only his row changes.
  Json many = Json::array();
  // Pads each number to 24 hexadecimal digits, so 998 becomes 21 zeros and "3e6". The ids are well
  // formed, but no message has them.
  for (int i = 0; i < 999; ++i) many.push_back(fmt::format("{:024x}", i));
  // The real id is the thousandth and last, so a batch that was cut short would miss it.
  many.push_back(id);
  auto batch = Call("u1", "PATCH", "/core/message/read/batch", many.dump());
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(State(id, "u1").is_read, std::optional<bool>(true));
  EXPECT_EQ(State(id, "u2").is_read, std::optional<bool>(false));
  EXPECT_EQ(States(*db_, project_).size(), 2u);
}

TEST_P(MessageTest, GrpcPostsAndListsMessages) {
  // This variable hides the namespace of the same name, yet grpc::Status still compiles below,
  // because a name before "::" is looked up without regard to variables.
  system::testing::ServedGrpc grpc;
  ASSERT_NO_FATAL_FAILURE(grpc.Start(*server_.module, server_.auther, testing::kRoot));
  auto stub = ::core::MessageService::NewStub(grpc.channel);

  api::Response created;
  {
    // A gRPC client context serves a single call, hence a new one in a scope of its own for each
    // request.
    auto c = system::testing::GrpcContext(*server_.auther, project_, "u1");
    api::CreateRequest req;
    req.set_data(R"({"messageType":"流程","data":{"a":1},"userIds":["u1","u2"]})");
    ASSERT_TRUE(stub->Create(c.get(), req, &created).ok());
  }
  // ok() above covers the call itself, while status() is the service's own verdict; a refusal can
  // come with an ok call.
  EXPECT_TRUE(created.status()) << created.info() << created.detail();
  EXPECT_EQ(Json::parse(created.result()), (Json{{"status", "ok"}}));
  ASSERT_EQ(States(*db_, project_).size(), 2u);
  // The gRPC reply carries no id, so the id is taken from a status row.
  const std::string id = States(*db_, project_)[0].message_id;

  api::Response listed;
  {
    auto c = system::testing::GrpcContext(*server_.auther, project_, "u2");
    api::QueryRequest req;
    req.set_query(R"({"project":{"data":1},"withCount":true})");
    ASSERT_TRUE(stub->Query(c.get(), req, &listed).ok());
  }
  EXPECT_TRUE(listed.status()) << listed.info() << listed.detail();
  EXPECT_EQ(listed.count(), 1);
  // Compared with the HTTP answer to the same query, so the two transports cannot drift apart.
  EXPECT_EQ(Json::parse(listed.result()), List("u2", {{"project", {{"data", 1}}}, {"withCount", true}}));
  EXPECT_EQ(Json::parse(listed.result())[0].value("id", ""), id);

  // A refusal may arrive as a failed gRPC status or as a reply with status false, so the searches
  // below look through the texts of both.
  auto text = [](const grpc::Status& st, const api::Response& r) { return st.error_message() + r.info() + r.detail(); };
  {
    // No project: the token step or the method refuses it, and nothing is stored.
    grpc::ClientContext c;
    c.AddMetadata("authorization", system::testing::TokenFor(*server_.auther, project_, "u1"));
    api::CreateRequest req;
    req.set_data(R"({"userIds":["u3"]})");
    api::Response r;
    auto st = stub->Create(&c, req, &r);
    EXPECT_FALSE(st.ok() && r.status());
    EXPECT_NE(text(st, r).find("无项目"), std::string::npos) << text(st, r);
  }
  {
    auto c = system::testing::GrpcContext(*server_.auther, project_, "u1");
    api::QueryRequest req;
    req.set_query("{");
    api::Response r;
    auto st = stub->Query(c.get(), req, &r);
    EXPECT_FALSE(st.ok() && r.status());
    EXPECT_NE(text(st, r).find("unmarshal query err,"), std::string::npos) << text(st, r);
  }
  {
    auto c = system::testing::GrpcContext(*server_.auther, project_, "u1");
    api::CreateRequest req;
    req.set_data(R"({"user":[{"id":""}]})");
    api::Response r;
    ASSERT_TRUE(stub->Create(c.get(), req, &r).ok());
    EXPECT_FALSE(r.status());
    EXPECT_EQ(r.code(), 120020016);
  }
  // Only the first creation was stored; the refused ones for u3 and for the empty id added neither
  // a message nor a row.
  EXPECT_EQ(MessageCount(*db_, project_), 1);
  EXPECT_EQ(States(*db_, project_).size(), 2u);
}

// The TEST_P bodies run only through this line, once for each database named here.
INSTANTIATE_TEST_SUITE_P(Dialects, MessageTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::settings
