// Components through the running binary on PostgreSQL: ownership of the list, the reads and the changes, the name
// rule over every owner, hostile bodies; the export of a document with the library files it refers to, its save
// into the media library, and the offline and online imports into the caller's custom component folder, with
// hostile names, archives and peers.
#include <sys/stat.h>

#include <regex>
#include <set>

#include "../media/zip_inspect.h"
#include "archive_helpers.h"
#include "dashboard_core.h"
#include "util/url_text.h"

namespace core::dashboard::testing {
namespace {

// One reply as the tests read it. body keeps the exact bytes, which is what an exported archive is
// read from; json is the same body parsed, and a discarded value where the body is no JSON.
struct Raw {
  int status = 0;
  std::string body;
  core::http::Headers headers;
  Json json;
};

// A copy's name: a fresh UUID followed by the base name (the submatch).
const std::regex& UuidName() {
  // Lower-case hex digits only, grouped 8-4-4-4-12. Nothing separates the UUID from the base name,
  // so the group starts right after its 36th character. The static keeps one compiled pattern for
  // all calls.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(.*)$");
  return re;
}

// One server process and one files folder serve the whole suite, while each test registers a
// project of its own with two users. Rows and media folders are kept apart by the project name, so
// tests may reuse names such as "C1" or "N".
class ComponentTest : public ::testing::Test {
 protected:
  // A failed start is only recorded here; SetUp asserts on start_error, so each test then fails
  // with the reason before it sends a request.
  static void SetUpTestSuite() {
    std::string why;
    // The order matters: the files folder lies below core->dir(), both configurations quote that
    // folder, and both are set before Start.
    core = new DashboardCore();
    files = new std::string(core->dir() + "/files");
    // The media library and the imports see the same folders.
    core->SetExtraConfig(fmt::format(
        "FileServer: \"{0}\"\nMediaLibraryPath: media\nUserFilesPath: users\nSystemDefaultMediaLibrary: builtin\n"
        "Outside: {{Timeout: 2}}\n",
        *files));
    // Doubled braces come out of fmt as single ones; only {0} is replaced, by the files folder.
    core->SetAppConfig(
        fmt::format("  FileServer: {{FileServerType: LOCALHOST, FileServer: \"{0}\", MediaLibraryPath: media, "
                    "UserFilesPath: users}}\n",
                    *files));
    if (!core->Start(0, &why)) start_error = why;
  }
  static void TearDownTestSuite() {
    delete core;
    delete files;
  }
  // A fatal failure here keeps the test body from running. root_ is the token Register returns and
  // creates both users; u1_ and u2_ are their ids, t1_ and t2_ their own login tokens.
  void SetUp() override {
    ASSERT_TRUE(start_error.empty()) << start_error;
    p_ = core::testing::RandomName("comp_");
    root_ = core->Register(p_);
    u1_ = core->User(p_, root_, "cu1", {});
    u2_ = core->User(p_, root_, "cu2", {});
    t1_ = core->Login(p_, "cu1");
    t2_ = core->Login(p_, "cu2");
    ASSERT_FALSE(u1_.empty());
    ASSERT_FALSE(t2_.empty());
  }
  // The server runs on for the next test, so both the project's stored data and its media folder
  // have to go here.
  void TearDown() override {
    DropProject(p_);
    fs::remove_all(fs::path(*files) / "media" / p_);
  }

  // JSON is assumed only when the caller passes no header and a body; Upload brings its multipart
  // type and gets no second Content-Type. An empty token leaves the Authorization header out. Each
  // call uses a new client, so nothing carries over between requests.
  Raw Send(const std::string& method, const std::string& path, const std::string& token, const std::string& body = "",
           std::vector<std::string> headers = {}) {
    core::testing::Client client;
    if (headers.empty() && !body.empty()) headers.push_back("Content-Type: application/json");
    headers.push_back("x-request-project: " + p_);
    if (!token.empty()) headers.push_back("Authorization: " + token);
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(core->port()) + path, headers, body);
    // Parsing with exceptions off: an archive or an empty body gives a discarded value instead of
    // ending the test with a throw.
    return Raw{static_cast<int>(r.status), r.body, r.headers, Json::parse(r.body, nullptr, false)};
  }
  // Builds the multipart body by hand. Each delimiter is the boundary with "--" in front, the last
  // one has "--" behind it too, and the header names the boundary without either. The zip goes in
  // as a std::string, so its NUL bytes survive. The folder name and the password travel in the
  // query.
  Raw Upload(const std::string& token, const std::string& zip, const std::string& query) {
    const std::string b = "----componentarchiveboundary";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.zip\"\r\nContent-Type: "
                       "application/zip\r\n\r\n" +
                       zip + "\r\n--" + b + "--\r\n";
    return Send("POST", "/core/component/offlineImport" + query, token, body,
                {"Content-Type: multipart/form-data; boundary=" + b});
  }
  // The stored rows rather than the API's view of them: here cells is JSON text and user is the
  // bare owner id, whereas a projected list gives an object for each.
  std::vector<Json> Stored() { return Rows(p_, "component"); }

