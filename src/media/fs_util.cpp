#include "media/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "media/path_rules.h"

namespace core::media {
namespace {

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}", rng());
}

}  // namespace

Error OsError(std::string_view op, const std::string& path) {
  int err = errno;
  Error e = Errorf(fmt::format("{} {}: {}", op, path, std::strerror(err)));
  return err == ENOENT ? WithKind(std::move(e), ErrorKind::kNotFound) : e;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf(fmt::format("write: {}", std::strerror(errno))));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string ParentOf(const std::string& path) {
  std::string clean = Clean(path);
  size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status MakeDirs(const std::string& path, unsigned mode) {
  std::string clean = Clean(path);
  size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    size_t slash = clean.find('/', pos);
    std::string prefix = slash == std::string::npos ? clean : clean.substr(0, slash);
    if (prefix != "." && prefix != ".." && !prefix.ends_with("/..")) {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          errno = err == EEXIST ? ENOTDIR : err;
          return Fail(OsError("mkdir", prefix));
        }
      }
    }
    if (slash == std::string::npos) return Ok();
    pos = slash + 1;
  }
}

Result<std::vector<std::string>> ListNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(OsError("open", path));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return Fail(OsError("readdir", path));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = JoinPath(dir, ".upload-" + RandomSuffix() + ".tmp");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return Fail(OsError("open", path));
  }
  return Fail(Errorf("open " + dir + ": no free temporary name"));
}

Result<bool> PlaceNew(const std::string& tmp, const std::string& dest) {
  // A hard link claims the name atomically and never replaces what another request put there meanwhile.
  if (::link(tmp.c_str(), dest.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != ENOTSUP && errno != EXDEV && errno != EMLINK && errno != ENOSYS) {
    return Fail(OsError("link", dest));
  }
  // A file system without hard links: test, then rename (not atomic, the best such a system offers).
  if (Exists(dest)) return false;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return Fail(OsError("rename", dest));
  return true;
}

Status ReplaceWith(const std::string& tmp, const std::string& dest, bool whole_tree) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!whole_tree) {
      if (::rmdir(dest.c_str()) != 0) return Fail(OsError("remove", dest));
    } else {
      // The folder steps aside first and goes only once the file holds its name.
      std::string aside = JoinPath(ParentOf(dest), ".replaced-" + RandomSuffix());
      if (::rename(dest.c_str(), aside.c_str()) != 0) return Fail(OsError("rename", dest));
      if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        Error e = OsError("rename", dest);
        ::rename(aside.c_str(), dest.c_str());
        return Fail(e);
      }
      std::error_code ec;
      std::filesystem::remove_all(aside, ec);
      return Ok();
    }
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return Fail(OsError("rename", dest));
  return Ok();
}

}  // namespace core::media
