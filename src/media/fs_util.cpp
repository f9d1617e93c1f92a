/*
 * Opens, creates, lists, replaces and removes files and folders for code that must not leave a
 * given root folder or follow links below it. Opening beneath a root first checks the path
 * lexically, then asks the kernel to resolve it in one openat2 call, and falls back to walking
 * folder by folder with O_NOFOLLOW when that call cannot be used or folders have to be made. New
 * content goes through a temporary file: CreateTemp makes it, WriteAll can fill it, and PlaceNew
 * or ReplaceWith gives it its final name. System errors travel in errno until OsError turns them
 * into an Error, so no other call may come between the failure and that conversion. Two
 * process-wide atomic flags decide whether openat2 is tried.
 */
#include "media/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "media/path_rules.h"

namespace core::media {
namespace {

// One generator per thread, so no lock is needed. The result has 16 hex digits with leading zeros
// kept; uniqueness comes from the exclusive create in CreateTemp, not from here.
std::string RandomSuffix() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}", rng());
}

// The kernel's openat2 argument block and the two resolve flags used here (the kernel's ABI; glibc of this
// distribution has no wrapper for the call).
struct FsUtilOpenHow {
  // Field order and widths are what the kernel reads, and the call passes the size of this struct
  // along.
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kFsUtilResolveNoSymlinks = 0x04;
constexpr uint64_t kFsUtilResolveBeneath = 0x08;
#ifdef SYS_openat2
constexpr long kFsUtilSysOpenat2 = SYS_openat2;
#else
constexpr long kFsUtilSysOpenat2 = 437;
#endif

// A path as error texts name it: its last element only, never the server's folders above it.
std::string FsUtilShown(const std::string& path) {
  // Cleaning first drops a trailing slash, so "/srv/media/a/" is shown as "a". The root "/" is
  // kept whole, as cutting it would leave an empty text.
  std::string clean = Clean(path);
  size_t slash = clean.find_last_of('/');
  return slash == std::string::npos || clean == "/" ? clean : clean.substr(slash + 1);
}

// Switched by UseOpenat2ForBeneath; when false, paths beneath a root are resolved by the walk.
std::atomic<bool> fs_util_use_openat2{true};
// Cleared once the kernel says it has no openat2 (or a filter forbids it): the walk is used from then on.
std::atomic<bool> fs_util_openat2_missing{false};

// openat2 beneath `dirfd`; -1 with errno ENOSYS when it cannot be used.
int FsUtilOpenat2(int dirfd, const std::string& rel, int flags, unsigned mode) {
  if (!fs_util_use_openat2.load(std::memory_order_relaxed) || fs_util_openat2_missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  // The mode is zeroed for plain opens because openat2 rejects a mode that comes without creation
  // flags, where openat would ignore it.
  FsUtilOpenHow how{static_cast<uint64_t>(flags) | O_CLOEXEC, (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0,
                    kFsUtilResolveBeneath | kFsUtilResolveNoSymlinks};
  // EAGAIN: a rename elsewhere raced the lookup; a few more tries, then the walk decides.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(kFsUtilSysOpenat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR is retried without a limit of its own, EAGAIN only while `attempt` is below 8.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    if (errno == EAGAIN) errno = ENOSYS;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      // ENOSYS and E2BIG speak about the kernel itself and switch the call off for the whole
      // process. EPERM can also concern just this one file, so it sends only the current call to
      // the walk.
      if (errno != EPERM) fs_util_openat2_missing.store(true, std::memory_order_relaxed);
      errno = ENOSYS;
    }
    return -1;
  }
}

// The components of `path` below `root` and the path between them; false when the path is not lexically inside.
bool FsUtilComponents(const std::string& root, std::string_view path, std::vector<std::string>& out, std::string& rel) {
  // A NUL is refused because c_str() would end the path there, and the kernel would open something
  // other than what was checked.
  if (path.find('\0') != std::string_view::npos || !IsWithin(root, path)) return false;
  rel = RelativeTo(root, std::string(path));
  out.clear();
  // The path is the root itself: success with no components, which the two callers treat
  // differently.
  if (rel == ".") return true;
  size_t i = 0;
  // For "a/b" the first turn cuts "a" and sets i to 2, the second cuts "b" and sets i to 4, past
  // the size of 3, which ends the loop.
  while (i <= rel.size()) {
    size_t e = rel.find('/', i);
    if (e == std::string::npos) e = rel.size();
    out.emplace_back(rel.substr(i, e - i));
    i = e + 1;
  }
  return true;
}

Error FsUtilBeneathError(std::string_view op, const std::string& rel) {
  int err = errno;
  // ELOOP from O_NOFOLLOW and RESOLVE_NO_SYMLINKS alike, EXDEV from RESOLVE_BENEATH: a link on the way.
  if (err == EXDEV) errno = ELOOP;
  Error e = OsError(op, rel);
  errno = err;
  return e;
}

// One step of the walk: the folder `name` in `dirfd`, made first when missing and `create`.
int FsUtilStepDir(int dirfd, const std::string& name, bool create, unsigned mode) {
  // The second round opens what the first has just made. EEXIST from mkdirat is accepted because
  // another process may have made the folder in between; the reopening with O_NOFOLLOW then
  // decides whether it really is one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    if (::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep. Release takes
  // the descriptor from the source, so only one object closes it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void UseOpenat2ForBeneath(bool use) { fs_util_use_openat2.store(use); }

std::string RelativeTo(const std::string& root, const std::string& path) {
  std::string r = Clean(root);
  std::string p = Clean(path);
  if (p == r) return ".";
  // With root "/srv/up" the path "/srv/up/a/b" loses 7 + 1 characters and gives "a/b". For root
  // "/" only the slash goes, and for "." the path is relative already.
  if (IsWithin(r, p)) return r == "." ? p : p.substr(r == "/" ? 1 : r.size() + 1);
  // A path outside the root gives only its last element, so error texts built from it do not show
  // the folders above.
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Result<UniqueFd> OpenDirBeneath(const std::string& root, std::string_view path, bool create, unsigned mode) {
  std::vector<std::string> parts;
  std::string rel;
  if (!FsUtilComponents(root, path, parts, rel)) {
    return Fail(
        KindError(ErrorKind::kInvalidInput, fmt::format("路径 {} 超出目录", RelativeTo(root, std::string(path)))));
  }
  // The root is opened without O_NOFOLLOW: it may itself be a link, and the ban on links applies
  // to what lies below it.
  UniqueFd base(::open(Clean(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.Get() < 0) {
    if (errno == ENOENT && create) {
      // A missing root is made with 0755, whatever `mode` says; `mode` applies to the folders made
      // below it.
      if (auto mk = MakeDirs(root, 0755); !mk) return Fail(mk.error());
      base = UniqueFd(::open(Clean(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (base.Get() < 0) return Fail(OsError("open", FsUtilShown(root)));
  }
  if (parts.empty()) return base;
  int fd = FsUtilOpenat2(base.Get(), rel, O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0) return UniqueFd(fd);
  // The walk takes over in two cases only: openat2 cannot be used, or something is missing and may
  // be made. Other failures, a link on the way among them, are final.
  if (errno != ENOSYS && !(errno == ENOENT && create)) return Fail(FsUtilBeneathError("open", rel));
  UniqueFd at = std::move(base);
  std::string walked;
  for (const auto& part : parts) {
    // Kept for the error text: if the second step of "a/b/c" fails, the message names "a/b".
    walked = walked.empty() ? part : walked + "/" + part;
    int next = FsUtilStepDir(at.Get(), part, create, mode);
    if (next < 0) {
      if (errno == ENOTDIR) {
        // A link to a folder opened with O_NOFOLLOW | O_DIRECTORY reports ENOTDIR: tell a link from a plain file.
        struct stat st {};
        const bool link = ::fstatat(at.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        errno = link ? ELOOP : ENOTDIR;
      }
      return Fail(FsUtilBeneathError(create ? "mkdir" : "open", walked));
    }
    // Moves down one level. The assignment closes the parent's descriptor, which is no longer
    // needed once the child has been opened through it.
    at = UniqueFd(next);
  }
  return at;
}

Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view path, int flags, unsigned mode,
                             bool make_parents) {
  std::vector<std::string> parts;
  std::string rel;
  // An empty list means the path is the root itself, which is refused here because there is no
  // last element to open.
  if (!FsUtilComponents(root, path, parts, rel) || parts.empty()) {
    return Fail(
        KindError(ErrorKind::kInvalidInput, fmt::format("路径 {} 超出目录", RelativeTo(root, std::string(path)))));
  }
  // openat2 creates at most the last element, so a call that may need new parent folders goes
  // straight to the second half.
  if (!make_parents) {
    UniqueFd base(::open(Clean(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.Get() < 0) return Fail(OsError("open", FsUtilShown(root)));
    int fd = FsUtilOpenat2(base.Get(), rel, flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOSYS) return Fail(FsUtilBeneathError("open", rel));
  }
  auto dir = OpenDirBeneath(root, ParentOf(std::string(path)), make_parents);
  if (!dir) return Fail(dir.error());
  // The parent is held by descriptor, so renaming folders above it cannot redirect this open.
  // O_NOFOLLOW covers the last element, which OpenDirBeneath has not looked at.
  int fd = ::openat(dir->Get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(FsUtilBeneathError("open", rel));
  return UniqueFd(fd);
}

Error OsError(std::string_view op, const std::string& path) {
  // Saved first, because formatting the text may change errno. ENOENT and EEXIST also get an error
  // kind, so callers can tell them apart without reading the text.
  int err = errno;
  Error e = Errorf(fmt::format("{} {}: {}", op, path, std::strerror(err)));
  if (err == ENOENT) return WithKind(std::move(e), ErrorKind::kNotFound);
  return err == EEXIST ? WithKind(std::move(e), ErrorKind::kAlreadyExists) : e;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf(fmt::format("write: {}", std::strerror(errno))));
    }
    // A write may take only part of the data: of 10 bytes with 4 written, the remaining 6 go into
    // the next turn. An interrupted call is repeated with the same data.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
  std::string clean = Clean(path);
  size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent; a path that cannot be examined, for lack of permission for
  // example, counts as existing. Links are followed, so a dangling one is absent here but present
  // for ExistsAt.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status MakeDirs(const std::string& path, unsigned mode) {
  std::string clean = Clean(path);
  // Starting behind a leading slash avoids an empty first prefix. "/a/b" is then made as "/a"
  // followed by "/a/b".
  size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    size_t slash = clean.find('/', pos);
    std::string prefix = slash == std::string::npos ? clean : clean.substr(0, slash);
    if (prefix != "." && prefix != ".." && !prefix.ends_with("/..")) {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        struct stat st {};
        // EEXIST is fine when a folder is there, including one reached through a link, because
        // stat follows it. Anything else under that name is reported as ENOTDIR.
        if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          errno = err == EEXIST ? ENOTDIR : err;
          return Fail(OsError("mkdir", FsUtilShown(prefix)));
        }
      }
    }
    if (slash == std::string::npos) return Ok();
    pos = slash + 1;
  }
}

Result<std::vector<std::string>> ListNames(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return Fail(OsError("open", FsUtilShown(path)));
  return ListNamesAt(dir.Get());
}

Result<std::vector<std::string>> ListNamesAt(int dirfd) {
  // closedir closes the descriptor it was given, so a duplicate is used and the caller's stays
  // open.
  int fd = ::dup(dirfd);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    Error e = OsError("open", ".");
    if (fd >= 0) ::close(fd);
    return Fail(e);
  }
  // The duplicate shares its position with the caller's descriptor: read from the start.
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return Fail(OsError("readdir", "."));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, int dirfd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = JoinPath(dir, ".upload-" + RandomSuffix() + ".tmp");
    // O_EXCL makes a taken name fail with EEXIST, which leads to a new suffix, up to 16 tries in
    // all. The caller receives an open descriptor and has to close it and deal with the file.
    int fd = ::openat(dirfd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return Fail(OsError("open", FsUtilShown(path)));
  }
  return Fail(Errorf("open " + FsUtilShown(dir) + ": no free temporary name"));
}

bool ExistsAt(int dirfd, const std::string& path) {
  struct stat st {};
  return ::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// True means `tmp` now holds the name `dest`. False means the name was taken; `tmp` is then still
// there for the caller to remove or place elsewhere.
Result<bool> PlaceNew(const std::string& tmp, const std::string& dest, int dirfd) {
  // A hard link claims the name atomically and never replaces what another request put there meanwhile.
  if (::linkat(dirfd, tmp.c_str(), dirfd, dest.c_str(), 0) == 0) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  // These codes say that linking is not possible here, so the rename below is tried. Other errors
  // are final.
  if (errno != EPERM && errno != ENOTSUP && errno != EXDEV && errno != EMLINK && errno != ENOSYS) {
    return Fail(OsError("link", FsUtilShown(dest)));
  }
  // A file system without hard links: test, then rename (not atomic, the best such a system offers).
  if (ExistsAt(dirfd, dest)) return false;
  if (::renameat(dirfd, tmp.c_str(), dirfd, dest.c_str()) != 0) return Fail(OsError("rename", FsUtilShown(dest)));
  return true;
}

void RemoveTree(int dirfd, const std::string& path) {
  // Plain unlink is tried first and removes files and links, not what a link points to. EISDIR, or
  // EPERM on some systems, signals a folder; any other failure ends the call silently, as removal
  // is best effort.
  if (::unlinkat(dirfd, path.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  // A folder: its entries first, each looked up in it without following a link.
  int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // The names are collected before anything is deleted, so the deletions do not disturb the
  // directory being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& name : names) RemoveTree(::dirfd(d), name);
  ::closedir(d);
  ::unlinkat(dirfd, path.c_str(), AT_REMOVEDIR);
}

Status ReplaceWith(const std::string& tmp, const std::string& dest, bool whole_tree, int dirfd) {
  struct stat st {};
  // A link to a folder is not taken for a folder here, so the rename at the end replaces the link
  // and leaves its target alone.
  if (::fstatat(dirfd, dest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (!whole_tree) {
      // Removes only an empty folder; one with content makes the call fail, and both it and `tmp`
      // stay as they were.
      if (::unlinkat(dirfd, dest.c_str(), AT_REMOVEDIR) != 0) return Fail(OsError("remove", FsUtilShown(dest)));
    } else {
      // The folder steps aside first and goes only once the file holds its name.
      std::string aside = JoinPath(ParentOf(dest), ".replaced-" + RandomSuffix());
      if (::renameat(dirfd, dest.c_str(), dirfd, aside.c_str()) != 0) {
        return Fail(OsError("rename", FsUtilShown(dest)));
      }
      if (::renameat(dirfd, tmp.c_str(), dirfd, dest.c_str()) != 0) {
        // The error is built before the folder is moved back, since that rename may overwrite
        // errno.
        Error e = OsError("rename", FsUtilShown(dest));
        ::renameat(dirfd, aside.c_str(), dirfd, dest.c_str());
        return Fail(e);
      }
      // Reached only after the new file holds the name. Failures in here are not reported, so
      // remains of the old folder can stay under the ".replaced-" name.
      RemoveTree(dirfd, aside);
      return Ok();
    }
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, dest.c_str()) != 0) return Fail(OsError("rename", FsUtilShown(dest)));
  return Ok();
}

}  // namespace core::media
