#include "backup/backup_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "frame/task/pool.h"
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

// The files of one tree copy, handed from the walk to the copiers: the walking thread and the pool's tasks that
// have started. The walk waits for nobody: when the queue is full (or there is no other copier) it copies a file
// itself, and at its end it copies what is left and waits only for the copiers that are busy.
class Copiers : public std::enable_shared_from_this<Copiers> {
 public:
  explicit Copiers(const CopyOptions& o)
      : stop_(o.stop), capacity_(o.pool != nullptr && o.workers > 1 ? kQueuedPerCopier * o.workers : 0) {}

  // Starts up to `workers` - 1 copiers on the pool; a refused task is no copier.
  void Start(task::Pool* pool, size_t workers) {
    if (capacity_ == 0) return;
    for (size_t i = 1; i < workers; ++i) {
      auto self = shared_from_this();
      if (!pool->Submit(Ctx{}, [self](const Ctx&) { self->Help(); })) break;
    }
  }

  void Push(std::string from, std::string to) {
    if (capacity_ == 0) {
      Copy(from, to);
      return;
    }
    std::unique_lock lk(mu_);
    while (jobs_.size() >= capacity_) {
      CopyFront(lk);
    }
    jobs_.push_back(Job{std::move(from), std::move(to)});
    lk.unlock();
    cv_.notify_one();
  }

  // The walk is over: copies what is left beside the busy copiers, then waits until they are done.
  void Finish() {
    std::unique_lock lk(mu_);
    walked_ = true;
    cv_.notify_all();
    while (!jobs_.empty()) {
      CopyFront(lk);
    }
    cv_.wait(lk, [&] { return busy_ == 0; });
  }

  bool Stopped() const { return stopped_.load(); }

 private:
  static constexpr size_t kQueuedPerCopier = 64;
  struct Job {
    std::string from, to;
  };

  void Help() {
    std::unique_lock lk(mu_);
    ++busy_;
    for (;;) {
      cv_.wait(lk, [&] { return walked_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      CopyFront(lk);
    }
    --busy_;
    lk.unlock();
    cv_.notify_all();
  }

  // Takes the first queued file and copies it with the lock let go meanwhile; `lk` holds the lock again after.
  void CopyFront(std::unique_lock<std::mutex>& lk) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    Copy(job.from, job.to);
    lk.lock();
  }

  void Copy(const std::string& from, const std::string& to) {
    if (stopped_.load()) return;
    if (stop_ && stop_()) {
      stopped_.store(true);
      return;
    }
    if (auto f = File(from, to); !f) {
      log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", f.error().Text(), from, to);
    }
  }

  const std::function<bool()> stop_;
  const size_t capacity_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // under mu_
  bool walked_ = false;   // under mu_
  size_t busy_ = 0;       // copiers inside Help, under mu_
};

Status CopyTree(const std::string& src, const std::string& dst, const std::string& top, Copiers& files) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(media::OsError("stat", src));
  if (auto mk = media::MakeDirs(dst, st.st_mode & 07777); !mk) return mk;
  auto names = media::ListNames(src);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    if (files.Stopped()) break;
    const std::string from = media::JoinPath(src, name);
    const std::string to = media::JoinPath(dst, name);
    struct stat est {};
    if (::lstat(from.c_str(), &est) != 0) {
      log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", media::OsError("lstat", from).Text(), from, to);
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      if (auto d = CopyTree(from, to, top, files); !d) {
        log::Error("复制文件夹错误,{},srcFilePath:{},dstFilePath:{}", d.error().Text(), from, to);
      }
      continue;
    }
    if (S_ISLNK(est.st_mode)) {
      const std::string target = Real(from);
      if (target.empty() || !media::IsStrictlyWithin(top, target)) {
        log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", "符号链接指向复制目录之外，不复制", from, to);
        continue;
      }
      // A link is copied as what it names.
      if (::stat(from.c_str(), &est) != 0) est.st_mode = 0;
    }
    // A pipe, socket or device is no file to copy: reading one could wait (or run) for ever.
    if (!S_ISREG(est.st_mode) && !S_ISDIR(est.st_mode)) {
      log::Error("复制文件错误,{},srcFilePath:{},dstFilePath:{}", "不是普通文件，不复制", from, to);
      continue;
    }
    files.Push(from, to);
  }
  return Ok();
}

void CloseLogged(int fd, const std::string& name) {
  if (::close(fd) != 0) log::Error("关闭文件流{}错误, {}", name, std::strerror(errno));
}

}  // namespace

Status Dir(const std::string& src, const std::string& dst) { return Dir(src, dst, CopyOptions{}); }

Status Dir(const std::string& src_in, const std::string& dst_in, const CopyOptions& options) {
  const std::string src = WithoutTrailingSlash(src_in);
  const std::string dst = WithoutTrailingSlash(dst_in);
  if (src == dst) return Fail(Errorf("目标文件夹不能是源文件夹"));
  if (dst.starts_with(src + "/")) return Fail(Errorf("目标文件夹不能是源文件夹的子文件夹"));
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(media::OsError("stat", src));
  // Links are judged against the tree as the disk resolves it.
  std::string top = Real(src);
  if (top.empty()) return Fail(media::OsError("stat", src));
  auto files = std::make_shared<Copiers>(options);
  files->Start(options.pool, options.workers);
  Status walked = CopyTree(src, dst, top, *files);
  files->Finish();
  if (!walked) return walked;
  if (files->Stopped()) return Fail(Errorf(std::string(kCopyStoppedText)));
  return Ok();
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
