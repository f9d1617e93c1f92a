// The configuration export and import: the routes in process on the engine, the rows on real databases.
#include <gtest/gtest.h>

#include <sstream>

#include "app/guard_fixture.h"
#include "endpoint_fixture.h"
#include "entity/catalog.h"
#include "entity/dept.h"
#include "entity/helpers/store_fixture.h"
#include "entity/role.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/http/form.h"
#include "system/config_db_api.h"

namespace core::system {
namespace {

using testing::Reply;
using testing::Serve;

// The route table binds operations of the form void (Handler::*)(http::Context&).
using Op = void (ConfigDbAPI::*)(http::Context&);
// A handler whose signature drifts from Op, or that gains an overload, stops the build here, next
// to the reason, and not somewhere inside the binding of the routes.
static_assert(std::is_same_v<decltype(&ConfigDbAPI::CollectionNames), Op> &&
              std::is_same_v<decltype(&ConfigDbAPI::Download), Op> && std::is_same_v<decltype(&ConfigDbAPI::Upload), Op>);

// An empty parent makes a root, so D("A", "") and D("B", "A") form a chain. The data setting is
// text that itself looks like JSON, with quotes, a null and non-ASCII characters; export and
// import have to carry it as a string, unchanged.
entity::Dept D(std::string id, std::string parent) {
  entity::Dept d;
  d.id = id;
  d.name = "部门" + id;
  d.parent = std::move(parent);
  d.full_name = "总部/" + id;
  d.data_setting = R"([{"table":{"id":"t1","title":"资产"},"selectType":"all","selectRecord":null,"query":{}}])";
  return d;
}

// The two flags are always opposite, so columns swapped on the way out or in would show in a
// comparison. The apostrophe in the description would end a literal if the text were ever pasted
// into SQL without escaping.
entity::Role R(std::string id, bool black) {
  entity::Role r;
  r.id = id;
  r.name = "角色" + id;
  r.permission = R"(["a.read","b.write"])";
  r.is_black_list = black;
  r.disabled = !black;
  r.description = "it's __project_id__";
  return r;
}

// Builds model, logic, handlers and engine afresh for a test, on the database the test parameter
// names. Requests go through the engine, while Rows and the Put calls work on the store beside it,
// so what a route answers is checked against what is really stored.
class ConfigDbTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone. Without this check
    // the lines below would go on and build a model on a store that may not be there.
    if (HasFatalFailure()) return;
    // The store client is shared by the whole program; the model only borrows it.
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    model_ = std::make_shared<ConfigDbModel>(db);
    ConfigDbOptions options;
    options.clock = core::SystemClock();
    options.max_size = kMaxSize;
    // The view is copied into a string, so nothing here depends on how long the caller keeps the
    // name alive. Capturing this is fine as long as the callback runs while the fixture exists.
    options.replaced = [this](std::string_view project) { replaced_.emplace_back(project); };
    api_ = std::make_shared<ConfigDbAPI>(std::make_shared<ConfigDbBll>(model_, options), auther_);
    engine_ = std::make_unique<http::Engine>("test");
    auto g = engine_->Group("/core/configDb");
    // The lambda holds its own shared_ptr to the handlers, so they live as long as the engine has
    // the route, whatever happens to api_.
    g.GET("/collectionNames", [api = api_](http::Context& c) { api->CollectionNames(c); });
    g.GET("/download", [api = api_](http::Context& c) { api->Download(c); });
    // The import's right is its row's: the guard decides it before the handler, as in the process.
    g.POST("/upload", core::testing::Guarded(core::testing::RightsGuardOf(auther_, db), Who::kAdmins,
                                             [api = api_](http::Context& c) { api->Upload(c); }));
    // Requests act as root unless a test passes another token to UploadAs. The token is made by
    // the same auther_ that the handlers and the guard check it with.
    token_ = testing::TokenFor(*auther_, project_, "root");
  }

