// The subscription kinds: what each builds from a subscription text and a permission context, and which values pass.
#include <gtest/gtest.h>

#include <atomic>

#include "realtime/kinds.h"

namespace core::realtime {
namespace {

using tabledata::FilterTableAndData;

// Inputs with full rights and no permission list: what a subscription built from them lets through
// depends on its query alone.
KindInputs Root() {
  KindInputs in;
  in.clock = core::SystemClock();
  in.project = "p";
  in.request_id = "req";
  in.user_id = "root";
  in.full_rights = true;
  return in;
}

// Starts from Root and takes the full rights away, so that the given grants decide. A grant is a
// table, a list of record ids and a whole-table flag: {"T1", ["r1"], false} covers one record,
// {"T1", null, true} the entire table. User({}) is a user without any grant.
KindInputs User(std::vector<FilterTableAndData> perms, std::string id = "u1") {
  KindInputs in = Root();
  in.user_id = std::move(id);
  in.full_rights = false;
  in.permissions = std::move(perms);
  return in;
}

// t1 shows one decimal, t2 has no setting, t3's setting is a text, t4 asks for a negative count; any other data
// point is unknown.
TagLookup Tags() {
  // Only the data-point id is looked at, so the definitions are the same for any project, table
  // and record.
  return [](const Ctx&, const std::string&, const std::string&, const Json&,
            const std::string& tag) -> Result<std::shared_ptr<const Json>> {
    if (tag == "t1") return std::make_shared<const Json>(Json{{"id", "t1"}, {"fixed", 1}});
    if (tag == "t2") return std::make_shared<const Json>(Json{{"id", "t2"}});
    if (tag == "t3") return std::make_shared<const Json>(Json{{"id", "t3"}, {"fixed", "2"}});
    if (tag == "t4") return std::make_shared<const Json>(Json{{"id", "t4"}, {"fixed", -1}});
    // This failure must not cost the field: the rounding test sends the unknown "zz" and expects
    // its number unrounded.
    return Fail(Errorf("工作表:T1 记录:r1 中未找到tag:" + tag));
  };
}

// The record goes into both tableDataId and id, and the table is fixed to T1. The default time of
// 0 asks for the current time to be stamped, so a test that compares the time passes one of its
// own.
DataMessageWebsocket Data(std::string record, Json fields, int64_t time = 0) {
  DataMessageWebsocket d;
  d.tableId = "T1";
  d.tableDataId = record;
  d.id = record;
  d.fields = std::move(fields);
  d.time = time;
  return d;
}

// A withheld frame becomes a null Json. Indexing that yields null again, so a comparison with an
// expected field fails with a readable message instead of dereferencing an empty optional.
Json FrameData(const std::optional<std::string>& frame) {
  if (!frame) return Json();
  Json f = Json::parse(*frame);
  EXPECT_EQ(f["code"], 200);
  return f["data"];
}

// Covers the conversion of one message: true becomes 1, numbers are rounded, text and null pass as
// they are. 1.23456 has no setting at t2 and gets three decimals, 1.235.
TEST(Kinds, DataRoundsNumbersToTheirDecimalsAndKeepsTheRest) {
  auto k = DataKind::Build(R"([{"tableId":"T1","id":"r1","allTag":true}])", Root(), Ctx{}, Tags());
  ASSERT_TRUE(k.has_value());
  // Taken before the message is passed, so a time stamped during Pass can't be smaller.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto d = FrameData(k->Pass(Data("r1", {{"b", true}, {"t2", 1.23456}, {"s", "x"}, {"t1", 2.25}, {"n", nullptr}})));
  // 2.25 is an exact tie in binary and goes to the even digit, 2.2.
  EXPECT_EQ(d["fields"], (Json{{"b", 1}, {"t2", 1.235}, {"s", "x"}, {"t1", 2.2}, {"n", nullptr}}));
  EXPECT_EQ(d["tableDataId"], "r1");
  EXPECT_EQ(d["id"], "r1");
  EXPECT_GE(d["time"].get<int64_t>(), before) << "a time of 0 is sent as the current time";
  // 2.35 is stored slightly above the tie and so becomes 2.4; together with 2.25 giving 2.2 this
  // pins the rounding to the stored value, which plain half-up rounding of decimals would not
  // match.
  EXPECT_EQ(FrameData(k->Pass(Data("r1", {{"t1", 2.35}}, 77)))["fields"]["t1"], 2.4);
  EXPECT_EQ(FrameData(k->Pass(Data("r1", {{"t1", 2.35}}, 77)))["time"], 77);
  // An unknown data point keeps its number; a text or negative decimal count leaves the field out.
  EXPECT_EQ(FrameData(k->Pass(Data("r1", {{"zz", 1.23456}, {"t3", 1.5}, {"t4", 1.5}})))["fields"],
            (Json{{"zz", 1.23456}}));
  // The only field is dropped for its text decimal count, which must leave no frame at all rather
  // than one with empty fields. A message that arrives with no fields ends the same way below.
  EXPECT_FALSE(k->Pass(Data("r1", {{"t3", 1.5}})).has_value()) << "nothing left: nothing sent";
  EXPECT_FALSE(k->Pass(Data("r2", {{"t1", 1}})).has_value());
  EXPECT_FALSE(k->Pass(Data("r1", Json::object())).has_value());
}

// Items that name the same table and record end up in one choice of fields, and allTag wins over a
// single tagId wherever it stands in the list.
TEST(Kinds, DataMergesItemsOfOneRecord) {
  // A tagId subscription receives only its data point; an allTag item of the same record covers all, in either order.
  auto only = DataKind::Build(R"([{"tableId":"T1","id":"r1","tagId":"t2"}])", Root(), Ctx{}, Tags());
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(FrameData(only->Pass(Data("r1", {{"t1", 1.0}, {"t2", 2.0}})))["fields"], (Json{{"t2", 2.0}}));
  // The same two items in both orders: a later tagId must not narrow an earlier allTag, nor an
  // earlier tagId survive a later one. Two fields in the frame show that t1 came through.
  for (const char* text : {R"([{"tableId":"T1","id":"r1","tagId":"t2"},{"tableId":"T1","id":"r1","allTag":true}])",
                           R"([{"tableId":"T1","id":"r1","allTag":true},{"tableId":"T1","id":"r1","tagId":"t2"}])"}) {
    auto k = DataKind::Build(text, Root(), Ctx{}, Tags());
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(FrameData(k->Pass(Data("r1", {{"t1", 1.0}, {"t2", 2.0}})))["fields"].size(), 2u) << text;
  }
  // A record id with CR/LF is a key of its own: a message of the plain id does not reach it.
  auto crlf = DataKind::Build(R"([{"tableId":"T1","id":"r1\r\nx","allTag":true}])", Root(), Ctx{}, Tags());
  // In the raw string \r\n is a JSON escape that the parser turns into the real characters; in the
  // ordinary literal further down the C++ compiler does so. Both therefore name the same record.
  // The messages for "r1" and "x" would pass if the id were split at the line break.
  ASSERT_TRUE(crlf.has_value());
  EXPECT_FALSE(crlf->Pass(Data("r1", {{"s", "a"}})).has_value());
  EXPECT_FALSE(crlf->Pass(Data("x", {{"s", "a"}})).has_value());
  EXPECT_TRUE(crlf->Pass(Data("r1\r\nx", {{"s", "a"}})).has_value());
}

// The frame is kept with the message and reused by a subscriber whose choice covers all of its
// fields. A narrower choice is framed separately, and a copied or assigned message must not
// inherit the kept frame, since its fields may be changed afterwards.
TEST(Kinds, DataSubscribersTakingEveryFieldShareOneFrame) {
  // Counts the look-ups of data points: a frame made once looks each number's data point up once.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  TagLookup counted = [lookups, tags = Tags()](const Ctx& ctx, const std::string& p, const std::string& t,
                                              const Json& r, const std::string& tag) {
    // The counter is held through a shared pointer, so copies of this look-up add to the same
    // number.
    lookups->fetch_add(1);
    return tags(ctx, p, t, r, tag);
  };
  auto all = DataKind::Build(R"([{"tableId":"T1","id":"r1","allTag":true}])", Root(), Ctx{}, counted);
  // This subscription has no allTag, but its two data points are all that the message below
  // carries, so it can take the shared frame too.
  auto covering = DataKind::Build(R"([{"tableId":"T1","id":"r1","tagId":"t1"},{"tableId":"T1","id":"r1","tagId":"t2"}])",
                                  Root(), Ctx{}, counted);
  auto part = DataKind::Build(R"([{"tableId":"T1","id":"r1","tagId":"t2"}])", Root(), Ctx{}, counted);
  ASSERT_TRUE(all && covering && part);

