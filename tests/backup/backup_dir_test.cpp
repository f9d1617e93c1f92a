// The folder copy of the backups on scratch folders: refusals of the top folder, modes kept, links followed only
// inside the tree, and entries that cannot be copied skipped while the rest is copied.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "backup/backup_dir.h"
#include "frame/task/pool.h"
#include "support/files.h"

namespace core::backup {
namespace {

namespace fs = std::filesystem;

// Each instance owns one new directory, and the destructor deletes it with everything below it, so
// results have to be read before the Scratch leaves its scope. Tests that loop over cases make one
// per pass, which gives each case an empty destination.
struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp writes the chosen name over the six X characters in place, so the template has to be
    // a modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "core-backup-dir-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Makes missing parent folders and replaces earlier content. The temporary stream is closed at the
// end of its statement, before chmod runs, and chmod sets the exact bits, which the umask could
// otherwise reduce when the file is created.
void Write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

using core::testing::ReadFile;

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits. A missing path leaves st zeroed and gives 0, which
// matches none of the modes expected here.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(BackupDir, RefusesADestinationInsideTheSourceAndAMissingSource) {
  Scratch s;
  const std::string src = (s.path / "src").string();
  Write(s.path / "src" / "a", "a");
  struct Case {
    std::string src, dst, text;
  };
  // The trailing slashes show that the two paths are compared as folders, not as raw strings:
  // "src/" and "src" count as the same. The text also tells an equal destination from one below
  // the source, at any depth.
  for (const auto& c : std::vector<Case>{{src, src, "目标文件夹不能是源文件夹"},
                                         {src + "/", src, "目标文件夹不能是源文件夹"},
                                         {src, src + "/", "目标文件夹不能是源文件夹"},
                                         {src, src + "/sub", "目标文件夹不能是源文件夹的子文件夹"},
                                         {src + "/", src + "/sub/deeper/", "目标文件夹不能是源文件夹的子文件夹"}}) {
    auto st = Dir(c.src, c.dst);
    ASSERT_FALSE(st.has_value()) << c.src << " -> " << c.dst;
    EXPECT_EQ(st.error().Text(), c.text);
  }
  // The refusal has to come before anything is created, otherwise the fourth and fifth cases would
  // leave this folder in the source.
  EXPECT_FALSE(fs::exists(s.path / "src" / "sub"));
  // A sibling whose name starts like the source is no subfolder of it.
  EXPECT_TRUE(Dir(src, src + "-copy").has_value());
  EXPECT_EQ(ReadFile(s.path / "src-copy" / "a"), "a");
  auto missing = Dir((s.path / "none").string(), (s.path / "out").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("stat "), std::string::npos) << missing.error().Text();
  EXPECT_FALSE(fs::exists(s.path / "out"));
}

TEST(BackupDir, CopiesTheTreeWithItsModes) {
  Scratch s;
  const fs::path src = s.path / "src";
  Write(src / "run.sh", "#!/bin/sh\n", 0750);
  Write(src / "secret", "s", 0600);
  Write(src / "deep" / "er" / "f.txt", "deep", 0644);
  Write(src / "empty", "", 0644);
  // This folder stays empty, so it reaches the destination only if folders are copied for their
  // own sake and not just as parents of files.
  fs::create_directories(src / "hidden");
  ::chmod((src / "hidden").c_str(), 0700);
  ::chmod(src.c_str(), 0751);
  // A destination file from before is replaced whole.
  Write(s.path / "dst" / "secret", "a much longer text than the source", 0644);

  // The destination already exists here, because an old "secret" was written into it. That file
  // must lose its longer text and go from 0644 to 0600, so setting a mode only on newly created
  // files would not pass.
  ASSERT_TRUE(Dir(src.string(), (s.path / "dst").string()).has_value());
  EXPECT_EQ(ReadFile(s.path / "dst" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(s.path / "dst" / "run.sh"), 0750u);
  EXPECT_EQ(ReadFile(s.path / "dst" / "secret"), "s");
  EXPECT_EQ(Mode(s.path / "dst" / "secret"), 0600u);
  EXPECT_EQ(ReadFile(s.path / "dst" / "deep" / "er" / "f.txt"), "deep");
  EXPECT_TRUE(fs::exists(s.path / "dst" / "empty"));
  EXPECT_EQ(Mode(s.path / "dst" / "hidden"), 0700u);
  // A new destination takes the source's bits.
  ASSERT_TRUE(Dir(src.string(), (s.path / "fresh" / "copy").string()).has_value());
  EXPECT_EQ(Mode(s.path / "fresh" / "copy"), 0751u & ~0u);
}

TEST(BackupDir, FollowsLinksOnlyInsideTheTreeAndSkipsWhatItCannotCopy) {
  Scratch s;
  const fs::path src = s.path / "src";
  Write(src / "real.txt", "inside");
  Write(src / "keep.txt", "kept");
  Write(s.path / "outside" / "secret.txt", "outside");
  // One link has an absolute target and the next a relative one, which resolves against the folder
  // holding the link. Both end at src/real.txt.
  fs::create_symlink(src / "real.txt", src / "inner-link");
  fs::create_symlink("real.txt", src / "relative-link");
  fs::create_symlink(s.path / "outside" / "secret.txt", src / "outer-link");
  fs::create_symlink("/etc", src / "etc");
  // Resolved from src this names the existing sibling folder "outside", so it is skipped for where
  // it leads, not because the target is missing. "dangling" is the reverse: its target lies inside
  // the tree but does not exist.
  fs::create_symlink("../outside", src / "up");
  fs::create_symlink(src / "nowhere", src / "dangling");
  // An ordinary open for reading blocks on a pipe that has no writer, so a copy that opened this
  // entry without checking its type would hang.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  // A subfolder whose place in the destination is taken by a file cannot be made: it is skipped, the rest copied.
  Write(src / "blocked" / "x", "x");
  Write(s.path / "dst" / "blocked", "a file");

  ASSERT_TRUE(Dir(src.string(), (s.path / "dst").string()).has_value());
  const fs::path dst = s.path / "dst";
  EXPECT_EQ(ReadFile(dst / "inner-link"), "inside");
  EXPECT_FALSE(fs::is_symlink(dst / "inner-link")) << "a link is copied as the file it names";
  EXPECT_EQ(ReadFile(dst / "relative-link"), "inside");
  for (const char* skipped : {"outer-link", "etc", "up", "dangling", "pipe"}) {
    // symlink_status does not follow links, so a link copied as a link is caught too, even a
    // dangling one that a plain exists would report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / skipped))) << skipped;
  }
  EXPECT_EQ(ReadFile(dst / "keep.txt"), "kept");
  EXPECT_EQ(ReadFile(dst / "real.txt"), "inside");
  EXPECT_TRUE(fs::is_regular_file(dst / "blocked"));
}

// A tree of more files than the copiers queue between them, in folders of several depths.
void WriteWideTree(const fs::path& src, int files) {
  // The index fixes the place and the mode: file 10 becomes d3/e1/f10 with 0640, file 11 becomes
  // d4/e2/f11 with 0604. Names never repeat, so the number of regular files equals `files`.
  for (int i = 0; i < files; ++i) {
    Write(src / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
          "file " + std::to_string(i), i % 2 == 0 ? 0640 : 0604);
  }
}

TEST(BackupDir, SeveralCopiersCopyEveryFileWithItsModeAndAPoolThatTakesNoTaskLeavesThemToTheCaller) {
  constexpr int kFiles = 700;
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  auto closed = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  // Shut down before any copy begins, so in the last case the calling thread has to do all the
  // copying itself.
  closed->Shutdown();
  struct Case {
    const char* name;
    task::Pool* pool;
    size_t workers;
  };
  // Each case must give the same tree. Nine copiers on a pool of four threads means the copy
  // cannot depend on all of them running at once.
  for (const auto& c : std::vector<Case>{{"alone", nullptr, 1},
                                         {"four copiers", pool.get(), 4},
                                         {"more copiers than threads", pool.get(), 9},
                                         {"a pool that takes no task", closed.get(), 4}}) {
    Scratch s;
    WriteWideTree(s.path / "src", kFiles);
    // Entries that are skipped stay skipped with the copiers.
    fs::create_symlink("/etc/hostname", s.path / "src" / "d1" / "out-link");
    ASSERT_EQ(::mkfifo((s.path / "src" / "d2" / "pipe").c_str(), 0644), 0);
    ASSERT_TRUE(
        Dir((s.path / "src").string(), (s.path / "dst").string(), CopyOptions{.pool = c.pool, .workers = c.workers})
            .has_value())
        << c.name;
    int copied = 0;
    // The walk goes over the destination and compares each file with its source, which alone would
    // miss files that were never copied; the count after the loop covers those.
    for (const auto& e : fs::recursive_directory_iterator(s.path / "dst")) {
      if (!e.is_regular_file()) continue;
      ++copied;
      const fs::path rel = fs::relative(e.path(), s.path / "dst");
      ASSERT_EQ(ReadFile(e.path()), ReadFile(s.path / "src" / rel)) << c.name << " " << rel;
      ASSERT_EQ(Mode(e.path()), Mode(s.path / "src" / rel)) << c.name << " " << rel;
    }
    EXPECT_EQ(copied, kFiles) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.path / "dst" / "d1" / "out-link"))) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.path / "dst" / "d2" / "pipe"))) << c.name;
  }
}

