// The streaming zip writer read back by two independent readers (libzip through ReadZip, and libarchive), its
// headers checked byte by byte, and the password and placement rules of the zip extraction.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/local_file_server.h"
#include "media/zip_writer.h"
#include "scratch.h"
#include "zip_inspect.h"

namespace core::media {
namespace {

namespace fs = std::filesystem;
using testing::Central;
using testing::Le16;
using testing::Le32;
using testing::MakeScratch;
using testing::ReadText;
using testing::Tree;
using testing::WriteText;

struct Entry {
  std::string name;
  std::string data;
};

// Text that compresses somewhat but not to nothing.
std::string Noise(size_t n, unsigned seed) {
  // A fixed seed makes the same text on every run, so a failure can be repeated. Twenty letters
  // carry about 4.3 bits per byte, which lets Deflate save a little under half.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>('a' + rng() % 20);
  return out;
}

// Builds a whole archive in memory: the sink appends every piece to out, which is a complete zip
// only after Close has succeeded. An empty password leaves the entries unencrypted.
std::string Write(const std::vector<Entry>& entries, const std::string& password) {
  std::string out;
  ZipWriter zw(
      [&](std::string_view d) {
        out.append(d);
        return Ok();
      },
      password);
  for (const auto& e : entries) {
    EXPECT_TRUE(zw.Begin(e.name));
    // In uneven pieces, so the cipher's block boundaries fall inside writes.
    for (size_t at = 0; at < e.data.size(); at += 4093)
      EXPECT_TRUE(zw.Write(std::string_view(e.data).substr(at, 4093)));
  }
  EXPECT_TRUE(zw.Close());
  // The writer's own count has to match the bytes the sink really received, headers and central
  // directory included.
  EXPECT_EQ(zw.Written(), out.size());
  return out;
}

// What ReadZip gives: name -> content, in order; `why` collects the entries that failed.
std::vector<Entry> ReadBack(const std::string& zip, const std::string& password, std::vector<std::string>* why) {
  std::vector<Entry> got;
  auto file = MemoryFile(zip);
  log::Logger logger = log::Default();
  Status st = ReadZip(
      logger, *file, static_cast<int64_t>(zip.size()),
      [&](const ArchiveEntry& e, EntryContent& c) {
        auto opened = c.Open();
        // Returning here ends this entry only. ReadZip goes on to the next one, so an archive with
        // four bad entries leaves four lines in why.
        if (!opened) return why->push_back(e.name + ": " + opened.error().Text());
        std::string data;
        char buf[8192];
        for (;;) {
          auto n = (*opened)->Read(buf, sizeof buf);
          if (!n) return why->push_back(e.name + ": " + n.error().Text());
          if (*n == 0) break;
          data.append(buf, *n);
        }
        // Reached only after a read of 0 bytes, so an entry that breaks off half-way is named in
        // why and never appears in got with partial data.
        got.push_back({e.name, data});
      },
      password);
  // Failures of single entries are reported through why. The status of the whole run is expected
  // to be good even then.
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return got;
}

// The same through libarchive, which shares no code with the writer or with libzip.
std::vector<Entry> ReadWithLibarchive(const std::string& zip, const std::string& password) {
  std::vector<Entry> got;
  // The locale is set for the whole process and stays set after this function returns.
  std::setlocale(LC_CTYPE, "C.UTF-8");  // NOLINT(concurrency-mt-unsafe): the test runs on one thread
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (!password.empty()) archive_read_add_passphrase(a, password.c_str());
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  // The C locale cannot show UTF-8 names: a warning, and the name is read as UTF-8.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname_utf8(e);
    // The UTF-8 form can be missing when the name cannot be converted. The raw name is then used,
    // and an empty one if that is missing too, so the comparison in the caller fails instead of a
    // null pointer being read.
    if (name == nullptr) name = archive_entry_pathname(e);
    Entry out{name != nullptr ? name : "", ""};
    char buf[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.data.append(buf, static_cast<size_t>(n));
    // archive_read_data gives 0 at the end of an entry and a negative number on an error, so the
    // last n tells a full read from one that broke off.
    EXPECT_GE(n, 0) << archive_error_string(a);
    got.push_back(std::move(out));
  }
  // The loop stops on every code but OK and WARN. Only EOF means that all headers were read.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return got;
}

const std::vector<Entry>& SampleEntries() {
  // Built once and shared, so the written and the expected entries are the same objects. The set
  // covers an empty entry, a nested path, a name outside ASCII and 3 MiB of data, which Write
  // hands over in 769 pieces of at most 4093 bytes.
  static const std::vector<Entry> entries = {
    {"dashboard.json", R"({"id":"d1","name":"__project_id__ logo.png"})"},
    {"empty.txt", ""},
    {"sub/deeper/big.bin", Noise(3 << 20, 7)},
    {"图片/标志.png", "\x89PNG\r\n\x1a\n..."},
  };
  return entries;
}

TEST(ZipWriterTest, ReadersGetEveryEntryBackInOrderWithAndWithoutPassword) {
  // The empty password stands for a plain archive. The last one has spaces and characters outside
  // ASCII, so both readers must derive the key from the same bytes as the writer.
  for (const std::string password : {"", "pw", "päss wörd 密码"}) {
    SCOPED_TRACE("password '" + password + "'");
    std::string zip = Write(SampleEntries(), password);
    std::vector<std::string> why;
    auto got = ReadBack(zip, password, &why);
    std::string failed;
    for (const auto& w : why) failed += w + "; ";
    EXPECT_TRUE(why.empty()) << failed;
    ASSERT_EQ(got.size(), SampleEntries().size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, SampleEntries()[i].name);
      // Compared with == inside EXPECT_TRUE, so a mismatch prints the entry's name and not
      // megabytes of content.
      EXPECT_TRUE(got[i].data == SampleEntries()[i].data) << got[i].name;
    }
    auto other = ReadWithLibarchive(zip, password);
    std::string names;
    for (const auto& e : other) names += e.name + " (" + std::to_string(e.data.size()) + ") ";
    ASSERT_EQ(other.size(), SampleEntries().size()) << names;
    for (size_t i = 0; i < other.size(); ++i) {
      EXPECT_EQ(other[i].name, SampleEntries()[i].name);
      EXPECT_TRUE(other[i].data == SampleEntries()[i].data) << other[i].name;
    }
  }
}

TEST(ZipWriterTest, HeadersAreDeflateOrAes256Ae2WithDescriptorsFatHostAndNoTime) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "AES" : "plain");
    std::string zip = Write(SampleEntries(), encrypted ? "pw" : "");
    auto central = Central(zip);
    ASSERT_EQ(central.size(), SampleEntries().size());
    for (const auto& h : central) {
      SCOPED_TRACE(h.name);
      // The high byte names the host system and the low byte the version times ten: 20 is 0x0014,
      // so host 0 and version 2.0.
      EXPECT_EQ(h.made_by, 20);  // FAT host, 2.0
      EXPECT_EQ(h.needed, 20);
      EXPECT_EQ(h.time, 0);
      EXPECT_EQ(h.date, 0);
      EXPECT_EQ(h.external, 0u);
      // Bit 3 says that checksum and sizes follow the data. A streaming writer needs it, because
      // it does not know them when it sends the local header.
      EXPECT_NE(h.flags & 0x0008, 0) << "data descriptor";
      EXPECT_EQ(h.flags & 0x0001, encrypted ? 1 : 0);
      // 0xE5 is the first UTF-8 byte of the one sample name outside ASCII. The other names must
      // leave bit 11 clear.
      EXPECT_EQ(h.flags & 0x0800, h.name.front() == static_cast<char>(0xE5) ? 0x0800 : 0) << "UTF-8 names only";
      if (!encrypted) {
        EXPECT_EQ(h.method, 8);
        EXPECT_EQ(h.extra.count(0x9901), 0u);
        continue;
      }
      // Method 99 only marks the entry as AES encrypted. The real compression method moves into
      // the 0x9901 extra block, which is why 8 is looked for there.
      EXPECT_EQ(h.method, 99);
      ASSERT_EQ(h.extra.count(0x9901), 1u);
      const std::string& aes = h.extra.at(0x9901);
      // Two bytes of version, two of vendor, one of key strength and two of method make 7. The
      // checks below index into the block, so a wrong length has to end the test first.
      ASSERT_EQ(aes.size(), 7u);
      EXPECT_EQ(Le16(aes, 0), 2) << "AE-2";
      EXPECT_EQ(aes.substr(2, 2), "AE");
      EXPECT_EQ(aes[4], 3) << "AES-256";
      EXPECT_EQ(Le16(aes, 5), 8) << "Deflate inside";
    }
    // The local header of the first entry says the same.
    EXPECT_EQ(Le32(zip, 0), 0x04034b50u);
    // The method stands at offset 8 of a local header, but at offset 10 of a central record, which
    // also has the "made by" field in front.
    EXPECT_EQ(Le16(zip, 8), encrypted ? 99 : 8);
  }
  // Two archives of the same entries under one password differ: every entry has a salt of its own.
  EXPECT_NE(Write(SampleEntries(), "pw"), Write(SampleEntries(), "pw"));
}