  const auto shared = std::make_shared<const DataMessageWebsocket>(Data("r1", {{"t1", 2.25}, {"t2", 1.23456}}));
  auto a = all->Pass(*shared);
  auto c = covering->Pass(*shared);
  ASSERT_TRUE(a && c);
  // Whole texts are compared, time included: with a stamp per subscriber the two could differ by a
  // millisecond.
  EXPECT_EQ(*a, *c) << "a time of 0 is stamped once for every subscriber of the message";
  // The two look-ups are t1 and t2, both made for the first subscriber.
  EXPECT_EQ(lookups->load(), 2) << "the second subscriber took the first one's frame";
  EXPECT_EQ(FrameData(a)["fields"], (Json{{"t1", 2.2}, {"t2", 1.235}}));
  EXPECT_EQ(FrameData(part->Pass(*shared))["fields"], (Json{{"t2", 1.235}})) << "a narrower choice makes its own";
  // One more than before: the narrower choice looks up t2 alone and doesn't touch t1.
  EXPECT_EQ(lookups->load(), 3);

  // A copy starts without the frame: changed, it is framed afresh.
  DataMessageWebsocket changed = *shared;
  // Changed after a copy construction; the block below does the same after an assignment, as the
  // two are separate operations and each has to leave the frame behind. A frame carried along
  // would still show 2.2 here instead of 7.8.
  changed.fields["t1"] = 7.77;
  EXPECT_EQ(FrameData(all->Pass(changed))["fields"]["t1"], 7.8);
  DataMessageWebsocket assigned;
  assigned = changed;
  assigned.fields["t1"] = 1.11;
  EXPECT_EQ(FrameData(all->Pass(assigned))["fields"]["t1"], 1.1);
  EXPECT_EQ(FrameData(all->Pass(*shared))["fields"]["t1"], 2.2) << "the shared message keeps its own frame";
}

// The message is always for the text id "5". The number 5 in a query doesn't match a grant for
// "5", so the first case passes nothing, while the same query with the text does. A whole-table
// grant covers the record without listing it, but only in its own table.
TEST(Kinds, DataPermissionsCompareIdsByTypeAndGrantWholeTables) {
  struct Case {
    const char* query;
    std::vector<FilterTableAndData> perms;
    bool passes;
  } cases[] = {
      {R"([{"tableId":"T1","id":5,"tagId":"t1"}])", {{"T1", Json::array({"5"}), false}}, false},
      {R"([{"tableId":"T1","id":"5","tagId":"t1"}])", {{"T1", Json::array({"5"}), false}}, true},
      {R"([{"tableId":"T1","id":"5","tagId":"t1"}])", {{"T1", nullptr, true}}, true},
      {R"([{"tableId":"T1","id":"5","tagId":"t1"}])", {{"T2", nullptr, true}}, false},
      {R"([{"tableId":"T1","id":"5","tagId":"t1"}])", {}, false},
  };
  for (const auto& c : cases) {
    auto k = DataKind::Build(c.query, User(c.perms), Ctx{}, Tags());
    // Missing rights don't make Build fail; they show only in what Pass lets through.
    ASSERT_TRUE(k.has_value()) << c.query;
    EXPECT_EQ(k->Pass(Data("5", {{"t1", 1.0}})).has_value(), c.passes) << c.query;
  }
}

// Each refusal names the part of the request at fault: a field that is absent or empty gives that
// field's name, while a text that doesn't decode into the expected types gives "query". The first
// two rows send the same query and differ only in the rights, which changes the message but not
// the item.
TEST(Kinds, BuildErrorsNameTheItem) {
  struct Case {
    const char* kind;
    const char* query;
    bool full;
    const char* item;
    const char* message;  // a prefix
  } cases[] = {
      {"data", R"([{"tableId":"T1","id":""}])", true, "id", "请求的请求参数query中id字段为空"},
      {"data", R"([{"tableId":"T1","id":""}])", false, "id", "请求的请求参数query中id字段不存在或为空"},
      {"data", R"([{"id":"r1","allTag":true}])", true, "table", "请求的请求参数query中表ID字段为空"},
      {"data", R"([{"tableId":"T1","id":"r1"}])", true, "id",
       "请求的请求参数query中allTag为false的情况下tagId字段不存在或为空"},
      {"data", R"([{"tableId":1}])", true, "query", "websocket请求参数解序列化失败:"},
      {"data", R"({"tableId":"T1"})", true, "query", "websocket请求参数解序列化失败:"},
      {"logs", R"({"tableId":"T1","id":"r1"})", true, "level", "请求参数query中level字段不存在或格式错误"},
      {"logs", R"({"tableId":"T1","id":"","level":["error"]})", true, "id", "请求参数query中id字段不存在或格式错误"},
      {"logs", R"({"level":"error"})", true, "query", "websocket请求参数解序列化失败:"},
      {"warning", R"({"level":[1]})", true, "query", "websocket请求参数解序列化失败:"},
      {"tabledata", R"([{"all":"yes"}])", true, "query", "websocket请求参数解序列化失败:"},
      {"message", R"({"type":"a"})", true, "query", "websocket请求参数解序列化失败:"},
      {"historycomputed", R"([{"progress":"x"}])", true, "query", "websocket请求参数解序列化失败:"},
  };
  for (const auto& c : cases) {
    KindInputs in = c.full ? Root() : User({});
    // The kinds return different result types, so just the error is copied out and checked in one
    // place.
    std::optional<FrameError> err;
    std::string kind = c.kind;
    if (kind == "data") {
      auto k = DataKind::Build(c.query, in, Ctx{}, Tags());
      if (!k) err = k.error();
    } else if (kind == "logs") {
      auto k = LogsKind::Build(c.query, in);
      if (!k) err = k.error();
    } else if (kind == "warning") {
      auto k = WarningKind::Build(c.query, in);
      if (!k) err = k.error();
    } else if (kind == "tabledata") {
      auto k = TableDataKind::Build(c.query, in);
      if (!k) err = k.error();
    } else if (kind == "message") {
      auto k = MessageKind::Build(c.query, in);
      if (!k) err = k.error();
    } else {
      // The last branch takes any name not matched above, so a row for a further kind needs a
      // branch of its own or it would be built as this one.
      auto k = HistoryComputedKind::Build(c.query, in);
      if (!k) err = k.error();
    }
    // Stops here if the query was accepted, because the error is dereferenced next.
    ASSERT_TRUE(err.has_value()) << c.kind << " " << c.query;
    EXPECT_EQ(err->item, c.item) << c.query;
    // Only the beginning is compared: the decoding message ends in a colon, and what follows it is
    // left open.
    EXPECT_TRUE(err->message.starts_with(c.message)) << c.query << " -> " << err->message;
  }
  // The text null is the empty query of every kind.
  EXPECT_TRUE(DataKind::Build("null", Root(), Ctx{}, Tags()).has_value());
  EXPECT_TRUE(TableDataKind::Build("null", Root()).has_value());
  EXPECT_TRUE(MessageKind::Build("null", Root()).has_value());
  // A query nested far too deep is refused as undecodable, not walked.
  std::string deep(5000, '[');
  // The brackets are balanced, so the text is well-formed JSON and nothing but its depth of 5000
  // gives a reason to refuse it.
  deep += std::string(5000, ']');
  auto k = DataKind::Build(deep, Root(), Ctx{}, Tags());
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().item, "query");
}

