// Backup archives on PostgreSQL over a backup made by the export run: the download's headers, entries and AES
// protection, the upload into another project, the refusals (rights, unknown ids, hostile archives) and the gRPC
// service with its two streams.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../media/zip_inspect.h"
#include "app/guard_fixture.h"
#include "backup/backup_fixture.h"
#include "core/core.grpc.pb.h"
#include "dashboard/archive_helpers.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "media/archive_reader.h"
#include "media/local_file_server.h"
#include "media/zip_writer.h"
#include "support/big_files.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// The pool is a function-local static: it is made on the first call and shared by the fixtures of
// this test program, so its four workers outlive each single test.
std::shared_ptr<task::Pool> SharedPool() {
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  return pool;
}

// A module of fixed items; it may hold every read until released (a run that stays busy).
class Items : public ModuleSource {
 public:
  explicit Items(std::vector<Json> items) : items_(std::move(items)) {}
  // Waits for as long as the module is held, then copies the slice from q.skip up to q.skip +
  // q.limit. The total is the full item count whatever the page holds: with one item, skip 0 gives
  // that item, and skip 1 gives an empty page with total 1.
  Result<ModulePage> List(const Ctx&, const ModuleQuery& q) const override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !hold_; });
    ModulePage page;
    page.total = static_cast<int64_t>(items_.size());
    for (int64_t i = q.skip; i < q.skip + q.limit && i < page.total; ++i) page.items.push_back(items_[i]);
    return page;
  }
  // Makes up a document for whatever id is asked, without looking at the items and without waiting
  // on the hold.
  Result<Json> Get(const Ctx&, const ModuleQuery&, const std::string& id) const override {
    return Json{{"id", id}, {"title", "表一"}};
  }
  // A held List has no timeout, so a test that calls Hold(true) must call Hold(false) before it
  // waits for the run to end. The flag changes under the mutex that the waiting readers use, so
  // that none of them misses the wake-up.
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }

 private:
  std::vector<Json> items_;
  // Mutable because List is const and still has to lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool hold_ = false;
};

// Reads in binary mode, so the bytes compare exactly; a file that cannot be opened gives an empty
// string and no error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Makes the missing parent folders and replaces an existing file. The temporary stream closes at
// the end of its statement, so the content can be read back as soon as this returns.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using dashboard::testing::Entries;
using dashboard::testing::Names;

// A zip made with the house writer: entries under any names.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& password = "") {
  // The writer's sink appends to this string by reference, so it has to outlive the writer and is
  // complete only once Close has succeeded. The entry names are handed over unchanged, which lets
  // the tests ask for names such as "../evil".
  std::string out;
  media::ZipWriter zw(
      [&](std::string_view d) {
        out.append(d);
        return Ok();
      },
      password);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(zw.Begin(name));
    EXPECT_TRUE(zw.Write(data));
  }
  EXPECT_TRUE(zw.Close());
  return out;
}

// Zip numbers are little-endian: the low byte goes first, so 0x0102 is appended as 02 01.
void Put16(std::string& s, uint16_t v) { s.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); }
// Two 16-bit halves, the low one first: 0x04034b50 comes out as the bytes 50 4b 03 04, which is
// the "PK\x03\x04" a zip begins with.
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// One Deflate entry whose directory declares `declared` bytes while its data inflates to `real` zero bytes.
std::string BombZip(uint64_t declared, uint64_t real) {
  // The header is written by hand because an honest writer would record the real size. `declared`
  // must not exceed 1 MiB, as the checksum below reads that many bytes from the `zeros` buffer;
  // `real` may be far larger, since the same buffer is fed to deflate again and again.
  std::string comp;
  z_stream zs{};
  // Negative window bits make zlib produce a raw Deflate stream without its own header and
  // trailer, which is the form a zip entry holds.
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::vector<char> out(1 << 20);
  // Feeds the zeros in pieces of up to 1 MiB. For 2 GiB that is 2048 rounds, and the last one,
  // where `left` reaches 0, passes Z_FINISH to close the stream. A `real` of 0 still makes one
  // round, with no input and Z_FINISH.
  for (uint64_t left = real;;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A completely filled output buffer may mean that deflate has more to give, so it is called
    // again until some room is left over. Otherwise part of the compressed data would be missing
    // from the entry.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      comp.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    if (left == 0) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&zs);
  const std::string name = "log.json";
  // The checksum is that of the first `declared` zeros, so it agrees with the declared size and
  // not with what the data really inflates to.
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(declared));
  std::string z;
  // The local header: the Deflate method, the checksum, the compressed size and then the false
  // inflated size. The directory below repeats the same values, so the two places do not
  // contradict each other and the entry's data alone gives the lie away.
  Put32(z, 0x04034b50);
  Put16(z, 20), Put16(z, 0), Put16(z, 8), Put16(z, 0), Put16(z, 0);
  Put32(z, crc), Put32(z, static_cast<uint32_t>(comp.size())), Put32(z, static_cast<uint32_t>(declared));
  Put16(z, static_cast<uint16_t>(name.size())), Put16(z, 0);
  z += name;
  z += comp;
  // The offset of the directory has to be taken before the directory is appended, because the end
  // record at the bottom points back to it.
  const auto cd_at = static_cast<uint32_t>(z.size());
  std::string cd;
  Put32(cd, 0x02014b50);
  Put16(cd, 20), Put16(cd, 20), Put16(cd, 0), Put16(cd, 8), Put16(cd, 0), Put16(cd, 0);
  Put32(cd, crc), Put32(cd, static_cast<uint32_t>(comp.size())), Put32(cd, static_cast<uint32_t>(declared));
  Put16(cd, static_cast<uint16_t>(name.size())), Put16(cd, 0), Put16(cd, 0), Put16(cd, 0), Put16(cd, 0);
  Put32(cd, 0), Put32(cd, 0);
  cd += name;
  z += cd;
  // The end record counts one entry on this disk and one in total, then gives the directory's size
  // and its offset.
  Put32(z, 0x06054b50);
  Put16(z, 0), Put16(z, 0), Put16(z, 1), Put16(z, 1);
  Put32(z, static_cast<uint32_t>(cd.size())), Put32(z, cd_at);
  Put16(z, 0);
  return z;
}

