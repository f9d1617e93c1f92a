// Extraction of uploaded archives into a folder: gzip-compressed tar read once as a stream, zip read with random
// access over the upload. Entry names that are not UTF-8 are read as GB18030 (archives made on Chinese Windows).
// An entry whose path would leave the target folder is never written; it is named among the failed entries.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

// The name shown for an entry and used on disk: UTF-8 as stored, else decoded from GB18030, else the stored bytes.
std::string DisplayName(const log::Logger& logger, const std::string& stored) {
  if (IsValidUtf8(stored)) return stored;
  auto utf8 = ConvertGB18030toUTF8(stored);
  if (!utf8) {
    logger.Error("文件名 {} 转utf8错误, {}", stored, utf8.error().Text());
    return stored;
  }
  return *utf8;
}

std::string EscapedLine(std::string_view text) {
  // One message per line: a name holding a line break must not split its own line.
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

struct Collector {
  std::vector<std::string> lines;
  void Add(std::string line) { lines.push_back(EscapedLine(line)); }
  Status Result() const {
    if (lines.empty()) return Ok();
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
    return Fail(Errorf(std::move(text)));
  }
};

std::string OutsideLine(const std::string& stored) {
  return fmt::format("压缩包中的 {} 路径超出目标文件夹, 未解压", stored);
}

int OpenTarget(const std::string& path) {
  // O_NOFOLLOW: a link already lying at the entry's path is never written through.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// ---- gzip-compressed tar ----

struct TarInput {
  File* file;
  std::vector<char> buf = std::vector<char>(64 << 10);
  std::string head;  // the first bytes of the upload: tells a bad gzip header from a bad tar inside
};

la_ssize_t TarRead(struct archive* a, void* data, const void** out) {
  auto* in = static_cast<TarInput*>(data);
  auto n = in->file->Read(in->buf.data(), in->buf.size());
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().Text().c_str());
    return -1;
  }
  if (in->head.size() < 2) in->head.append(in->buf.data(), std::min<size_t>(*n, 2 - in->head.size()));
  *out = in->buf.data();
  return static_cast<la_ssize_t>(*n);
}

Status ExtractTar(const log::Logger& logger, const std::string& save_path, File& file) {
  struct archive* a = archive_read_new();
  archive_read_append_filter(a, ARCHIVE_FILTER_GZIP);
  archive_read_support_format_tar(a);
  TarInput input{&file};
  if (archive_read_open(a, &input, nullptr, TarRead, nullptr) != ARCHIVE_OK) {
    // The open already looks at the first tar header: only a broken gzip header is the plain failure.
    std::string text = archive_error_string(a) ? archive_error_string(a) : "archive: read failed";
    archive_read_free(a);
    if (input.head != "\x1f\x8b") return Fail(Errorf("gzip: invalid header"));
    return Fail(New400Response(kCodeArchiveRead, text));
  }
  Collector out;
  Status fatal = Ok();
  std::vector<char> buf(64 << 10);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      fatal = Fail(New400Response(kCodeArchiveRead, archive_error_string(a) ? archive_error_string(a) : "tar"));
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    std::string stored = raw ? raw : "";
    std::string target = JoinPath(save_path, DisplayName(logger, stored));
    if (stored.empty() || !IsWithin(save_path, target)) {
      out.Add(OutsideLine(stored));
      continue;
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (auto st = MakeDirs(target, 0755); !st) {
        out.Add(fmt::format("压缩包中的 {} 创建文件夹错误, {}", stored, st.error().Text()));
      }
      continue;
    }
    std::string parent = ParentOf(target);
    if (!Exists(parent)) {
      if (auto st = MakeDirs(parent, 0755); !st) {
        out.Add(fmt::format("读 {} 文件错误, {}", stored, st.error().Text()));
        continue;
      }
    }
    int fd = OpenTarget(target);
    if (fd < 0) {
      out.Add(fmt::format("读 {} 文件错误, {}", stored, OsError("open", target).Text()));
      continue;
    }
    // Links and other entries without content become empty files.
    const bool has_content = archive_entry_filetype(entry) == AE_IFREG;
    while (has_content) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        out.Add(fmt::format("写 {} 文件错误, {}", stored, archive_error_string(a) ? archive_error_string(a) : "read"));
        break;
      }
      if (auto st = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        out.Add(fmt::format("写 {} 文件错误, {}", stored, st.error().Text()));
        break;
      }
    }
    if (::close(fd) != 0) logger.Error("释放文件 {} 错误, {}", stored, std::strerror(errno));
  }
  if (archive_read_free(a) != ARCHIVE_OK) logger.Error("{}", "关闭解压流错误");
  if (!fatal) return fatal;
  return out.Result();
}