// The table is fixed to T1; a test that needs another one changes the field afterwards.
DriverLog Log(std::string record, std::string level) {
  DriverLog l;
  l.id = std::move(record);
  l.tableId = "T1";
  l.level = std::move(level);
  l.message = "line";
  return l;
}

// A log line has to match the table, the record if one is named, and one of the levels, and the
// user needs a grant for it.
TEST(Kinds, LogsPassTheRecordsLevelsOnlyAndNeedAGrant) {
  auto own =
      LogsKind::Build(R"({"tableId":"T1","id":"r1","level":["error"]})", User({{"T1", Json::array({"r1"}), false}}));
  ASSERT_TRUE(own.has_value());
  // The three checks change one thing at a time: the matching line, then another level, then
  // another record.
  EXPECT_TRUE(own->Pass(Log("r1", "error")).has_value());
  EXPECT_FALSE(own->Pass(Log("r1", "info")).has_value());
  EXPECT_FALSE(own->Pass(Log("r2", "error")).has_value());
  auto none = LogsKind::Build(R"({"tableId":"T1","id":"r1","level":["error"]})", User({}));
  ASSERT_TRUE(none.has_value()) << "no grant: the session stays open and receives nothing";
  EXPECT_FALSE(none->Pass(Log("r1", "error")).has_value());
  // Without a record id: every record of the table, for a whole-table grant.
  auto table = LogsKind::Build(R"({"tableId":"T1","level":["error"]})", User({{"T1", nullptr, true}}));
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->Pass(Log("r9", "error")).has_value());
  DriverLog other = Log("r9", "error");
  // T10 begins with T1, so this would pass if tables were compared by prefix.
  other.tableId = "T10";
  EXPECT_FALSE(table->Pass(other).has_value());
}