TEST(BackupDir, AStopEndsTheCopyBetweenFilesAndKeepsWhatWasCopied) {
  constexpr int kFiles = 400;
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  for (size_t workers : {size_t{1}, size_t{4}}) {
    Scratch s;
    WriteWideTree(s.path / "src", kFiles);
    // Atomic because several copiers may ask at the same time.
    std::atomic<int> asked{0};
    // The first 50 questions are answered no, the 51st and all later ones yes. The counter only
    // grows, so once one copier is told to stop, the others are told the same.
    CopyOptions o{.pool = pool.get(), .workers = workers, .stop = [&] { return ++asked > 50; }};
    auto st = Dir((s.path / "src").string(), (s.path / "dst").string(), o);
    ASSERT_FALSE(st.has_value()) << workers;
    EXPECT_EQ(st.error().Text(), kCopyStoppedText);
    int copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.path / "dst")) {
      if (!e.is_regular_file()) continue;
      ++copied;
      // A file that was begun must be finished: whatever is found after the stop has its full
      // content.
      EXPECT_EQ(ReadFile(e.path()), ReadFile(s.path / "src" / fs::relative(e.path(), s.path / "dst")));
    }
    // Exactly 50 of the 400 files holds only if the stop is asked once for each file before it is
    // copied. Asking for folders as well would use up some of the 50 answers and lower the count.
    EXPECT_EQ(copied, 50) << workers;
  }
}

TEST(BackupDir, FileNamesItsFailingStep) {
  Scratch s;
  auto open = File((s.path / "none").string(), (s.path / "out").string());
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().Text().starts_with("os.Open error:")) << open.error().Text();
  Write(s.path / "in", "x");
  // The parent folders of the destination do not exist, and File does not make them, so the source
  // opens and the create step fails.
  auto create = File((s.path / "in").string(), (s.path / "no" / "such" / "out").string());
  ASSERT_FALSE(create.has_value());
  EXPECT_TRUE(create.error().Text().starts_with("os.Create error:")) << create.error().Text();
  fs::create_directories(s.path / "folder");
  // A folder can be opened for reading on POSIX systems, but reading bytes from it fails, so the
  // error appears in the copy step and not in the open.
  auto copy = File((s.path / "folder").string(), (s.path / "out").string());
  ASSERT_FALSE(copy.has_value());
  EXPECT_TRUE(copy.error().Text().starts_with("io.Copy error:")) << copy.error().Text();
}

}  // namespace
}  // namespace core::backup
