// Extraction of uploaded archives into a folder (the walk itself is archive_reader's). An entry whose path would
// leave the target folder is never written; it is named among the failed entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

std::string ExtractLastName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OutsideLine(const std::string& stored) {
  return fmt::format("压缩包中的 {} 路径超出目标文件夹, 未解压", stored);
}

// Copies the entry's data into the open target, at most `left` bytes; a failure adds the entry's line. False when
// the entry holds more than `left` bytes (nothing past the budget is written).
bool CopyData(File& data, int fd, const std::string& stored, uint64_t& left, ArchiveProblems& out) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = data.Read(buf.data(), buf.size());
    if (!n) {
      out.Add(fmt::format("写 {} 文件错误, {}", stored, n.error().Text()));
      return true;
    }
    if (*n == 0) return true;
    if (*n > left) return false;
    left -= *n;
    if (auto st = WriteAll(fd, std::string_view(buf.data(), *n)); !st) {
      out.Add(fmt::format("写 {} 文件错误, {}", stored, st.error().Text()));
      return true;
    }
  }
}

// An absolute name in the forms of both hosts: "/x", "\x", "C:x".
bool AbsoluteName(std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return true;
  return name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
}

// The data of a zip entry that may not inflate past the size its directory declares.
class DeclaredSizeFile final : public File {
 public:
  DeclaredSizeFile(File& inner, uint64_t declared) : inner_(inner), left_(declared) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    // One byte more than is left shows an entry that goes on past its size.
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(cap, left_ + 1));
    auto n = inner_.Read(buf, ask);
    if (!n) return n;
    if (*n > left_) return Fail(Errorf("zip: entry inflates past its declared size"));
    left_ -= *n;
    return n;
  }
  Status Close() override { return inner_.Close(); }

 private:
  File& inner_;
  uint64_t left_;
};

// One run over an archive with its rules: the lines of failed entries, and the entry that went past the budget.
class Extraction {
 public:
  Extraction(const log::Logger& logger, std::string save_path, bool tar, const ExtractRules& rules)
      : logger_(logger),
        save_path_(Clean(save_path)),
        root_(rules.beneath.empty() || !IsWithin(rules.beneath, save_path_) ? save_path_ : Clean(rules.beneath)),
        tar_(tar),
        rules_(rules),
        left_(rules.max_unpack) {}

  void Visit(const ArchiveEntry& e, EntryContent& content) {
    if (!over_.empty()) return;
    if (rules_.stop_at_first && !out_.Empty()) return;
    File* data = nullptr;
    if (!tar_) {
      auto opened = content.Open();
      if (!opened) return out_.Add(fmt::format("打开压缩包中的 {} 文件错误, {}", e.stored, opened.error().Text()));
      data = *opened;
      if (e.stored.rfind("__MACOSX", 0) == 0) return;
    }
    std::string target = JoinPath(save_path_, e.name);
    // Absolute names fail like names that climb out, whatever they would land on once cleaned.
    if (e.stored.empty() || !IsWithin(save_path_, target) || AbsoluteName(e.stored) || AbsoluteName(e.name) ||
        (rules_.refuse && rules_.refuse(e))) {
      return out_.Add(OutsideLine(e.stored));
    }
    std::optional<DeclaredSizeFile> bounded;
    if (!tar_ && rules_.strict_zip && data != nullptr && e.size >= 0) {
      bounded.emplace(*data, static_cast<uint64_t>(e.size));
      data = &*bounded;
    }
    // Every folder and file is opened beneath the root, never through a link: a link lying in the target folder
    // (or on the way to it) fails the entry instead of carrying it outside.
    if (e.is_dir) {
      if (auto mk = OpenDirBeneath(root_, target, true, 0755); !mk) {
        out_.Add(fmt::format("压缩包中的 {} 创建文件夹错误, {}", e.stored, mk.error().Text()));
      }
      return;
    }
    if (rules_.take) {
      if (data == nullptr) {
        auto opened = content.Open();
        if (!opened) return out_.Add(fmt::format("打开压缩包中的 {} 文件错误, {}", e.stored, opened.error().Text()));
        data = *opened;
      }
      auto taken = rules_.take(e, *data);
      if (!taken) return out_.Add(fmt::format("读 {} 文件错误, {}", e.stored, taken.error().Text()));
      if (*taken) return;
    }
    const std::string shown = RelativeTo(save_path_, target);
    const char* create_line = tar_ || !rules_.zip_makes_parents ? "读 {} 文件错误, {}" : "创建 {} 文件错误, {}";
    // A file entry gets its missing folders: an archive made without folder entries unpacks whole. O_EXCL where
    // nothing may be overwritten: a file, a folder or a link that exists (or appears meanwhile) stays as it is.
    int flags = O_WRONLY | O_CREAT | (rules_.overwrite ? O_TRUNC : O_EXCL);
    // Recorded modes never bring setuid, setgid or sticky bits along.
    const unsigned mode = rules_.entry_modes && e.mode != 0 ? (e.mode & 0777) : 0666;
    auto opened = OpenBeneath(root_, target, flags, mode, true);
    if (!opened) {
      if (!rules_.overwrite && Is(opened.error(), ErrorKind::kAlreadyExists)) {
        logger_.Warn("释放文件 {} 警告, {}", shown, "文件已存在,跳过");
        return;
      }
      return out_.Add(fmt::format(fmt::runtime(create_line), e.stored, opened.error().Text()));
    }
    const int fd = opened->Get();
    bool within = true;
    if (tar_ && data != nullptr) {
      within = CopyData(*data, fd, e.stored, left_, out_);
    } else if (tar_) {
      // Links and other entries without content become empty files.
      if (e.is_regular) {
        auto content_file = content.Open();
        if (content_file) {
          within = CopyData(**content_file, fd, e.stored, left_, out_);
        } else {
          out_.Add(fmt::format("写 {} 文件错误, {}", e.stored, content_file.error().Text()));
        }
      }
    } else {
      within = CopyData(*data, fd, e.stored, left_, out_);
    }
    if (::close(opened->Release()) != 0) logger_.Error("释放文件 {} 错误, {}", e.stored, std::strerror(errno));
    if (!within) {
      // The entry that went past the budget is not kept cut short; what came before it stays.
      if (auto dir = OpenDirBeneath(root_, ParentOf(target)); dir) {
        ::unlinkat(dir->Get(), ExtractLastName(target).c_str(), 0);
      }
      over_ = e.stored;
    }
  }