  // 4 << 20 is 4,194,304 bytes: small enough for a test to exceed with a string in memory, yet far
  // above the 500 KB file of the nesting test, which must reach the JSON reader and not stop at
  // the size.
  static constexpr int64_t kMaxSize = 4 << 20;

  std::vector<std::pair<std::string, std::string>> Headers(bool with_token = true) const {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (with_token) h.emplace_back("Authorization", "Bearer " + token_);
    return h;
  }
  // The query is appended as it stands, so the caller supplies the question mark and the
  // percent-encoding; an empty string sends no parameter at all.
  Reply Download(const std::string& collections_query) {
    return Serve(*engine_, "GET", "/core/configDb/download" + collections_query, Headers());
  }
  Reply Upload(const std::string& collections, const std::string& file, bool with_token = true) {
    return UploadAs(collections, file, with_token ? token_ : "");
  }
  // An empty token leaves the Authorization header out altogether, which is a different request
  // from one with a bad token. The body is joined by hand, so neither collections nor file may
  // contain the delimiter line.
  Reply UploadAs(const std::string& collections, const std::string& file, const std::string& token) {
    // In the body the boundary gets two more dashes in front and, at the end, two behind. The line
    // break before a delimiter belongs to the delimiter, so the file part ends exactly where the
    // file argument ends.
    const std::string b = "----core-test-boundary";
    std::string body;
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n" + collections + "\r\n";
    // After C++ unescaping the header carries C:\\x\\export.json, which as a quoted string means
    // C:\x\export.json, the full path of a Windows client.
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\x\\\\export.json\"\r\n";
    body += "Content-Type: application/json\r\n\r\n" + file + "\r\n--" + b + "--\r\n";
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    // The boundary is quoted here and bare in the hand-made upload into another project, so the
    // two legal spellings are both exercised.
    h.emplace_back("Content-Type", "multipart/form-data; boundary=\"" + b + "\"");
    return Serve(*engine_, "POST", "/core/configDb/upload", h, body);
  }
  // Reads through the model, not through a route. EXPECT is used because ASSERT cannot return from
  // a function with a result; after a failed query the test is marked failed and goes on with an
  // empty list.
  std::vector<sql::Row> Rows(const std::string& collection) {
    auto r = model_->QueryAll(ctx_, project_, collection);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::vector<sql::Row>{};
  }

  // Initialised with the fixture, before SetUp runs, because the handlers, the guard and the token
  // maker all take this one instance.
  std::shared_ptr<auth::JWTAuth> auther_ = testing::TestAuther();
  std::shared_ptr<ConfigDbModel> model_;
  std::shared_ptr<ConfigDbAPI> api_;
  std::unique_ptr<http::Engine> engine_;
  std::string token_;
  std::vector<std::string> replaced_;  // the projects whose collections an import replaced, in order
};

TEST_P(ConfigDbTest, EveryRouteNeedsAValidToken) {
  auto h = Headers(false);
  EXPECT_EQ(Serve(*engine_, "GET", "/core/configDb/collectionNames", h).status, 401);
  EXPECT_EQ(Serve(*engine_, "GET", "/core/configDb/download?collections=%5B%22dept%22%5D", h).status, 401);
  // Here the 401 has to come before the file is looked at: "{}" is no valid export and would
  // otherwise give a 400.
  EXPECT_EQ(Upload(R"(["dept"])", "{}", false).status, 401);
  // The same headers are used again with a malformed token added. The status stays 401, so the
  // code in the body is what tells an invalid token.
  h.emplace_back("Authorization", "Bearer not.a.token");
  auto bad = Serve(*engine_, "GET", "/core/configDb/collectionNames", h);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Doc()["code"], core::kCodeTokenInvalid);
}

