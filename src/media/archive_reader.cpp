// The walk over uploaded archives: entries named, opened and closed here, placed by the caller.
#include "media/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "media/path_rules.h"

namespace core::media {
namespace {

// The name used on disk: UTF-8 as stored, else decoded from GB18030, else the stored bytes.
std::string DisplayName(const log::Logger& logger, const std::string& stored) {
  // A valid UTF-8 name is returned untouched. The conversion is tried only on other bytes, and if
  // it fails it is logged and not fatal, so the entry is still visited under its raw bytes.
  if (IsValidUtf8(stored)) return stored;
  auto utf8 = ConvertGB18030toUTF8(stored);
  if (!utf8) {
    logger.Error("文件名 {} 转utf8错误, {}", stored, utf8.error().Text());
    return stored;
  }
  return *utf8;
}

// ---- gzip-compressed tar ----

struct TarInput {
  // Borrowed from the caller of ReadTarGz, which also closes it.
  File* file;
  // Holds 65536 bytes. TarRead hands out a pointer into it instead of a copy, so it has to stay in
  // place until libarchive asks for the next block.
  std::vector<char> buf = std::vector<char>(64 << 10);
  std::string head;  // the first bytes of the upload: tells a bad gzip header from a bad tar inside
};

// The pull callback of libarchive, called whenever the gzip filter needs more compressed bytes.
// Returning 0 tells it the input has ended. On -1 the text set here is what ArchiveText later
// finds on the handle.
la_ssize_t TarRead(struct archive* a, void* data, const void** out) {
  auto* in = static_cast<TarInput*>(data);
  auto n = in->file->Read(in->buf.data(), in->buf.size());
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().Text().c_str());
    return -1;
  }
  // Reads may be as short as one byte, so the two bytes are gathered over several calls: after a
  // first read of 1 byte, the next adds 2 - 1 = 1 more. Once two are held, nothing is appended.
  if (in->head.size() < 2) in->head.append(in->buf.data(), std::min<size_t>(*n, 2 - in->head.size()));
  *out = in->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// The library's text belongs to the handle and can be null. Copying it into a string lets it
// outlive archive_read_free, and the fallback avoids building a string from null.
std::string ArchiveText(struct archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

// The data of the current tar entry, read straight from the stream.
class TarData final : public File {
 public:
  explicit TarData(struct archive* a) : a_(a) {}
  // Returns 0 at the end of the current entry, not of the archive. The data belongs to whichever
  // header was read last, so it has to be consumed before ReadTarGz moves on.
  Result<size_t> Read(char* buf, size_t cap) override {
    la_ssize_t n = archive_read_data(a_, buf, cap);
    if (n < 0) return Fail(Errorf(ArchiveText(a_, "tar: read failed")));
    return static_cast<size_t>(n);
  }
  // Nothing to release: the archive handle belongs to ReadTarGz, which still needs it for the
  // following entries.
  Status Close() override { return Ok(); }

 private:
  struct archive* a_;
};

// Open returns the same object on repeated calls and does not rewind, so a second Open continues
// where the earlier reading stopped.
class TarContent final : public EntryContent {
 public:
  explicit TarContent(struct archive* a) : data_(a) {}
  Result<File*> Open() override { return &data_; }

 private:
  TarData data_;
};

// ---- zip ----

struct ZipInput {
  File* file;
  int64_t size;
  // The offset kept for SEEK and TELL. It changes only after the matching file operation has
  // succeeded.
  int64_t pos = 0;
  zip_error_t err{};
};

// The callback through which libzip reads the upload. A failing command records its reason in
// `err` and returns -1; libzip then fetches that reason with ZIP_SOURCE_ERROR.
zip_int64_t ZipSource(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* in = static_cast<ZipInput*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // Opening rewinds, so the directory lookup starts from offset 0 wherever the caller left the
      // file.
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
      // Short reads are gathered until `len` bytes are there, so a smaller count is returned only
      // at the end of the file.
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
    // There is nothing to free here: the ZipInput lives on ReadZip's stack and the file belongs to
    // its caller.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The macro checks that `len` can hold a zip_stat_t; if not, it sets the error and yields
      // null.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &in->err);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(in->size);
      // Only fields flagged in `valid` are taken into account, and the size is the one this source
      // knows.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&in->err, data, len);
    case ZIP_SOURCE_SEEK: {
      // Resolves the SEEK_SET, SEEK_CUR or SEEK_END request in `data` against the position and
      // size. With a size of 1000, SEEK_END and -22 give 978; a target outside the file gives -1
      // with the error already set.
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
    // Advertising SEEK and TELL marks the source as seekable, which libzip needs because a zip's
    // directory lies at its end. The -1 ends the argument list.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&in->err, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The recorded permission bits: a Unix host keeps them in the high half of the attributes, other hosts only the DOS
// read-only and folder flags.
uint32_t ZipEntryMode(zip_t* za, zip_uint64_t i, bool is_dir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  uint32_t fallback = is_dir ? 0777 : 0666;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return fallback;
  if (opsys == ZIP_OPSYS_UNIX) {
    // For attributes 0x81A40000 the high half is 0x81A4, octal 0100644, and the mask leaves 0644.
    // A result of 0 is taken as nothing recorded and gives the fallback.
    uint32_t mode = (attr >> 16) & 07777;
    return mode != 0 ? mode : fallback;
  }
  if (!is_dir && (attr & 0x01) != 0) return 0444;
  return fallback;
}

// A trailing slash in the stored name settles it, whatever the attributes say. Without one the
// attributes decide, and an entry whose attributes cannot be read counts as a file.
bool ZipEntryIsDir(zip_t* za, zip_uint64_t i, const std::string& stored) {
  if (!stored.empty() && stored.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  // The file type sits above the permission bits: a high half of 0x41ED is octal 040755, whose
  // type part is S_IFDIR.
  if (opsys == ZIP_OPSYS_UNIX) return ((attr >> 16) & S_IFMT) == S_IFDIR;
  return (attr & 0x10) != 0;  // the DOS directory attribute
}

// The data of one opened zip entry.
class ZipData final : public File {
 public:
  explicit ZipData(zip_file_t* zf) : zf_(zf) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    zip_int64_t n = zip_fread(zf_, buf, cap);
    if (n < 0) return Fail(Errorf(zip_file_strerror(zf_)));
    return static_cast<size_t>(n);
  }
  // Does nothing because the handle is closed by ZipContent's destructor, where a failure is
  // logged with the entry's name.
  Status Close() override { return Ok(); }

 private:
  zip_file_t* zf_;
};

class ZipContent final : public EntryContent {
 public:
  ZipContent(const log::Logger& logger, zip_t* za, zip_uint64_t index, const std::string& stored,
             const std::string& password, bool is_dir)
      : logger_(logger), za_(za), index_(index), stored_(stored), password_(password), is_dir_(is_dir) {}
  // Runs at the end of each turn of the loop in ReadZip, so the entry is closed before zip_discard
  // releases the archive. An entry the visitor did not open has nothing to close.
  ~ZipContent() override {
    if (zf_ == nullptr) return;
    if (int rc = zip_fclose(zf_); rc != 0) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, rc);
      logger_.Error("释放文件 {} 错误, {}", stored_, zip_error_strerror(&ze));
      zip_error_fini(&ze);
    }
  }
  // Opens on the first call and keeps the handle; later calls return the same reader at its
  // current position. After a failed open `zf_` is still null, so another call tries again.
  Result<File*> Open() override {
    if (zf_ == nullptr) {
      if (password_.empty()) {
        zf_ = zip_fopen_index(za_, index_, 0);
      } else {
        // With a password only WinZip AES entries are read: a plain entry would otherwise open as it is.
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, index_, 0, &st) != 0) return Fail(Errorf(zip_strerror(za_)));
        const bool aes = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                         (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
                          st.encryption_method == ZIP_EM_AES_256);
        // Folder entries carry no data to encrypt, so an unencrypted one is let through under a
        // password. An unencrypted file entry is refused, as is one encrypted by a method other
        // than the three AES sizes.
        if (!aes && !(is_dir_ && st.encryption_method == ZIP_EM_NONE)) {
          return Fail(Errorf(st.encryption_method == ZIP_EM_NONE ? "zip: entry is not encrypted"
                                                                 : "zip: unsupported encryption method"));
        }
        zf_ = aes ? zip_fopen_index_encrypted(za_, index_, 0, password_.c_str()) : zip_fopen_index(za_, index_, 0);
      }
      if (zf_ == nullptr) return Fail(Errorf(zip_strerror(za_)));
      data_.emplace(zf_);
    }
    return &*data_;
  }