// The CRLF after the content belongs to the delimiter and not to the file, so the archive arrives
// with its exact length. The content must not contain the boundary line itself.
std::string Multipart(const std::string& file_name, const std::string& content, const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

// The files below a folder, by relative name, with their bytes.
std::map<std::string, std::string> Tree(const fs::path& top) {
  // Only regular files are recorded, so an empty folder makes no difference between two trees. The
  // map sorts by name, which makes the comparison independent of the order in which the file
  // system lists its entries.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), top).string()] = ReadFile(e.path());
  }
  return out;
}

// Counts the folders directly below `dir` and leaves plain files out. A folder that does not exist
// counts as 0, so a project that has received no upload needs no special case.
size_t FolderCount(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
  return n;
}

// The memory this process holds in KiB (resident, or the live heap under AddressSanitizer).
int64_t HeldKiB() { return core::testing::HeldBytes() / 1024; }

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool streamed = false;  // the body came from the reply's producer
  // A body that is not JSON gives a discarded value instead of an exception from the parser, so
  // the assertions can still print the raw body.
  Json Doc() const { return Json::parse(body, nullptr, false); }
};

// Collects what a reply's producer writes, so that a streamed download can be compared as one
// string. It reports success for each write, so it does not cut a stream short.
class StringWriter : public http::BodyWriter {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    return Ok();
  }
  std::string out;
};

class ArchiveTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base returns from the base's SetUp alone, so the failure has to be
    // asked for here before db_ is used.
    if (HasFatalFailure()) return;
    // The module wants a shared pointer, but the client is not this fixture's to delete; the empty
    // deleter makes a handle that does not own it. The client must therefore outlive what uses the
    // handle.
    db_ptr_ = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    // A second project with a random name, the target of the uploads. It is this fixture's own, so
    // TearDown drops it.
    other_ = core::testing::RandomName("t_");
    dashboards_ = std::make_shared<Items>(std::vector<Json>{{{"id", "d1"}, {"name", "画面"}}});
    tables_ = std::make_shared<Items>(std::vector<Json>{{{"id", "t1"}, {"title", "表一"}}});
    users_ = std::make_shared<Items>(std::vector<Json>{{{"id", "u1"}, {"password", "hash"}}});
    conf_.file_server = (dir_.path / "fileServer").string();
    conf_.media_library_path = "mediaLibrary";
    conf_.html = (dir_.path / "html").string();
    conf_.max_free_gb = 1;
    // The project's files: a nested tree whose names sort differently by byte than by case or length.
    const fs::path files = dir_.path / "fileServer" / project_;
    WriteFile(files / "B.txt", "upper");
    WriteFile(files / "a" / "z.bin", std::string(300000, 'z'));
    WriteFile(files / "a" / "b" / "deep.txt", "deep");
    // Tells two ways of sorting apart. By whole paths "a.txt" would come before "a/z.bin", because
    // '.' (0x2E) is below '/' (0x2F); by names inside one folder "a" comes before "a.txt". The
    // download test expects the second.
    WriteFile(files / "a.txt", "a file beside the folder a");
    // A folder without files: the download test expects no entry for it.
    fs::create_directories(files / "empty");

    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";
    o.timeout = std::chrono::seconds(1);
    auto setting = settings::SettingStore::New(nullptr, db_ptr_, nullptr, o);
    ASSERT_TRUE(setting.has_value());
    oplog::LogStoreDeps log_deps;
    log_deps.db = db_ptr_;
    log_deps.settings = *setting;
    // Made before the module, which takes its log writer from here.
    oplog_ = std::make_unique<oplog::Module>(auther_, core::SystemClock(), log_deps, "root");
    ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = db_ptr_;
    deps.pool = SharedPool();
    deps.auther = auther_;
    deps.log = oplog_->LogWriter();
    deps.backup_root = (dir_.path / "Backup").string();
    deps.sources = {{"dashboard.json", dashboards_}, {"table.json", tables_}, {"user.json", users_}};
    deps.export_conf = conf_;
    deps.root_user = "root";
    module_ = std::make_unique<Module>(std::move(deps));
    // The engine puts the guard in front of the module's routes, so the rights of the users saved
    // below decide the answers as they would for a real caller.
    engine_ = core::testing::ServeGuardedRoutes(*module_, auther_, db_ptr_, {"/core/backup"});
    // An administrator and an ordinary user of each project.
    for (const auto& p : {project_, other_}) {
      // Both projects get the same two ids. A token for "admin1" thus differs between them by its
      // project alone, which is what the tests with another project's token depend on.
      entity::User admin;
      admin.id = "admin1";
      admin.name = "admin1";
      admin.is_super = true;
      entity::User plain;
      plain.id = "u1";
      plain.name = "u1";
      // Static, because the rows are saved with a pointer to the model and building it once is
      // enough.
      static const sql::TableModel model = entity::User::Model();
      for (const auto* u : {&admin, &plain}) {
        auto n = db_->Save(ctx_, p, entity::User::TableName(), sql::Item(u->ToRow(), &model));
        ASSERT_TRUE(n.has_value()) << n.error().Text();
      }
    }
  }
  void TearDown() override {
    // The module goes first, so that it is gone before the project tables it works on are dropped.
    module_.reset();
    // db_ may still be null when the base's SetUp failed, and TearDown runs even then.
    if (db_ != nullptr) (void)db_->DropDB(ctx_, other_);
    StoreTest::TearDown();
  }

  fs::path BackupRoot() const { return dir_.path / "Backup"; }

  Reply Call(const std::string& method, const std::string& target, const std::string& project, const std::string& user,
             std::string body = "", std::string content_type = "") {
    // Builds the request by hand and runs it through the engine without a socket. The target is
    // split at the first '?', so "/a?b=1" gives the path "/a" and the raw query "b=1"; the path is
    // not decoded or normalised, so ids such as ".." or with a CR LF reach the route unchanged.
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.raw_path = req.path;
    req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    req.query = http::ParseQuery(req.raw_query);
    req.headers.Add("x-request-project", project);
    // An empty user sends no Authorization header at all, which is how the "no token" case is
    // made.
    if (!user.empty()) req.headers.Add("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project, user));
    if (!content_type.empty()) req.headers.Add("Content-Type", content_type);
    req.body = std::move(body);
    http::Context c(std::move(req));
    engine_->Serve(c);
    Reply out{c.Res().status, c.Res().headers, c.Res().body};
    // A streamed reply leaves a producer behind instead of a body. It is run here, after Serve has
    // returned, and its output takes the body's place; `streamed` lets a test tell a download that
    // began from a refusal.
    if (c.Res().producer) {
      StringWriter w;
      auto st = c.Res().producer(w);
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      out.body = std::move(w.out);
      out.streamed = true;
    }
    return out;
  }
  // `query` is glued to the path as it stands, so a caller has to pass the leading '?' with it, as
  // in "?password=pw".
  Reply Upload(const std::string& project, const std::string& zip, const std::string& file_name = "b.zip",
               const std::string& query = "", const std::string& user = "admin1") {
    const std::string boundary = "xBoUnDaRyx";
    return Call("POST", "/core/backup/upload" + query, project, user, Multipart(file_name, zip, boundary),
                "multipart/form-data; boundary=" + boundary);
  }

  // A backup made by the export run: its id once the run is over.
  std::string MakeBackup() {
    auto r = Call("GET",
                  "/core/backup/export?query=" +
                      system::testing::Escape(R"({"name":"备份一","item":{"mongodb":true,"fileServer":true}})"),
                  project_, "admin1");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc().value("id", "");
    // Two waits follow one another: first for the run to end, then for the row to leave "running",
    // since the row is what the tests go on to read. The helper returns a value and so cannot use
    // ASSERT; after a timeout it records a failure and still returns the id.
    core::testing::WaitUntil([&] { return !module_->run_control()->Busy(); }, std::chrono::seconds(60), 10ms);
    EXPECT_FALSE(module_->run_control()->Busy());
    core::testing::WaitUntil([&] { return Row(project_, id).value("status", "") != "running"; },
                             std::chrono::seconds(10), 10ms);
    EXPECT_EQ(Row(project_, id).value("status", ""), "succeed");
    return id;
  }
  // A missing row and a failed lookup both leave the empty object, so callers test empty() for "no
  // such row". A default given to value() then stands in for the missing fields.
  Json Row(const std::string& project, const std::string& id) {
    static const sql::TableModel model = entity::Backup::Model();
    sql::Row found = Json::object();
    (void)db_->FindByID(ctx_, project, "backup", id, sql::Dest(found, &model));
    return found;
  }
  // Reads the operation log of one project by entry type. A failed query gives an empty list, so
  // the callers check the size before they look at an entry.
  std::vector<entity::Log> LogEntries(const std::string& project, const std::string& type) {
    static const sql::TableModel model = entity::Log::Model();
    sql::QueryOption q;
    q.filter = {{"type", type}};
    std::vector<sql::Row> rows;
    (void)db_->FindFilter(ctx_, project, "log", q, sql::Dest(rows, &model));
    std::vector<entity::Log> out;
    for (const auto& r : rows) {
      entity::Log l;
      EXPECT_TRUE(l.FromRow(r).has_value());
      out.push_back(std::move(l));
    }
    return out;
  }

  TempDir dir_;
  ExportConf conf_;
  std::string other_;
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<sql::Client> db_ptr_;
  std::shared_ptr<Items> dashboards_, tables_, users_;
  // Declared before module_, so that on destruction the module, which holds this one's log writer,
  // goes first.
  std::unique_ptr<oplog::Module> oplog_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(ArchiveTest, DownloadPacksAFreshLogJsonThenEveryFileInWalkOrder) {
  const std::string id = MakeBackup();
  // A creation time stored with a fraction of a second goes into "log.json" with it.
  ASSERT_TRUE(
      db_->Update(ctx_, project_, "backup", Json(id), sql::Item(Json{{"createTime", "2024-05-01 10:00:00.5"}})));
  auto r = Call("GET", "/core/backup/download/" + id, project_, "admin1");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body came through the producer, so the headers checked below were set before the first
  // byte of the archive was made.
  ASSERT_TRUE(r.streamed);
  EXPECT_EQ(*r.headers.Find("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*r.headers.Find("Content-Disposition"), "attachment; filename=" + id + ".zip");
  EXPECT_EQ(*r.headers.Find("Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(*r.headers.Find("Cache-Control"), "no-cache");

  const fs::path dir = BackupRoot() / project_ / id;
  // Entries keeps the order of the archive, so the comparison with `want` checks the order as well
  // as the names.
  auto entries = Entries(r.body, "");
  // Byte order inside every folder ("B.txt" before "a", "a" before "a.txt"), depth first, no folder entries.
  std::vector<std::string> want = {"log.json",           "fileServer/B.txt", "fileServer/a/b/deep.txt",
                                   "fileServer/a/z.bin", "fileServer/a.txt", "mongo/dashboard.json",
                                   "mongo/setting.json", "mongo/table.json", "mongo/user.json"};
  std::vector<std::string> got = Names(entries);
  // The media folder of the project is copied too when it exists; it does not here.
  EXPECT_EQ(got, want);
  // The checks below index the first entry, so an empty archive has to end the test here.
  ASSERT_FALSE(entries.empty());
  Json log = Json::parse(entries[0].second, nullptr, false);
  EXPECT_EQ(log.value("id", ""), id);
  EXPECT_EQ(log.value("name", ""), "备份一");
  EXPECT_EQ(log.value("status", ""), "succeed");
  EXPECT_EQ(log.value("type", ""), "export");
  EXPECT_EQ(log.value("path", ""), dir.string());
  EXPECT_EQ(log.value("projectId", ""), project_);
  // The ids are stored as a string that holds a JSON array, and "t1" is the one item of the table
  // module. The "item" field is likewise expected as a string and not as a nested object.
  EXPECT_EQ(log.value("tableIds", ""), R"(["t1"])");
  EXPECT_TRUE(log["item"].is_string()) << log.dump();
  // Date and time joined by 'T', an optional fraction, then 'Z' or an offset.
  // "2024-05-01T10:00:00.5+08:00" matches, while the stored form "2024-05-01 10:00:00.5" does not.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(log.value("createTime", ""), rfc3339)) << log.dump();
  // Only the beginning is compared, because the zone at the end depends on where the test runs.
  EXPECT_TRUE(log.value("createTime", "").starts_with("2024-05-01T10:00:00.5")) << log.dump();
  EXPECT_TRUE(std::regex_match(log.value("updateTime", ""), rfc3339)) << log.dump();

  // Every entry is Deflate with a data descriptor, version 2.0, FAT host, no attributes, time or comment.
  for (const auto& h : media::testing::Central(r.body)) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(h.method, 8);
    // 0x9901 is the extra field that the password test finds on encrypted entries; a plain archive
    // must not carry it.
    EXPECT_EQ(h.extra.count(0x9901), 0u);
  }
  const fs::path zip = dir_.path / "plain.zip";
  WriteFile(zip, r.body);
  // A second opinion from outside the house code: a fault shared by the writer and its own reader
  // would not show in Entries.
  EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0);  // NOLINT
  const fs::path unpacked = dir_.path / "unpacked";
  ASSERT_EQ(std::system(("unzip -q '" + zip.string() + "' -d '" + unpacked.string() + "'").c_str()), 0);  // NOLINT
  auto tree = Tree(dir);
  // The backup's folder holds no log.json; the file is made during the download. It is added to
  // the expected tree from the archive itself, so this comparison covers the other files and the
  // unpacking.
  tree["log.json"] = entries[0].second;
  EXPECT_EQ(Tree(unpacked), tree);
  // python3's reader agrees on the names and the integrity.
  const std::string py =
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "sys.exit(1 if z.testzip() else 0)\" '" +
      zip.string() + "'";
  EXPECT_EQ(std::system(py.c_str()), 0);  // NOLINT

  auto noted = LogEntries(project_, "下载备份");
  // One download was made, so one entry is expected; a second would mean that a single request is
  // logged twice.
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].message.value_or(""), "下载备份");
  EXPECT_TRUE(noted[0].diff.value_or("").ends_with("下载备份文件[备份一]完成")) << noted[0].diff.value_or("");
}

TEST_P(ArchiveTest, APasswordEncryptsEveryEntryWithAes256) {
  const std::string id = MakeBackup();
  auto plain = Call("GET", "/core/backup/download/" + id, project_, "admin1");
  // Here the caller is the configured root user, who has no row in the project, while the plain
  // download is made by an administrator with one.
  auto sealed = Call("GET", "/core/backup/download/" + id + "?password=pw", project_, "root");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  auto central = media::testing::Central(sealed.body);
  // Nine entries, as in the download test: log.json, four project files and four module files. The
  // count is asserted because central[0] is read next.
  ASSERT_EQ(central.size(), 9u);
  EXPECT_EQ(central[0].name, "log.json");
  for (const auto& h : central) {
    SCOPED_TRACE(h.name);
    // Method 99 only says that the entry is encrypted with AES; the compression really used is
    // kept in the extra field, where offset 5 gives 8 for Deflate.
    EXPECT_EQ(h.method, 99);
    ASSERT_EQ(h.extra.count(0x9901), 1u);
    EXPECT_EQ(media::testing::Le16(h.extra.at(0x9901), 0), 2);  // AE-2
    EXPECT_EQ(h.extra.at(0x9901)[4], 3);                        // AES-256
    EXPECT_EQ(media::testing::Le16(h.extra.at(0x9901), 5), 8);  // over Deflate
  }
  // The same files behind the password; "log.json" is made afresh, so only its row matters.
  auto open = Entries(sealed.body, "pw");
  auto base = Entries(plain.body, "");
  ASSERT_EQ(Names(open), Names(base));
  // Starts at 1 to leave out log.json. The other entries are compared by name and content
  // together.
  for (size_t i = 1; i < open.size(); ++i) EXPECT_EQ(open[i], base[i]);
  EXPECT_EQ(Json::parse(open[0].second).value("id", ""), id);
  std::string why;
  EXPECT_TRUE(Entries(sealed.body, "wrong", &why).empty());
  EXPECT_FALSE(why.empty());
  // Cleared so that a reason left by the wrong password is not mistaken for one from the next
  // call.
  why.clear();
  EXPECT_TRUE(Entries(sealed.body, "", &why).empty()) << "unreadable without the password";
  // The password is in no log entry.
  for (const auto& e : LogEntries(project_, "下载备份")) EXPECT_EQ(e.diff.value_or("").find("pw"), std::string::npos);
}

TEST_P(ArchiveTest, UploadRecordsTheRowInTheOtherProjectOnce) {
  const std::string id = MakeBackup();
  const std::string plain = Call("GET", "/core/backup/download/" + id, project_, "admin1").body;
  // The sealed copy serves three times: refused without its password, refused with a wrong one,
  // and accepted in the third project.
  const std::string sealed = Call("GET", "/core/backup/download/" + id + "?password=pw", project_, "admin1").body;

  auto r = Upload(other_, plain, "备份.zip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json::parse(R"({"status":"OK"})"));
  // The folder takes its name from the id in log.json and not from the uploaded file's name.
  const fs::path dest = BackupRoot() / other_ / id;
  Json row = Row(other_, id);
  // log.json still names the first project's folder, so this shows that the path is rewritten for
  // the place where the files now lie.
  EXPECT_EQ(row.value("path", ""), dest.string());
  EXPECT_EQ(row.value("projectId", ""), other_);
  EXPECT_EQ(row.value("status", ""), "succeed");
  EXPECT_EQ(row.value("type", ""), "export");
  EXPECT_EQ(row.value("name", ""), "备份一");
  auto list = Call("GET", "/core/backup?query=" + system::testing::Escape(R"({"project":{"path":1,"status":1}})"),
                   other_, "u1");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Doc().size(), 1u) << list.body;
  EXPECT_EQ(list.Doc()[0].value("path", ""), dest.string());
  // The unpacked tree is the backup plus its log.json, directories 0755 and files 0644.
  auto tree = Tree(BackupRoot() / project_ / id);
  // The upload keeps log.json on disk beside the backup's files. That is why a later download of
  // this copy packs it a second time, after the fresh one.
  tree["log.json"] = Entries(plain, "")[0].second;
  EXPECT_EQ(Tree(dest), tree);
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dest / "fileServer" / "a").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dest / "mongo" / "user.json").permissions(), static_cast<fs::perms>(0644));
  auto noted = LogEntries(other_, "上传备份");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].message.value_or(""), "上传备份");
  EXPECT_TRUE(noted[0].diff.value_or("").ends_with("上传备份文件[备份.zip]完成")) << noted[0].diff.value_or("");

  // A re-download carries two log.json entries: the fresh one first.
  auto again = Entries(Call("GET", "/core/backup/download/" + id, other_, "admin1").body, "");
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[0].first, "log.json");
  // The fresh entry names the new project, while the stored one still holds the first project's;
  // this tells which of the two comes first.
  EXPECT_EQ(Json::parse(again[0].second).value("projectId", ""), other_);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& e) { return e.first == "log.json"; }), 2);

  // The same archive again: the row is there already; no second folder.
  auto twice = Upload(other_, plain);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.Doc().value("code", 0), 120240004) << twice.body;
  // The one folder is that of the first upload, so the refused one has cleaned up after itself
  // without touching it.
  EXPECT_EQ(FolderCount(BackupRoot() / other_), 1u);

  // Refused uploads leave no folder behind, with or without a row.
  struct Case {
    std::string name;
    std::string zip;
    std::string query;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no log.json", MakeZip({{"mongo/a.json", "[]"}}), "", "读取log.json文件错误"},
      {"log.json without id", MakeZip({{"log.json", R"({"name":"x"})"}}), "", "log.json文件的id字段不存在或者为空"},
      {"log.json with a path for an id", MakeZip({{"log.json", R"({"id":"../x"})"}}), "", "log.json文件的id字段"},
      {"log.json not JSON", MakeZip({{"log.json", "{"}}), "", "解析log.bson文件错误"},
      {"log.json with a number for an id", MakeZip({{"log.json", R"({"id":5})"}}), "", "解析log.bson文件错误"},
      {"log.json not an object", MakeZip({{"log.json", "[]"}}), "", "解析log.bson文件错误"},
      {"log.json with a NUL in its id", MakeZip({{"log.json", "{\"id\":\"a\\u0000b\"}"}}), "", "log.json文件的id字段"},
      {"log.json nested deep", MakeZip({{"log.json", std::string(5000, '[') + std::string(5000, ']')}}), "",
       "解析log.bson文件错误"},
      {"a password for a plain archive", plain, "?password=pw", "存储压缩包文件到磁盘错误"},
      {"no password for an encrypted archive", sealed, "", "存储压缩包文件到磁盘错误"},
      {"the wrong password", sealed, "?password=wrong", "存储压缩包文件到磁盘错误"},
      {"no zip at all", "PK\x03\x04 not really", "", "存储压缩包文件到磁盘错误"},
      {"an entry climbing out", MakeZip({{"log.json", R"({"id":"evil1"})"}, {"../evil", "x"}}), "",
       "存储压缩包文件到磁盘错误"},
      {"an absolute entry", MakeZip({{"log.json", R"({"id":"evil2"})"}, {"/abs/x", "x"}}), "",
       "存储压缩包文件到磁盘错误"},
      {"a deep climb", MakeZip({{"a/b/../../../../evil3", "x"}}), "", "存储压缩包文件到磁盘错误"},
  };
  const fs::path area = BackupRoot() / other_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = Upload(other_, c.zip, "x.zip", c.query);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.Doc().value("code", 0), 120240004) << refused.body;
    EXPECT_NE(refused.Doc().value("detail", "").find(c.text), std::string::npos) << refused.body;
    // The error text goes back to the caller, so the password from the query must not appear in
    // it.
    EXPECT_EQ(refused.Doc().value("detail", "").find("pw"), std::string::npos) << refused.body;
    EXPECT_EQ(FolderCount(area), 1u);
  }
  EXPECT_FALSE(fs::exists(BackupRoot() / "evil"));
  EXPECT_FALSE(fs::exists(BackupRoot() / other_ / "evil"));
  EXPECT_FALSE(fs::exists(dir_.path / "evil3"));
  EXPECT_FALSE(fs::exists("/abs/x"));
  // "evil1" is a valid id in a readable log.json, so a row would be possible; the climbing entry
  // has to stop the upload before one is written.
  EXPECT_TRUE(Row(other_, "evil1").empty());

  // The encrypted archive with its password, into a third project (which holds no user yet: the root user's).
  const std::string third = core::testing::RandomName("t_");
  auto ok = Upload(third, sealed, "s.zip", "?password=pw", "root");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Row(third, id).value("projectId", ""), third);
  // `tree` holds the log.json of the plain download, yet the sealed one must match it too: both
  // were made from the same unchanged row, so they have the same bytes.
  EXPECT_EQ(Tree(BackupRoot() / third / id), tree);
  (void)db_->DropDB(ctx_, third);

  // A form without the file field is the body's fault.
  auto no_file =
      Call("POST", "/core/backup/upload", other_, "admin1", "--b\r\n\r\n--b--\r\n", "multipart/form-data; boundary=b");
  EXPECT_EQ(no_file.status, 400);
  // The code is not the 120240004 of the refused archives, so a client can tell a malformed form
  // from a bad archive.
  EXPECT_EQ(no_file.Doc().value("code", 0), 100020001) << no_file.body;
}