TEST_P(ConfigDbTest, CollectionNamesListsTheOfferedCollections) {
  auto r = Serve(*engine_, "GET", "/core/configDb/collectionNames", Headers());
  ASSERT_EQ(r.status, 200) << r.body;
  Json names = r.Doc();
  ASSERT_TRUE(names.is_array());
  EXPECT_EQ(names.size(), ConfigCollections().size());
  // Json{{"name", "dept"}} is the object {"name":"dept"}, and find compares whole elements. If the
  // entries ever gain a key, the searches below must gain it too, or they would find nothing
  // whatever the list holds.
  EXPECT_NE(std::find(names.begin(), names.end(), Json{{"name", "dept"}}), names.end());
  // Collections holding credentials are never exported.
  for (const char* secret : {"user", "setting", "oauth_app"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), Json{{"name", secret}}), names.end()) << secret;
  }
  // Every offered collection has a row type with an id.
  for (const auto& n : ConfigCollections()) {
    const sql::TableModel* m = model_->ModelOf(n);
    // ASSERT, since the next line dereferences the pointer; a name offered without a model ends
    // the test here with the name in the message.
    ASSERT_NE(m, nullptr) << n;
    EXPECT_NE(m->Find("id"), nullptr) << n;
  }
}

// The queries are percent-encoded: %7B%7D is {}, %5B1%5D is [1] and %5B%22user%22%5D is ["user"].
// A missing parameter and an empty one get the same answer.
TEST_P(ConfigDbTest, DownloadRefusesMissingOrUnknownCollections) {
  struct Case {
    const char* query;
    const char* detail;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"?collections=", "unexpected end of JSON input"},
      {"?collections=%7B%7D", "json: cannot unmarshal object into collection names"},
      {"?collections=%5B1%5D", "json: cannot unmarshal number into collection name"},
      {"?collections=%5B%22user%22%5D", "不支持的配置集合: user"},
  };
  for (const auto& c : cases) {
    auto r = Download(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.Doc()["detail"], c.detail) << c.query;
    // A refusal must not carry the attachment header, or a browser would save the error text as if
    // it were the export.
    EXPECT_EQ(r.headers.Get("Content-Disposition"), "") << c.query;
  }
}

TEST_P(ConfigDbTest, DownloadThenUploadRestoresTheRows) {
  Put(std::vector{D("A", ""), D("B", "A"), D("C", "B")});
  Put(std::vector{R("r1", true), R("r2", false)});
  // The snapshots are taken from the store, not from the exported file, so a field lost by the
  // export cannot also be missing from what it is compared with.
  auto dept_before = Rows("dept");
  auto role_before = Rows("role");
  ASSERT_EQ(dept_before.size(), 3u);

  // dept is asked for twice, yet the file must hold two collections and three departments: a
  // repeated name is exported once.
  auto file = Download("?collections=" + testing::Escape(R"(["role","dept","dept"])"));
  ASSERT_EQ(file.status, 200) << file.body;
  // rfind with start position 0 can match at the front alone, so a result of 0 means the header
  // starts with this text. What follows the last dash is left unchecked.
  EXPECT_EQ(file.headers.Get("Content-Disposition").rfind("attachment; filename=\"configdb-" + project_ + "-", 0), 0u)
      << file.headers.Get("Content-Disposition");
  Json doc = file.Doc();
  EXPECT_EQ(doc["format"], "core-configdb");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["project"], project_);
  ASSERT_EQ(doc["collections"].size(), 2u);
  EXPECT_EQ(doc["collections"]["dept"].size(), 3u);

  // Change the project after the export: rows removed, added and edited, and a collection the import leaves alone.
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "dept", "B").has_value());
  // The departments are now A, C and Z. To get back to A, B and C the import has to remove Z as
  // well as bring back B; merging the file into the table would not do.
  Put(std::vector{D("Z", "A")});
  // Passing false flips the blacklist and disabled flags too, so three fields of r1 differ from
  // the export before the import.
  entity::Role edited = R("r1", false);
  edited.name = "改名";
  // The item is given the address of the model, and a static one stays valid for the rest of the
  // program.
  static const sql::TableModel role_model = entity::Role::Model();
  ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "role", "r1", sql::Item(edited.ToRow(), &role_model)).has_value());
  entity::Catalog cat;
  cat.id = "k1";
  cat.name = "目录";
  Put(std::vector{cat});

  // Without a real difference at this point the equality checks after the upload would pass even
  // if the import did nothing.
  ASSERT_NE(Rows("dept"), dept_before);
  ASSERT_NE(Rows("role"), role_before);
  auto up = Upload(R"(["dept","role"])", file.body);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.Doc(), Json({{"status", "OK"}}));
  // Vectors are compared, so the rows must come back in the same order as well as with the same
  // values.
  EXPECT_EQ(Rows("dept"), dept_before);
  EXPECT_EQ(Rows("role"), role_before);
  EXPECT_EQ(Rows("catalog").size(), 1u);
  // What other modules keep of the project is dropped once, after the rows are written.
  EXPECT_EQ(replaced_, std::vector<std::string>{project_});

  // Into another project whose tables do not exist yet.
  std::string other = core::testing::RandomName("t_");
  // A token acts in its own project only: the root user of the other project uploads there.
  auto h = std::vector<std::pair<std::string, std::string>>{
      {"x-request-project", other}, {"Authorization", "Bearer " + testing::TokenFor(*auther_, other, "root")}};
  const std::string b = "b0undary";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[\"dept\"]\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.json\"\r\n\r\n" + file.body +
                     "\r\n--" + b + "--\r\n";
  h.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
  auto fresh = Serve(*engine_, "POST", "/core/configDb/upload", h, body);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  // Rows reads project_, so the other project is queried directly.
  auto copied = model_->QueryAll(ctx_, other, "dept");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, dept_before);
  (void)db_->DropDB(ctx_, other);
}

