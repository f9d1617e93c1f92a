#include "media/local_file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"

namespace core::media {

Result<int64_t> File::Seek(int64_t, int) { return Fail(Errorf("不支持随机读取")); }

namespace {

class DiskFile final : public File {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t cap) override {
    if (fd_ < 0) return Fail(Errorf("read: file already closed"));
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Errorf(fmt::format("read: {}", std::strerror(errno))));
    }
  }
  Status Close() override {
    if (fd_ < 0) return Fail(Errorf("close: file already closed"));
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(Errorf(fmt::format("close: {}", std::strerror(errno))));
    return Ok();
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) return Fail(Errorf(fmt::format("seek: {}", std::strerror(errno))));
    return static_cast<int64_t>(at);
  }

 private:
  int fd_;
};

class MemFile final : public File {
 public:
  explicit MemFile(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    size_t n = std::min(cap, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                                                : static_cast<int64_t>(bytes_.size());
    int64_t at = base + offset;
    if (at < 0) return Fail(Errorf("seek: invalid offset"));
    pos_ = std::min(static_cast<size_t>(at), bytes_.size());
    return at;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  std::string clean = Clean(path);
  size_t slash = clean.find_last_of('/');
  fi.name = slash == std::string::npos || clean == "/" ? clean : clean.substr(slash + 1);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

// The name part (last element) split at its last ".": the stem keeps any folder part.
std::pair<std::string, std::string> SplitExt(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {std::string(name), ""};
  }
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return {std::string(name.substr(0, dot)), ext};
}

std::string LastElement(const std::string& path) {
  std::string clean = Clean(path);
  size_t slash = clean.find_last_of('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Copies the rest of `in` to the descriptor; a read failure is kReadFailed's text, a write failure the other.
Status CopyToFd(File& in, int fd, bool* read_failed) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      if (read_failed) *read_failed = true;
      return Fail(n.error());
    }
    if (*n == 0) return Ok();
    if (auto st = WriteAll(fd, std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", LastElement(path)));
  return std::unique_ptr<File>(std::make_unique<DiskFile>(fd));
}

Result<std::unique_ptr<File>> FdFile(int fd) {
  if (fd < 0) return Fail(Errorf("open: bad file descriptor"));
  return std::unique_ptr<File>(std::make_unique<DiskFile>(fd));
}

std::unique_ptr<File> MemoryFile(std::string bytes) { return std::make_unique<MemFile>(std::move(bytes)); }

Result<std::string> SaveToTemp(const std::string& dir, File& file, int dirfd) {
  auto tmp = CreateTemp(dir, dirfd);
  if (!tmp) return Fail(WrapPlain(tmp.error(), "覆盖文件时,创建新文件失败"));
  auto [fd, path] = *tmp;
  bool read_failed = false;
  Status st = CopyToFd(file, fd, &read_failed);
  // The content must be on disk before the name points at it: a crash after the rename never shows a short file.
  if (st && ::fsync(fd) != 0) st = Fail(OsError("fsync", LastElement(path)));
  if (::close(fd) != 0 && st) st = Fail(OsError("close", LastElement(path)));
  if (!st) {
    ::unlinkat(dirfd, path.c_str(), 0);
    return Fail(Errorf((read_failed ? "读取传入的文件失败:" : "覆盖文件时,保存文件失败:") + st.error().Text()));
  }
  return path;
}

Result<std::string> ConvertGB18030toUTF8(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(Errorf(fmt::format("iconv: {}", std::strerror(errno))));
  std::string in(bytes);
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t rc = ::iconv(cd, &ip, &il, &op, &ol);
  int err = errno;
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return Fail(Errorf(fmt::format("gb18030: {}", std::strerror(err))));
  out.resize(out.size() - ol);
  return out;
}

std::string NumberedName(std::string_view name, int n) {
  auto [stem, ext] = SplitExt(name);
  return fmt::format("{}_{}{}", stem, n, ext);
}

namespace {

// Copies the regular file `name` of the folder `src_dir` to `dst_name` in the folder `dst_dir`, by a temporary file
// renamed into place. Both names are looked up in their open folders: a link is refused (ELOOP), never followed.
Status LocalFsCopyFileAt(int src_dir, const std::string& name, int dst_dir, const std::string& dst_name) {
  int src_fd = ::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (src_fd < 0) return Fail(OsError("open", name));
  DiskFile in(src_fd);
  struct stat sst {};
  if (::fstat(src_fd, &sst) != 0) return Fail(OsError("stat", name));
  if (!S_ISREG(sst.st_mode)) return Fail(Errorf("要复制的文件不是文件"));
  auto tmp = CreateTemp(".", dst_dir);
  if (!tmp) return Fail(tmp.error());
  Status st = CopyToFd(in, tmp->first, nullptr);
  // The copy keeps the source's permission bits, but never an execute bit: media files are data.
  if (st && ::fchmod(tmp->first, sst.st_mode & 0666) != 0) st = Fail(OsError("chmod", dst_name));
  if (::close(tmp->first) != 0 && st) st = Fail(OsError("close", dst_name));
  if (st && ::renameat(dst_dir, tmp->second.c_str(), dst_dir, dst_name.c_str()) != 0) {
    st = Fail(OsError("rename", dst_name));
  }
  if (!st) ::unlinkat(dst_dir, tmp->second.c_str(), 0);
  if (auto cl = in.Close(); !cl) log::Error("关闭文件流{}错误, {}", name, cl.error().Text());
  return st;
}

// Copies the folder `name` of `src_dir` to `dst_name` in `dst_dir`; every folder of the tree is opened in its
// parent without following a link, so a link swapped in meanwhile is never passed.
Status LocalFsCopyTreeAt(int src_dir, const std::string& name, int dst_dir, const std::string& dst_name) {
  UniqueFd from(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.Get() < 0) {
    if (errno == ENOTDIR) errno = ELOOP;
    return Fail(OsError("open", name));
  }
  struct stat st {};
  if (::fstat(from.Get(), &st) != 0) return Fail(OsError("stat", name));
  if (::mkdirat(dst_dir, dst_name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
    return Fail(OsError("mkdir", dst_name));
  }
  // Only a real folder takes the copy, never a link standing in its place.
  UniqueFd to(::openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.Get() < 0) {
    if (errno == ENOTDIR) errno = ELOOP;
    return Fail(OsError("mkdir", dst_name));
  }
  auto names = ListNamesAt(from.Get());
  if (!names) return Fail(names.error());
  for (const auto& entry : *names) {
    struct stat est {};
    if (::fstatat(from.Get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return Fail(OsError("lstat", entry));
    // One entry that cannot be copied does not stop the others. A link is left out: copied as a file it would
    // bring what it points at (anything the server can read) into the library.
    if (S_ISDIR(est.st_mode)) {
      (void)LocalFsCopyTreeAt(from.Get(), entry, to.Get(), entry);
    } else if (S_ISREG(est.st_mode)) {
      (void)LocalFsCopyFileAt(from.Get(), entry, to.Get(), entry);
    }
  }
  return Ok();
}

// The parent folder of `path` opened beneath `beneath` and the path's last element.
Result<std::pair<UniqueFd, std::string>> LocalFsParentBeneath(const std::string& beneath, const std::string& path) {
  auto dir = OpenDirBeneath(beneath, ParentOf(path));
  if (!dir) return Fail(dir.error());
  return std::make_pair(std::move(*dir), LastElement(path));
}

}  // namespace

std::shared_ptr<FileServer> NewFileServer(std::string_view file_server_type, uint64_t max_unpack, std::string root) {
  std::string upper(file_server_type);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (upper != "LOCALHOST") log::Warn("未指定文件服务器类型,默认使用服务器本地文件");
  return std::make_shared<LocalHostFileServer>(max_unpack, std::move(root));
}

std::string LocalHostFileServer::BeneathOf(const std::string& path, const std::string& fallback) const {
  if (!root_.empty() && IsWithin(root_, path)) return Clean(root_);
  return Clean(fallback);
}

Status LocalHostFileServer::CompressFile(const Ctx&, const std::string&, const std::string&) { return Ok(); }

Result<std::string> LocalHostFileServer::CopyFile(const Ctx&, const std::string& old_path,
                                                  const std::string& new_path) {
  // The source and the folder that takes the copy are both reached without passing a link; everything after
  // happens by name inside those open folders.
  auto into = OpenDirBeneath(BeneathOf(new_path, new_path), new_path);
  if (!into) return Fail(into.error());
  auto from = LocalFsParentBeneath(BeneathOf(old_path, ParentOf(old_path)), old_path);
  if (!from) {
    if (Is(from.error(), ErrorKind::kNotFound)) return Fail(Errorf("要复制的文件不存在"));
    return Fail(from.error());
  }
  const int src_dir = from->first.Get();
  const std::string& base = from->second;
  struct stat st {};
  if (::fstatat(src_dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Fail(Errorf("要复制的文件不存在"));
    return Fail(OsError("stat", base));
  }
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return Fail(OsError("open", base));
  }
  const bool dir = S_ISDIR(st.st_mode);
  std::string name = base;
  if (ExistsAt(into->Get(), name)) {
    const bool split = !dir || (base.size() > 5 && base.ends_with(".kelc"));
    bool found = false;
    for (int n = 1; n <= 10000; ++n) {
      name = split ? NumberedName(base, n) : fmt::format("{}_{}", base, n);
      struct stat tst {};
      if (::fstatat(into->Get(), name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT) return Fail(Errorf("读取已存在同名文件的属性失败"));
      found = true;
      break;
    }
    if (!found) return Fail(Errorf("后缀过大"));
  }
  if (dir) {
    // A folder never takes a copy of itself into itself.
    const std::string src = Clean(old_path), dst = JoinPath(new_path, name);
    if (src == dst) return Fail(Errorf("目标文件夹不能是源文件夹"));
    if (IsWithin(src, dst)) return Fail(Errorf("目标文件夹不能是源文件夹的子文件夹"));
  }
  Status copied =
      dir ? LocalFsCopyTreeAt(src_dir, base, into->Get(), name) : LocalFsCopyFileAt(src_dir, base, into->Get(), name);
  if (!copied) return Fail(copied.error());
  return name;
}

Status LocalHostFileServer::DeleteFile(const Ctx&, const std::string& path) {
  // The folder holding the path is reached without passing a link; the path itself goes by name inside it (a link
  // there is removed as a link, and nothing below a folder is followed).
  auto at = LocalFsParentBeneath(BeneathOf(path, ParentOf(path)), path);
  if (!at) return Fail(at.error());
  struct stat st {};
  if (::fstatat(at->first.Get(), at->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("lstat", at->second));
  }
  RemoveTree(at->first.Get(), at->second);
  if (ExistsAt(at->first.Get(), at->second)) return Fail(Errorf(fmt::format("remove {}: 删除失败", at->second)));
  return Ok();
}

Result<struct stat> LocalHostFileServer::StatOf(const std::string& path) const {
  // Opened as a path only (no read right needed), beneath the file-server directory: a link on the way, or in the
  // last place, is refused.
  auto fd = OpenBeneath(BeneathOf(path, ParentOf(path)), path, O_PATH | O_NOFOLLOW);
  if (!fd && Is(fd.error(), ErrorKind::kInvalidInput) && Clean(path) == BeneathOf(path, ParentOf(path))) {
    fd = OpenDirBeneath(Clean(path), Clean(path));
  }
  if (!fd) {
    // A link on the way: the path names nothing this tree holds (kInvalidInput), told apart from other failures.
    if (errno == ELOOP) return Fail(WithKind(fd.error(), ErrorKind::kInvalidInput));
    return Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(OsError("stat", LastElement(path)));
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return Fail(WithKind(OsError("open", LastElement(path)), ErrorKind::kInvalidInput));
  }
  return st;
}

bool LocalHostFileServer::FileExist(const Ctx&, const std::string& path) {
  // A path through a link is not there; any other failure to examine it counts as existing.
  auto st = StatOf(path);
  return st || !(Is(st.error(), ErrorKind::kNotFound) || Is(st.error(), ErrorKind::kInvalidInput));
}

Result<FileInfo> LocalHostFileServer::FileInfo(const Ctx&, const std::string& path) {
  auto st = StatOf(path);
  if (!st) return Fail(st.error());
  return InfoOf(path, *st);
}

Result<std::unique_ptr<File>> LocalHostFileServer::GetFile(const Ctx& ctx, const std::string& path) {
  if (!FileExist(ctx, path)) return Fail(Errorf("文件不存在"));
  if (IsDir(ctx, path)) return Fail(Errorf("不支持获取文件夹"));
  auto fd = OpenBeneath(BeneathOf(path, ParentOf(path)), path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  return FdFile(fd->Release());
}

bool LocalHostFileServer::IsDir(const Ctx&, const std::string& path) {
  auto st = StatOf(path);
  return st && S_ISDIR(st->st_mode);
}

Status LocalHostFileServer::MkDir(const Ctx&, const std::string& path) {
  // Something there is left as it is; a link on the way is a failure, never "there".
  if (auto st = StatOf(path); st)
    return Ok();
  else if (!Is(st.error(), ErrorKind::kNotFound))
    return Fail(st.error());
  if (root_.empty() || !IsWithin(root_, path)) return MakeDirs(path, 0777);
  auto made = OpenDirBeneath(Clean(root_), path, true, 0777);
  if (!made) return Fail(made.error());
  return Ok();
}

Status LocalHostFileServer::MoveFile(const Ctx&, const std::string& old_path, const std::string& new_path) {
  // Both folders are reached without passing a link, and the rename happens by name inside them (it never follows
  // a link at either name).
  const std::string from_dir = ParentOf(old_path);
  const std::string into = ParentOf(new_path);
  auto from = OpenDirBeneath(BeneathOf(from_dir, from_dir), from_dir);
  if (!from) return Fail(from.error());
  auto to = OpenDirBeneath(BeneathOf(into, into), into);
  if (!to) return Fail(to.error());
  const std::string old_name = LastElement(old_path);
  const std::string new_name = LastElement(new_path);
  struct stat st {};
  if (::fstatat(to->Get(), new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(Errorf("同名称的文件已存在"));
  if (errno != ENOENT) return Fail(OsError("lstat", new_name));
  if (::renameat(from->Get(), old_name.c_str(), to->Get(), new_name.c_str()) != 0) {
    return Fail(OsError("rename", old_name));
  }
  return Ok();
}

Status LocalHostFileServer::RenameFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) {
  return MoveFile(ctx, old_path, new_path);
}

Result<std::vector<FileInfo>> LocalHostFileServer::ReadDir(const Ctx&, const std::string& path) {
  // The folder is opened beneath the file-server directory, its entries described inside it without following.
  auto dir = Clean(path) == BeneathOf(path, path) ? OpenDirBeneath(Clean(path), Clean(path))
                                                  : OpenDirBeneath(BeneathOf(path, ParentOf(path)), path);
  if (!dir) return Fail(dir.error());
  auto names = ListNamesAt(dir->Get());
  if (!names) return Fail(names.error());
  std::vector<media::FileInfo> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(OsError("lstat", name));
    out.push_back(InfoOf(JoinPath(path, name), st));
  }
  return out;
}

Result<std::string> LocalHostFileServer::UploadFixed(const Ctx&, const std::string& save_path,
                                                     const std::string& file_name, std::string_view action,
                                                     File& file) {
  const std::string beneath = BeneathOf(save_path, save_path);
  if (auto mk = OpenDirBeneath(beneath, save_path, true); !mk) {
    return Fail(Errorf("创建目录失败:" + mk.error().Text()));
  }
  std::string dest = JoinPath(save_path, file_name);
  if (file_name.empty() || file_name.find('\0') != std::string::npos || !IsStrictlyWithin(save_path, dest)) {
    return Fail(KindError(ErrorKind::kInvalidInput, "文件名不合法"));
  }
  std::string parent = ParentOf(dest);
  // A name with folders: those on the way are reached (and made) without passing a link, and everything after
  // happens by name inside that open folder.
  auto dir = OpenDirBeneath(beneath, parent, true);
  if (!dir) return Fail(Errorf("创建目录失败:" + dir.error().Text()));
  const int at = dir->Get();
  const std::string last = LastElement(dest);
  bool taken = ExistsAt(at, last);
  if (taken && action != kActionCover && action != kActionAppend && action != kActionRename) {
    return Fail(Errorf("文件创建失败,文件存在"));
  }
  if (taken && action == kActionAppend) {
    int fd = ::openat(at, last.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(Errorf("追加文件时,打开文件失败:" + OsError("open", last).Text()));
    bool read_failed = false;
    Status st = CopyToFd(file, fd, &read_failed);
    if (::close(fd) != 0) log::Warn("追加文件时,关闭文件失败: {}", std::strerror(errno));
    if (!st) {
      return Fail(Errorf((read_failed ? "读取传入的文件失败:" : "追加文件时,写入文件失败:") + st.error().Text()));
    }
    return file_name;
  }

  auto tmp = SaveToTemp(".", file, at);
  if (!tmp) return Fail(Errorf((taken ? "覆盖文件时,保存文件失败:" : "保存文件失败:") + tmp.error().Text()));
  auto drop = [&] { ::unlinkat(at, tmp->c_str(), 0); };

  if (!taken) {
    auto placed = PlaceNew(*tmp, last, at);
    if (!placed) {
      drop();
      return Fail(Errorf("保存文件失败:" + placed.error().Text()));
    }
    if (*placed) return file_name;
    // Someone took the name meanwhile: the clash rule applies after all.
    if (action != kActionCover && action != kActionRename) {
      drop();
      return Fail(Errorf("文件创建失败,文件存在"));
    }
  }
  if (action == kActionCover) {
    if (auto st = ReplaceWith(*tmp, last, true, at); !st) {
      drop();
      return Fail(st.error());
    }
    return file_name;
  }
  // rename: the first free numbered name, claimed without replacing what another request may have put there.
  for (int n = 1; n <= 10001; ++n) {
    std::string name = NumberedName(file_name, n);
    std::string candidate = LastElement(name);
    if (ExistsAt(at, candidate)) continue;
    auto placed = PlaceNew(*tmp, candidate, at);
    if (!placed) {
      drop();
      return Fail(Errorf("覆盖文件时,保存文件失败:" + placed.error().Text()));
    }
    if (*placed) return name;
  }
  drop();
  return Fail(Errorf("覆盖文件时,重命名文件失败,同名文件过多"));
}

}  // namespace core::media