TEST_P(ArchiveTest, AnEntryThatInflatesPastItsSizeStopsAtOnce) {
  // 2 GiB of zeros behind a declared 1 KiB: the upload stops after the declared bytes, not at the end of the data.
  const std::string zip = BombZip(1024, uint64_t{2} << 30);
  // Measured after the archive is built, so the archive's own size does not count as growth of the
  // upload.
  const int64_t before = HeldKiB();
  const auto start = std::chrono::steady_clock::now();
  auto r = Upload(other_, zip, "bomb.zip");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), 120240004) << r.body;
  EXPECT_NE(r.Doc().value("detail", "").find("inflates past its declared size"), std::string::npos) << r.body;
  // No log.json was read to its end, so no folder under any id may remain in the project's area.
  EXPECT_EQ(FolderCount(BackupRoot() / other_), 0u);
  // 64 * 1024 KiB is 64 MiB: room for buffers, but far too little for the 2 GiB that the data
  // would inflate to.
  EXPECT_LT(HeldKiB() - before, 64 * 1024);
  // Not a timing bound on the machine's speed: inflating the whole would take far longer than a minute here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_P(ArchiveTest, DownloadRefusesBeforeAnyByte) {
  const std::string id = MakeBackup();
  struct Case {
    std::string name;
    std::string target;
    std::string user;
    int status;
    int64_t code;
  };
  // The status and the code separate the steps: a missing token has a code of its own, a known
  // caller without the right gets 401 in both, and an id that cannot be served gives 120240005. In
  // the NUL case the explicit length 24 covers the 22 characters of the route, the 'a' and the
  // NUL, where a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"an ordinary user", "/core/backup/download/" + id, "u1", 401, 401},
      {"a user without a row", "/core/backup/download/" + id, "nobody", 401, 401},
      {"no token", "/core/backup/download/" + id, "", 401, 100010002},
      {"an unknown id", "/core/backup/download/nosuchid", "admin1", 400, 120240005},
      {"a traversal id", "/core/backup/download/..", "admin1", 400, 120240005},
      {"a CR LF id", "/core/backup/download/a\r\nSet-Cookie:x", "admin1", 400, 120240005},
      {"a NUL id", std::string("/core/backup/download/a\0b", 24), "admin1", 400, 120240005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("GET", c.target, project_, c.user);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Doc().value("code", int64_t{0}), c.code) << r.body;
    // No producer was set, so the refusal was decided before the reply could begin to stream.
    EXPECT_FALSE(r.streamed);
    // A refusal must not carry the attachment header, or a client would save the error text as the
    // archive.
    EXPECT_EQ(r.headers.Find("Content-Disposition"), nullptr);
  }
  // A row whose folder is gone.
  fs::remove_all(BackupRoot() / project_ / id);
  // The row is still there and the caller has the right, so the missing folder alone is behind
  // this refusal.
  auto gone = Call("GET", "/core/backup/download/" + id, project_, "admin1");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.Doc().value("code", 0), 120240005) << gone.body;
  EXPECT_FALSE(gone.streamed);
  auto noted = LogEntries(project_, "下载备份");
  // Without this check the loop below would pass on an empty list. This test makes no successful
  // download, so each entry of this type has to report a failure.
  ASSERT_FALSE(noted.empty());
  for (const auto& e : noted) EXPECT_NE(e.diff.value_or("").find("失败"), std::string::npos) << e.diff.value_or("");
}

