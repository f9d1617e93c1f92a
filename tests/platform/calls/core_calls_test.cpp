// The core's own calls, through discovery of "core" like a peer's: the log write against a fake LogService, the
// user-token members, and the members whose checks, order or request differ from their shape.
#include "calls_fixture.h"
#include "core/core.pb.h"

namespace core::platform::testing {
namespace {

// Keeps the error and drops the success value, so that members answering raw bytes fit the Status
// column of the case table below.
Status AsStatus(const Result<std::string>& r) { return r ? Ok() : Status(core::Fail(r.error())); }

// Tests here work against core_, the fake that the base fixture starts afresh for each test, so
// recorded calls and issued tokens belong to one test alone.
class CoreCalls : public CallsTest {
 protected:
  // Collects each authorization value of the last call, since the metadata can hold several under
  // one key. Comparing the whole list with a one-element vector proves that one token was sent: a
  // service token travelling beside a user token would show up as a second element. Without the
  // key the list is empty.
  std::vector<std::string> Authorizations(const std::string& method) {
    std::vector<std::string> out;
    auto call = core_->Last(method);
    auto [b, e] = call.metadata.equal_range("authorization");
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
};

TEST_F(CoreCalls, CreateLogStoresTheEntryThroughTheLogService) {
  core_->Reply("/core.LogService/Create", fakes::OkResponse(R"({"id":"log-1"})"));
  Json entry = {{"module", "backup"}, {"action", "export"}, {"diff", {{"name", {"a", "b"}}}}};
  Json stored = Json::object();
  auto st = CreateLog(C(), Ctx(), "p1", entry, &stored);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(stored, Json::parse(R"({"id":"log-1"})"));
  auto call = core_->Last("/core.LogService/Create");
  // The sent text is parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(Json::parse(call.Request<api::CreateRequest>().data()), entry);
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");
  EXPECT_EQ(Authorizations("/core.LogService/Create"), std::vector<std::string>{kServiceToken});

  // An absent entry is refused before anything is sent; a target that cannot take the reply fails although the
  // core stored the entry; the core's refusal carries its info.
  size_t sent = core_->Calls("/core.LogService/Create").size();
  ExpectPlain(CreateLog(C(), Ctx(), "p1", Doc(), &stored).error(), "插入数据为空");
  EXPECT_EQ(core_->Calls("/core.LogService/Create").size(), sent);
  // The fake still answers {"id":"log-1"}, an object, which cannot be decoded into a list of ints.
  std::vector<int> wrong;
  st = CreateLog(C(), Ctx(), "p1", entry, &wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("解析请求结果错误, ")) << st.error().Text();
  // The 400 here is the reply's own code and is not carried over: ExpectReplyText wants status 0
  // and code 0, with "参数错误" as the message and the detail in the text.
  core_->Reply("/core.LogService/Create", fakes::FailedResponse(400, "参数错误", "bad module"));
  ExpectReplyText(CreateLog(C(), Ctx(), "", entry, &stored).error(), "参数错误", "bad module");
  EXPECT_EQ(core_->Last("/core.LogService/Create").Metadata("x-request-project"), "default");
}

TEST_F(CoreCalls, UserTokenMembersSendTheUsersTokenInsteadOfTheServices) {
  Json out;
  ASSERT_TRUE(GetCurrentUserInfo(C(), Ctx(), "p1", "user-tok", &out));
  EXPECT_EQ(Authorizations("/core.UserService/GetCurrentUserInfo"), std::vector<std::string>{"user-tok"});
  // The token travels in the metadata, and the token field of the request stays empty.
  EXPECT_EQ(core_->Last("/core.UserService/GetCurrentUserInfo").Request<::core::LoginUserRequest>().token(), "");
  ASSERT_TRUE(AdminRoleCheck(C(), Ctx(), "p1", "user-tok", &out));
  EXPECT_EQ(Authorizations("/core.RoleService/AdminRoleCheck"), std::vector<std::string>{"user-tok"});
  ASSERT_TRUE(GetWarningFilterIDs(C(), Ctx(), "p1", "user-tok", &out));
  EXPECT_EQ(Authorizations("/core.TableDataService/GetWarningFilterIDs"), std::vector<std::string>{"user-tok"});
  // The count covers the three calls above, so a single one that asked for the service's token
  // would break it.
  EXPECT_EQ(core_->TokensIssued(), 0);  // no service token was needed

  // An empty token is refused by all three members, but the first one has a text of its own.
  ExpectPlain(GetCurrentUserInfo(C(), Ctx(), "p1", "", &out).error(), "token is empty");
  ExpectPlain(AdminRoleCheck(C(), Ctx(), "p1", "", &out).error(), "无Token认证信息");
  ExpectPlain(GetWarningFilterIDs(C(), Ctx(), "p1", "", &out).error(), "无Token认证信息");
}

TEST_F(CoreCalls, ChecksRunInEachMembersOrder) {
  Json out;
  // The status is stored by value, so the calls have all run by the time the table is built and
  // the loop below merely inspects the outcomes.
  struct Case {
    const char* name;
    Status st;
    const char* message;
  };
  // An empty object counts as a present, encodable document. Rows pass it to get beyond the
  // document check and reach the next one.
  Json q = Json::object();
  // Many rows break several rules at once, and the message shows which check comes first. With
  // table, id and document all missing, ReplaceTableData complains about the data but
  // UpdateTableData about the table. Given "t1" and q, UpdateTableData moves on to the id.
  // DeleteManyTableData encodes its query before it looks at the table, so the NaN row fails on
  // encoding although its table is empty too. Changing the order of checks in a member changes the
  // message its callers see.
  std::vector<Case> cases = {
      {"ReplaceUser", ReplaceUser(C(), Ctx(), "p1", "", Doc(), &out), "id为空"},
      {"ReplaceTableSchema", ReplaceTableSchema(C(), Ctx(), "p1", "", Doc(), &out), "id为空"},
      {"ReplaceTableRecord", ReplaceTableRecord(C(), Ctx(), "p1", "", Doc(), &out), "id为空"},
      {"CreateUser", CreateUser(C(), Ctx(), "p1", Doc(), &out), "插入数据为空"},
      {"DeviceByGroup", QueryTableSchemaDeviceByDriverAndGroup(C(), Ctx(), "p1", "d1", "", &out), "groupId is empty"},
      {"ByTableId", QueryTableDataByTableId(C(), Ctx(), "p1", "", q, &out), "记录id为空"},
      {"UpdateTableData", UpdateTableData(C(), Ctx(), "p1", "", "", Doc(), &out), "表为空"},
      {"UpdateTableData id", UpdateTableData(C(), Ctx(), "p1", "t1", "", q, &out), "id为空"},
      {"ReplaceTableData", ReplaceTableData(C(), Ctx(), "p1", "", "", Doc(), &out), "更新数据为空"},
      {"ReplaceTableDataByDB", ReplaceTableDataByDB(C(), Ctx(), "p1", "", "", Doc(), &out), "更新数据为空"},
      {"UpdateTableDataByDB", UpdateTableDataByDB(C(), Ctx(), "p1", "", "", Doc(), &out), "表为空"},
      {"CreateTableData", CreateTableData(C(), Ctx(), "p1", "", Doc(), &out), "表为空"},
      {"CreateManyTableData", CreateManyTableData(C(), Ctx(), "p1", "t1", Doc(), &out), "插入数据为空"},
      {"DeleteTableData", DeleteTableData(C(), Ctx(), "p1", "", "", &out), "表为空"},
      {"DeleteManyTableData", DeleteManyTableData(C(), Ctx(), "p1", "", Unencodable(), &out),
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"DeleteManyTableData table", DeleteManyTableData(C(), Ctx(), "p1", "", q, &out), "表为空"},
      {"UpdateManyTableData", UpdateManyTableData(C(), Ctx(), "p1", "", Unencodable(), q, &out),
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"UpdateManyTableData table", UpdateManyTableData(C(), Ctx(), "p1", "", q, q, &out), "表为空"},
      {"UpdateManyByDB", UpdateManyTableDataByDB(C(), Ctx(), "p1", "", q, &out), "表为空"},
      {"FindTagByID both", AsStatus(FindTagByID(C(), Ctx(), "p1", "", "", &out)), "表为空"},
      {"FindTagByID id", AsStatus(FindTagByID(C(), Ctx(), "p1", "t1", "", &out)), "资产id为空"},
      {"GetTableData id", AsStatus(GetTableData(C(), Ctx(), "p1", "t1", "", &out)), "id为空"},
      {"CommandById table", FindTableDataCommandById(C(), Ctx(), "p1", "", "r1", &out), "表或记录id为空"},
      {"CommandById record", FindTableDataCommandById(C(), Ctx(), "p1", "t1", "", &out), "表或记录id为空"},
      {"FindTableCommandById", FindTableCommandById(C(), Ctx(), "p1", "", &out), "id为空"},
      {"UpdateSystemVariable", UpdateSystemVariable(C(), Ctx(), "p1", "v1", Doc(), &out), "更新数据为空"},
      {"CreateTaskManager", CreateTaskManager(C(), Ctx(), "p1", Doc(), &out), "插入数据为空"},
      {"CreateUser unencodable", CreateUser(C(), Ctx(), "p1", Unencodable(), &out), "marshal 插入数据为空"},
      {"UpdateTableRecord unencodable", UpdateTableRecord(C(), Ctx(), "p1", "r1", Unencodable(), &out),
       "marshal 更新数据为空"},
      {"UpdateManyByDB unencodable", UpdateManyTableDataByDB(C(), Ctx(), "p1", "t1", Unencodable(), &out),
       "marshal 更新数据为空"},
      {"FindDept unencodable", FindTableDataDeptByDeptIDs(C(), Ctx(), "p1", Unencodable(), &out),
       "序列化查询参数为空, json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    // The assertion must stop the test on an unexpected success, because the next line reads the
    // error.
    ASSERT_FALSE(c.st);
    ExpectPlain(c.st.error(), c.message);
  }
  // No row left a recorded call at the core, so these checks come before anything is sent.
  EXPECT_TRUE(core_->Calls().empty());
}

TEST_F(CoreCalls, StubFirstMembersReachTheHolderBeforeTheirChecks) {
  // This has to come before any other call: a holder that has already connected would keep
  // working. It closes the client's own etcd connection and leaves the one the fakes registered
  // through open.
  BreakDiscovery();
  Json out;
  // Both calls also carry a bad argument, an empty token and a NaN document. With discovery
  // working they fail on those, as the tests above show. Here the dial error wins, which proves
  // that the client is fetched before the arguments are checked.
  for (auto st : {GetWarningFilterIDs(C(), Ctx(), "p1", "", &out),
                  FindTableDataDeptByDeptIDs(C(), Ctx(), "p1", Unencodable(), &out)}) {
    ASSERT_FALSE(st);
    // Just the prefix is compared, since the rest of the text comes from the underlying connection
    // error.
    EXPECT_TRUE(st.error().Text().starts_with("获取客户端错误,grpc.Dial error: ")) << st.error().Text();
  }
  // Check-first members fail on their checks without reaching it.
  ExpectPlain(AdminRoleCheck(C(), Ctx(), "p1", "", &out).error(), "无Token认证信息");
  // The document is valid, so the empty record id is the one argument to complain about.
  ExpectPlain(QueryTableDataByTableId(C(), Ctx(), "p1", "", Json::object(), &out).error(), "记录id为空");
}

TEST_F(CoreCalls, RequestsThatDifferFromTheirShape) {
  Json out;
  // An empty driver is accepted and sent as it is, whereas an empty group is refused in the case
  // table above.
  ASSERT_TRUE(QueryTableSchemaDeviceByDriverAndGroup(C(), Ctx(), "p1", "", "g1", &out));
  auto dev = core_->Last("/core.TableSchemaService/QueryDeviceByDriverAndGroup").Request<::core::GetDeviceRequest>();
  EXPECT_EQ(dev.driver(), "");
  EXPECT_EQ(dev.group(), "g1");
  ASSERT_TRUE(QueryEmulator(C(), Ctx(), "p1", &out));
  // This member takes no query and leaves the field empty, where an absent document elsewhere is
  // sent as "null".
  EXPECT_EQ(core_->Last("/core.TableSchemaService/QueryEmulator").Request<api::QueryRequest>().query(), "");
  // The query has to be encodable, but absent data is let through and arrives as the text "null".
  ASSERT_TRUE(UpdateManyTableData(C(), Ctx(), "p1", "t1", Json{{"a", 1}}, Doc(), &out));
  auto many = core_->Last("/core.TableDataService/UpdateMany").Request<::core::MultiUpdateDataRequest>();
  EXPECT_EQ(many.table(), "t1");
  EXPECT_EQ(many.query(), R"({"a":1})");
  EXPECT_EQ(many.data(), "null");
  // The outer braces list the array's elements, the next pair makes the object and the inner pair
  // its key and value, giving [{"id":"r1"}]. The list goes out in the data field and the query
  // stays empty.
  ASSERT_TRUE(UpdateManyTableDataByDB(C(), Ctx(), "p1", "t1", Json::array({{{"id", "r1"}}}), &out));
  auto bydb = core_->Last("/core.TableDataService/UpdateManyByDB").Request<::core::MultiUpdateDataRequest>();
  EXPECT_EQ(bydb.query(), "");
  EXPECT_EQ(bydb.data(), R"([{"id":"r1"}])");
  // Absent ids are not refused: they are encoded as "null", while a NaN document fails.
  ASSERT_TRUE(FindTableDataDeptByDeptIDs(C(), Ctx(), "p1", Doc(), &out));
  EXPECT_EQ(core_->Last("/core.TableDataService/FindTableDataDeptByDeptIDs").Request<api::CreateRequest>().data(),
            "null");
  // Table, id and data have different values, so swapped fields in the request would be noticed.
  ASSERT_TRUE(ReplaceTableData(C(), Ctx(), "p1", "t1", "r1", Json{{"v", 2}}, &out));
  auto rep = core_->Last("/core.TableDataService/Replace").Request<::core::UpdateDataRequest>();
  EXPECT_EQ(rep.table(), "t1");
  EXPECT_EQ(rep.id(), "r1");
  EXPECT_EQ(rep.data(), R"({"v":2})");
  ASSERT_TRUE(CreateTableData(C(), Ctx(), "p1", "t1", Json::object(), &out));  // an empty map is a document
  EXPECT_EQ(core_->Last("/core.TableDataService/Create").Request<::core::CreateDataRequest>().data(), "{}");
}

TEST_F(CoreCalls, DecodingAndCountRules) {
  // The table query: an empty result leaves the target and answers the count; a result that does not fit
  // answers the count beside the failure.
  core_->Reply("/core.TableDataService/QueryByDB", fakes::OkResponse("", 3));
  // The target starts with a recognisable value, so that any write to it would show.
  Json untouched = "kept";
  auto q = QueryTableDataByDB(C(), Ctx(), "p1", "t1", Doc(), &untouched);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(untouched, "kept");
  // An object cannot be decoded into a vector, so the call fails, yet the count 3 from the reply
  // is still handed back.
  core_->Reply("/core.TableDataService/QueryByDB", fakes::OkResponse(R"({"not":"a list"})", 3));
  std::vector<Json> rows;
  q = QueryTableDataByDB(C(), Ctx(), "p1", "t1", Doc(), &rows);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.count, 3);
  // The absent query was sent as "null" and not refused.
  EXPECT_EQ(core_->Last("/core.TableDataService/QueryByDB").Request<::core::QueryDataRequest>().query(), "null");

  // The counted queries decode always and answer 0 with every failure.
  core_->Reply("/core.LogService/Query", fakes::OkResponse("", 9));
  auto l = QueryLog(C(), Ctx(), "p1", Json::object(), &rows);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.count, 0);
  core_->Reply("/core.MessageService/Query", fakes::OkResponse(R"([{"id":"m1"}])", 9));
  Json msgs;
  auto m = QueryMessage(C(), Ctx(), "p1", Json::object(), &msgs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.count, 9);
  // The previous answer left 9 in m, so the 0 below comes from this failed call.
  core_->Reply("/core.MessageService/Query", fakes::FailedResponse(1, "x", "y"));
  m = QueryMessage(C(), Ctx(), "p1", Json::object(), &msgs);
  EXPECT_EQ(m.count, 0);