TEST(ZipWriterTest, UnzipTestsThePlainArchiveClean) {
  auto dir = MakeScratch();
  const std::string path = (dir / "a.zip").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The writer lives in a block of its own, so it is gone before the descriptor it writes to is
    // closed.
    ZipWriter zw(FdSink(fd));
    for (const auto& e : SampleEntries()) {
      ASSERT_TRUE(zw.Begin(e.name));
      ASSERT_TRUE(zw.Write(e.data));
    }
    ASSERT_TRUE(zw.Close());
  }
  ::close(fd);
  // With -t unzip unpacks every entry without writing it and compares the checksums; exit status 0
  // means no error and no warning. The tool must be installed, as the shell's "not found" status
  // fails the test as well.
  const std::string cmd = "unzip -tq '" + path + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  fs::remove_all(dir);
}

TEST(ZipWriterTest, PasswordMismatchesFailTheEntry) {
  const std::string plain = Write(SampleEntries(), "");
  const std::string sealed = Write(SampleEntries(), "pw");
  // The cases point at the two archives above, which must outlive them; sealed is read twice
  // without being copied.
  struct Case {
    const char* what;
    const std::string* zip;
    std::string password;
  } cases[] = {
      {"sealed read without a password", &sealed, ""},
      {"sealed read with a wrong password", &sealed, "bad"},
      {"plain read with a password", &plain, "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> why;
    auto got = ReadBack(*c.zip, c.password, &why);
    // Not even empty.txt may come through: with no content to decrypt, its password still has to
    // be checked.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(why.size(), SampleEntries().size());
  }
}

TEST(ZipWriterTest, BuffersBoundedAndStopsWhenTheSinkFails) {
  // 40 MiB in: no piece handed to the sink is larger than the writer's buffer and one compressor step.
  size_t largest = 0, total = 0;
  {
    ZipWriter zw(
        [&](std::string_view d) {
          largest = std::max(largest, d.size());
          total += d.size();
          return Ok();
        },
        "pw");
    ASSERT_TRUE(zw.Begin("big"));
    // Repeats of this piece lie 1 MiB apart, beyond Deflate's 32 KiB window, so all 40 compress
    // about equally badly and keep output flowing.
    const std::string piece = Noise(1 << 20, 3);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(zw.Write(piece));
    ASSERT_TRUE(zw.Close());
  }
  EXPECT_GT(total, size_t{1} << 20);
  // One 1 MiB piece of this noise still takes more than 500 KiB when compressed, so a writer that
  // passed on each result in one go would exceed the limit.
  EXPECT_LE(largest, size_t{384} << 10);

  // A sink that fails after 1 MiB: every later call reports it, nothing crashes, Close does not hang. The failed
  // write's input is gone before Close (as AddFile's chunk is), and Close must not compress what is left of it.
  size_t taken = 0;
  ZipWriter zw([&](std::string_view d) -> Status {
    // The check comes before the addition, so the call that crosses 1 MiB still succeeds and the
    // next one fails. As taken never shrinks, the sink keeps failing from then on.
    if (taken > (1 << 20)) return Fail(Errorf("peer went away"));
    taken += d.size();
    return Ok();
  });
  ASSERT_TRUE(zw.Begin("big"));
  Status st = Ok();
  // Twenty pieces shrink to roughly 11 MiB, far past the sink's limit, so the loop ends through
  // st. The count only keeps it from running on if the error were never reported.
  for (int i = 0; i < 20 && st; ++i) {
    const std::string piece = Noise(1 << 20, 4);
    st = zw.Write(piece);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "peer went away");
  EXPECT_FALSE(zw.Begin("next"));
  EXPECT_FALSE(zw.Close());
}

// ---- extraction with the rules of the dashboard import ----

// A zip whose entries record Unix modes, written by libzip.
std::string ZipWithModes(const std::vector<std::pair<Entry, uint32_t>>& entries) {
  auto dir = MakeScratch();
  const std::string path = (dir / "m.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [e, mode] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // the entries must stay alive until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0);
    // For a Unix host the upper 16 bits hold the file mode. 0100000 marks a regular file, so mode
    // 04755 is stored as 0104755 shifted left by 16.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0100000u | mode) << 16);
  }
  // libzip writes the archive when it is closed, so the file can be read only after this line.
  EXPECT_EQ(zip_close(za), 0);
  std::string bytes = ReadText(path);
  fs::remove_all(dir);
  return bytes;
}

Status Extract(const std::string& zip, const fs::path& to, const ExtractRules& rules) {
  auto file = MemoryFile(zip);
  log::Logger logger = log::Default();
  return ExtractArchive(logger, to.string(), ArchiveKind::kZip, *file, static_cast<int64_t>(zip.size()), rules);
}

// The rules the extraction tests share. A test that needs a different one, such as take, changes
// the returned copy.
ExtractRules ImportRules(std::string password) {
  ExtractRules rules;
  rules.zip_makes_parents = true;
  rules.stop_at_first = true;
  rules.entry_modes = true;
  rules.password = std::move(password);
  return rules;
}

TEST(ZipExtractTest, ModesKeepPermissionBitsOnlyAndParentsAreMade) {
  auto root = MakeScratch();
  // The modes carry more than permissions: 04755 has the set-user-ID bit and 02640 the
  // set-group-ID bit, and neither may reach the disk.
  const std::string zip = ZipWithModes({{{"a/b/run.sh", "#!/bin/sh\n"}, 04755}, {{"plain.txt", "x"}, 02640}});
  ASSERT_TRUE(Extract(zip, root / "media", ImportRules("")));
  struct stat st {};
  ASSERT_EQ(::stat((root / "media/a/b/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << std::oct << st.st_mode;
  EXPECT_NE(st.st_mode & 0100, 0u) << "owner execute kept";
  ASSERT_EQ(::stat((root / "media/plain.txt").c_str(), &st), 0);
  // Write permission for group and others depends on the umask of the run, so it is masked out on
  // both sides. A set-group-ID bit left over would still show, since 07777 keeps it.
  EXPECT_EQ(st.st_mode & 07777 & ~0022u, 0640u & ~0022u);
  fs::remove_all(root);
}

TEST(ZipExtractTest, FirstFailureStopsAndNothingLandsOutside) {
  auto root = MakeScratch();
  const std::string zip = Write({{"ok.png", "1"}, {"../evil.png", "2"}, {"after.png", "3"}}, "");
  Status st = Extract(zip, root / "media", ImportRules(""));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("../evil.png"), std::string::npos) << st.error().Text();
  // The listing starts at root, one level above the target, so evil.png would show up beside
  // media. The missing after.png proves that the run stopped at the failure.
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"media", "media/ok.png"}));
  fs::remove_all(root);
}

