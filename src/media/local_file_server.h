// The storage interface of the media files (`FileServer`) and its one implementation on the local disk. Callers
// hand in host paths that they have already mapped and confined to their own roots; the server confines the two
// inputs that are its own: the file name of UploadFixed and the entry names of an extracted archive.
//
// Writes never leave a half-written file under a visible name: content goes to a temporary name in the target
// folder and is renamed into place once complete, so a replaced file stays whole until its successor is. Files are
// created with mode 0666 (before the process's umask), folders 0755 (MkDir: 0777).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::media {

// An open, readable byte stream (a disk file, an uploaded form file, an archive entry).
class File {
 public:
  virtual ~File() = default;
  // Fills up to `cap` bytes; 0 at the end of the data.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  virtual Status Close() = 0;
  // Moves the read position (whence as lseek: SEEK_SET, SEEK_CUR, SEEK_END) and returns it. Readers that need
  // random access (zip) call it; a stream that cannot seek fails.
  virtual Result<int64_t> Seek(int64_t offset, int whence);
};

// Opens a disk file for reading.
Result<std::unique_ptr<File>> OpenFile(const std::string& path);
// The stream of a descriptor already open for reading (OpenBeneath's); the stream owns and closes it.
Result<std::unique_ptr<File>> FdFile(int fd);
// A stream over bytes held in memory (small uploads, tests).
std::unique_ptr<File> MemoryFile(std::string bytes);

// The description of one path: its last element, size, modification time and whether it is a folder.
struct FileInfo {
  std::string name;
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;

  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  std::chrono::system_clock::time_point ModTime() const { return mod_time; }
  bool IsDir() const { return is_dir; }
};

// What UploadFixed does when the name is taken.
inline constexpr std::string_view kActionCover = "cover";
inline constexpr std::string_view kActionAppend = "append";
inline constexpr std::string_view kActionRename = "rename";

class FileServer {
 public:
  virtual ~FileServer() = default;

  // Does nothing (no caller needs compression).
  virtual Status CompressFile(const Ctx& ctx, const std::string& file_name, const std::string& dir_path) = 0;
  // Copies the file or folder `old_path` into the folder `new_path` under its own last element, or under a free
  // "_n" variant of it when that is taken; returns the name given to the copy.
  virtual Result<std::string> CopyFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) = 0;
  // Removes the path with everything below it; a missing path fails.
  virtual Status DeleteFile(const Ctx& ctx, const std::string& path) = 0;
  // True unless examining the path reports that it does not exist (a permission failure counts as existing).
  virtual bool FileExist(const Ctx& ctx, const std::string& path) = 0;
  // The description of the path, symbolic links followed.
  virtual Result<media::FileInfo> FileInfo(const Ctx& ctx, const std::string& path) = 0;
  // The file opened for reading: "文件不存在" when missing, "不支持获取文件夹" for a folder.
  virtual Result<std::unique_ptr<File>> GetFile(const Ctx& ctx, const std::string& path) = 0;
  // True only for a path that can be examined and is a folder (links followed).
  virtual bool IsDir(const Ctx& ctx, const std::string& path) = 0;
  // Creates the folder with its parents (0777) unless the path exists (also as a plain file).
  virtual Status MkDir(const Ctx& ctx, const std::string& path) = 0;
  // Moves to the full new path; "同名称的文件已存在" when it exists.
  virtual Status MoveFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) = 0;
  // The entries of the folder sorted by name in byte order, each described without following links.
  virtual Result<std::vector<media::FileInfo>> ReadDir(const Ctx& ctx, const std::string& path) = 0;
  // As MoveFile.
  virtual Status RenameFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) = 0;
  // Extracts an uploaded archive (".tar.gz", ".tgz", ".gz" or ".zip" by `file_name`, any case) into the folder
  // `save_path`; `file` must seek for a zip and is closed when done. Entries that would land outside the folder are
  // not written. Failed entries do not stop the others; the failure then names each of them, one line per entry. An
  // archive that unpacks past the server's limit stops with 400 kCodeArchiveRead naming the entry.
  virtual Status UploadCompressFile(const Ctx& ctx, const std::string& save_path, const std::string& file_name,
                                    File& file, int64_t file_size) = 0;
  // Stores the stream as `file_name` (a name strictly inside `save_path`) with `action` deciding a clash: "cover"
  // replaces, "append" adds to the end, "rename" takes the first free "<stem>_<n><ext>" (extension lower-cased).
  // Returns the stored name. Does not close `file`.
  virtual Result<std::string> UploadFixed(const Ctx& ctx, const std::string& save_path, const std::string& file_name,
                                          std::string_view action, File& file) = 0;
};

class LocalHostFileServer final : public FileServer {
 public:
  // `max_unpack`: the bytes one archive upload may unpack (App.Server.MaxUnpackSize). `root`: the file-server
  // directory; every write below it is opened beneath it, never through a link on the way. A write outside it (or
  // without one) is confined to its own target folder.
  explicit LocalHostFileServer(uint64_t max_unpack = uint64_t{4} << 30, std::string root = {})
      : max_unpack_(max_unpack), root_(std::move(root)) {}

  Status CompressFile(const Ctx& ctx, const std::string& file_name, const std::string& dir_path) override;
  Result<std::string> CopyFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) override;
  Status DeleteFile(const Ctx& ctx, const std::string& path) override;
  bool FileExist(const Ctx& ctx, const std::string& path) override;
  Result<media::FileInfo> FileInfo(const Ctx& ctx, const std::string& path) override;
  Result<std::unique_ptr<File>> GetFile(const Ctx& ctx, const std::string& path) override;
  bool IsDir(const Ctx& ctx, const std::string& path) override;
  Status MkDir(const Ctx& ctx, const std::string& path) override;
  Status MoveFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) override;
  Result<std::vector<media::FileInfo>> ReadDir(const Ctx& ctx, const std::string& path) override;
  Status RenameFile(const Ctx& ctx, const std::string& old_path, const std::string& new_path) override;
  Status UploadCompressFile(const Ctx& ctx, const std::string& save_path, const std::string& file_name, File& file,
                            int64_t file_size) override;
  Result<std::string> UploadFixed(const Ctx& ctx, const std::string& save_path, const std::string& file_name,
                                  std::string_view action, File& file) override;

 private:
  // The folder below which a write at `path` never passes a link: the file-server directory when the path lies in
  // it, otherwise `fallback`.
  std::string BeneathOf(const std::string& path, const std::string& fallback) const;
  // The description of `path` (not following a link at any place below the folder BeneathOf gives).
  Result<struct stat> StatOf(const std::string& path) const;

  uint64_t max_unpack_;
  std::string root_;
};

// The file server of the configured type (upper-cased "LOCALHOST"; any other value logs a warning and gives the
// local disk as well).
std::shared_ptr<FileServer> NewFileServer(std::string_view file_server_type, uint64_t max_unpack = uint64_t{4} << 30,
                                          std::string root = {});

// ---- helpers shared with the media services ----

// Writes the stream to a new temporary file in `dir` (mode 0666 before umask; relative to `dirfd`, see fs_util.h);
// returns its path. On failure nothing is left behind.
Result<std::string> SaveToTemp(const std::string& dir, File& file, int dirfd = AT_FDCWD);
// Decodes GB18030 bytes into UTF-8.
Result<std::string> ConvertGB18030toUTF8(std::string_view bytes);
// `<stem>_<n><ext>` of a name split at its last "." (the extension lower-cased; none without a ".").
std::string NumberedName(std::string_view name, int n);

}  // namespace core::media