 private:
  const log::Logger& logger_;
  zip_t* za_;
  zip_uint64_t index_;
  // References, not copies: the entry's name and the password must outlive this object. ReadZip
  // declares the entry before the content, so the content is destroyed first.
  const std::string& stored_;
  const std::string& password_;
  bool is_dir_;
  zip_file_t* zf_ = nullptr;
  // Empty until Open succeeds, because a ZipData needs an opened handle.
  std::optional<ZipData> data_;
};

}  // namespace

// Pulls headers one after another and calls the visitor between them, while the entry's data is
// next in the stream. A visitor that reads only part of an entry, or none, does no harm: the next
// header call skips the rest.
Status ReadTarGz(const log::Logger& logger, File& file, const EntryVisitor& visit) {
  struct archive* a = archive_read_new();
  // Names gzip outright instead of letting the library detect the compression.
  archive_read_append_filter(a, ARCHIVE_FILTER_GZIP);
  archive_read_support_format_tar(a);
  TarInput input{&file};
  if (archive_read_open(a, &input, nullptr, TarRead, nullptr) != ARCHIVE_OK) {
    // The open already looks at the first tar header: only a broken gzip header is the plain failure.
    std::string text = ArchiveText(a, "archive: read failed");
    archive_read_free(a);
    // An upload shorter than two bytes ends here too, since its head cannot equal the two magic
    // bytes. With the magic present, the failure is reported as a 400 with the library's text.
    if (input.head != "\x1f\x8b") return Fail(Errorf("gzip: invalid header"));
    return Fail(New400Response(kCodeArchiveRead, text));
  }
  Status fatal = Ok();
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Only ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN. A header read with a warning
    // is still usable and is visited. After a break here the handle is still closed and freed
    // below.
    if (rc < ARCHIVE_WARN) {
      fatal = Fail(New400Response(kCodeArchiveRead, ArchiveText(a, "tar")));
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    // The first call can give null when the name does not convert to the current locale, so the
    // UTF-8 form is tried next. If both are null the entry is visited with an empty name.
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    ArchiveEntry e;
    e.stored = raw ? raw : "";
    e.name = DisplayName(logger, e.stored);
    e.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    e.is_regular = archive_entry_filetype(entry) == AE_IFREG;
    e.mode = static_cast<uint32_t>(archive_entry_perm(entry)) & 07777;
    TarContent content(a);
    visit(e, content);
  }
  // Closing the decompressor is logged with its bare text only: the entries are already placed.
  if (archive_read_close(a) != ARCHIVE_OK) logger.Error("{}", ArchiveText(a, "关闭解压流错误"));
  archive_read_free(a);
  return fatal;
}