// ---- zip ----

struct ZipInput {
  File* file;
  int64_t size;
  int64_t pos = 0;
  zip_error_t err{};
};

zip_int64_t ZipSource(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* in = static_cast<ZipInput*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      if (!in->file->Seek(0, SEEK_SET)) {
        zip_error_set(&in->err, ZIP_ER_SEEK, EIO);
        return -1;
      }
      in->pos = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      zip_uint64_t got = 0;
      while (got < len) {
        auto n = in->file->Read(out + got, static_cast<size_t>(len - got));
        if (!n) {
          zip_error_set(&in->err, ZIP_ER_READ, EIO);
          return -1;
        }
        if (*n == 0) break;
        got += *n;
      }
      in->pos += static_cast<int64_t>(got);
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &in->err);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(in->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&in->err, data, len);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t at = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(in->pos),
                                                      static_cast<zip_uint64_t>(in->size), data, len, &in->err);
      if (at < 0) return -1;
      if (!in->file->Seek(at, SEEK_SET)) {
        zip_error_set(&in->err, ZIP_ER_SEEK, EIO);
        return -1;
      }
      in->pos = at;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return in->pos;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&in->err, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

bool ZipEntryIsDir(zip_t* za, zip_uint64_t i, const std::string& stored) {
  if (!stored.empty() && stored.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return ((attr >> 16) & S_IFMT) == S_IFDIR;
  return (attr & 0x10) != 0;  // the DOS directory attribute
}

Status ExtractZip(const log::Logger& logger, const std::string& save_path, File& file, int64_t size) {
  ZipInput input{&file, size};
  zip_error_init(&input.err);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(ZipSource, &input, &err);
  if (src == nullptr) {
    Error e = Errorf(zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    Error e = Errorf(fmt::format("zip: {}", zip_error_strerror(&err)));
    zip_source_free(src);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  Collector out;
  std::vector<char> buf(64 << 10);
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    std::string stored = raw ? raw : "";
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (zf == nullptr) {
      out.Add(fmt::format("打开压缩包中的 {} 文件错误, {}", stored, zip_strerror(za)));
      continue;
    }
    auto close_entry = [&] {
      if (int rc = zip_fclose(zf); rc != 0) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, rc);
        logger.Error("释放文件 {} 错误, {}", stored, zip_error_strerror(&ze));
        zip_error_fini(&ze);
      }
    };
    if (stored.rfind("__MACOSX", 0) == 0) {
      close_entry();
      continue;
    }
    std::string target = JoinPath(save_path, DisplayName(logger, stored));
    if (stored.empty() || !IsWithin(save_path, target)) {
      out.Add(OutsideLine(stored));
      close_entry();
      continue;
    }
    if (ZipEntryIsDir(za, i, stored)) {
      if (auto st = MakeDirs(target, 0755); !st) {
        out.Add(fmt::format("压缩包中的 {} 创建文件夹错误, {}", stored, st.error().Text()));
      }
      close_entry();
      continue;
    }
    // No parent folder is made here: a zip lists its folders as entries before their files.
    int fd = OpenTarget(target);
    if (fd < 0) {
      out.Add(fmt::format("读 {} 文件错误, {}", stored, OsError("open", target).Text()));
      close_entry();
      continue;
    }
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        out.Add(fmt::format("写 {} 文件错误, {}", stored, zip_file_strerror(zf)));
        break;
      }
      if (auto st = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        out.Add(fmt::format("写 {} 文件错误, {}", stored, st.error().Text()));
        break;
      }
    }
    if (::close(fd) != 0) logger.Error("释放文件 {} 错误, {}", stored, std::strerror(errno));
    close_entry();
  }
  zip_discard(za);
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