// ---- gRPC ----

class GrpcArchiveTest : public ArchiveTest {
 protected:
  // Starts a gRPC server over the module that ArchiveTest has built, so both suites work on the
  // same projects, users and files.
  void SetUp() override {
    ArchiveTest::SetUp();
    if (HasFatalFailure()) return;
    StartServer(0);
  }
  void TearDown() override {
    // Stopping the server first ends the calls that still use the module. The server then goes
    // before the router it was started with, the router before the registry it was made from, and
    // the base takes the module down last. server_ is null when SetUp ended early.
    if (server_) server_->Stop();
    server_.reset();
    router_.reset();
    registry_.reset();
    ArchiveTest::TearDown();
  }
  void StartServer(int64_t limit_mib) {
    auto middleware = auth::TokenMiddleware::New(auther_, "root");
    ASSERT_TRUE(middleware.has_value());
    grpcserver::ServerOptions o;
    o.host = "127.0.0.1";
    o.limit_mib = limit_mib;
    // Failures of unary methods come back in the reply envelope, as in the process.
    o.locale_dir = std::string(CORE_SOURCE_DIR) + "/configs/locales";
    // The lambda keeps its own copy of the middleware handle, because the local variable is gone
    // once StartServer returns while the server goes on asking for the check.
    o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
    // Who may call a method is its declared right, decided by the guard as in the process.
    o.rights_check = core::testing::GrpcRightsOf(auther_, db_ptr_, [this] { return registry_.get(); });
    auto server = grpcserver::GrpcServer::Create(o);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    // The order is fixed by what each part needs: the registry takes the server's chain, the
    // module fills the registry, the router reads it, and the server starts with the finished
    // router.
    registry_ = std::make_unique<grpcserver::ProviderRegistry>(server_->Chain());
    ASSERT_TRUE(module_->Providers(*registry_).has_value());
    router_ = std::make_unique<grpcserver::GrpcRouter>(*registry_);
    ASSERT_TRUE(server_->Start(*router_).has_value());
    grpc::ChannelArguments args;
    // The client accepts far more than the server's 16 MiB message, so that a refusal of a large
    // archive comes from the server and not from gRPC's smaller default on this side.
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    // The port is read back from the server, as the options above name only the host.
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                         grpc::InsecureChannelCredentials(), args);
    stub_ = ::core::BackupService::NewStub(channel_);
  }
  std::unique_ptr<grpc::ClientContext> Meta(const std::string& project, const std::string& user,
                                            std::vector<std::pair<std::string, std::string>> extra = {}) {
    // A ClientContext serves one call only, so each call needs a new one. The deadline of 120 s
    // turns a stream that hangs into a failed status.
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 120s);
    if (!project.empty()) c->AddMetadata("x-request-project", project);
    if (!user.empty())
      c->AddMetadata("authorization", system::testing::TokenFor(*auther_, project.empty() ? project_ : project, user));
    // The id and the password of the streaming calls travel as metadata: Pull sends an empty
    // request, and an upload message carries data alone.
    for (const auto& [k, v] : extra) c->AddMetadata(k, v);
    return c;
  }
  struct Download {
    grpc::Status status;
    std::vector<std::string> chunks;
  };
  // Reads the stream to its end before it asks for the status, and keeps the chunks that came
  // before a failure, so a test can show that a refused call sent none. The context is owned by
  // the parameter and lives until the call is finished.
  Download Pull(std::unique_ptr<grpc::ClientContext> c) {
    api::GetOrDeleteRequest req;
    auto reader = stub_->Download(c.get(), req);
    Download out;
    ::core::DownloadFileResponse chunk;
    while (reader->Read(&chunk)) out.chunks.push_back(chunk.data());
    out.status = reader->Finish();
    return out;
  }
  // Sends `total` bytes of `zip` (repeated filler past its end) in chunks of `chunk` bytes.
  grpc::Status Push(std::unique_ptr<grpc::ClientContext> c, const std::string& zip, size_t chunk, api::Response* reply,
                    size_t total = 0) {
    auto writer = stub_->Upload(c.get(), reply);
    // A total of 0 means the length of `zip`. An archive of 2500 bytes with a chunk of 1024 then
    // goes out as messages of 1024, 1024 and 452 bytes.
    if (total == 0) total = zip.size();
    std::string filler(chunk, 'f');
    for (size_t at = 0; at < total; at += chunk) {
      ::core::UploadFileRequest req;
      if (at < zip.size()) {
        req.set_data(zip.substr(at, chunk));
      } else {
        req.set_data(filler.substr(0, std::min(chunk, total - at)));
      }
      // A failed Write means that the server has already ended the call, as it does on a refusal.
      // Sending stops, and Finish below brings the reason.
      if (!writer->Write(req)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }

  std::unique_ptr<grpcserver::GrpcServer> server_;
  std::unique_ptr<grpcserver::ProviderRegistry> registry_;
  std::unique_ptr<grpcserver::GrpcRouter> router_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::core::BackupService::Stub> stub_;
};

TEST_P(GrpcArchiveTest, UploadAndDownloadStreamTheArchive) {
  const std::string id = MakeBackup();
  auto down = Pull(Meta(project_, "admin1", {{"id", id}}));
  ASSERT_TRUE(down.status.ok()) << down.status.error_message();
  // The whole archive comes in a single message, which is why the message size limits the archive
  // in the next test.
  ASSERT_EQ(down.chunks.size(), 1u);
  auto entries = Entries(down.chunks[0], "");
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].first, "log.json");

  api::Response reply;
  // The sealed archive passes straight from the download into the upload. The password is given to
  // both calls, first to encrypt and then to unpack.
  auto up = Push(Meta(other_, "admin1", {{"password", "pw"}}),
                 Pull(Meta(project_, "admin1", {{"id", id}, {"password", "pw"}})).chunks.at(0), 1024, &reply);
  ASSERT_TRUE(up.ok()) << up.error_message();
  // The reply was left as it was created, so success is told by the call's status and not by the
  // envelope.
  EXPECT_FALSE(reply.status());  // no reply message
  EXPECT_EQ(reply.code(), 0);
  EXPECT_EQ(Row(other_, id).value("path", ""), (BackupRoot() / other_ / id).string());
  auto noted = LogEntries(other_, "上传备份");
  ASSERT_EQ(noted.size(), 1u);
  // The stream carries no file name, so a fixed text stands where the route logs the name from the
  // form.
  EXPECT_TRUE(noted[0].diff.value_or("").ends_with("上传备份文件[空间管理上传文件]完成"));

  // Refused before any chunk: another project's token, an ordinary user, no id, an unknown id.
  struct Case {
    std::string name;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::string text;
  };
  // Built by hand, as Meta would make the token for the same project that it puts into the header,
  // and here the two have to differ.
  auto other_token = std::make_unique<grpc::ClientContext>();
  other_token->AddMetadata("x-request-project", project_);
  other_token->AddMetadata("authorization", system::testing::TokenFor(*auther_, other_, "admin1"));
  other_token->AddMetadata("id", id);
  // Filled by push_back because the cases own their contexts and cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  cases.push_back({"another project's token", std::move(other_token), "元数据中项目id与认证中项目id不一致"});
  cases.push_back({"an ordinary user", Meta(project_, "u1", {{"id", id}}), "无访问权限"});
  cases.push_back({"no id", Meta(project_, "admin1"), "failed to get id"});
  cases.push_back({"an unknown id", Meta(project_, "admin1", {{"id", "nosuchid"}}), "备份[nosuchid]不存在"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Pull(std::move(c.ctx));
    EXPECT_FALSE(got.status.ok());
    EXPECT_NE(got.status.error_message().find(c.text), std::string::npos) << got.status.error_message();
    EXPECT_TRUE(got.chunks.empty());
  }
  auto stranger = std::make_unique<grpc::ClientContext>();
  stranger->AddMetadata("x-request-project", other_);
  stranger->AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, "admin1"));
  api::Response none;
  // The bytes sent are no archive, which does not matter: the mismatch of project and token has to
  // end the call before they count.
  auto refused = Push(std::move(stranger), entries[0].second, 1024, &none);
  EXPECT_FALSE(refused.ok());
  // The one folder is left from the successful upload above.
  EXPECT_EQ(FolderCount(BackupRoot() / other_), 1u);
}