// Walks the entries by index and lets the visitor decide which to open. `input` is used by the
// source for as long as the archive is open, so it must outlive `za`.
Status ReadZip(const log::Logger& logger, File& file, int64_t size, const EntryVisitor& visit,
               const std::string& password) {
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
    // The archive takes over the source only when the open succeeds, so the source is freed by
    // hand on this path alone.
    zip_source_free(src);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    // Asks for the raw bytes because libzip would otherwise convert the name by its own guess at
    // the encoding, leaving DisplayName nothing to decode as GB18030.
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    ArchiveEntry e;
    e.stored = raw ? raw : "";
    e.name = DisplayName(logger, e.stored);
    e.is_dir = ZipEntryIsDir(za, i, e.stored);
    // Unlike the tar walk, whatever is not a folder counts as regular here, even if its Unix
    // attributes record another type.
    e.is_regular = !e.is_dir;
    e.mode = ZipEntryMode(za, i, e.is_dir);
    zip_stat_t zst;
    zip_stat_init(&zst);
    // Without the valid flag the size field means nothing, and `e.size` keeps its -1.
    if (zip_stat_index(za, i, 0, &zst) == 0 && (zst.valid & ZIP_STAT_SIZE) != 0) {
      e.size = static_cast<int64_t>(zst.size);
    }
    ZipContent content(logger, za, i, e.stored, password, e.is_dir);
    visit(e, content);
  }
  // Closes the archive without writing anything and releases the source with it, while `input` is
  // still alive.
  zip_discard(za);
  // Ok means the directory was walked. The visitor returns nothing, so problems with single
  // entries have to be collected by the caller.
  return Ok();
}

void ArchiveProblems::Add(std::string line) {
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  lines_.push_back(std::move(line));
}

Status ArchiveProblems::Result() const {
  if (lines_.empty()) return Ok();
  std::string text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    // The break goes between lines only, so the text neither starts nor ends with one.
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return Fail(Errorf(std::move(text)));
}

}  // namespace core::media