TEST(ZipExtractTest, TakenEntriesAreNotWrittenAndPasswordsAreChecked) {
  auto root = MakeScratch();
  WriteText(root / "media/dashboard.json", "mine");
  const std::string zip = Write({{"dashboard.json", "theirs"}, {"logo.png", "L"}}, "pw");
  std::string taken;
  ExtractRules rules = ImportRules("pw");
  rules.take = [&](const ArchiveEntry& e, File& data) -> Result<bool> {
    // False leaves the entry to the extractor, which writes it to disk. True means the callback
    // has used up the content and no file is made.
    if (e.name != "dashboard.json") return false;
    char buf[64];
    auto n = data.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    taken.assign(buf, *n);
    return true;
  };
  ASSERT_TRUE(Extract(zip, root / "media", rules));
  EXPECT_EQ(taken, "theirs");
  // The file was there before the run, so this shows that a taken entry does not replace an
  // existing file either.
  EXPECT_EQ(ReadText(root / "media/dashboard.json"), "mine");
  EXPECT_EQ(ReadText(root / "media/logo.png"), "L");

  for (const std::string password : {"", "bad"}) {
    SCOPED_TRACE("password '" + password + "'");
    auto other = MakeScratch();
    // Neither a missing nor a wrong password may leave anything behind, not even an empty file or
    // a folder.
    EXPECT_FALSE(Extract(zip, other, ImportRules(password)));
    EXPECT_TRUE(Tree(other).empty());
    fs::remove_all(other);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace core::media