// Gives a warning of T1, record r1, level high, type limit. The argument's keys replace these or
// are added, so each check below names only what differs.
Json Warning(Json extra) {
  Json w{{"tableId", "T1"}, {"uid", "r1"}, {"level", "high"}, {"type", "limit"}};
  for (auto& [k, v] : extra.items()) w[k] = v;
  return w;
}

// The filters of a request are combined: a warning is sent only if it meets each one that is set.
TEST(Kinds, WarningsByRecoveryLevelTypeAndDepartment) {
  auto rec = WarningKind::Build(R"({"recoveryStatus":"recovery"})", Root());
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->Pass(Warning({{"recoveryTime", "2024-01-01"}})).has_value());
  EXPECT_FALSE(rec->Pass(Warning(Json::object())).has_value());
  // An empty recoveryTime counts as not recovered, the same as a missing one.
  EXPECT_FALSE(rec->Pass(Warning({{"recoveryTime", ""}})).has_value());
  auto open = WarningKind::Build(R"({"recoveryStatus":"noRecovery"})", Root());
  EXPECT_FALSE(open->Pass(Warning({{"recoveryTime", "2024-01-01"}})).has_value());
  EXPECT_TRUE(open->Pass(Warning(Json::object())).has_value());
  // A status that is neither of the two known words filters nothing, so warnings with and without
  // a recovery time pass.
  auto any = WarningKind::Build(R"({"recoveryStatus":"other"})", Root());
  EXPECT_TRUE(any->Pass(Warning({{"recoveryTime", "x"}})).has_value());
  EXPECT_TRUE(any->Pass(Warning(Json::object())).has_value());

  auto lv = WarningKind::Build(R"({"level":["low"],"type":["limit"]})", Root());
  // The type matches but the level is high, not low: one match is not enough.
  EXPECT_FALSE(lv->Pass(Warning(Json::object())).has_value());
  // A warning may carry its type as a list; one wanted entry in it suffices, here "limit" beside
  // "x".
  EXPECT_TRUE(lv->Pass(Warning({{"level", "low"}, {"type", Json::array({"x", "limit"})}})).has_value());
  // The subscription used here has no type filter, so the number alone is what keeps this warning
  // back.
  EXPECT_FALSE(any->Pass(Warning({{"type", 5}})).has_value()) << "a type of another kind is skipped";

  // Only the warning's department keys lose their prefix.
  auto prefixed = WarningKind::Build(R"({"departmentFilter":{"dept_a":["d1"]}})", Root());
  auto plain = WarningKind::Build(R"({"departmentFilter":{"a":["d1"]}})", Root());
  // The warning's key dept_a is compared as a. The request with the key a therefore matches, while
  // the one with dept_a keeps its prefix and finds nothing.
  Json dept = Warning({{"_department", {{"dept_a", Json::array({{{"id", "d1"}}})}}}});
  EXPECT_FALSE(prefixed->Pass(dept).has_value());
  EXPECT_TRUE(plain->Pass(dept).has_value());
  // With a department filter set, a warning without departments is not sent.
  EXPECT_FALSE(plain->Pass(Warning(Json::object())).has_value());

  // A user sees the warnings of his permitted records; the request's table choice narrows the tables.
  auto user = WarningKind::Build(R"({"tableSetting":[{"id":"T1"}]})",
                                 User({{"T1", Json::array({"r1"}), false}, {"T2", nullptr, true}}));
  // Grant and table choice must both hold: r2 fails for want of a grant, and T2, though granted
  // whole, fails because the request chose T1 only.
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(user->Pass(Warning(Json::object())).has_value());
  EXPECT_FALSE(user->Pass(Warning({{"uid", "r2"}})).has_value());
  EXPECT_FALSE(user->Pass(Warning({{"tableId", "T2"}})).has_value());
}

