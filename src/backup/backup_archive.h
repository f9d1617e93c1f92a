// Backups as zip archives: the download packs a backup folder with a fresh "log.json" (its row) into an archive
// written while it is read, optionally encrypted with WinZip AES under a password the caller picks; the upload
// unpacks such an archive into a temporary folder of the project's backup area, records the row it carries and moves
// the folder into place. Each notes one operation-log entry.
//
// The archive holds every user's password hash and the project's secrets, so only the root user and the project's
// administrators download one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/backup_store.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "media/zip_writer.h"

namespace core::oplog {
class Log;
}
namespace core::media {
class File;
}

namespace core::backup {

// The operation-log types (and messages) of the archives.
inline constexpr std::string_view kLogTypeDownload = "下载备份";
inline constexpr std::string_view kLogTypeUpload = "上传备份";
// The name the gRPC upload gives its archive in the operation log.
inline constexpr std::string_view kGrpcUploadName = "空间管理上传文件";
// The most bytes an uploaded archive may hold, over HTTP and gRPC.
inline constexpr uint64_t kMaxUploadBytes = uint64_t{64} << 30;

struct ArchiveDeps {
  std::shared_ptr<const BackupStore> backups;
  std::shared_ptr<const oplog::Log> log;  // null: nothing noted
  std::string backup_root;                // `Backup`
  // The free space in GiB an upload must leave (`MaxFreeDiskSpaceForBackup` as the running configuration holds it;
  // 0 counts as 10). Empty: 10.
  std::function<uint64_t()> min_free_gb;
  std::shared_ptr<Clock> clock;  // required: the notes' times
};

class BackupArchive {
 public:
  explicit BackupArchive(ArchiveDeps deps);

  // The download of one backup: the checks that need no byte of the archive run first (the id, the row, the
  // folder), so that their failure can still be answered as an error; the writer then packs the archive into a sink
  // (called once). Both a failed check and the writer's end note the operation-log entry.
  struct Download {
    std::string project;
    std::string id;
    std::string password;
    std::string user_id;
    std::string remote_addr;
  };
  // The checks alone, then a writer that packs the archive into a sink (called once; it notes the log entry).
  using Writer = std::function<Status(media::ZipSink sink)>;
  Result<Writer> PrepareDownload(const Ctx& ctx, Download d) const;

  // Unpacks the archive (random access, `size` bytes) into the project's backup area and records its row. Nothing of
  // a failed upload stays on disk, except when only the move into place fails (the row then stays too).
  struct Upload {
    std::string project;
    std::string password;
    std::string user_id;
    std::string remote_addr;
    std::string file_name;  // for the log entry only
  };
  Status UploadArchive(const Ctx& ctx, const Upload& u, media::File& archive, int64_t size) const;

 private:
  Status WriteArchive(const Ctx& ctx, const Download& d, const entity::Backup& row, const std::string& dir,
                      media::ZipSink sink) const;
  Status Unpack(const Ctx& ctx, const Upload& u, media::File& archive, int64_t size, const std::string& tmp) const;
  void Note(const Ctx& ctx, std::string_view project, std::string_view type, const std::string& user_id,
            const std::string& remote_addr, std::string diff) const;

  ArchiveDeps deps_;
};

}  // namespace core::backup