TEST_P(ConfigDbTest, UploadChangesNothingWhenAnyPartFails) {
  Put(std::vector{D("A", ""), D("B", "A")});
  Put(std::vector{R("r1", true)});
  auto dept_before = Rows("dept");
  auto role_before = Rows("role");
  auto file = Download("?collections=" + testing::Escape(R"(["dept","role"])"));
  ASSERT_EQ(file.status, 200) << file.body;

  // A collection the file lacks, one the import does not offer, a file that is no export, no file at all.
  EXPECT_EQ(Upload(R"(["dept","catalog"])", file.body).Doc()["detail"], "导入文件中没有集合 catalog");
  EXPECT_EQ(Upload(R"(["dept","user"])", file.body).Doc()["detail"], "不支持的配置集合: user");
  // The dept list in this file is valid, but format and version are missing, and that alone must
  // be enough for a refusal.
  EXPECT_EQ(Upload(R"(["dept"])", R"({"collections": {"dept": []}})").status, 400);
  EXPECT_EQ(Upload("", file.body).Doc()["detail"], "unexpected end of JSON input");

  // A row that the database refuses (two roles with one id) rolls back the departments replaced before it.
  Json doc = file.Doc();
  // The file now says dept [] and role [r1, r1]. If the departments were committed on their own, A
  // and B would be gone when the second r1 is refused; finding both snapshots intact shows that
  // the collections succeed or fail together.
  doc["collections"]["dept"] = Json::array();
  doc["collections"]["role"].push_back(doc["collections"]["role"][0]);
  auto refused = Upload(R"(["dept","role"])", doc.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Doc()["code"], 100030001) << refused.body;  // the database's refusal, not a check of the file
  EXPECT_EQ(Rows("dept"), dept_before);
  EXPECT_EQ(Rows("role"), role_before);

  EXPECT_TRUE(replaced_.empty()) << "a refused import has nothing to drop";

  // The collections part is a valid empty list, so the missing file part is the one thing left to
  // complain about.
  auto no_file = Serve(*engine_, "POST", "/core/configDb/upload",
                       {{"x-request-project", project_},
                        {"Authorization", "Bearer " + token_},
                        {"Content-Type", "multipart/form-data; boundary=x"}},
                       "--x\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[]\r\n--x--\r\n");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.Doc()["detail"], "http: no such file");
}