  [[nodiscard]] fs::path Library() const { return fs::path(*files) / "media" / p_; }
  // The folder on disk that requests call "我的文件/自定义组件": the first part stands for "users" and the
  // caller's id. "users" has to agree with UserFilesPath in the configuration above.
  [[nodiscard]] fs::path Custom(const std::string& user) const { return Library() / "users" / user / "自定义组件"; }
  // The address of a file below Library(): "lib/a.png" gives "/core/fileServer/media/", the
  // project, then "/lib/a.png". cutUrl takes it as it is; references inside a document have
  // "/rest" in front.
  [[nodiscard]] std::string Url(const std::string& rel) const { return "/core/fileServer/media/" + p_ + "/" + rel; }

  // The library files a.png and b.png, and a document naming "/rest" and a.png's reference twice.
  std::string LibraryDocument() {
    // The three files play different parts: a.png is referenced by the document, b.png serves as
    // the cut image, and c.png is named nowhere, so it must stay out of every archive and folder.
    WriteFile(Library() / "lib/a.png", "A-BYTES");
    WriteFile(Library() / "lib/b.png", "B-BYTES");
    WriteFile(Library() / "lib/c.png", "C-BYTES");
    const std::string ref = "/rest" + Url("lib/a.png");
    // Returned as text, because the requests take data as a JSON string and not as an object.
    return Json{{"name", "N"}, {"cells", {{"bg", ref}, {"icon", ref}, {"base", "/rest"}}}}.dump();
  }
  // Exports as u1 in every test; the body is passed through unchanged, so callers can leave out or
  // damage single fields.
  Raw Export(const Json& body) { return Send("POST", "/core/component/export", t1_, body.dump()); }

  static DashboardCore* core;
  static std::string* files;
  static std::string start_error;
  std::string p_, root_, u1_, u2_, t1_, t2_;
};

DashboardCore* ComponentTest::core = nullptr;
std::string* ComponentTest::files = nullptr;
std::string ComponentTest::start_error;

// The steps build on each other: u1's component is made as "C1", survives u2's attempts, becomes
// "C1b" through PUT, then meets u2's "C2" and is deleted last. Moving a step changes what the
// later ones find.
TEST_F(ComponentTest, OwnersSeeAndChangeOnlyTheirOwnComponents) {
  auto made = Send("POST", "/core/component", t1_, R"({"name":"C1","cells":{"a":1}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json.value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u);

  auto list = Send("GET", "/core/component", t1_);
  ASSERT_EQ(list.status, 200) << list.body;
  // Without a projection the list gives id and name only; cells and the owner appear once the
  // query asks for them.
  EXPECT_EQ(list.json, Json::array({{{"id", id}, {"name", "C1"}}}));
  // The header is there but reads "0" beside a list of one item; this request asks for no count.
  EXPECT_EQ(*list.headers.Find("Count"), "0");
  // Only user.name is asked for, yet the owner's id comes with it. password and phone must be
  // absent as keys, not merely empty.
  const std::string projected = R"({"project":{"cells":1,"user.name":1}})";
  auto wide = Send("GET", "/core/component?query=" + util::QueryEscape(projected), t1_);
  ASSERT_EQ(wide.status, 200) << wide.body;
  ASSERT_EQ(wide.json.size(), 1u);
  EXPECT_EQ(wide.json[0]["cells"], Json({{"a", 1}}));
  EXPECT_EQ(wide.json[0]["user"]["id"], u1_);
  EXPECT_EQ(wide.json[0]["user"]["name"], "cu1");
  EXPECT_FALSE(wide.json[0]["user"].contains("password")) << wide.body;
  EXPECT_FALSE(wide.json[0]["user"].contains("phone")) << "the owner is read with his id and name only";

  // Another user lists nothing, whatever owner his filter names, and reads {} for u1's component.
  EXPECT_EQ(Send("GET", "/core/component", t2_).json, Json::array());
  const std::string foreign = Json{{"filter", {{"user", u1_}}}}.dump();
  EXPECT_EQ(Send("GET", "/core/component?query=" + util::QueryEscape(foreign), t2_).json, Json::array());
  auto read = Send("GET", "/core/component/" + id, t2_);
  // Reading a foreign component is no error but 200 with an empty object, the same answer an
  // unknown id gets. Changing one, further down, is a 400.
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json, Json::object());
  EXPECT_EQ(Send("GET", "/core/component/" + id, t1_).json, Json({{"id", id}, {"name", "C1"}}));

  // The name is taken for every owner.
  auto taken = Send("POST", "/core/component", t2_, R"({"name":"C1"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json.value("code", 0), 120010003) << taken.body;
  // On creation the error reply carries the clashing field as a key of its own.
  EXPECT_TRUE(taken.json.contains("name")) << taken.body;

  // u2 changes nothing of u1's component; an unknown id is not found either.
  const auto before = Stored();
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", R"({"name":"x"})"}, {"PUT", R"({"name":"x"})"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    auto r = Send(method, "/core/component/" + id, t2_, body);
    EXPECT_EQ(r.status, 400);
    // The same code as for the unknown id below, so the reply to u2 does not tell whether the
    // component exists.
    EXPECT_EQ(r.json.value("code", 0), 100030002) << r.body;
  }
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Send("DELETE", "/core/component/nosuchid", t1_).json.value("code", 0), 100030002);