TEST_P(GrpcArchiveTest, LargeArchivesStayBounded) {
  // 200 MiB over the upload stream: spooled to disk, so the memory stays flat; the junk then fails as no archive.
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  const int64_t before = HeldKiB();
  // Samples the memory every 20 ms while the upload runs. This thread alone writes `peak`, so
  // reading it and then storing the larger value cannot lose an update.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, HeldKiB());
      std::this_thread::sleep_for(20ms);
    }
  });
  api::Response reply;
  // With an empty archive the messages are filler from the start: 200 messages of 1 MiB, built one
  // at a time, so the client's side of the same process adds little to the memory measured.
  auto up = Push(Meta(other_, "admin1"), "", 1 << 20, &reply, size_t{200} << 20);
  // The sampler has to be stopped and joined before a check can leave the test, because destroying
  // a running std::thread ends the program.
  done = true;
  sampler.join();
  EXPECT_FALSE(up.ok());
  EXPECT_NE(up.error_message().find("存储压缩包文件到磁盘错误"), std::string::npos) << up.error_message();
  EXPECT_LT(peak - before, 64 * 1024) << "growth of the memory held, in KiB";
  EXPECT_EQ(FolderCount(BackupRoot() / other_), 0u);

  // A 20 MiB archive does not fit the 16 MiB message: an error status, no chunk, and the server goes on.
  const std::string id = MakeBackup();
  // The bytes come from a shift-and-xor generator with a fixed start value: they are the same in
  // each run and hardly compress, so the archive stays near 20 MiB. A file of zeros would shrink
  // to far below the 16 MiB limit.
  std::string noise(20 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& ch : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  WriteFile(BackupRoot() / project_ / id / "noise.bin", noise);
  auto big = Pull(Meta(project_, "admin1", {{"id", id}}));
  EXPECT_FALSE(big.status.ok());
  EXPECT_NE(big.status.error_message().find("gRPC消息大小限制"), std::string::npos) << big.status.error_message();
  // The size has to be known before anything is sent, so the client is not left with part of an
  // archive.
  EXPECT_TRUE(big.chunks.empty());
  // With the large file gone the same backup fits again, and the download below shows that the
  // server still answers after the refusal.
  fs::remove(BackupRoot() / project_ / id / "noise.bin");
  auto small = Pull(Meta(project_, "admin1", {{"id", id}}));
  EXPECT_TRUE(small.status.ok()) << small.status.error_message();
  EXPECT_EQ(small.chunks.size(), 1u);
}