TEST_P(ConfigDbTest, UploadChecksEveryRowAgainstItsRowTypeBeforeWriting) {
  Put(std::vector{R("r1", true)});
  entity::Table t;
  t.id = "t1";
  t.title = "资产";
  t.order = 2;
  Put(std::vector{t});
  auto role_before = Rows("role");
  auto table_before = Rows("table");
  auto file = Download("?collections=" + testing::Escape(R"(["role","table"])"));
  ASSERT_EQ(file.status, 200) << file.body;
  // Kept const and copied for each case, so that a fault from one case does not stay in the
  // document of the next.
  const Json good = file.Doc();

  // Each fault sits in a row after a good one, so a store that wrote as it read would have changed something.
  struct Case {
    const char* collection;
    // Some rows depend on exact lengths. The NUL name is built with length 3, since from a plain
    // literal the string would end after "a"; the creator has 40 characters against a limit of 24.
    Json row;
    const char* detail;
  } cases[] = {
      {"role", {{"name", "无id"}}, "集合 role 的第 2 行没有 id"},
      {"role", {{"id", ""}, {"name", "空id"}}, "集合 role 的第 2 行没有 id"},
      {"role", {{"id", "r9"}, {"name", "n"}, {"disabled", "maybe"}}, "集合 role 的第 2 行字段 disabled 应为布尔值"},
      {"role", {{"id", "r9"}, {"name", "n"}, {"createTime", "not a time"}},
       "集合 role 的第 2 行字段 createTime 不是有效的时间"},
      {"role", {{"id", "r9"}, {"name", nullptr}}, "集合 role 的第 2 行字段 name 不能为空"},
      {"role", {{"id", "r9"}, {"name", std::string("a\0b", 3)}}, "集合 role 的第 2 行字段 name 含有 NUL 字符"},
      {"table", {{"id", "t9"}, {"title", "x"}, {"order", "abc"}}, "集合 table 的第 2 行字段 order 应为数字"},
      {"table", {{"id", "t9"}, {"title", "x"}, {"creator", std::string(40, 'a')}},
       "集合 table 的第 2 行字段 creator 长度超过 24 个字符"},
      {"table", {{"id", "t9"}, {"title", 5}}, "集合 table 的第 2 行字段 title 应为文本"},
      {"table", Json::array({1}), "集合 table 的第 2 行不是对象"},
  };
  for (const auto& c : cases) {
    Json doc = good;
    // The good file holds one row per collection, so the faulty row becomes the second. The
    // messages count from 1, hence 第 2 行 in every expected text.
    doc["collections"][c.collection].push_back(c.row);
    auto r = Upload(R"(["role","table"])", doc.dump());
    EXPECT_EQ(r.status, 400) << c.detail << ": " << r.body;
    EXPECT_EQ(r.Doc()["detail"], c.detail) << r.body;
    EXPECT_EQ(Rows("role"), role_before) << c.detail;
    EXPECT_EQ(Rows("table"), table_before) << c.detail;
  }
  // The good file still goes in.
  EXPECT_EQ(Upload(R"(["role","table"])", good.dump()).status, 200);
  EXPECT_EQ(Rows("table"), table_before);
}

