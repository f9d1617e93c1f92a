#include "backup/backup_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"

namespace core::backup {
namespace {

std::string WithoutTrailingSlash(std::string p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

Status CopyTree(const std::string& src, const std::string& dst, const std::string& top) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(media::OsError("stat", src));
  if (auto mk = media::MakeDirs(dst, st.st_mode & 07777); !mk) return mk;
  auto names = media::ListNames(src);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string from = media::JoinPath(src, name);
    const std::string to = media::JoinPath(dst, name);
    struct stat est {};
    if (::lstat(from.c_str(), &est) != 0) {
      log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", media::OsError("lstat", from).Text(), from, to);
      continue;
    }
    if (S_ISLNK(est.st_mode)) {
      const std::string target = Real(from);
      if (target.empty() || !media::IsStrictlyWithin(top, target)) {
        log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", "符号链接指向复制目录之外，不复制", from, to);
        continue;
      }
    }
    // A pipe, socket or device is no file to copy: reading one could wait (or run) for ever.
    struct stat target_st {};
    if (!S_ISDIR(est.st_mode) && (::stat(from.c_str(), &target_st) != 0 || !(S_ISREG(target_st.st_mode) ||
                                                                              S_ISDIR(target_st.st_mode)))) {
      log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", "不是普通文件，不复制", from, to);
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      if (auto d = CopyTree(from, to, top); !d) {
        log::Error("复制文件夹错误,{},srcFilePath:{},dstFilePath:{}", d.error().Text(), from, to);
      }
      continue;
    }
    if (auto f = File(from, to); !f) {
      log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", f.error().Text(), from, to);
    }
  }
  return Ok();
}

void CloseLogged(int fd, const std::string& name) {
  if (::close(fd) != 0) log::Error("关闭文件流{}错误, {}", name, std::strerror(errno));
}

}  // namespace

Status Dir(const std::string& src_in, const std::string& dst_in) {
  const std::string src = WithoutTrailingSlash(src_in);
  const std::string dst = WithoutTrailingSlash(dst_in);
  if (src == dst) return Fail(Errorf("目标文件夹不能是源文件夹"));
  if (dst.starts_with(src + "/")) return Fail(Errorf("目标文件夹不能是源文件夹的子文件夹"));
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(media::OsError("stat", src));
  // Links are judged against the tree as the disk resolves it.
  std::string top = Real(src);
  if (top.empty()) return Fail(media::OsError("stat", src));
  return CopyTree(src, dst, top);
}

Status File(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errorf(fmt::format("os.Open error:{}", media::OsError("open", src).Text())));
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = Errorf(fmt::format("os.Create error:{}", media::OsError("open", dst).Text()));
    CloseLogged(in, src);
    return Fail(e);
  }
  Status result = Ok();
  // The kernel copies between the files itself where it can (no bytes through this process, extents shared on
  // file systems that share them); where it cannot for these two files, the bytes go through a buffer.
  bool copied = false;
  for (off_t done = 0;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)) {
      break;
    }
    if (n < 0) {
      result = Fail(Errorf(fmt::format("io.Copy error:{}", media::OsError("copy", src).Text())));
      copied = true;
      break;
    }
    if (n == 0) {
      // Nothing at all: an empty file, or one whose size the kernel does not know (the buffer settles which).
      copied = done > 0;
      break;
    }
    done += n;
  }
  char buf[1 << 16];
  while (!copied) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(Errorf(fmt::format("io.Copy error:{}", media::OsError("read", src).Text())));
      break;
    }
    if (n == 0) break;
    if (auto w = media::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); !w) {
      result = Fail(Errorf(fmt::format("io.Copy error:{}", w.error().Text())));
      break;
    }
  }
  struct stat st {};
  if (result && ::fstat(in, &st) != 0) {
    result = Fail(Errorf(fmt::format("os.Stat error:{}", media::OsError("stat", src).Text())));
  }
  if (result && ::fchmod(out, st.st_mode & 07777) != 0) {
    result = Fail(Errorf(fmt::format("os.Chmod error:{}", media::OsError("chmod", dst).Text())));
  }
  CloseLogged(out, dst);
  CloseLogged(in, src);
  return result;
}

}  // namespace core::backup