// Goes through the remaining kinds with a few checks each: record changes by table and grant,
// messages by type and addressee, progress by project and request, and reports without a filter in
// the query.
TEST(Kinds, RecordChangesMessagesProgressAndReports) {
  auto all = TableDataKind::Build(R"([{"tableId":"T1","all":true}])", Root());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Pass(Json{{"tableId", "T1"}, {"uid", "any"}}).has_value());
  EXPECT_FALSE(all->Pass(Json{{"tableId", "T2"}, {"uid", "any"}}).has_value());
  // The request asks for all records, but a user's grant still limits it: r1 is listed and passes,
  // r2 is not.
  auto listed = TableDataKind::Build(R"([{"tableId":"T1","all":true}])", User({{"T1", Json::array({"r1"}), false}}));
  EXPECT_TRUE(listed->Pass(Json{{"tableId", "T1"}, {"uid", "r1"}}).has_value());
  EXPECT_FALSE(listed->Pass(Json{{"tableId", "T1"}, {"uid", "r2"}}).has_value());
  // A uid that is a number instead of a text passes nothing.
  EXPECT_FALSE(listed->Pass(Json{{"tableId", "T1"}, {"uid", 5}}).has_value());

  // The message's user map is keyed by user id, so it reaches u1 if that key is present, whoever
  // else is addressed.
  auto msg = MessageKind::Build(R"({"type":["notice"]})", User({}, "u1"));
  MessageWebsocket m;
  m.messageType = "notice";
  m.user = {{"u2", "b"}, {"u1", "a"}};
  EXPECT_TRUE(msg->Pass(m).has_value());
  m.user = {{"u2", "b"}};
  EXPECT_FALSE(msg->Pass(m).has_value());
  m.user = {{"u1", "a"}};
  m.messageType = "other";
  // Here u1 is addressed again, so the refusal comes from the type alone.
  EXPECT_FALSE(msg->Pass(m).has_value());
  // The same message of type "other" passes, since all lifts the choice of types.
  EXPECT_TRUE(MessageKind::Build(R"({"all":true})", User({}, "u1"))->Pass(m).has_value());

  auto hc = HistoryComputedKind::Build(R"([{"projectid":"p","requestid":"q"}])", Root());
  HistoryComputedMessageWebsocket h;
  h.projectid = "p";
  h.requestid = "q";
  h.progress = 33.3333;
  // Progress is rounded to two decimals, 33.3333 to 33.33.
  EXPECT_EQ(FrameData(hc->Pass(h))["progress"], 33.33);
  // The project still matches; a different request id is enough to hold the progress back.
  h.requestid = "other";
  EXPECT_FALSE(hc->Pass(h).has_value());

  ReportWebsocket r;
  r.id = "rep1";
  // An empty text is a valid query for this kind. The frame is compared as exact text, so a change
  // in key order or an additional field in the output would fail here.
  EXPECT_EQ(*ReportKind::Build("", Root())->Pass(r), R"({"code":200,"data":{"id":"rep1"}})");
}

}  // namespace
}  // namespace core::realtime