TEST_P(ConfigDbTest, ReplaceRemovesEveryRowOfTheCollection) {
  Put(std::vector{R("r1", true), R("r2", false)});
  // A row without an id, as older imports left them where the database allows it (SQLite's text primary key).
  static const sql::TableModel role_model = entity::Role::Model();
  // Whether the row gets in depends on the database, so the result is kept and the count of 3 (r1,
  // r2 and this one) is checked only where it did. The rest of the test holds either way.
  bool ghost = db_->Create(ctx_, project_, "role", sql::Item(Json{{"name", "无id角色"}}, &role_model)).has_value();
  if (ghost) EXPECT_EQ(Rows("role").size(), 3u);
  auto file = Download("?collections=" + testing::Escape(R"(["role"])"));
  ASSERT_EQ(file.status, 200) << file.body;
  Json doc = file.Doc();
  // The right-hand side copies the row before the list is replaced, leaving a list of one. Which
  // row came first does not matter, because it is given the id r1 below.
  doc["collections"]["role"] = Json::array({doc["collections"]["role"][0]});
  doc["collections"]["role"][0].erase("id");
  // The exported row without its id is refused; with only r1 kept, r2 and the row without an id go.
  EXPECT_EQ(Upload(R"(["role"])", doc.dump()).status, 400);
  doc["collections"]["role"][0]["id"] = "r1";
  ASSERT_EQ(Upload(R"(["role"])", doc.dump()).status, 200);
  auto after = Rows("role");
  // On failure the message prints the rows that are left, which shows whether r2 or the row
  // without an id survived.
  ASSERT_EQ(after.size(), 1u) << Json(after).dump();
  EXPECT_EQ(after[0]["id"], "r1");
}