  Status Finish(Status walked) const {
    if (!over_.empty()) {
      return Fail(WithKind(New400Response(kCodeArchiveRead, fmt::format("压缩包中的 {} 解压后超过{}字节的限制", over_,
                                                                         rules_.max_unpack)),
                           ErrorKind::kTooLarge));
    }
    if (!walked) return walked;
    return out_.Result();
  }

 private:
  const log::Logger& logger_;
  std::string save_path_;
  std::string root_;
  bool tar_;
  ExtractRules rules_;
  uint64_t left_;
  ArchiveProblems out_;
  std::string over_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

}  // namespace

ArchiveKind ArchiveKindOf(std::string_view file_name) {
  std::string lower = Lower(file_name);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz") || lower.ends_with(".gz")) return ArchiveKind::kTarGz;
  if (lower.ends_with(".zip")) return ArchiveKind::kZip;
  return ArchiveKind::kNone;
}

std::string WithoutArchiveEnding(std::string_view file_name) {
  std::string lower = Lower(file_name);
  for (std::string_view ending : {".tar.gz", ".tgz", ".gz", ".zip"}) {
    if (lower.ends_with(ending)) return std::string(file_name.substr(0, file_name.size() - ending.size()));
  }
  return std::string(file_name);
}

Status ExtractArchive(const log::Logger& logger, const std::string& save_path, ArchiveKind kind, File& file,
                      int64_t size, const ExtractRules& rules) {
  if (kind == ArchiveKind::kNone) {
    return Fail(New400Response(kCodeArchiveFormat, "文件格式错误,非svg、.tar.gz、.zi格式"));
  }
  const bool tar = kind == ArchiveKind::kTarGz;
  Extraction run(logger, save_path, tar, rules);
  auto visit = [&](const ArchiveEntry& e, EntryContent& content) { run.Visit(e, content); };
  Status walked = tar ? ReadTarGz(logger, file, visit) : ReadZip(logger, file, size, visit, rules.password);
  return run.Finish(std::move(walked));
}

Status LocalHostFileServer::UploadCompressFile(const Ctx& ctx, const std::string& save_path,
                                               const std::string& file_name, File& file, int64_t file_size) {
  auto logger = log::WithContext(ctx);
  auto finish = [&](Status st) {
    if (auto cl = file.Close(); !cl) logger.Error("关闭文件错误: {}", cl.error().Text());
    return st;
  };
  ExtractRules rules;
  rules.beneath = BeneathOf(save_path, save_path);
  if (auto mk = OpenDirBeneath(rules.beneath, save_path, true); !mk) {
    return finish(Fail(Errorf("压缩文件上传到媒体库失败:创建目录失败, " + mk.error().Text())));
  }
  rules.max_unpack = max_unpack_;
  return finish(ExtractArchive(logger, save_path, ArchiveKindOf(file_name), file, file_size, rules));
}

}  // namespace core::media