  // The delete shape decodes always; the get shape without a target answers the raw bytes.
  core_->Reply("/core.TableDataService/DeleteByDB", fakes::OkResponse(""));
  Json out;
  EXPECT_TRUE(DeleteTableDataByDB(C(), Ctx(), "p1", "t1", "r1", &out).error().Text().starts_with(
      "解析请求结果错误, "));
  core_->Reply("/core.TableDataService/Get", fakes::OkResponse(R"({"id":"r1","v":1})"));
  // With no target the result is not decoded for the caller, and the reply's text comes back byte
  // for byte.
  auto raw = GetTableData(C(), Ctx(), "p1", "t1", "r1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"id":"r1","v":1})");
  // Leaving out the target does not relax the check of the reply: a refusal still fails the call.
  core_->Reply("/core.TableDataService/Get", fakes::FailedResponse(2, "x", "y"));
  EXPECT_FALSE(GetTableData(C(), Ctx(), "p1", "t1", "r1"));

  // A service the core does not serve answers Unimplemented.
  core_->FailWith("/core.TaskManagerService/Query", grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service"));
  ExpectPlain(QueryTaskManager(C(), Ctx(), "p1", Json::object(), &out).error(),
              "请求错误, rpc error: code = Unimplemented desc = unknown service");
}

}  // namespace
}  // namespace core::platform::testing