TEST_P(ConfigDbTest, UploadNeedsAnAdministratorOrTheRootUser) {
  Put(std::vector{R("r1", true)});
  entity::User plain;
  plain.id = "u1";
  plain.name = "普通用户";
  plain.password = "x";
  // The administrator starts as a copy of the ordinary user, so apart from id and name the two
  // differ in is_super alone, and that flag must account for the different answers.
  entity::User admin = plain;
  admin.id = "u2";
  admin.name = "管理员";
  admin.is_super = true;
  Put(std::vector{plain, admin});
  auto before = Rows("role");
  auto file = Download("?collections=" + testing::Escape(R"(["role"])"));
  ASSERT_EQ(file.status, 200) << file.body;
  Json emptied = file.Doc();
  // An empty list is a valid import that clears the collection. An upload that wrongly got through
  // would therefore show at once as missing roles.
  emptied["collections"]["role"] = Json::array();

  // An ordinary user holds no right to it; a token whose user the project does not hold is no caller at all.
  for (const auto& [user, detail] : {std::pair{"u1", "无访问权限"}, std::pair{"nobody", "令牌失效"}}) {
    // Both tokens come from the right auther and for this project, so they are well formed; the
    // refusals rest on what the project knows of the user.
    auto r = UploadAs(R"(["role"])", emptied.dump(), testing::TokenFor(*auther_, project_, user));
    EXPECT_EQ(r.status, 401) << user << ": " << r.body;
    EXPECT_EQ(r.Doc()["detail"], detail) << r.body;
    EXPECT_EQ(Rows("role"), before) << user;
  }
  auto ok = UploadAs(R"(["role"])", emptied.dump(), testing::TokenFor(*auther_, project_, "u2"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(Rows("role").empty());
}

TEST_P(ConfigDbTest, HostileFilesAreRefusedAndTheProcessStaysUp) {
  Put(std::vector{R("r1", true)});
  auto before = Rows("role");
  // A role permission nested 250,000 deep (500 KB): refused while reading, before any row is built.
  std::string deep = R"({"collections":{"role":[{"id":"r2","name":"n","permission":)" + std::string(250000, '[') +
                     std::string(250000, ']') + R"(}]},"format":"core-configdb","version":1})";
  // The exact text shows that the nesting limit stopped the file, and not the size limit or a
  // later check of the row.
  auto r = Upload(R"(["role"])", deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Doc()["detail"], "json: nesting depth exceeds 64");
  // The same depth in the collections parameter.
  auto q = Upload(std::string(100000, '[') + std::string(100000, ']'), deep);
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(Rows("role"), before);

  // A collection named twice would be replaced by whichever came last.
  auto twice = Upload(R"(["role"])", R"({"collections":{"role":[],"role":[]},"format":"core-configdb","version":1})");
  // Both lists are empty, so an import that let either of them win would have removed r1.
  EXPECT_EQ(twice.Doc()["detail"], "导入文件中的集合 role 出现了多次");
  EXPECT_EQ(Rows("role"), before);
}

TEST_P(ConfigDbTest, BodiesOverTheSizeLimitAre413) {
  Put(std::vector{R("r1", true)});
  auto before = Rows("role");
  // The file part alone is one byte over the limit, before the multipart framing is added. Its
  // spaces are no JSON either, so 413 instead of 400 shows that size is decided first.
  std::string big(kMaxSize + 1, ' ');
  auto r = Upload(R"(["role"])", big);
  EXPECT_EQ(r.status, 413) << r.body;
  // A declared length over the limit is refused without looking at the body.
  auto declared = Serve(*engine_, "POST", "/core/configDb/upload",
                        {{"x-request-project", project_},
                         {"Authorization", "Bearer " + token_},
                         {"Content-Length", std::to_string(200 << 20)},
                         {"Content-Type", "multipart/form-data; boundary=x"}},
                        "");
  // 200 << 20 declares 209,715,200 bytes while the body sent is empty, so the header alone must
  // lead to the 413.
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(Rows("role"), before);
}

// Needs no database, hence TEST and not TEST_P. The writer is driven in its required order: a
// collection is begun, its rows follow, and End closes the document.
TEST(ConfigDbStream, WriterOutputReadsBackRowByRow) {
  std::string text;
  ConfigDbWriter w([&](std::string_view s) {
    text += s;
    return Ok();
  });
  ASSERT_TRUE(w.BeginCollection("a").has_value());
  ASSERT_TRUE(w.Row(Json{{"id", "1"}, {"v", "<&>"}}).has_value());
  ASSERT_TRUE(w.Row(Json{{"id", "2"}}).has_value());
  // Begun and left without rows, this collection must still appear in the output as "b":[].
  ASSERT_TRUE(w.BeginCollection("b").has_value());
  ASSERT_TRUE(w.End("p", "2024-05-01T00:00:00Z").has_value());
  // Comparing parsed documents leaves key order and white space free, while "<&>" still has to
  // read back as the same three characters.
  Json doc = Json::parse(text);
  EXPECT_EQ(doc, Json::parse(R"({"collections":{"a":[{"id":"1","v":"<&>"},{"id":"2"}],"b":[]},
      "exportTime":"2024-05-01T00:00:00Z","format":"core-configdb","project":"p","version":1})"));

  std::vector<std::pair<std::string, size_t>> seen;
  std::istringstream in(text);
  auto info = ReadConfigDbFile(in, {"a"}, 0, [&](const std::string& c, size_t pos, Json& row) {
    seen.emplace_back(c + ":" + row["id"].get<std::string>(), pos);
    return Ok();
  });
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->format, "core-configdb");
  EXPECT_EQ(info->version, 1);
  // The reader reports b although only a was asked for and b has no rows: the set tells what the
  // file contains, not what was delivered to the callback.
  EXPECT_EQ(info->collections, (std::set<std::string>{"a", "b"}));
  // Positions start at 1, like the row numbers in the import's error messages.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{{"a:1", 1}, {"a:2", 2}}));

  // A failing sink ends the export and keeps failing.
  ConfigDbWriter failing([](std::string_view) -> Status { return Fail(Errorf("disk full")); });
  EXPECT_EQ(failing.BeginCollection("a").error().Text(), "disk full");
  EXPECT_FALSE(failing.End("p", "t").has_value());
}

TEST(ConfigDbStream, ReaderRefusesMalformedDocuments) {
  struct Case {
    const char* text;
    // Compared as a prefix, so a message may go on with details after this text.
    const char* detail_start;
  } cases[] = {
      {"", "导入文件不是有效的配置导出文件"},
      {"[]", "导入文件不是有效的配置导出文件"},
      {R"({"collections":[]})", "导入文件不是有效的配置导出文件"},
      {R"({"collections":{"a":{}}})", "导入文件中的集合 a 不是列表"},
      {R"({"collections":{"a":5}})", "导入文件中的集合 a 不是列表"},
      {R"({"collections":{"a":[{"id":"1"},"x"]}})", "集合 a 的第 2 行不是对象"},
      {R"({"collections":{"a":[{"id":"1"}]})", "导入文件不是有效的配置导出文件"},  // cut short
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    // The callback accepts whatever it is given, so a failure can come from the reader alone.
    auto r = ReadConfigDbFile(in, {"a"}, 0, [](const std::string&, size_t, Json&) { return Ok(); });
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Text().starts_with(c.detail_start)) << c.text << " -> " << r.error().Text();
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidInput)) << c.text;
  }
  // Rows of collections nobody asked for are skipped, however they look.
  std::istringstream other(R"({"collections":{"b":[1,[2],{"x":{}}]},"format":"core-configdb"})");
  // The text has no version and the read still succeeds, so the reader itself does not insist on
  // one.
  int rows = 0;
  auto ok = ReadConfigDbFile(other, {"a"}, 0, [&](const std::string&, size_t, Json&) {
    ++rows;
    return Ok();
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(rows, 0);
}

TEST_P(ConfigDbTest, RoleNameHoldingNulIsRefusedOnPostgres) {
  // PostgreSQL text ends at NUL: "admin\u0000-shadow" would be stored as "admin". The store refuses the value, so the
  // upload answers 400 and changes nothing.
  if (GetParam() != "postgres") return;
  Put(std::vector{R("r1", true)});
  auto role_before = Rows("role");
  auto file = Download("?collections=" + testing::Escape(R"(["role"])"));
  ASSERT_EQ(file.status, 200) << file.body;
  Json doc = file.Doc();
  // A copy of the stored role with a new id, so the NUL in the name is the one thing wrong with
  // it.
  Json shadow = doc["collections"]["role"][0];
  shadow["id"] = "r2";
  // The length is 5 for "admin", 1 for the NUL and 7 for "-shadow". Without it the string would
  // end at "admin" and the test would upload a harmless name.
  shadow["name"] = std::string("admin\0-shadow", 13);
  doc["collections"]["role"].push_back(shadow);
  auto up = Upload(R"(["role"])", doc.dump());
  // The import's row check refuses it before the store does (which would answer 100030001 on its own).
  EXPECT_EQ(up.status, 400) << up.body;
  EXPECT_EQ(Rows("role"), role_before) << "nothing stored";
}

// Runs each TEST_P of the fixture once per database name. GetParam returns that name, so the test
// for PostgreSQL alone compares against exactly this spelling.
INSTANTIATE_TEST_SUITE_P(Db, ConfigDbTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         core::testing::DialectLabel);

// The text before the first delimiter is dropped, a line break inside a value is kept and the one
// before a delimiter is not. "--X" in the JSON is just the beginning of the delimiter "--XY" and
// must stay content. Of the file name a/b/c.json the last component remains.
TEST(ParseMultipart, Forms) {
  auto form = http::ParseMultipart("multipart/form-data; boundary=XY",
                             "preamble\r\n--XY\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nline1\r\nline2\r\n"
                             "--XY\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a/b/c.json\"\r\n"
                             "Content-Type: application/json\r\n\r\n{\"k\":\"--X\"}\r\n--XY--\r\n");
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(form->Value("v"), "line1\r\nline2");
  auto f = form->File("f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->file_name, "c.json");
  EXPECT_EQ((*f)->content, "{\"k\":\"--X\"}");
  // A part without a filename is a value and must not be found as a file.
  EXPECT_FALSE(form->File("v").has_value());

  EXPECT_EQ(http::ParseMultipart("application/json", "{}").error().Text(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(http::ParseMultipart("multipart/form-data", "").error().Text(), "multipart: boundary is missing");
  // A body that stops before the closing delimiter is refused, since the value could have been cut
  // short on the way.
  EXPECT_FALSE(http::ParseMultipart("multipart/form-data; boundary=XY",
                                    "--XY\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nunterminated")
                   .has_value());
}

}  // namespace
}  // namespace core::system