TEST_P(GrpcArchiveTest, UnaryMethodsCheckTheCallAndAnswerTheEnvelope) {
  // Calls a stub method through its member pointer and returns the envelope. The call's own status
  // must be OK even for a refused request, because unary failures are reported inside the reply.
  auto unary = [&](auto method, auto& req, std::unique_ptr<grpc::ClientContext> c) {
    api::Response out;
    auto st = (stub_.get()->*method)(c.get(), req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  };
  // A platform token passes the token step without a project; the provider then names the missing project.
  auto spm = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeSpm)}, "", "svc");
  ASSERT_TRUE(spm.has_value());
  auto no_project = [&] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", spm->access_token);
    return c;
  };
  api::QueryRequest q;
  auto r = unary(&::core::BackupService::Stub::Query, q, no_project());
  EXPECT_FALSE(r.status());
  // The text may stand in either field of the envelope, so the two are joined before the search.
  EXPECT_NE((r.info() + r.detail()).find("无项目信息"), std::string::npos) << r.info() << r.detail();
  q.set_query("{");
  r = unary(&::core::BackupService::Stub::Query, q, Meta(project_, "admin1"));
  EXPECT_FALSE(r.status());
  EXPECT_NE(r.detail().find("unmarshal query err"), std::string::npos) << r.detail();

  // Export answers the run id as plain text; a second one during the run is refused with the busy text.
  tables_->Hold(true);
  api::QueryRequest ex;
  ex.set_query(R"({"name":"g1","item":{"mongodb":true}})");
  r = unary(&::core::BackupService::Stub::Export, ex, Meta(project_, "admin1"));
  ASSERT_TRUE(r.status()) << r.info() << r.detail();
  const std::string run = r.result();
  EXPECT_TRUE(std::regex_match(run, std::regex("[0-9a-f]{24}"))) << run;
  r = unary(&::core::BackupService::Stub::Export, ex, Meta(project_, "admin1"));
  EXPECT_FALSE(r.status());
  EXPECT_NE((r.info() + r.detail()).find("一次仅能有一个备份任务，已有正在备份的任务，请稍等！"), std::string::npos)
      << r.info();
  // Released only after the second export was refused. Without the release the wait below would
  // run into its 60 s.
  tables_->Hold(false);
  core::testing::WaitUntil([&] { return !module_->run_control()->Busy(); }, std::chrono::seconds(60), 10ms);
  ex.set_query("not json");
  // Both the query and the project are bad here; that the error does not speak of the project
  // shows which is looked at first.
  r = unary(&::core::BackupService::Stub::Export, ex, no_project());
  EXPECT_FALSE(r.status());
  EXPECT_EQ((r.info() + r.detail()).find("无项目信息"), std::string::npos) << "the query is read first";

  // Import starts the restore the route starts, with its checks: the caller first, then the request.
  api::QueryRequest im;
  // The request lacks fields that a restore needs. The ordinary user is still told about his
  // rights, and only the administrator hears about the missing field, so the caller is checked
  // before the request.
  im.set_query(R"({"id":"x","name":"r"})");
  r = unary(&::core::BackupService::Stub::Import, im, Meta(project_, "u1"));
  EXPECT_FALSE(r.status());
  EXPECT_TRUE(r.result().empty());
  EXPECT_NE((r.info() + r.detail()).find("无访问权限"), std::string::npos) << r.info() << r.detail();
  r = unary(&::core::BackupService::Stub::Import, im, Meta(project_, "admin1"));
  EXPECT_FALSE(r.status());
  EXPECT_TRUE(r.result().empty());
  EXPECT_NE((r.info() + r.detail()).find("备份项目不能为空"), std::string::npos) << r.info() << r.detail();

  // Get, Update and Delete of the row the export made.
  api::GetOrDeleteRequest g;
  g.set_id(run);
  r = unary(&::core::BackupService::Stub::Get, g, Meta(project_, "u1"));
  ASSERT_TRUE(r.status()) << r.info();
  EXPECT_EQ(Json::parse(r.result()).value("name", ""), "g1");
  api::UpdateRequest u;
  u.set_id(run);
  u.set_data(R"({"log":"changed"})");
  // Changing and deleting a backup row are the administrators' (the methods' declared rights).
  const std::string log_before = Row(project_, run).value("log", "");
  r = unary(&::core::BackupService::Stub::Update, u, Meta(project_, "u1"));
  EXPECT_FALSE(r.status());
  EXPECT_NE((r.info() + r.detail()).find("无访问权限"), std::string::npos) << r.info() << r.detail();
  // The default "?" differs from the "" used for log_before, so a row that has disappeared does
  // not pass as unchanged.
  EXPECT_EQ(Row(project_, run).value("log", "?"), log_before) << "nothing changed";
  r = unary(&::core::BackupService::Stub::Update, u, Meta(project_, "admin1"));
  ASSERT_TRUE(r.status()) << r.info();
  EXPECT_EQ(r.result(), R"({"status":"ok"})");
  EXPECT_EQ(Row(project_, run).value("log", ""), "changed");
  // Valid JSON, but an array: an update needs an object of fields.
  u.set_data("[1]");
  EXPECT_FALSE(unary(&::core::BackupService::Stub::Update, u, Meta(project_, "admin1")).status());
  q.set_query(R"({"project":{"log":1}})");
  r = unary(&::core::BackupService::Stub::Query, q, Meta(project_, "u1"));
  ASSERT_TRUE(r.status()) << r.info();
  EXPECT_EQ(Json::parse(r.result())[0].value("log", ""), "changed");

  // A well-formed restore of the export by an administrator answers its run id; its row ends "succeed".
  im.set_query(Json{{"id", run}, {"name", "r"}, {"moduleRules", Json::object()}, {"item", {{"mongodb", true}}}}.dump());
  r = unary(&::core::BackupService::Stub::Import, im, Meta(project_, "admin1"));
  ASSERT_TRUE(r.status()) << r.info() << r.detail();
  const std::string restore = r.result();
  EXPECT_TRUE(std::regex_match(restore, std::regex("[0-9a-f]{24}"))) << restore;
  core::testing::WaitUntil([&] { return !module_->run_control()->Busy(); }, std::chrono::seconds(60), 10ms);
  EXPECT_EQ(Row(project_, restore).value("status", ""), "succeed") << Row(project_, restore).dump();

  r = unary(&::core::BackupService::Stub::Delete, g, Meta(project_, "u1"));
  EXPECT_FALSE(r.status());
  // Checked before the administrator's delete, so that the row's absence afterwards is due to that
  // call and not to the refused one.
  EXPECT_FALSE(Row(project_, run).empty());
  r = unary(&::core::BackupService::Stub::Delete, g, Meta(project_, "admin1"));
  ASSERT_TRUE(r.status()) << r.info() << r.detail();
  EXPECT_TRUE(Row(project_, run).empty());
  // Deleting the row has to take the backup's folder with it, or the files would stay on disk with
  // nothing pointing to them.
  EXPECT_FALSE(fs::exists(BackupRoot() / project_ / run));
}

// Both suites run on PostgreSQL alone. The tests of ArchiveTest are not repeated for
// GrpcArchiveTest, which inherits the fixture and not its tests.
INSTANTIATE_TEST_SUITE_P(Postgres, ArchiveTest, ::testing::Values("postgres"), core::testing::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Postgres, GrpcArchiveTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