  // PATCH keeps the rest (its own name passes the check); PUT clears what it does not send but keeps the owner.
  ASSERT_EQ(Send("PATCH", "/core/component/" + id, t1_, R"({"name":"C1","params.size":2})").status, 200);
  EXPECT_EQ(Stored().at(0)["cells"], R"({"a":1})");
  auto put = Send("PUT", "/core/component/" + id, t1_, R"({"name":"C1b"})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The table still holds a single row here, so index 0 is u1's component. That ends once "C2" is
  // added.
  const Json row = Stored().at(0);
  EXPECT_TRUE(row["cells"].is_null()) << row.dump();
  EXPECT_EQ(row["user"], u1_);
  EXPECT_EQ(Send("GET", "/core/component", t1_).json, Json::array({{{"id", id}, {"name", "C1b"}}}));

  // A replacement with a taken name names no field.
  ASSERT_EQ(Send("POST", "/core/component", t2_, R"({"name":"C2"})").status, 200);
  auto clash = Send("PUT", "/core/component/" + id, t1_, R"({"name":"C2"})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.json.value("code", 0), 120010003) << clash.body;
  EXPECT_FALSE(clash.json.contains("name")) << clash.body;

  ASSERT_EQ(Send("DELETE", "/core/component/" + id, t1_).status, 200);
  // The row left over is u2's "C2".
  EXPECT_EQ(Stored().size(), 1u);
}

// Each body must be refused before a row is written, and the server must go on answering after all
// of them.
TEST_F(ComponentTest, HostileBodiesStoreNothing) {
  // Well-formed JSON on purpose: 5,000 openings, the value 1, 5,000 closings and one more brace
  // for the outer object. Only the depth can be the ground for refusing it.
  std::string deep = R"({"name":"deep","cells":)";
  for (int i = 0; i < 5000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";
  deep += "}";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"cells nested 5,000 deep", deep},
      {"a name holding NUL", R"({"name":"a\u0000b"})"},
      {"cells of the wrong type", R"({"name":"w","cells":"text"})"},
      {"no object", R"(["x"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send("POST", "/core/component", t1_, c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  }
  EXPECT_TRUE(Stored().empty());
  // Ids are bound values: CR/LF and quotes name no component; a NUL, which PostgreSQL cannot hold, is refused.
  for (const std::string id : {"a%0D%0Ab", "x%27%29%3Bdrop%20table%20component%3B--"}) {
    SCOPED_TRACE(id);
    auto read = Send("GET", "/core/component/" + id, t1_);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json, Json::object());
    EXPECT_EQ(Send("DELETE", "/core/component/" + id, t1_).json.value("code", 0), 100030002);
  }
  EXPECT_EQ(Send("GET", "/core/component/a%00b", t1_).status, 400);
  EXPECT_EQ(Send("DELETE", "/core/component/a%00b", t1_).status, 400);
  // No component "x" exists, yet the answer is not the not-found code: the wrong type in the body
  // is reported first.
  auto wrong = Send("PATCH", "/core/component/x", t1_, R"({"name":5})");
  EXPECT_EQ(wrong.json.value("code", 0), 100020001) << wrong.body;
  // Brackets that are never closed, so this query is both deep and incomplete.
  auto query = Send("GET", "/core/component?query=" + util::QueryEscape(std::string(5000, '[')), t1_);
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(Send("GET", "/core/component", t1_).status, 200);
}

TEST_F(ComponentTest, ExportPacksTheReferencedFilesTheDocumentAndTheCutImage) {
  const std::string data = LibraryDocument();
  // The cut image is given apart from data and is no reference inside the document, so it takes a
  // path of its own into the archive.
  const Json body = {{"name", "N"}, {"data", data}, {"cutUrl", Url("lib/b.png")}};
  auto plain = Export(body);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(*plain.headers.Find("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*plain.headers.Find("Content-Disposition"), "attachment; filename=N.zip");
  auto entries = Entries(plain.body, "");
  // Two references to a.png make one copy; with the document and the cut image that gives three
  // entries.
  ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(Names(entries));
  std::smatch m;
  // m holds positions inside entries[0].first, so entries must not change while m is in use.
  ASSERT_TRUE(std::regex_match(entries[0].first, m, UuidName())) << entries[0].first;
  EXPECT_EQ(m[1], "a.png");
  EXPECT_EQ(entries[0].second, "A-BYTES");
  EXPECT_EQ(entries[1].first, "component.json");
  // The entry is called cut.jpg whatever the source is called; b.png's bytes go in unconverted.
  EXPECT_EQ(entries[2].first, "cut.jpg");
  EXPECT_EQ(entries[2].second, "B-BYTES");
  const Json doc = Json::parse(entries[1].second);
  // The whole reference, "/rest" included, is replaced: "/rest/core/fileServer/media/…/lib/a.png"
  // becomes "$prefix/" plus the entry's name. Both places get the same name. The bare "/rest"
  // names no file and stays.
  EXPECT_EQ(doc["cells"]["bg"], "$prefix/" + entries[0].first);
  EXPECT_EQ(doc["cells"]["icon"], "$prefix/" + entries[0].first);
  EXPECT_EQ(doc["cells"]["base"], "/rest");

  // With a password every entry is AES-256 (AE-2) and unreadable without it.
  auto sealed = Export({{"name", "N"}, {"data", data}, {"cutUrl", Url("lib/b.png")}, {"password", "pw"}});
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  // Reads the central directory itself, because the encryption shows in the raw header fields and
  // not in the unpacked entries.
  auto central = media::testing::Central(sealed.body);
  ASSERT_EQ(central.size(), 3u);
  for (const auto& h : central) {
    SCOPED_TRACE(h.name);
    // In the WinZip AES format, method 99 only marks the entry as encrypted; the details are in
    // extra field 0x9901. Its bytes 0 and 1 hold the format version and byte 4 the key strength,
    // where 3 means 256 bits.
    EXPECT_EQ(h.method, 99);
    ASSERT_EQ(h.extra.count(0x9901), 1u);
    EXPECT_EQ(media::testing::Le16(h.extra.at(0x9901), 0), 2);
    EXPECT_EQ(h.extra.at(0x9901)[4], 3);
  }
  EXPECT_EQ(Entries(sealed.body, "pw").size(), 3u);
  EXPECT_TRUE(Entries(sealed.body, "").empty());

  // A cut image outside the file server never reaches an archive; a missing one ends a valid archive early.
  auto climbing = Export({{"name", "N"}, {"data", data}, {"cutUrl", "/core/fileServer/../../../etc/passwd"}});
  EXPECT_EQ(climbing.status, 400) << climbing.body.substr(0, 200);
  // "root:" would be the mark of a passwd file in the reply.
  EXPECT_EQ(climbing.body.find("root:"), std::string::npos);
  auto missing = Export({{"name", "N"}, {"data", data}, {"cutUrl", Url("lib/none.png")}});
  ASSERT_EQ(missing.status, 200);
  // The two are a.png's copy and component.json; the reply is still a 200.
  EXPECT_EQ(Names(Entries(missing.body, "")).size(), 2u) << "the entries before the cut image";

  // A name with a line break stays inside its header; a body without data is a plain bad request.
  auto odd = Export({{"name", "a\r\nX-Evil: 1"}, {"data", data}});
  ASSERT_EQ(odd.status, 200);
  // If the line break reached Content-Disposition, the client would see X-Evil as a header of its
  // own.
  EXPECT_EQ(odd.headers.Find("X-Evil"), nullptr);
  auto no_data = Export({{"name", "N"}});
  EXPECT_EQ(no_data.status, 400);
  EXPECT_EQ(no_data.json.value("code", 0), 400) << no_data.body;
  // data has to be a string holding the document; a number is refused like a body without it.
  EXPECT_EQ(Export({{"name", "N"}, {"data", 5}}).status, 400);
}

// The archives come from the export itself, so this also checks that both sides agree on entry
// names and encryption.
TEST_F(ComponentTest, OfflineImportUnpacksIntoTheCustomComponentFolder) {
  const std::string data = LibraryDocument();
  const std::string plain = Export({{"name", "N"}, {"data", data}, {"cutUrl", Url("lib/b.png")}}).body;
  const std::string sealed =
      Export({{"name", "N"}, {"data", data}, {"cutUrl", Url("lib/b.png")}, {"password", "pw"}}).body;
  const auto entries = Entries(plain, "");
  ASSERT_EQ(entries.size(), 3u);

  // The name in the query becomes the folder below the custom component folder, whatever the
  // archive's document is called.
  auto r = Upload(t1_, plain, "?name=N");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, Json::parse(entries[1].second)) << "the archive's document, its references as they are";
  // A set, since a directory lists its files in no fixed order.
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(Custom(u1_) / "N")) got.insert(e.path().filename().string());
  EXPECT_EQ(got, (std::set<std::string>{entries[0].first, "component.json", "cut.jpg"}));
  EXPECT_EQ(ReadFile(Custom(u1_) / "N" / "cut.jpg"), "B-BYTES");

  // The second export drew a new UUID, so a.png's copy has another name here than in the plain
  // archive.
  const auto sealed_entries = Entries(sealed, "pw");
  ASSERT_EQ(sealed_entries.size(), 3u);
  auto with_pw = Upload(t1_, sealed, "?name=NP&password=pw");
  ASSERT_EQ(with_pw.status, 200) << with_pw.body;
  EXPECT_EQ(ReadFile(Custom(u1_) / "NP" / sealed_entries[0].first), "A-BYTES");

  const std::string doc = R"({"name":"x"})";
  // The codes form two groups: a bad folder name or an archive that cannot be unpacked gives
  // 120050008, while an archive that unpacks but holds no readable component.json gives 400. Each
  // case that reaches a folder has its own, E1 to E6.
  struct Case {
    const char* what;
    std::string zip;
    std::string query;
    int64_t code;
  } cases[] = {
      {"a name climbing out", plain, "?name=../../x", 120050008},
      {"a name holding NUL", plain, "?name=a%00b", 120050008},
      {"encrypted without a password", sealed, "?name=E1", 120050008},
      {"plain read with a password", plain, "?name=E2&password=pw", 120050008},
      {"an entry climbing out", MakeZip({{"component.json", doc}, {"../e.png", "EVIL"}}), "?name=E3", 120050008},
      {"not a zip", "plainly not an archive", "?name=E4", 120050008},
      {"no document", MakeZip({{"a.png", "A"}}), "?name=E5", 400},
      {"document nested too deep", MakeZip({{"component.json", std::string(5000, '[') + std::string(5000, ']')}}),
       "?name=E6", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got_one = Upload(t1_, c.zip, c.query);
    EXPECT_EQ(got_one.status, 400) << got_one.body;
    EXPECT_EQ(got_one.json.value("code", 0), c.code) << got_one.body;
  }
  // Where "../../x" would land from the custom folder: one step up is the user's folder, two steps
  // up is "users". Both are checked, and then the place where E3's "../e.png" would land.
  EXPECT_FALSE(fs::exists(Library() / "users" / "x"));
  EXPECT_FALSE(fs::exists(Custom(u1_).parent_path() / "x"));
  EXPECT_FALSE(fs::exists(Custom(u1_) / "e.png"));
  EXPECT_FALSE(fs::exists(Custom(u1_) / "E1" / sealed_entries[0].first)) << "nothing of the encrypted entries";
  // A component whose import failed leaves no folder behind: neither the one without a document nor the one whose
  // document does not read.
  EXPECT_FALSE(fs::exists(Custom(u1_) / "E5"));
  EXPECT_FALSE(fs::exists(Custom(u1_) / "E6"));

  // A link inside the folder is never written through.
  fs::create_directories(Custom(u1_) / "L");
  // The target lies beside the files folder, not in it. The link is put into "L" before the
  // upload, so the import meets an existing folder that already contains it.
  fs::create_directories(core->dir() + "/outside");
  fs::create_directory_symlink(core->dir() + "/outside", Custom(u1_) / "L" / "sub");
  auto linked = Upload(t1_, MakeZip({{"sub/x.png", "X"}, {"component.json", doc}}), "?name=L");
  EXPECT_EQ(linked.json.value("code", 0), 120050008) << linked.body;
  EXPECT_FALSE(fs::exists(core->dir() + "/outside/x.png"));
}

// Save makes the same set as the export, but as a folder in the library, and answers with the
// rewritten document.
TEST_F(ComponentTest, SaveStoresTheFileSetInALibraryFolder) {
  const std::string data = LibraryDocument();
  auto saved =
      Send("POST", "/core/component/save", t1_,
           Json{{"name", "S"}, {"componentDir", "我的文件/自定义组件"}, {"data", data}, {"cutUrl", Url("lib/b.png")}}
               .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string ref = saved.json["cells"].value("bg", "");
  ASSERT_TRUE(ref.starts_with("$prefix/")) << saved.body;
  // Eight is the length of "$prefix/"; what is left is the copy's file name.
  const std::string copy = ref.substr(8);
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(Custom(u1_) / "S")) got.insert(e.path().filename().string());
  // Here the cut image keeps its own name, b.png, where the archive calls it cut.jpg.
  EXPECT_EQ(got, (std::set<std::string>{copy, "component.json", "b.png"}));
  EXPECT_EQ(ReadFile(Custom(u1_) / "S" / copy), "A-BYTES");
  EXPECT_EQ(Json::parse(ReadFile(Custom(u1_) / "S" / "component.json")), saved.json);

  // A path that climbs is a plain 400. A folder that is reached properly but is not the caller's
  // to write to has a code of its own, one for another user's folder and one for the built-in
  // resources.
  struct Case {
    const char* what;
    std::string dir;
    int64_t code;
  } cases[] = {
      {"climbing out of the library", "我的文件/../../../../../escaped", 400},
      {"climbing from the top", "../escaped", 400},
      {"another user's folder", "users/" + u2_ + "/自定义组件", 120100023},
      {"the built-in resources", "内置资源/x", 120100009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r =
        Send("POST", "/core/component/save", t1_, Json{{"name", "S2"}, {"componentDir", c.dir}, {"data", data}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json.value("code", 0), c.code) << r.body;
  }
  // Only refused saves use the name "S2", so finding it at any depth means that a folder was made
  // before the refusal.
  for (const auto& e : fs::recursive_directory_iterator(*files)) {
    EXPECT_NE(e.path().filename(), "S2") << e.path();
    EXPECT_NE(e.path().filename(), "escaped") << e.path();
  }
}

TEST_F(ComponentTest, OnlineImportFetchesWithinTheTimeout) {
  const std::string data = LibraryDocument();
  Peer peer(Export({{"name", "N"}, {"data", data}}).body);

  // In the online import id names the target folder, as name does in the offline one.
  auto ok = Send("POST", "/core/component/onlineImport", t1_, Json{{"url", peer.Url("/ok.zip")}, {"id", "O"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::exists(Custom(u1_) / "O" / "component.json"));

  auto missing = Send("POST", "/core/component/onlineImport", t1_, Json{{"url", peer.Url("/missing")}}.dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json.value("code", 0), 120050005);
  // The peer's own status line has to reach the caller in the message.
  EXPECT_NE(missing.json.value("message", "").find("404 Not Found"), std::string::npos) << missing.body;

  auto empty = Send("POST", "/core/component/onlineImport", t1_, R"({"url":""})");
  EXPECT_EQ(empty.json.value("code", 0), 100020001) << empty.body;

  // A peer that accepts and never answers: the import gives up within the outside timeout.
  const auto start = std::chrono::steady_clock::now();
  auto stalled =
      Send("POST", "/core/component/onlineImport", t1_, Json{{"url", peer.Url("/stall")}, {"id", "T"}}.dump());
  // Two seconds is the Timeout set under Outside in the suite's configuration; the other five are
  // slack for a slow machine. The steady clock is not moved by changes of the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s + 5s);
  EXPECT_EQ(stalled.status, 400) << stalled.body;
  EXPECT_FALSE(fs::exists(Custom(u1_) / "T"));
  EXPECT_EQ(Send("GET", "/core/component", t1_).status, 200);
  EXPECT_TRUE(core->process().Running());
}

}  // namespace
}  // namespace core::dashboard::testing
