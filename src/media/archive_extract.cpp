// Extraction of uploaded archives into a folder (the walk itself is archive_reader's). An entry whose path would
// leave the target folder is never written; it is named among the failed entries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

std::string OutsideLine(const std::string& stored) {
  return fmt::format("压缩包中的 {} 路径超出目标文件夹, 未解压", stored);
}

int OpenTarget(const std::string& path) {
  // O_NOFOLLOW: a link already lying at the entry's path is never written through.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// Copies the entry's data into the open target; a failure adds the entry's line.
void CopyData(File& data, int fd, const std::string& stored, ArchiveProblems& out) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = data.Read(buf.data(), buf.size());
    if (!n) {
      out.Add(fmt::format("写 {} 文件错误, {}", stored, n.error().Text()));
      return;
    }
    if (*n == 0) return;
    if (auto st = WriteAll(fd, std::string_view(buf.data(), *n)); !st) {
      out.Add(fmt::format("写 {} 文件错误, {}", stored, st.error().Text()));
      return;
    }
  }
}

Status ExtractTar(const log::Logger& logger, const std::string& save_path, File& file) {
  ArchiveProblems out;
  auto st = ReadTarGz(logger, file, [&](const ArchiveEntry& e, EntryContent& content) {
    std::string target = JoinPath(save_path, e.name);
    if (e.stored.empty() || !IsWithin(save_path, target)) return out.Add(OutsideLine(e.stored));
    if (e.is_dir) {
      if (auto mk = MakeDirs(target, 0755); !mk) {
        out.Add(fmt::format("压缩包中的 {} 创建文件夹错误, {}", e.stored, mk.error().Text()));
      }
      return;
    }
    std::string parent = ParentOf(target);
    if (!Exists(parent)) {
      if (auto mk = MakeDirs(parent, 0755); !mk) {
        return out.Add(fmt::format("读 {} 文件错误, {}", e.stored, mk.error().Text()));
      }
    }
    int fd = OpenTarget(target);
    if (fd < 0) return out.Add(fmt::format("读 {} 文件错误, {}", e.stored, OsError("open", target).Text()));
    // Links and other entries without content become empty files.
    if (e.is_regular) {
      auto data = content.Open();
      if (data) {
        CopyData(**data, fd, e.stored, out);
      } else {
        out.Add(fmt::format("写 {} 文件错误, {}", e.stored, data.error().Text()));
      }
    }
    if (::close(fd) != 0) logger.Error("释放文件 {} 错误, {}", e.stored, std::strerror(errno));
  });
  if (!st) return st;
  return out.Result();
}

Status ExtractZip(const log::Logger& logger, const std::string& save_path, File& file, int64_t size) {
  ArchiveProblems out;
  auto st = ReadZip(logger, file, size, [&](const ArchiveEntry& e, EntryContent& content) {
    auto data = content.Open();
    if (!data) return out.Add(fmt::format("打开压缩包中的 {} 文件错误, {}", e.stored, data.error().Text()));
    if (e.stored.rfind("__MACOSX", 0) == 0) return;
    std::string target = JoinPath(save_path, e.name);
    if (e.stored.empty() || !IsWithin(save_path, target)) return out.Add(OutsideLine(e.stored));
    if (e.is_dir) {
      if (auto mk = MakeDirs(target, 0755); !mk) {
        out.Add(fmt::format("压缩包中的 {} 创建文件夹错误, {}", e.stored, mk.error().Text()));
      }
      return;
    }
    // No parent folder is made here: a zip lists its folders as entries before their files.
    int fd = OpenTarget(target);
    if (fd < 0) return out.Add(fmt::format("读 {} 文件错误, {}", e.stored, OsError("open", target).Text()));
    CopyData(**data, fd, e.stored, out);
    if (::close(fd) != 0) logger.Error("释放文件 {} 错误, {}", e.stored, std::strerror(errno));
  });
  if (!st) return st;
  return out.Result();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

}  // namespace

Status LocalHostFileServer::UploadCompressFile(const Ctx& ctx, const std::string& save_path,
                                               const std::string& file_name, File& file, int64_t file_size) {
  auto logger = log::WithContext(ctx);
  auto finish = [&](Status st) {
    if (auto cl = file.Close(); !cl) logger.Error("关闭文件错误: {}", cl.error().Text());
    return st;
  };
  if (!Exists(save_path)) {
    if (auto mk = MakeDirs(save_path, 0755); !mk) return finish(Fail(Errorf("压缩文件上传到媒体库失败:创建目录失败")));
  }
  std::string lower = Lower(file_name);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz") || lower.ends_with(".gz")) {
    return finish(ExtractTar(logger, save_path, file));
  }
  if (lower.ends_with(".zip")) return finish(ExtractZip(logger, save_path, file, file_size));
  return finish(Fail(New400Response(kCodeArchiveFormat, "文件格式错误,非svg、.tar.gz、.zi格式")));
}

}  // namespace core::media
